/*
 * Tests parse_command_line on the engine's options and checks the exit statuses of the built
 * vardelin-engine program. A table of cases checks three outcomes: help exits 0 with text on out,
 * usage errors exit 2 with text on err, and otherwise the root and the automatic flag are filled
 * in. A separate test checks how the --agent-client switch hands arguments over. EngineExitTest
 * runs the program inside a TempDir to see its statuses and the mode of the private root.
 */
#include "gateway/cli.h"

#include <gtest/gtest.h>

#include "testing/engine_process.h"
#include "testing/temp_dir.h"

namespace vardelin {
namespace {

TEST(CommandLineTest, ParsesGatewayOptions) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<int> exit_status;
    std::string root;
    bool automatic;
  };
  // An empty exit_status means parsing goes on, and only then are root and automatic checked.
  const Case cases[] = {
      {"separate value", {"--private-root", "/p"}, std::nullopt, "/p", false},
      {"joined value", {"--private-root=/p", "--automatic"}, std::nullopt, "/p", true},
      {"unambiguous prefixes", {"--priv", "/p", "--auto"}, std::nullopt, "/p", true},
      {"help", {"--help"}, 0, "", false},
      {"short help", {"-h", "--private-root", "/p"}, 0, "", false},
      {"missing root", {"--automatic"}, 2, "", true},
      {"missing value", {"--private-root"}, 2, "", false},
      {"unknown option", {"--private-root", "/p", "--bogus"}, 2, "/p", false},
      {"stray argument", {"--private-root", "/p", "extra"}, 2, "/p", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    std::string err;
    const CommandLine cli = parse_command_line(c.args, out, err);
    EXPECT_EQ(cli.exit_status, c.exit_status);
    EXPECT_FALSE(cli.bridge_args.has_value());
    if (!c.exit_status) {
      EXPECT_EQ(cli.private_root, c.root);
      EXPECT_EQ(cli.automatic, c.automatic);
    }
    // Only help writes to out and only usage errors write to err. A nullopt status compares
    // unequal to both 0 and 2, so a parse that goes on must leave both streams empty.
    EXPECT_EQ(out.empty(), c.exit_status != 0);
    EXPECT_EQ(err.empty(), c.exit_status != 2);
  }
}

TEST(CommandLineTest, BridgeSwitchHandsTheOtherArgumentsOverInOrder) {
  std::string out;
  std::string err;
  // Every --agent-client is dropped, and the remaining words keep their order, including ones the
  // gateway would reject as unknown.
  const CommandLine cli = parse_command_line(
      {"--connection", "FILE", "--agent-client", "--hook", "--agent-client"}, out, err);
  ASSERT_TRUE(cli.bridge_args.has_value());
  EXPECT_EQ(*cli.bridge_args, (std::vector<std::string>{"--connection", "FILE", "--hook"}));
}

class EngineExitTest : public testing::TempDir {};

TEST_F(EngineExitTest, UsageErrorsExitWithStatusTwoBeforeReadingInput) {
  // Standard input stays open: an engine that tried to read it would never end.
  testing::ChildProcess engine(testing::built_program("vardelin-engine"), {"--automatic"});
  EXPECT_EQ(engine.wait(), 2);
  const auto help = testing::run_program(testing::built_program("vardelin-engine"), {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--private-root"), std::string::npos);
}

TEST_F(EngineExitTest, StartupFailureExitsWithStatusOneAndNothingOnOutput) {
  write("file", "x");
  // The private root lies under a regular file, so it cannot be created, and the engine must fail
  // without answering the request.
  const auto r = testing::run_program(testing::built_program("vardelin-engine"),
                                      {"--private-root", (root() / "file/private").string()},
                                      "{\"id\": 1, \"method\": \"state\"}\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(r.err.empty());
}

TEST_F(EngineExitTest, PrivateRootIsCreatedPrivately) {
  const auto r = testing::run_program(testing::built_program("vardelin-engine"),
                                      {"--private-root", (root() / "private").string()});
  EXPECT_EQ(r.status, 0);
  // Mode 0700 means only the owner can use the created directory.
  EXPECT_EQ(testing::mode_of(root() / "private"), 0700u);
}

}  // namespace
}  // namespace vardelin
