/*
 * Tests create_bundles, which turns an output path, a launcher list and a connection path into a
 * folder of per-host plugin files, a readme and a zip archive, and write_folder_archive, which
 * zips a folder. Each test runs in a fresh TempDir root, and the fixture fixes the output at
 * root()/integrations with shared launcher and connection values so files can be compared byte for
 * byte. Refusals are checked by catching WorkspaceError, comparing its message with
 * NEW_FOLDER_REQUIRED or INVALID_LAUNCHER, and then checking the disk was left untouched. Archives
 * are read back with python3's zipfile, so python3 must be on the PATH.
 */
#include "integrations/bundles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "agent_catalog/catalog.h"
#include "agent_client/mcp.h"
#include "common/errors.h"
#include "integrations/zip_writer.h"
#include "storage/digest.h"
#include "testing/engine_process.h"
#include "testing/temp_dir.h"

namespace vardelin {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::read_file;

// The space in the program path makes the hook command's single quotes visible, and the non-ASCII
// letter in the connection path shows that JSON output keeps UTF-8 unescaped.
const Json LAUNCHER = {"/opt/Vardelin App/vardelin-engine", "--agent-client"};
const std::string CONNECTION = "/home/zoé/.local/share/vardelin/connection.json";

// getline drops each '\n' and yields no empty element after a final newline, so "a\nb\n" gives two
// lines; any '\r' stays inside the line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

class BundlesTest : public testing::TempDir {
 protected:
  fs::path bundle() const { return root() / "integrations"; }
  // Every call targets the same folder, so a second make() in one test must fail.
  Json make() const { return create_bundles(bundle().string(), LAUNCHER, CONNECTION); }
};

// Both links are refused even though one points at an existing folder and the other at nothing, so
// the check looks at the link itself rather than its target.
TEST_F(BundlesTest, RefusesAnOutputThatIsNotANewFolderInAnExistingOne) {
  struct Case {
    const char* name;
    std::string output;
  };
  fs::create_directory(root() / "folder");
  write("file.txt", "x");
  fs::create_symlink(root() / "nowhere", root() / "dangling");
  fs::create_symlink(root() / "folder", root() / "link");
  const std::vector<Case> cases = {
      {"existing folder", (root() / "folder").string()},
      {"existing file", (root() / "file.txt").string()},
      {"dangling link", (root() / "dangling").string()},
      {"link to a folder", (root() / "link").string()},
      {"missing parent", (root() / "missing" / "out").string()},
      {"parent is a file", (root() / "file.txt" / "out").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      create_bundles(c.output, LAUNCHER, CONNECTION);
      ADD_FAILURE() << "accepted";
    } catch (const WorkspaceError& e) {
      EXPECT_EQ(e.what(), NEW_FOLDER_REQUIRED);
    }
  }
  // Proves the refusals wrote nothing into the existing folder and created no missing parent.
  EXPECT_TRUE(fs::is_empty(root() / "folder"));
  EXPECT_FALSE(fs::exists(root() / "missing"));
}

TEST_F(BundlesTest, RefusesALauncherThatIsNotANonEmptyListOfOneLineTexts) {
  struct Case {
    const char* name;
    Json launcher;
  };
  const std::vector<Case> cases = {
      {"empty list", Json::array()},
      {"one text", "/opt/vardelin/vardelin-engine --agent-client"},
      {"a number", Json{"/opt/vardelin/vardelin-engine", 1}},
      {"a line feed", Json{"/opt/vardelin/vardelin-engine", "--agent-client\n--hook"}},
      {"null", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      create_bundles(bundle().string(), c.launcher, CONNECTION);
      ADD_FAILURE() << "accepted";
    } catch (const WorkspaceError& e) {
      EXPECT_EQ(e.what(), INVALID_LAUNCHER);
    }
    // Checked after each case, so a refused launcher never leaves a partly created output behind.
    EXPECT_FALSE(fs::exists(bundle()));
  }
  // An existing output is refused before the launcher is looked at.
  fs::create_directory(bundle());
  // The launcher is empty and invalid, yet the message is NEW_FOLDER_REQUIRED, which fixes the
  // order of the checks.
  try {
    create_bundles(bundle().string(), Json::array(), CONNECTION);
    ADD_FAILURE() << "accepted";
  } catch (const WorkspaceError& e) {
    EXPECT_EQ(e.what(), NEW_FOLDER_REQUIRED);
  }
}

TEST_F(BundlesTest, AcceptsCarriageReturnsAndSpacesInTheLauncher) {
  // Only '\n' counts as a line break: a trailing '\r' and an inner space are accepted, and a
  // one-letter connection text passes too.
  EXPECT_NO_THROW(create_bundles(bundle().string(), Json{"/opt/a b\r", "--agent-client"}, "c"));
}

TEST_F(BundlesTest, RefusesASecondCallWithTheSameOutput) {
  make();
  try {
    make();
    ADD_FAILURE() << "accepted";
  } catch (const WorkspaceError& e) {
    EXPECT_EQ(e.what(), NEW_FOLDER_REQUIRED);
  }
}

TEST_F(BundlesTest, ReturnsTheAbsoluteFolderWithoutResolvingLinks) {
  const fs::path cwd = fs::current_path();
  // The process-wide working directory is changed, and it is restored before any assertion that
  // could stop the test.
  fs::current_path(root());
  Json relative;
  EXPECT_NO_THROW(relative = create_bundles("integrations/", LAUNCHER, CONNECTION));
  fs::current_path(cwd);
  // The relative input with a trailing slash comes back as the absolute root()/integrations
  // without the slash, and the adapters are listed as cowork, codex, hermes.
  EXPECT_EQ(relative,
            Json({{"output", bundle().string()}, {"adapters", {"cowork", "codex", "hermes"}}}));

  fs::create_symlink(root(), root() / "alias");
  const fs::path through_link = root() / "alias" / "second";
  EXPECT_EQ(create_bundles(through_link.string(), LAUNCHER, CONNECTION)["output"],
            through_link.string());
  const std::vector<std::string> readme = lines_of(read_file(root() / "second" / "LIRE-MOI.txt"));
  ASSERT_EQ(readme.size(), 29u);
  EXPECT_EQ(readme[10],
            "codex plugin marketplace add \"" + (through_link / "codex").string() + "\"");
}

// Keys come out sorted, indented by two spaces, with no final newline; both plugin manifests start
// with the same author and description block.
TEST_F(BundlesTest, WritesTheManifestsAndMarketplaceByteForByte) {
  make();
  const std::string common =
      "  \"author\": {\n"
      "    \"name\": \"Vardelin\"\n"
      "  },\n"
      "  \"description\": \"Dossiers pseudonymisés automatiquement sur cet ordinateur.\",\n";
  EXPECT_EQ(read_file(bundle() / "codex/plugins/vardelin/.codex-plugin/plugin.json"),
            "{\n" + common +
                "  \"interface\": {\n"
                "    \"capabilities\": [],\n"
                "    \"category\": \"Productivity\",\n"
                "    \"defaultPrompt\": \"Ouvre mes dossiers Vardelin.\",\n"
                "    \"developerName\": \"Vardelin\",\n"
                "    \"displayName\": \"Vardelin\",\n"
                "    \"longDescription\": \"Vardelin prépare localement les copies des dossiers "
                "connectés et rétablit les identités dans un résultat privé.\",\n"
                "    \"shortDescription\": \"Travaillez sur vos dossiers avec des balises "
                "confidentielles.\"\n"
                "  },\n"
                "  \"mcpServers\": \"./.mcp.json\",\n"
                "  \"name\": \"vardelin\",\n"
                "  \"skills\": \"./skills/\",\n"
                "  \"version\": \"0.5.0\"\n"
                "}");
  EXPECT_EQ(read_file(bundle() / "cowork/vardelin/.claude-plugin/plugin.json"),
            "{\n" + common +
                "  \"mcpServers\": \"./.mcp.json\",\n"
                "  \"name\": \"vardelin\",\n"
                "  \"skills\": \"./skills/\",\n"
                "  \"version\": \"0.5.0\"\n"
                "}");
  EXPECT_EQ(read_file(bundle() / "codex/.agents/plugins/marketplace.json"),
            "{\n"
            "  \"interface\": {\n"
            "    \"displayName\": \"Vardelin local\"\n"
            "  },\n"
            "  \"name\": \"vardelin-local\",\n"
            "  \"plugins\": [\n"
            "    {\n"
            "      \"category\": \"Productivity\",\n"
            "      \"name\": \"vardelin\",\n"
            "      \"policy\": {\n"
            "        \"authentication\": \"ON_INSTALL\",\n"
            "        \"installation\": \"AVAILABLE\"\n"
            "      },\n"
            "      \"source\": {\n"
            "        \"path\": \"./plugins/vardelin\",\n"
            "        \"source\": \"local\"\n"
            "      }\n"
            "    }\n"
            "  ]\n"
            "}");
}

// The server entry passes the launcher as data: its first element is the command, the rest
// followed by --connection and the path are the args, with no quoting. The hook entry is one shell
// line in which the program path and the connection path are single-quoted while the flags are
// not.
TEST_F(BundlesTest, StartsTheBridgeUnquotedAsAServerAndShellQuotedAsAHook) {
  make();
  const std::string mcp =
      "{\n"
      "  \"mcpServers\": {\n"
      "    \"vardelin\": {\n"
      "      \"args\": [\n"
      "        \"--agent-client\",\n"
      "        \"--connection\",\n"
      "        \"/home/zoé/.local/share/vardelin/connection.json\"\n"
      "      ],\n"
      "      \"command\": \"/opt/Vardelin App/vardelin-engine\"\n"
      "    }\n"
      "  }\n"
      "}";
  const auto hooks = [](const std::string& adapter) {
    return "{\n"
           "  \"hooks\": {\n"
           "    \"PreToolUse\": [\n"
           "      {\n"
           "        \"hooks\": [\n"
           "          {\n"
           "            \"command\": \"'/opt/Vardelin App/vardelin-engine' --agent-client "
           "--connection '/home/zoé/.local/share/vardelin/connection.json' --hook " +
           adapter +
           "\",\n"
           "            \"timeout\": 10,\n"
           "            \"type\": \"command\"\n"
           "          }\n"
           "        ],\n"
           "        \"matcher\": \".*\"\n"
           "      }\n"
           "    ]\n"
           "  }\n"
           "}";
  };
  EXPECT_EQ(read_file(bundle() / "codex/plugins/vardelin/.mcp.json"), mcp);
  EXPECT_EQ(read_file(bundle() / "cowork/vardelin/.mcp.json"), mcp);
  EXPECT_EQ(read_file(bundle() / "codex/plugins/vardelin/hooks/hooks.json"), hooks("codex"));
  // The cowork folder's hook names "claude" as its adapter, not "cowork".
  EXPECT_EQ(read_file(bundle() / "cowork/vardelin/hooks/hooks.json"), hooks("claude"));
}

// All three hosts get byte-identical skill files, so checking the codex copy covers them all.
TEST_F(BundlesTest, WritesOneSkillForEveryHost) {
  make();
  const std::string codex =
      read_file(bundle() / "codex/plugins/vardelin/skills/dossiers-vardelin/SKILL.md");
  EXPECT_EQ(read_file(bundle() / "cowork/vardelin/skills/dossiers-vardelin/SKILL.md"), codex);
  EXPECT_EQ(read_file(bundle() / "hermes/vardelin/skills/dossiers-vardelin/SKILL.md"), codex);
  const std::vector<std::string> lines = lines_of(codex);
  // Twenty lines with a final newline; index 1 is the front-matter name and index 4 the blank line
  // after it.
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(codex.back(), '\n');
  EXPECT_EQ(lines[1], "name: dossiers-vardelin");
  EXPECT_EQ(lines[4], "");
  // Continuation lines of a numbered step are indented by three spaces.
  EXPECT_EQ(lines[9].substr(0, 4), "   S");
  // The typographic apostrophe and ellipsis are written as UTF-8, not replaced by ASCII.
  EXPECT_EQ(lines[10],
            "   operation_id jusqu’à complete (résultat dans result) ou failed. Ne "
            "relance pas la même opération.");
  EXPECT_EQ(lines[13],
            "4. Conserve exactement les balises et le return_marker [DOSSIER_…] "
            "fourni. Ne mélange pas les dossiers.");
  EXPECT_EQ(lines[15].substr(0, 6), "   Le ");
  EXPECT_EQ(lines[19],
            "Les copies sont préparées automatiquement, sans validation humaine ni "
            "garantie de détection exhaustive.");
}

TEST_F(BundlesTest, WritesTheHermesPluginFiles) {
  make();
  EXPECT_EQ(read_file(bundle() / "hermes/vardelin/plugin.yaml"),
            "name: vardelin\n"
            "version: \"0.5.0\"\n"
            "description: Dossiers locaux pseudonymisés automatiquement\n");
  const std::string bridge = read_file(bundle() / "hermes/vardelin/bridge.json");
  Json expected = Json::object();
  // The bridge launcher is the given list with --connection and the path appended, matching the
  // server args above.
  expected["launcher"] = {"/opt/Vardelin App/vardelin-engine", "--agent-client", "--connection",
                          CONNECTION};
  expected["tools"] = tool_definitions();
  // encoded puts "launcher" before "tools" and adds no trailing newline, as the next two checks
  // spell out.
  EXPECT_EQ(bridge, encoded(expected));
  EXPECT_EQ(bridge.substr(0, 16), "{\n  \"launcher\": ");
  EXPECT_NE(bridge.back(), '\n');
  EXPECT_EQ(parse_json(bridge)["tools"].size(), 7u);
  // The module is its source file, with the version written in where the build puts it.
  std::string module =
      read_file(fs::path(VARDELIN_SOURCE_DIR) / "src/integrations/hermes_plugin.py");
  const std::string placeholder = "@PROJECT_VERSION@";
  const size_t at = module.find(placeholder);
  ASSERT_NE(at, std::string::npos);
  module.replace(at, placeholder.size(), "0.5.0");
  EXPECT_EQ(read_file(bundle() / "hermes/vardelin/__init__.py"), module);
  // The substitution must land in a CLIENT_VERSION assignment on its own line.
  EXPECT_NE(module.find("\nCLIENT_VERSION = \"0.5.0\"\n"), std::string::npos);
}

TEST_F(BundlesTest, WritesTheReadMe) {
  make();
  const std::string text = read_file(bundle() / "LIRE-MOI.txt");
  const std::vector<std::string> lines = lines_of(text);
  ASSERT_EQ(lines.size(), 29u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(lines[0], "VARDELIN — INTÉGRATIONS LOCALES 0.5");
  EXPECT_EQ(lines[5],
            "COWORK : dans Cowork Desktop > Personnaliser / Customize > Plugins, importer "
            "Vardelin-Cowork.zip.");
  EXPECT_EQ(lines[10], "codex plugin marketplace add \"" + (bundle() / "codex").string() + "\"");
  EXPECT_EQ(lines[11], "codex plugin add vardelin@vardelin-local");
  // The usage line embeds the INSTRUCTIONS text unchanged after its label.
  EXPECT_EQ(lines[18], "UTILISATION : " + std::string(INSTRUCTIONS));
  EXPECT_EQ(lines[28],
            "Les anciens exports déjà remis à un agent ne peuvent pas être révoqués "
            "rétroactivement.");
  for (const size_t empty : {1, 4, 8, 13, 17, 19, 23}) {
    EXPECT_EQ(lines[empty], "") << "line " << empty + 1;
  }
}

TEST_F(BundlesTest, MakesPrivateTheFoldersThatHoldFilesAndEveryFile) {
  // A fixed umask of 022 makes the default mode of intermediate folders predictable as 0755; it is
  // restored right after so later tests see the old mask.
  const mode_t mask = ::umask(022);
  make();
  ::umask(mask);
  for (const char* folder :
       {"", "codex/plugins/vardelin/.codex-plugin", "codex/plugins/vardelin/hooks",
        "codex/plugins/vardelin/skills/dossiers-vardelin", "cowork/vardelin/.claude-plugin",
        "cowork/vardelin/hooks", "cowork/vardelin/skills/dossiers-vardelin",
        "codex/.agents/plugins", "hermes/vardelin", "hermes/vardelin/skills/dossiers-vardelin"}) {
    // The empty name is the output folder itself, which holds the readme and the archive.
    EXPECT_EQ(mode_of(bundle() / folder), 0700u) << folder;
  }
  // Created on the way to a deeper folder, they keep the default mode even when a file is
  // written into them later (".mcp.json").
  for (const char* folder :
       {"codex", "codex/plugins", "codex/plugins/vardelin", "codex/plugins/vardelin/skills",
        "cowork", "cowork/vardelin", "cowork/vardelin/skills", "codex/.agents", "hermes",
        "hermes/vardelin/skills"}) {
    EXPECT_EQ(mode_of(bundle() / folder), 0755u) << folder;
  }
  size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(bundle())) {
    if (entry.is_regular_file()) {
      ++files;
      EXPECT_EQ(mode_of(entry.path()), 0600u) << entry.path();
    }
  }
  // 5 codex files (manifest, server, hook, skill, marketplace), 4 cowork, 4 hermes (plugin.yaml,
  // bridge.json, __init__.py, skill) and 2 at the top (readme and archive) make 15.
  EXPECT_EQ(files, 15u);
}

// The archive as Python's zipfile reads it: one "name method size" line per member.
std::string listed_by_python(const fs::path& archive) {
  // env finds python3 on the PATH; testzip checks each member's CRC, and each printed line gives
  // the name, the compression method and the unpacked length.
  const testing::RunResult r = testing::run_program(
      "/usr/bin/env", {"python3", "-c",
                       "import sys, zipfile\n"
                       "with zipfile.ZipFile(sys.argv[1]) as z:\n"
                       "    assert z.testzip() is None\n"
                       "    for i in z.infolist():\n"
                       "        print(i.filename, i.compress_type, len(z.read(i)))\n",
                       archive.string()});
  // A non-zero status is reported with the script's stderr, but the output is still returned so
  // the caller's comparison also runs.
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

TEST_F(BundlesTest, ArchivesTheCoworkFilesInPathOrderDeflated) {
  make();
  const fs::path cowork = bundle() / "cowork/vardelin";
  std::string expected;
  for (const char* member : {".claude-plugin/plugin.json", ".mcp.json", "hooks/hooks.json",
                             "skills/dossiers-vardelin/SKILL.md"}) {
    // Method 8 is deflate; the sizes read from disk prove each member unpacks to exactly the file
    // written beside the archive.
    expected += std::string(member) + " 8 " + std::to_string(fs::file_size(cowork / member)) + "\n";
  }
  EXPECT_EQ(listed_by_python(bundle() / "Vardelin-Cowork.zip"), expected);
  // The archive gets the same 0600 mode as every other written file.
  EXPECT_EQ(mode_of(bundle() / "Vardelin-Cowork.zip"), 0600u);
}

TEST_F(BundlesTest, ArchiveOrdersByComponentsAndLeavesOutFoldersAndLinks) {
  // Compared as whole texts, "a-b/c.txt" < "a.txt" < "a/b.txt".
  write("tree/a.txt", "1");
  // Component by component, "a" sorts before "a-b" and "a.txt" because it is a prefix of both, so
  // a/b.txt comes first.
  write("tree/a/b.txt", "22");
  write("tree/a-b/c.txt", "333");
  // An empty folder gives no member, since folder entries are never written.
  fs::create_directories(root() / "tree/z/empty");
  fs::create_symlink(root() / "tree/a.txt", root() / "tree/link.txt");
  // Links to a file and to a folder are both left out, so neither a.txt nor b.txt appears twice.
  fs::create_symlink(root() / "tree/a", root() / "tree/linked-folder");
  write_folder_archive(root() / "tree", root() / "tree.zip");
  EXPECT_EQ(listed_by_python(root() / "tree.zip"), "a/b.txt 8 2\na-b/c.txt 8 3\na.txt 8 1\n");
  // Writing over an existing archive throws rather than replacing it.
  EXPECT_THROW(write_folder_archive(root() / "tree", root() / "tree.zip"), std::system_error);
}

}  // namespace
}  // namespace vardelin
