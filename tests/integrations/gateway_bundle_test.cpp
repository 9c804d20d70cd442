/*
 * Starts the engine as a child process and sends it agent_bundle requests one by one, comparing
 * each whole JSON reply. The first request writes the bundles and reports the output and the three
 * adapters. Sending the same output again is refused. A launcher given as one string gets its own
 * message, while a missing connection or a non-string output gets the generic error. Afterwards
 * only the first folder exists, and closing the engine's input lets it exit with status 0.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "gateway/gateway.h"
#include "testing/engine_process.h"
#include "testing/temp_dir.h"

namespace vardelin {
namespace {

namespace fs = std::filesystem;

// GENERIC_ERROR as a std::string so it can sit inside the expected Json.
const std::string GENERIC(GENERIC_ERROR);

using GatewayBundleTest = testing::TempDir;

TEST_F(GatewayBundleTest, AgentBundleWritesTheBundlesOrAnswersTheRefusal) {
  testing::ChildProcess engine(testing::built_program("vardelin-engine"),
                               {"--private-root", (root() / "private").string()});
  // Each request is sent and its reply read before the next, so every reply pairs with its own id.
  const auto request = [&](int id, const Json& params) {
    Json r = Json::object();
    r["id"] = id;
    r["method"] = "agent_bundle";
    r["params"] = params;
    engine.send(r);
    return engine.read_json();
  };
  const std::string out = (root() / "bundles").string();
  const Json launcher = {"/opt/vardelin/vardelin-engine", "--agent-client"};
  struct Case {
    const char* name;
    Json params;
    Json response;
  };
  const Case cases[] = {
      {"written",
       {{"output", out}, {"launcher", launcher}, {"connection", "/c.json"}},
       {{"id", 1}, {"result", {{"output", out}, {"adapters", {"cowork", "codex", "hermes"}}}}}},
      {"same output again",
       {{"output", out}, {"launcher", launcher}, {"connection", "/c.json"}},
       {{"id", 2}, {"error", "Choisissez un nouveau dossier pour les intégrations."}}},
      {"launcher as one text",
       {{"output", out + "2"}, {"launcher", "/opt/vardelin/vardelin-engine"}, {"connection", "/c"}},
       {{"id", 3}, {"error", "Chemin du moteur invalide."}}},
      {"connection missing",
       {{"output", out + "2"}, {"launcher", launcher}},
       {{"id", 4}, {"error", GENERIC}}},
      {"output not a text",
       {{"output", 1}, {"launcher", launcher}, {"connection", "/c"}},
       {{"id", 5}, {"error", GENERIC}}},
  };
  // Ids run from 1 in table order and must match the ids in the expected responses.
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(request(++id, c.params), c.response);
  }
  EXPECT_TRUE(fs::is_regular_file(root() / "bundles" / "Vardelin-Cowork.zip"));
  // None of the refused requests aimed at bundles2 may leave that folder behind.
  EXPECT_FALSE(fs::exists(root() / "bundles2"));
  // Closing stdin lets the engine end; wait returns its exit status.
  engine.close_input();
  EXPECT_EQ(engine.wait(), 0);
}

}  // namespace
}  // namespace vardelin
