#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "e2e/desk_fixture.h"

namespace vardelin::testing {
namespace {

namespace fs = std::filesystem;

using DeskBundleTest = DeskTest;

TEST_F(DeskBundleTest, WritesTheBundlesForThisEngineAndShowsEachHostsSteps) {
  const fs::path out = root() / "mes intégrations";
  const RunResult r = ok({"agent", "bundle", out.string()});
  EXPECT_NE(r.out.find("Intégrations écrites dans : " + out.string() + "\n"), std::string::npos)
      << r.out;
  for (const std::string& line :
       {std::string("COWORK : dans Cowork Desktop > Personnaliser / Customize > Plugins, "
                    "importer Vardelin-Cowork.zip.\n"),
        "CODEX : dans votre terminal, une seule fois :\ncodex plugin marketplace add \"" +
            (out / "codex").string() + "\"\ncodex plugin add vardelin@vardelin-local\n",
        std::string("HERMES : copier le dossier hermes/vardelin dans ~/.hermes/plugins/")}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(r.out.find("UTILISATION"), std::string::npos);
  const Json bridge = parse_json(read_file(out / "hermes/vardelin/bridge.json"));
  EXPECT_EQ(bridge["launcher"],
            Json({fs::path(built_program("vardelin-engine")).lexically_normal().string(),
                  "--agent-client", "--connection", (root() / "connection.json").string()}));

  // The engine refuses the same folder again; its message reaches the user unchanged.
  const RunResult again = desk({"agent", "bundle", out.string()});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "Choisissez un nouveau dossier pour les intégrations.\n");
}

TEST_F(DeskBundleTest, NamesTheDescriptorGivenAsAnAbsolutePath) {
  ok({"agent", "bundle", (root() / "b").string(), "--connection", "relative/c.json"});
  const Json bridge = parse_json(read_file(root() / "b/hermes/vardelin/bridge.json"));
  EXPECT_EQ(bridge["launcher"][3], (fs::current_path() / "relative/c.json").string());
}

TEST_F(DeskBundleTest, RefusesAnIncompleteCommandLineAndDocumentsBundle) {
  EXPECT_EQ(desk({"agent", "bundle"}).status, 2);
  EXPECT_EQ(desk({"agent", "serve", "x"}).status, 2);
  EXPECT_EQ(desk({"agent", "fly"}).status, 2);
  const RunResult help = ok({"agent", "--help"});
  EXPECT_NE(help.out.find("agent bundle DOSSIER"), std::string::npos) << help.out;
}

}  // namespace
}  // namespace vardelin::testing
