// The agent library's parts, in process: line splitting and folding of the search, the
// detection cache, and the checks on published copies that no engine request can reach
// between a publication and its reading, and the registry read from hand-edited entries.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "agent/detection_cache.h"
#include "agent/library.h"
#include "agent/registry.h"
#include "agent/search.h"
#include "agent_catalog/catalog.h"
#include "common/errors.h"
#include "common/unicode.h"
#include "common/utf8.h"
#include "storage/digest.h"
#include "testing/temp_dir.h"
#include "workspace/private_root.h"

namespace vardelin {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

TEST(SearchTest, LinesEndAtEveryUnicodeLineBoundary) {
  struct Case {
    const char* name;
    std::u32string text;
    std::vector<std::u32string> lines;
  };
  const std::vector<Case> cases = {
      {"line feeds", U"a\nb\nc", {U"a", U"b", U"c"}},
      {"a final boundary adds no line", U"a\nb\n", {U"a", U"b"}},
      {"CR LF is one boundary", U"a\r\nb\r\n", {U"a", U"b"}},
      {"CR alone, then LF CR", U"a\rb\n\rc", {U"a", U"b", U"", U"c"}},
      {"empty lines kept", U"\n\na", {U"", U"", U"a"}},
      {"every other boundary",
       U"1\v2\f3\x1c"
       U"4\x1d"
       U"5\x1e"
       U"6\x85"
       U"7\u2028"
       U"8\u2029"
       U"9",
       {U"1", U"2", U"3", U"4", U"5", U"6", U"7", U"8", U"9"}},
      {"not boundaries",
       U"a\tb\x1f"
       U"c\u000e",
       {U"a\tb\x1f"
        U"c\u000e"}},
      {"empty text", U"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto lines = split_lines(c.text);
    EXPECT_EQ(std::vector<std::u32string>(lines.begin(), lines.end()), c.lines);
  }
}

TEST(SearchTest, MatchingFoldsCaseFullyAndNothingElse) {
  EXPECT_TRUE(folded_contains(U"STRASSE", U"strasse"));
  EXPECT_TRUE(folded_contains(U"Die Straße", U"strasse"));
  EXPECT_TRUE(folded_contains(U"ÉTÉ", U"été"));
  // No normalisation: a decomposed é is not the composed one.
  EXPECT_FALSE(folded_contains(U"e\u0301te", U"été"));
  EXPECT_FALSE(folded_contains(U"rue", U"strasse"));
}

TEST(SearchTest, FindingLinesInUtf8AgreesWithFoldingEachDecodedLine) {
  // Characters whose folding changes their length or lands on ASCII, and every line boundary.
  const std::vector<std::u32string> pieces = {
      U"a",    U"A",    U"s",      U"S",      U"ß",    U"\u1E9E",    U"\u017F", U"\u212A", U"k",
      U"İ",    U"i",    U"\u0307", U"\uFB00", U"f",    U"Σ",         U"σ",      U"ς",      U"é",
      U"É",    U" ",    U"\n",     U"\r",     U"\r\n", U"\v",        U"\f",     U"\x1c",   U"\x1d",
      U"\x1e", U"\x85", U"\u2028", U"\u2029", U"😀",    U"\U00010400"};
  std::mt19937 rng(7);
  const auto random_text = [&](size_t length) {
    std::u32string text;
    for (size_t i = 0; i < length; ++i) {
      text += pieces[rng() % pieces.size()];
    }
    return text;
  };
  for (int round = 0; round < 3000; ++round) {
    SCOPED_TRACE(round);
    const std::u32string text = random_text(rng() % 40);
    const std::u32string folded_query = fold_full(random_text(1 + rng() % 3));
    const size_t max = 1 + rng() % 4;
    std::vector<std::pair<size_t, std::u32string>> expected;
    size_t number = 0;
    for (const auto line : split_lines(text)) {
      ++number;
      if (expected.size() < max && folded_contains(line, folded_query)) {
        expected.emplace_back(number, std::u32string(line));
      }
    }
    const std::string utf8 = encode_utf8(text);
    std::vector<std::pair<size_t, std::u32string>> found;
    for (const auto& [n, line] : find_lines(utf8, folded_query, max)) {
      found.emplace_back(n, decode_utf8(line));
    }
    ASSERT_EQ(found, expected) << encode_utf8(text) << " / " << encode_utf8(folded_query);
  }
}

class DetectionCacheTest : public testing::TempDir {};

TEST_F(DetectionCacheTest, AnswersAreKeptAsReceivedAndReadBackOnEveryLaterUse) {
  const fs::path folder = root() / "detections" / "dossier-000000000001";
  fs::create_directories(folder);
  int asked = 0;
  const Json answer = Json::array({Json{{"value", "Jean"}, {"kind", "VARDELIN"}}, "odd"});
  const Detector model = [&](const std::string&) {
    ++asked;
    return answer;
  };
  const Detector cached = caching_detector(model, std::string(DETECTOR_ID), folder, root());
  EXPECT_EQ(cached("Bonjour Jean"), answer);
  // Read back from the canonical file, members sorted.
  EXPECT_EQ(cached("Bonjour Jean"), parse_json(encoded(answer)));
  EXPECT_EQ(asked, 1);
  const std::string key = digest(std::string(DETECTOR_ID) + "\nBonjour Jean");
  EXPECT_EQ(detection_key(DETECTOR_ID, "Bonjour Jean"), key);
  const fs::path file = folder / (key + ".json");
  EXPECT_EQ(read_file(file),
            "[\n  {\n    \"kind\": \"VARDELIN\",\n    \"value\": \"Jean\"\n  },\n  \"odd\"\n]");
  EXPECT_EQ(testing::mode_of(file), 0600u);

  // Another model never receives the old answers.
  const Detector other = caching_detector(model, "autre-modele", folder, root());
  other("Bonjour Jean");
  EXPECT_EQ(asked, 2);

  write(file.lexically_relative(root()), "[{");
  EXPECT_THROW(cached("Bonjour Jean"), JsonError);
  EXPECT_EQ(asked, 2);
}

class LibraryPartsTest : public testing::TempDir {
 protected:
  // The private root as the engine hands it over: made already.
  PrivateRoot private_root() const {
    fs::create_directories(root() / "private");
    return PrivateRoot(root() / "private");
  }
};

}  // namespace

// The library's parts that no engine request reaches alone.
struct AgentLibraryTestAccess {
  static Json& entry(AgentLibrary& library, const Json& dossier_id) {
    return library._entry(dossier_id);
  }
  static std::u32string read(AgentLibrary& library, const fs::path& folder, const Json& piece,
                             const std::string& dossier_id) {
    return library._read(folder, piece, dossier_id);
  }
};

namespace {

TEST_F(LibraryPartsTest, APublishedCopyIsCheckedAgainstItsHashAndDecodedStrictly) {
  write("Dossier/a.txt", "Bonjour Jean.\n");
  write("Dossier/b.txt", "Bonjour Paul.\n");
  const Detector model = [](const std::string&) { return Json::array(); };
  AgentLibrary library(private_root(), model, std::string(DETECTOR_ID));
  const Json id = library.register_folder(Json((root() / "Dossier").string()),
                                          Json((root() / "Copies").string()))["id"];
  const Json report = library.call("vardelin_open_dossier", {{"dossier_id", id}});
  const fs::path folder(report["folder"].get<std::string>());
  const Json& piece = report["files"][0];
  ASSERT_EQ(piece["path"], "piece-0001.txt");

  // Changed after the publication was checked: refused.
  write((folder / "piece-0001.txt").lexically_relative(root()), "Bonjour Jacques.\n");
  try {
    AgentLibraryTestAccess::read(library, folder, piece, id.get<std::string>());
    ADD_FAILURE() << "a changed copy was read";
  } catch (const WorkspaceError& e) {
    EXPECT_STREQ(e.what(), "Copie modifiée. Ouvrez à nouveau le dossier.");
  }

  // A copy that is not UTF-8 but matches its record: the search skips it, the reading fails.
  const std::string latin1 = "caf\xE9 Bonjour\n";
  write((folder / "piece-0001.txt").lexically_relative(root()), latin1);
  AgentLibraryTestAccess::entry(library, id)["publication"]["hashes"]["piece-0001.txt"] =
      digest(latin1);
  const Json found = library.call("vardelin_search", {{"dossier_id", id}, {"query", "bonjour"}});
  EXPECT_EQ(found["matches"],
            Json::array({Json{
                {"file_id", report["files"][1]["id"]}, {"line", 1}, {"text", "Bonjour Paul."}}}));
  EXPECT_EQ(library.call("vardelin_open_dossier", {{"dossier_id", id}})["folder"], folder.string());
  try {
    library.call("vardelin_read_piece", {{"dossier_id", id}, {"file_id", piece["id"]}});
    ADD_FAILURE() << "a copy that is not UTF-8 was read";
  } catch (const WorkspaceError& e) {
    EXPECT_EQ(e.what(), AGENT_UNAVAILABLE);
  }
}

// Each row of the catalogue reaches the engine's own answer to it: the dossier check first for
// a tool on a dossier, then the tool itself, which shows by how it answers without a model.
TEST_F(LibraryPartsTest, EachToolOfTheCatalogueReachesItsOwnAnswer) {
  fs::create_directories(root() / "Dossier");
  AgentLibrary library(private_root());
  const std::string id = library.register_folder(Json((root() / "Dossier").string()),
                                                 Json((root() / "Copies").string()))["id"];
  const std::map<std::string, std::string> values = {
      {"file_id", "piece-0001"}, {"query", "Jean"}, {"text", "Merci."}, {"operation_id", "op"}};
  const auto answer = [&](const Tool& row, const std::string& dossier) -> Json {
    Json args = Json::object();
    for (const auto arg : row.args) {
      args[std::string(arg)] = arg == DOSSIER_ARG ? dossier : values.at(std::string(arg));
    }
    try {
      return library.call(std::string(row.name), args);
    } catch (const WorkspaceError& e) {
      return Json{{"refused", e.what()}};
    }
  };
  const auto refused = [](const char* message) { return Json{{"refused", message}}; };
  for (const Tool& row : TOOLS) {
    SCOPED_TRACE(std::string(row.name));
    Json expected;
    switch (row.id) {
      case ToolId::status:
        expected = {{"status", "ready"}, {"automatic", false}, {"formats", {"txt", "md"}}};
        break;
      case ToolId::operation_status:
        expected = refused("Le suivi des opérations est assuré par l’application.");
        break;
      case ToolId::list_dossiers:
        expected = {{"dossiers", {{{"id", id}}}}};
        break;
      case ToolId::open_dossier:
      case ToolId::read_piece:
      case ToolId::search:
        expected = refused("Modèle local indisponible. Ouvrez Vardelin.");
        break;
      case ToolId::save_result:
        expected =
            refused("Réinjection refusée : vérifiez la référence du dossier et ses balises.");
        break;
    }
    EXPECT_EQ(answer(row, id), expected);
    if (takes_dossier(row)) {
      EXPECT_EQ(answer(row, "dossier-0123456789ab"),
                refused("Dossier non autorisé. Connectez-le depuis Vardelin."));
    }
  }
}

// Two libraries over one registry stand for two engines, or for one engine that outlived its
// application while another started: the one whose copy in memory is behind never writes it.
TEST_F(LibraryPartsTest, ARegistryChangedByAnotherWriterIsNeverOverwritten) {
  for (const char* name : {"A", "B", "C"}) {
    fs::create_directories(root() / "Sources" / name);
  }
  const auto source = [&](const char* name) { return Json((root() / "Sources" / name).string()); };
  const auto copies = [&](const char* name) {
    return Json((root() / (std::string("Copies") + name)).string());
  };
  const fs::path registry = root() / "agent-library" / "registry.json";
  struct Case {
    const char* name;
    bool file_before;  // the registry holds dossier A when the stale library is built
    std::function<void(AgentLibrary&, const Json& id)> change;
    size_t entries_after;
  };
  const std::vector<Case> cases = {
      {"register on a registry created meanwhile", false,
       [&](AgentLibrary& l, const Json&) { l.register_folder(source("B"), copies("B")); }, 2},
      {"register", true,
       [&](AgentLibrary& l, const Json&) { l.register_folder(source("B"), copies("B")); }, 3},
      {"revoke", true, [&](AgentLibrary& l, const Json& id) { l.revoke(id); }, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root() / "agent-library");
    Json first_id;
    if (c.file_before) {
      AgentLibrary setup(private_root());
      first_id = setup.register_folder(source("A"), copies("A"))["id"];
    }
    AgentLibrary stale(private_root());
    AgentLibrary other(private_root());
    const Json other_id = other.register_folder(source("C"), copies("C"))["id"];
    const std::string written = read_file(registry);

    try {
      c.change(stale, first_id);
      ADD_FAILURE() << "a registry changed meanwhile was overwritten";
    } catch (const WorkspaceError& e) {
      EXPECT_EQ(e.what(), std::string(REGISTRY_CHANGED));
    }
    EXPECT_EQ(read_file(registry), written);
    // The refused library took the file's entries: a retry keeps the other writer's change.
    c.change(stale, first_id);
    const Json entries = parse_json(read_file(registry));
    ASSERT_TRUE(entries.contains(other_id.get<std::string>()));
    EXPECT_EQ(entries.size(), c.entries_after);
  }
}

// An entry edited by hand is read as it always was: only an object whose "enabled" is true is
// enabled, the listing shows the members as the file holds them, and a member that is missing
// or of another type fails where it is read.
TEST(RegistryTest, HandEditedEntriesAreReadAsTheFileHoldsThem) {
  struct Case {
    const char* name;
    Json entry;
    bool enabled;
  };
  const Case cases[] = {
      {"made", RegistryEntry::make("/s", "/o"), true},
      {"disabled", Json{{"source", "/s"}, {"output", "/o"}, {"enabled", false}}, false},
      {"enabled as text", Json{{"source", "/s"}, {"output", "/o"}, {"enabled", "true"}}, false},
      {"no enabled", Json{{"source", "/s"}, {"output", "/o"}}, false},
      {"not an object", Json::array({"/s", "/o", true}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RegistryEntry(c.entry).enabled(), c.enabled);
    EXPECT_FALSE(RegistryEntry(c.entry).publication().has_value());
    EXPECT_THROW(RegistryEntry(c.entry).last_publication(), Json::exception);
  }
  EXPECT_EQ(RegistryEntry::make("/s", "/o"),
            (Json{{"source", "/s"}, {"output", "/o"}, {"enabled", true}}));

  const Json odd = {{"source", 3}, {"output", "/o"}, {"enabled", "oui"}};
  Json item = Json::object();
  RegistryEntry(odd).list_into(item);
  EXPECT_EQ(item, (Json{{"source", 3}, {"output", "/o"}, {"enabled", "oui"}}));
  EXPECT_THROW(RegistryEntry(odd).source(), Json::exception);

  Json entry = RegistryEntry::make("/s", "/o");
  set_publication(entry, PublicationRecord::make("f", "/o/d/1", Json{{"files", Json::array()}},
                                                 Json{{"AGENTS.md", "h"}}));
  const PublicationRecord record = RegistryEntry(entry).last_publication();
  EXPECT_EQ(record.fingerprint(), "f");
  EXPECT_EQ(record.folder(), fs::path("/o/d/1"));
  EXPECT_EQ(record.hashes(), (Json{{"AGENTS.md", "h"}}));
  EXPECT_EQ(encoded(entry["publication"]), encoded(Json{{"fingerprint", "f"},
                                                        {"folder", "/o/d/1"},
                                                        {"report", {{"files", Json::array()}}},
                                                        {"hashes", {{"AGENTS.md", "h"}}}}));
}

}  // namespace
}  // namespace vardelin
