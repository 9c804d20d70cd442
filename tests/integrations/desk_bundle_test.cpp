/*
 * Runs the desk program's agent bundle command through the DeskTest fixture and checks what it
 * prints and what it writes. The first test reads each host's printed steps, the order of further
 * paragraphs after each host's anchor, and the launcher array in the Hermes bridge.json. It also
 * checks the engine's refusal of the same folder. The other tests check that a relative descriptor
 * path is made absolute, that links to the engine and to the private root are resolved, and that
 * an incomplete or unknown agent command line exits with status 2. ok is used where the run must
 * succeed, and desk where the status itself is checked.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "e2e/desk_fixture.h"

namespace vardelin::testing {
namespace {

namespace fs = std::filesystem;

using DeskBundleTest = DeskTest;

TEST_F(DeskBundleTest, WritesTheBundlesForThisEngineAndShowsEachHostsSteps) {
  // A space and a non-ASCII letter in the folder name check that the path reaches the printed
  // message unchanged.
  const fs::path out = root() / "mes intégrations";
  const RunResult r = ok({"agent", "bundle", out.string()});
  EXPECT_NE(r.out.find("Intégrations écrites dans : " + out.string() + "\n"), std::string::npos)
      << r.out;
  // Each host paragraph must appear verbatim; the Codex one names the codex subfolder inside
  // double quotes.
  for (const std::string& line :
       {std::string("COWORK : dans Cowork Desktop > Personnaliser / Customize > Plugins, "
                    "importer Vardelin-Cowork.zip.\n"),
        "CODEX : dans votre terminal, une seule fois :\ncodex plugin marketplace add \"" +
            (out / "codex").string() + "\"\ncodex plugin add vardelin@vardelin-local\n",
        std::string("HERMES : copier le dossier hermes/vardelin dans ~/.hermes/plugins/")}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line;
  }
  // The bundle output must not carry a UTILISATION section.
  EXPECT_EQ(r.out.find("UTILISATION"), std::string::npos);
  // What the read-me leaves out, after each host's paragraph: Claude Code's own steps after
  // Cowork's, the trust of Codex's hooks after Codex's, then where the agents' files lie.
  for (const auto& [after, line] : std::vector<std::pair<std::string, std::string>>{
           {"COWORK :",
            "CLAUDE CODE : le même plugin, chargé pour une session :\nclaude "
            "--plugin-dir '" +
                (out / "cowork/vardelin").string() + "'\n"},
           {"CLAUDE CODE :", "/mcp montre le serveur plugin:vardelin:vardelin"},
           {"codex plugin add",
            "Codex ne lance pas les hooks du\nplugin, et son propre shell lit "
            "alors les originaux sans aucune garde."},
           {"Codex ne lance pas", "codex exec ne la demande jamais"},
           {"HERMES :", "Les agents voient le chemin absolu du dossier de copies"},
           {"À savoir", "- Descripteur de connexion : " + (root() / "connection.json").string() +
                            "\n- Bibliothèque des agents (dossiers connectés, résultats "
                            "rétablis) : " +
                            (root() / "agent-library").string() + "\n"},
       }) {
    SCOPED_TRACE(line);
    // Searching for the line only from its anchor's position checks that it comes after that
    // anchor, though not that it follows it directly.
    const size_t before = r.out.find(after);
    ASSERT_NE(before, std::string::npos);
    EXPECT_NE(r.out.find(line, before), std::string::npos) << r.out;
  }
  // The launcher is four elements: the engine path, lexically normalized, then --agent-client,
  // --connection and the descriptor beside the private root.
  const Json bridge = parse_json(read_file(out / "hermes/vardelin/bridge.json"));
  EXPECT_EQ(bridge["launcher"],
            Json({fs::path(built_program("vardelin-engine")).lexically_normal().string(),
                  "--agent-client", "--connection", (root() / "connection.json").string()}));

  // The engine refuses the same folder again; its message reaches the user unchanged.
  const RunResult again = desk({"agent", "bundle", out.string()});
  // Status 1, unlike the 2 of a malformed command line, and the engine's message on stderr with
  // nothing added.
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "Choisissez un nouveau dossier pour les intégrations.\n");
}

TEST_F(DeskBundleTest, NamesTheDescriptorGivenAsAnAbsolutePath) {
  // The relative --connection path is resolved against the current directory; launcher index 3
  // holds the descriptor path.
  ok({"agent", "bundle", (root() / "b").string(), "--connection", "relative/c.json"});
  const Json bridge = parse_json(read_file(root() / "b/hermes/vardelin/bridge.json"));
  EXPECT_EQ(bridge["launcher"][3], (fs::current_path() / "relative/c.json").string());
}

// Hosts keep the bridge's path for good: whatever way the engine and the private root were
// named, the bundles name the engine's real file, and the descriptor lies where the engine keeps
// the agent library, beside the real private root.
TEST_F(DeskBundleTest, NamesTheRealEngineAndTheFolderThatHoldsTheRealPrivateRoot) {
  const fs::path engine = built_program("vardelin-engine");
  // A links folder holds a file link to the engine and a folder link to vrai/espace, the real
  // private root.
  fs::create_directories(root() / "liens");
  fs::create_symlink(engine, root() / "liens/moteur");
  fs::create_directories(root() / "vrai/espace");
  fs::create_directory_symlink(root() / "vrai/espace", root() / "liens/espace");
  // Relative names are taken from the folder of the links.
  struct InFolder {
    // The working directory is restored when the object goes out of scope, including when an
    // ASSERT ends the test early.
    fs::path back = fs::current_path();
    explicit InFolder(const fs::path& folder) { fs::current_path(folder); }
    ~InFolder() { fs::current_path(back); }
  } in_links(root() / "liens");
  struct Case {
    std::string engine;
    std::string private_root;
    fs::path folder;  // where the descriptor and the agent library lie
  };
  // The descriptor's folder is the parent of the real private root. With the espace link it is
  // vrai, whether espace is named relatively or through the absolute link with a trailing slash.
  // With root()/prive/ the trailing slash is dropped, and the folder is root().
  const std::vector<Case> cases = {
      {"moteur", "espace", root() / "vrai"},
      {(root() / "liens/moteur").string(), (root() / "prive/").string(), root()},
      {"../liens/./moteur", (root() / "liens/espace/").string(), root() / "vrai"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.engine + " " + c.private_root);
    // Each case writes to its own folder b0, b1 or b2, because the engine refuses a folder that is
    // used again.
    const fs::path out = root() / ("b" + std::to_string(i));
    const RunResult r = run_program(
        built_program("vardelin-desk"),
        {"--private-root", c.private_root, "--engine", c.engine, "agent", "bundle", out.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const Json bridge = parse_json(read_file(out / "hermes/vardelin/bridge.json"));
    // canonical resolves the link and the dots, so all three engine names must give the same path.
    EXPECT_EQ(bridge["launcher"][0], fs::canonical(engine).string());
    EXPECT_EQ(bridge["launcher"][3], (c.folder / "connection.json").string());
    // The printed agent library path follows the same rule as the descriptor's folder.
    EXPECT_NE(r.out.find(" : " + (c.folder / "agent-library").string() + "\n"), std::string::npos)
        << r.out;
  }
}

TEST_F(DeskBundleTest, RefusesAnIncompleteCommandLineAndDocumentsBundle) {
  // Status 2 for a missing folder, an extra argument to serve and an unknown subcommand.
  EXPECT_EQ(desk({"agent", "bundle"}).status, 2);
  EXPECT_EQ(desk({"agent", "serve", "x"}).status, 2);
  EXPECT_EQ(desk({"agent", "fly"}).status, 2);
  const RunResult help = ok({"agent", "--help"});
  EXPECT_NE(help.out.find("agent bundle DOSSIER"), std::string::npos) << help.out;
}

}  // namespace
}  // namespace vardelin::testing
