// The agent library through the real engine, driven as the desktop application drives it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "gateway/gateway.h"
#include "storage/digest.h"
#include "testing/desk_driver.h"
#include "testing/engine_process.h"
#include "testing/temp_dir.h"

namespace vardelin {
namespace {

namespace fs = std::filesystem;
using testing::Desk;
using testing::mode_of;
using testing::read_file;

// These are the engine's messages to the user, compared word for word. Any change of wording in
// the engine fails these tests.
const std::string NO_LINKS = "Choisissez des dossiers locaux sans liens symboliques.";
const std::string KEEP_APART = "Séparez les originaux, les copies et l’espace privé de Vardelin.";
const std::string COPIES_APART = "Les copies doivent rester séparées de tous les originaux.";
const std::string OTHER_COPIES = "Ce dossier est déjà connecté à un autre espace de copies.";
const std::string NOT_AUTHORISED = "Dossier non autorisé. Connectez-le depuis Vardelin.";
const std::string NOT_ALLOWED = "Opération ou paramètres non autorisés.";
const std::string BAD_PARAMS = "Paramètres invalides.";
const std::string TRACKED = "Le suivi des opérations est assuré par l’application.";
const std::string BAD_PIECE = "Identifiant de pièce invalide.";
const std::string BAD_QUERY = "Utilisez une recherche de 1 à 500 caractères.";
const std::string PIECE_ABSENT = "Pièce absente ou exclue.";
const std::string NO_MODEL = "Modèle local indisponible. Ouvrez Vardelin.";
const std::string UNAVAILABLE = "Dossier indisponible. Vérifiez-le dans Vardelin.";
const std::string AGENT_GENERIC =
    "Traitement local indisponible. Vérifiez le dossier dans Vardelin.";
// This is the gateway's own generic error. It answers requests that are malformed below the tool
// checks, such as a number where a path string is expected.
const std::string GATEWAY_GENERIC(GENERIC_ERROR);
const std::string TOO_LARGE = "Le résultat dépasse 1 Mio.";
const std::string RESTORE_REFUSED =
    "Réinjection refusée : vérifiez la référence du dossier et ses balises.";

// The fixture lays out one temporary root: private storage, the agent library beside it, sources
// under "Sources", and copies folders at the root.
class AgentTest : public testing::TempDir {
 protected:
  fs::path private_root() const { return root() / "private"; }
  fs::path library() const { return root() / "agent-library"; }
  fs::path source(const std::string& name = "Dossier") const { return root() / "Sources" / name; }
  fs::path copies(const std::string& name = "Copies") const { return root() / name; }

  // Registers a source and copies pair and returns the id from agent_register. Registering the
  // same pair again gives back the same id.
  std::string connect(Desk& desk, const fs::path& src, const fs::path& out) {
    return desk.result("agent_register",
                       {{"source", src.string()}, {"output", out.string()}})["id"];
  }
  // A dossier of two pieces naming one person, connected in an engine with the model.
  std::string connect_letters(Desk& desk) {
    write("Sources/Dossier/a.txt", "Bonjour Jean Dupont.\n");
    write("Sources/Dossier/b.md", "Note pour Jean Dupont.\n");
    // The desk's gazetteer has the model label "Jean Dupont" as VARDELIN, so the published copies
    // read "[VARDELIN_1]" in its place.
    desk.gazetteer = {{"VARDELIN", "Jean Dupont"}};
    return connect(desk, source(), copies());
  }
  // The publication folders of a dossier, in path order.
  std::vector<fs::path> publications(const std::string& id) const {
    std::vector<fs::path> found;
    std::error_code ec;
    // The error_code form of the iterator turns a missing copies folder into an empty list rather
    // than an exception. Sorting makes the order stable for comparison.
    for (fs::directory_iterator it(copies() / id, ec), end; !ec && it != end; ++it) {
      found.push_back(it->path());
    }
    std::sort(found.begin(), found.end());
    return found;
  }
  Json registry() const { return parse_json(read_file(library() / "registry.json")); }
  // A value compared without regard to the order of members.
  static nlohmann::json unordered(const Json& value) { return nlohmann::json::parse(value.dump()); }
};

TEST_F(AgentTest, RegisteringAgainKeepsOneEntryAndRevocationIsUndoneByRegistering) {
  fs::create_directories(source());
  Desk desk(private_root(), false);
  // With nothing registered, the state lists no dossier and no registry file is written yet. Even
  // so, the library and the private root already exist with owner-only mode 0700.
  EXPECT_EQ(desk.result("agent_state"), (Json{{"dossiers", Json::array()}}));
  EXPECT_FALSE(fs::exists(library() / "registry.json"));
  EXPECT_EQ(mode_of(library()), 0700u);
  EXPECT_EQ(mode_of(private_root()), 0700u);

  const std::string id = connect(desk, source(), copies());
  // An id is "dossier-" followed by exactly 12 lowercase hex digits.
  EXPECT_TRUE(std::regex_match(id, std::regex("dossier-[0-9a-f]{12}")));
  EXPECT_EQ(mode_of(copies()), 0700u);
  // The output path ends in "/./", which names the same folder. The same id comes back and no
  // second entry is made.
  EXPECT_EQ(connect(desk, source(), copies() / "." / ""), id);
  const Json entry = {
      {"id", id}, {"source", source().string()}, {"output", copies().string()}, {"enabled", true}};
  EXPECT_EQ(desk.result("agent_state"), (Json{{"dossiers", {entry}}}));
  // The registry is written with two-space indents, members in alphabetical order and no final
  // newline, with owner-only mode 0600.
  EXPECT_EQ(read_file(library() / "registry.json"),
            "{\n  \"" + id + "\": {\n    \"enabled\": true,\n    \"output\": \"" +
                copies().string() + "\",\n    \"source\": \"" + source().string() + "\"\n  }\n}");
  EXPECT_EQ(mode_of(library() / "registry.json"), 0600u);

  EXPECT_EQ(desk.result("agent_revoke", {{"dossier_id", id}}),
            (Json{{"id", id}, {"enabled", false}}));
  // Revoking an id that is already disabled is refused. A disabled dossier is hidden from the
  // agent's listing and refused by its tools, yet it stays in the registry with enabled false.
  EXPECT_EQ(desk.error("agent_revoke", {{"dossier_id", id}}), NOT_AUTHORISED);
  EXPECT_EQ(desk.tool("vardelin_list_dossiers"), (Json{{"dossiers", Json::array()}}));
  EXPECT_EQ(desk.tool_error("vardelin_open_dossier", {{"dossier_id", id}}), NOT_AUTHORISED);
  EXPECT_FALSE(registry()[id]["enabled"]);

  // Registering the revoked pair again enables it once more under its old id.
  EXPECT_EQ(connect(desk, source(), copies()), id);
  EXPECT_EQ(desk.result("agent_state"), (Json{{"dossiers", {entry}}}));
  // The agent's listing gives only the id, never the source or copies paths.
  EXPECT_EQ(desk.tool("vardelin_list_dossiers"), (Json{{"dossiers", {Json{{"id", id}}}}}));
}

TEST_F(AgentTest, RegistrationRefusalsComeInTheOrderOfTheSteps) {
  // In this setup, A stays enabled, B is revoked, and CopiesA gets a subfolder so that a case can
  // put a source inside registered copies.
  for (const char* name : {"A", "B", "C", "Linked"}) {
    fs::create_directories(source(name));
  }
  write("Sources/file.txt", "x");
  fs::create_directory_symlink(source("Linked"), source("Link"));
  fs::create_directory_symlink(root() / "Elsewhere", root() / "CopiesLink");
  Desk desk(private_root(), false);
  const std::string a = connect(desk, source("A"), copies("CopiesA"));
  const std::string b = connect(desk, source("B"), copies("CopiesB"));
  desk.result("agent_revoke", {{"dossier_id", b}});
  fs::create_directories(copies("CopiesA") / "dossier");
  const Json before = registry();

  struct Case {
    const char* name;
    fs::path source;
    fs::path output;
    std::string message;
  };
  // Where a case breaks two rules, the expected message is the one from the earlier step. The
  // order is links and existence, then separation from private storage and the library, then
  // copies apart from every registered or disabled source, then the tie to another copies folder.
  const std::vector<Case> cases = {
      {"source is a link", source("Link"), copies("New"), NO_LINKS},
      {"copies folder is a link", source("C"), root() / "CopiesLink", NO_LINKS},
      {"source missing", source("Missing"), copies("New"), NO_LINKS},
      {"source is a file", root() / "Sources/file.txt", copies("New"), NO_LINKS},
      {"a link before the overlap with the private root", source("Link"), private_root() / "x",
       NO_LINKS},
      {"copies inside the private root", source("C"), private_root() / "copies", KEEP_APART},
      {"copies equal to the library", source("C"), library(), KEEP_APART},
      {"source around both", root(), copies("New"), KEEP_APART},
      {"source inside the library", library(), copies("New"), KEEP_APART},
      {"private storage before the other copies folder", source("A"), private_root(), KEEP_APART},
      {"copies equal to the source", source("C"), source("C"), COPIES_APART},
      {"copies inside the source", source("C"), source("C") / "copies", COPIES_APART},
      {"source inside the copies", source("C"), root() / "Sources", COPIES_APART},
      {"copies inside a registered source", source("C"), source("A") / "copies", COPIES_APART},
      {"source inside registered copies", copies("CopiesA") / "dossier", copies("New"),
       COPIES_APART},
      {"copies inside a disabled source", source("C"), source("B") / "x", COPIES_APART},
      {"source equal to disabled copies", copies("CopiesB"), copies("New"), COPIES_APART},
      {"overlap before the other copies folder", source("A"), source("B") / "x", COPIES_APART},
      {"source tied to other copies", source("A"), copies("New"), OTHER_COPIES},
      {"disabled source tied to other copies", source("B"), copies("New"), OTHER_COPIES},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(desk.error("agent_register",
                         {{"source", c.source.string()}, {"output", c.output.string()}}),
              c.message);
  }
  // Refusals leave nothing behind: no copies folder is created, nothing is made through the linked
  // copies folder, and the registry file is unchanged.
  EXPECT_FALSE(fs::exists(copies("New")));
  EXPECT_FALSE(fs::exists(root() / "Elsewhere"));
  EXPECT_EQ(registry(), before);
  EXPECT_EQ(desk.result("agent_state")["dossiers"].size(), 2u);
  // Two sources may nest, and two dossiers may share a copies folder.
  fs::create_directories(source("A") / "inner");
  // Nested sources and a shared copies folder are both allowed, and a new id is given.
  EXPECT_NE(connect(desk, source("A") / "inner", copies("CopiesA")), a);
  // A number as the source fails before the registration checks, with the gateway's generic
  // message.
  EXPECT_EQ(desk.error("agent_register", {{"source", 3}, {"output", copies().string()}}),
            GATEWAY_GENERIC);
}

TEST_F(AgentTest, MalformedAndUnknownIdsAreNotAuthorised) {
  fs::create_directories(source());
  Desk desk(private_root(), true);
  const std::string id = connect(desk, source(), copies());
  std::string upper = id;
  // Only the hex part after the 8 characters of "dossier-" is uppercased. If the id held no
  // letters this changes nothing, so the last character is then forced to 'A' to keep the id
  // different.
  std::transform(upper.begin() + 8, upper.end(), upper.begin() + 8, ::toupper);
  if (upper == id) {
    upper.back() = 'A';
  }
  // The near-miss ids are a wrong case, one digit short, one digit extra, a well-formed unknown
  // id, and values that are not strings. All of them get the same message, so a malformed id
  // cannot be told apart from an unknown one.
  for (const Json& bad : {Json(upper), Json(id.substr(0, id.size() - 1)), Json(id + "0"),
                          Json("dossier-000000000000"), Json(12), Json(nullptr), Json("")}) {
    SCOPED_TRACE(write_json(bad, JsonLayout::wire));
    EXPECT_EQ(desk.error("agent_revoke", {{"dossier_id", bad}}), NOT_AUTHORISED);
    // Only string ids go to the tool. Values that are not strings are tried through agent_revoke
    // alone.
    if (bad.is_string()) {
      EXPECT_EQ(desk.tool_error("vardelin_open_dossier", {{"dossier_id", bad}}), NOT_AUTHORISED);
    }
  }
  // None of these refusals reached the model.
  EXPECT_TRUE(desk.inferences.empty());
}

TEST_F(AgentTest, StateAfterARestartListsTheFileInIdOrderThenNewRegistrations) {
  std::vector<std::string> ids;
  {
    Desk desk(private_root(), false);
    for (const char* name : {"A", "B", "C"}) {
      fs::create_directories(source(name));
      ids.push_back(connect(desk, source(name), copies(std::string("Copies") + name)));
    }
    desk.result("agent_revoke", {{"dossier_id", ids[1]}});
    // An exit status of 0 means the first engine shut down cleanly before the second one starts.
    EXPECT_EQ(desk.finish(), 0);
  }
  const std::vector<std::string> registered = ids;
  // After the restart, the dossiers read from the file come in sorted id order, and the one
  // registered since comes after them. That is why only the first three ids are sorted before D is
  // appended.
  std::sort(ids.begin(), ids.end());
  Desk desk(private_root(), false);
  fs::create_directories(source("D"));
  ids.push_back(connect(desk, source("D"), copies("CopiesD")));
  const Json state = desk.result("agent_state");
  ASSERT_EQ(state["dossiers"].size(), 4u);
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(state["dossiers"][i]["id"], ids[i]);
    // Only B, the revoked dossier, reads enabled false, and it keeps that state across the
    // restart.
    EXPECT_EQ(state["dossiers"][i]["enabled"], ids[i] != registered[1]);
  }
}

TEST_F(AgentTest, ARegistryThatCannotBeReadEndsTheEngineBeforeAnyRequest) {
  // One request line is sent. The engine must exit with status 1, print nothing to stdout and
  // report on stderr, so even this first request gets no answer.
  const std::string request = "{\"id\": 1, \"method\": \"agent_state\"}\n";
  struct Case {
    const char* name;
    std::function<void()> damage;
  };
  const std::vector<Case> cases = {
      {"not JSON", [&] { write("agent-library/registry.json", "{\"dossier-"); }},
      {"not an object", [&] { write("agent-library/registry.json", "[]"); }},
      {"a link",
       [&] {
         write("elsewhere.json", "{}");
         fs::create_directories(library());
         fs::create_symlink(root() / "elsewhere.json", library() / "registry.json");
       }},
      {"a folder", [&] { fs::create_directories(library() / "registry.json"); }},
      {"a library that is a file", [&] { write("agent-library", "x"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no library, so the damage from one case does not carry into the next.
    fs::remove_all(library());
    c.damage();
    const auto run = testing::run_program(testing::built_program("vardelin-engine"),
                                          {"--private-root", private_root().string()}, request);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err, "");
  }
}

TEST_F(AgentTest, StatusAndArgumentChecks) {
  for (const bool automatic : {false, true}) {
    Desk desk(private_root(), automatic);
    // The pdf format is listed only when the desk runs with the model (automatic).
    const Json formats = automatic ? Json::array({"txt", "md", "pdf"}) : Json::array({"txt", "md"});
    EXPECT_EQ(desk.result("agent_call", {{"name", "vardelin_status"}}),
              (Json{{"status", "ready"}, {"automatic", automatic}, {"formats", formats}}));
  }
  write("Sources/Dossier/a.txt", "Bonjour.");
  Desk desk(private_root(), true);
  const std::string id = connect(desk, source(), copies());
  struct Case {
    const char* name;
    Json tool;
    Json args;
    std::string message;
  };
  const std::string query_501(501, 'q');
  // The cases follow the order of the checks. Argument names and count come first (NOT_ALLOWED),
  // then types (BAD_PARAMS), then the dossier before the piece id, then the piece id format (four
  // digits), then a query length of 1 to 500.
  const std::vector<Case> cases = {
      {"status with an argument", "vardelin_status", {{"x", "1"}}, NOT_ALLOWED},
      {"read without file_id", "vardelin_read_piece", {{"dossier_id", id}}, NOT_ALLOWED},
      {"an extra argument",
       "vardelin_open_dossier",
       {{"dossier_id", id}, {"extra", "1"}},
       NOT_ALLOWED},
      {"unknown tool", "vardelin_delete", Json::object(), NOT_ALLOWED},
      {"a number as name", 5, Json::object(), NOT_ALLOWED},
      {"args not an object", "vardelin_open_dossier", Json::array({id}), NOT_ALLOWED},
      {"names before types", "vardelin_search", {{"dossier_id", 1}}, NOT_ALLOWED},
      {"a number as dossier", "vardelin_open_dossier", {{"dossier_id", 1}}, BAD_PARAMS},
      {"null query", "vardelin_search", {{"dossier_id", id}, {"query", nullptr}}, BAD_PARAMS},
      {"operation status", "vardelin_operation_status", {{"operation_id", "op"}}, TRACKED},
      {"operation status without its id", "vardelin_operation_status", Json::object(), NOT_ALLOWED},
      {"dossier before piece id",
       "vardelin_read_piece",
       {{"dossier_id", "dossier-x"}, {"file_id", "p"}},
       NOT_AUTHORISED},
      {"three digits",
       "vardelin_read_piece",
       {{"dossier_id", id}, {"file_id", "piece-123"}},
       BAD_PIECE},
      {"a letter among digits",
       "vardelin_read_piece",
       {{"dossier_id", id}, {"file_id", "piece-12a4"}},
       BAD_PIECE},
      {"empty query", "vardelin_search", {{"dossier_id", id}, {"query", ""}}, BAD_QUERY},
      {"501 characters", "vardelin_search", {{"dossier_id", id}, {"query", query_501}}, BAD_QUERY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(desk.error("agent_call", {{"name", c.tool}, {"args", c.args}}), c.message);
  }
  // Every refusal came before the publication.
  EXPECT_FALSE(fs::exists(copies() / id));
  // No publication was made and no private workspace "agent-<id>" was created.
  EXPECT_FALSE(fs::exists(private_root() / ("agent-" + id)));
  // A tool name that is not a string, or no name at all, fails at the gateway rather than at the
  // tool check.
  EXPECT_EQ(desk.error("agent_call", {{"name", Json::array({"vardelin_status"})}}),
            GATEWAY_GENERIC);
  EXPECT_EQ(desk.error("agent_call", {{"args", Json::object()}}), GATEWAY_GENERIC);
}

TEST_F(AgentTest, AnUnchangedDossierReusesItsPublication) {
  Desk desk(private_root(), true);
  const std::string id = connect_letters(desk);
  const Json first = desk.tool("vardelin_open_dossier", {{"dossier_id", id}});
  // The pre-pass and the main pass meet in the cache: each text goes to the model once.
  EXPECT_EQ(desk.inferences.size(), 2u);
  EXPECT_EQ(std::set<std::string>(desk.inferences.begin(), desk.inferences.end()).size(), 2u);
  // Agent tool calls send no progress to the desk.
  EXPECT_TRUE(desk.progress.empty());
  ASSERT_EQ(publications(id).size(), 1u);
  const fs::path folder = publications(id)[0];
  EXPECT_EQ(first["folder"], folder.string());
  EXPECT_EQ(first["publication"], "automatic");
  // The instructions in the answer are exactly the text of the AGENTS.md published beside the
  // copies.
  EXPECT_EQ(first["instructions"], read_file(folder / "AGENTS.md"));
  EXPECT_EQ(first["files"], Json::array({Json{{"id", "piece-0001"}, {"path", "piece-0001.txt"}},
                                         Json{{"id", "piece-0002"}, {"path", "piece-0002.md"}}}));
  EXPECT_EQ(read_file(folder / "piece-0001.txt"), "Bonjour [VARDELIN_1].\n");
  EXPECT_EQ(mode_of(copies() / id), 0700u);
  EXPECT_EQ(mode_of(library() / "detections" / id), 0700u);

  // The registry keeps the last publication: its folder, its report and a digest of each published
  // file. The next open compares these to decide whether the publication can be reused.
  const Json record = registry()[id]["publication"];
  EXPECT_EQ(record["folder"], folder.string());
  EXPECT_EQ(record["report"]["return_marker"], first["return_marker"]);
  EXPECT_EQ(record["report"]["instructions"], "AGENTS.md");
  Json hashes = Json::object();
  for (const char* name : {"AGENTS.md", "index.json", "piece-0001.txt", "piece-0002.md"}) {
    hashes[name] = digest(read_file(folder / name));
  }
  EXPECT_EQ(record["hashes"], hashes);

  // A second open with nothing changed gives the same answer, makes no inference, creates no new
  // folder and leaves the registry as it was.
  EXPECT_EQ(desk.tool("vardelin_open_dossier", {{"dossier_id", id}}), first);
  EXPECT_TRUE(desk.inferences.empty());
  EXPECT_EQ(publications(id).size(), 1u);
  EXPECT_EQ(registry()[id]["publication"], record);
  // The reuse survives a restart; the report comes back from the registry with its members
  // in file order.
  EXPECT_EQ(desk.finish(), 0);
  Desk again(private_root(), true);
  // The comparison ignores member order because, after a restart, the report is read back from the
  // registry, whose member order differs from that of the live answer.
  EXPECT_EQ(unordered(again.tool("vardelin_open_dossier", {{"dossier_id", id}})), unordered(first));
  EXPECT_TRUE(again.inferences.empty());
}

TEST_F(AgentTest, ChangesOfTheSourceOrOfAPublishedFilePublishAnew) {
  Desk desk(private_root(), true);
  const std::string id = connect_letters(desk);
  Json last = desk.tool("vardelin_open_dossier", {{"dossier_id", id}});
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  // Each change must lead to a fresh publication. A source change alters the inventory, and a
  // changed or missing published file no longer matches the stored digests.
  const std::vector<Case> cases = {
      {"a source file changed", [&] { write("Sources/Dossier/a.txt", "Bonsoir Jean Dupont.\n"); }},
      {"a source file added", [&] { write("Sources/Dossier/c.txt", "Encore.\n"); }},
      {"a source file removed", [&] { fs::remove(source() / "b.md"); }},
      {"a published copy altered",
       [&] {
         // The fixture's write takes a path relative to the root, hence lexically_relative.
         write(fs::path(last["folder"].get<std::string>()).lexically_relative(root()) /
                   "piece-0001.txt",
               "Bonsoir Jean Dupont.\n");
       }},
      {"a published index removed",
       [&] { fs::remove(fs::path(last["folder"].get<std::string>()) / "index.json"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = publications(id).size();
    c.change();
    const Json next = desk.tool("vardelin_open_dossier", {{"dossier_id", id}});
    // Every change gives a new folder and a new return marker, while the earlier folder is kept on
    // disk.
    EXPECT_NE(next["folder"], last["folder"]);
    EXPECT_NE(next["return_marker"], last["return_marker"]);
    EXPECT_EQ(publications(id).size(), before + 1);
    EXPECT_TRUE(fs::exists(last["folder"].get<std::string>()));
    EXPECT_EQ(registry()[id]["publication"]["folder"], next["folder"]);
    last = next;
  }
}

TEST_F(AgentTest, TheDesktopRulesOfTheSameFolderApplyToItsPublications) {
  Desk desk(private_root(), true);
  const std::string id = connect_letters(desk);
  const Json first = desk.tool("vardelin_open_dossier", {{"dossier_id", id}});
  // The desktop opens and prepares the same source and adds a term. The agent's next open
  // publishes anew with "Bonjour" masked as well.
  desk.result("open", {{"source", source().string()}});
  desk.result("prepare");
  desk.result("add_term", {{"value", "Bonjour"}});
  const Json second = desk.tool("vardelin_open_dossier", {{"dossier_id", id}});
  EXPECT_NE(second["folder"], first["folder"]);
  EXPECT_EQ(read_file(fs::path(second["folder"].get<std::string>()) / "piece-0001.txt"),
            "[CONFIDENTIEL_1] [VARDELIN_1].\n");
}

TEST_F(AgentTest, PublicationRefusals) {
  write("Sources/Dossier/a.txt", "Bonjour.\n");
  fs::create_directories(source("Empty"));
  write("Sources/Linked/a.txt", "Bonjour.\n");
  {
    // Without the model, the three tools that need a publication refuse.
    Desk desk(private_root(), false);
    const std::string id = connect(desk, source(), copies());
    for (const auto& [tool, args] : std::vector<std::pair<std::string, Json>>{
             {"vardelin_open_dossier", {{"dossier_id", id}}},
             {"vardelin_read_piece", {{"dossier_id", id}, {"file_id", "piece-0001"}}},
             {"vardelin_search", {{"dossier_id", id}, {"query", "Bonjour"}}}}) {
      SCOPED_TRACE(tool);
      EXPECT_EQ(desk.tool_error(tool, args), NO_MODEL);
    }
    // Saving a result needs no model.
    EXPECT_EQ(desk.tool_error("vardelin_save_result", {{"dossier_id", id}, {"text", "x"}}),
              RESTORE_REFUSED);
  }
  Desk desk(private_root(), true);
  const std::string id = connect(desk, source(), copies());
  const std::string empty = connect(desk, source("Empty"), copies());
  // A dossier with no piece has nothing to export, and the export's own message comes through.
  EXPECT_EQ(desk.tool_error("vardelin_open_dossier", {{"dossier_id", empty}}),
            "Aucune pièce validée à exporter.");
  const std::string linked = connect(desk, source("Linked"), copies());
  fs::create_directories(root() / "Elsewhere");
  // The dossier's folder inside the copies folder is replaced by a link, and opening is refused.
  fs::create_directory_symlink(root() / "Elsewhere", copies() / linked);
  EXPECT_EQ(desk.tool_error("vardelin_open_dossier", {{"dossier_id", linked}}),
            "Espace de copies indisponible : lien symbolique refusé.");
  fs::remove(copies() / linked);
  fs::remove_all(library() / "detections" / linked);
  // This time the detection cache folder of the dossier is a link, which gets its own message.
  fs::create_directory_symlink(root() / "Elsewhere", library() / "detections" / linked);
  EXPECT_EQ(desk.tool_error("vardelin_open_dossier", {{"dossier_id", linked}}),
            "Cache local indisponible.");

  desk.tool("vardelin_open_dossier", {{"dossier_id", id}});
  for (const auto& entry : fs::directory_iterator(library() / "detections" / id)) {
    // Every cache file is cut to invalid JSON. Opening then fails with the generic agent message,
    // not with the parse error.
    write(entry.path().lexically_relative(root()), "[{\"kind\": ");
  }
  EXPECT_EQ(desk.tool_error("vardelin_open_dossier", {{"dossier_id", id}}), AGENT_GENERIC);
  fs::remove_all(library() / "detections" / id);
  // A copies folder that has been moved away also gives only the generic message.
  fs::rename(copies(), root() / "Gone");
  EXPECT_EQ(desk.tool_error("vardelin_open_dossier", {{"dossier_id", id}}), AGENT_GENERIC);
  fs::rename(root() / "Gone", copies());
  // A moved source is unavailable, and so is a link put in its place.
  fs::rename(source(), root() / "Moved");
  EXPECT_EQ(desk.tool_error("vardelin_search", {{"dossier_id", id}, {"query", "x"}}), UNAVAILABLE);
  fs::create_directory_symlink(root() / "Moved", source());
  EXPECT_EQ(desk.tool_error("vardelin_open_dossier", {{"dossier_id", id}}), UNAVAILABLE);
}

// The registry is a file on disk: an entry edited by hand must not make a publication write
// into private storage or into an original folder.
TEST_F(AgentTest, AHandEditedRegistryCannotSendPublicationsOverPrivateOrOriginalFolders) {
  write("Sources/Dossier/a.txt", "Bonjour.\n");
  write("Sources/Other/b.txt", "Salut.\n");
  struct Case {
    const char* id;
    fs::path output;
    std::string message;
  };
  // These entries are written straight into the registry, so agent_register's checks never run.
  // Opening must still refuse private or original folders, and it treats a relative output as
  // unavailable. The disabled entry f makes source("Other") a registered source, which is why case
  // d is refused.
  const std::vector<Case> cases = {
      {"dossier-00000000000a", private_root(), KEEP_APART},
      {"dossier-00000000000b", library() / "copies", KEEP_APART},
      {"dossier-00000000000c", source() / "copies", COPIES_APART},
      {"dossier-00000000000d", source("Other"), COPIES_APART},
      {"dossier-00000000000e", "relative/copies", UNAVAILABLE},
  };
  Json entries = Json::object();
  for (const auto& c : cases) {
    entries[c.id] = {
        {"source", source().string()}, {"output", c.output.string()}, {"enabled", true}};
  }
  entries["dossier-00000000000f"] = {
      {"source", source("Other").string()}, {"output", copies().string()}, {"enabled", false}};
  write("agent-library/registry.json", write_json(entries, JsonLayout::canonical));
  Desk desk(private_root(), true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(desk.tool_error("vardelin_open_dossier", {{"dossier_id", c.id}}), c.message);
    EXPECT_FALSE(fs::exists(c.output / c.id));
  }
  EXPECT_TRUE(desk.inferences.empty());
}

TEST_F(AgentTest, ReadingAndSearchingThePublishedCopies) {
  // There are 100 lines that each contain "cible", enough to reach the cap on search matches.
  std::string many;
  for (int i = 1; i <= 100; ++i) {
    many += "cible " + std::to_string(i) + "\n";
  }
  // The file starts with two BOMs. The read below shows one of them still in the text.
  write("Sources/Dossier/a-bom.txt", "\xEF\xBB\xBF\xEF\xBB\xBFJean Dupont");
  write("Sources/Dossier/b-breaks.txt",
        "un\rdeux\r\ntrois\xE2\x80\xA8quatre\xE2\x80\xA9"
        "cinq\n\nsept\n");
  // The byte 0xE9 alone is not valid UTF-8, so this piece is excluded. It still takes piece-0003,
  // which is why the ids map skips that number.
  write("Sources/Dossier/c-latin1.txt", "caf\xE9");
  // The needle comes after 2500 'x'. Its line is returned cut to its first 2000 characters, all of
  // them 'x'.
  write("Sources/Dossier/d-long.txt", std::string(2500, 'x') + "aiguille" + std::string(2492, 'y'));
  write("Sources/Dossier/e-many.txt", many);
  write("Sources/Dossier/f-ss.txt", "Strasse\nSTRASSE\nstraße\nrue\n");
  Desk desk(private_root(), true);
  desk.gazetteer = {{"VARDELIN", "Jean Dupont"}};
  const std::string id = connect(desk, source(), copies());
  const Json report = desk.tool("vardelin_open_dossier", {{"dossier_id", id}});
  const std::string marker = report["return_marker"];
  // Pieces are numbered in path order; their copies are named by their ids.
  std::map<std::string, std::string> ids = {{"a-bom.txt", "piece-0001"},
                                            {"b-breaks.txt", "piece-0002"},
                                            {"d-long.txt", "piece-0004"},
                                            {"e-many.txt", "piece-0005"},
                                            {"f-ss.txt", "piece-0006"}};
  ASSERT_EQ(report["files"].size(), ids.size());
  ASSERT_EQ(report["excluded"].size(), 1u);
  const std::string latin1 = report["excluded"][0]["id"];

  EXPECT_EQ(desk.tool("vardelin_read_piece", {{"dossier_id", id}, {"file_id", ids["a-bom.txt"]}}),
            (Json{{"file_id", ids["a-bom.txt"]},
                  {"return_marker", marker},
                  {"text", "\xEF\xBB\xBF[VARDELIN_1]"}}));
  // Each of these reads as absent: the excluded piece, a well-formed number with no piece, and an
  // id whose number part is not ASCII.
  for (const std::string& absent :
       {latin1, std::string("piece-9999"), std::string("piece-\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4")}) {
    SCOPED_TRACE(absent);
    EXPECT_EQ(desk.tool_error("vardelin_read_piece", {{"dossier_id", id}, {"file_id", absent}}),
              PIECE_ABSENT);
  }

  const auto search = [&](const std::string& query) {
    return desk.tool("vardelin_search", {{"dossier_id", id}, {"query", query}});
  };
  const auto lines_in = [&](const Json& result, const std::string& path) {
    std::vector<int> lines;
    for (const auto& m : result["matches"]) {
      if (m["file_id"] == ids[path]) {
        lines.push_back(m["line"]);
      }
    }
    return lines;
  };
  for (const char* query : {"STRAßE", "ss", "strasse"}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(lines_in(search(query), "f-ss.txt"), (std::vector<int>{1, 2, 3}));
  }
  const Json breaks = search("t");
  // Search works line by line: "t" matches trois, quatre and sept, and matches come in file order.
  EXPECT_EQ(lines_in(breaks, "b-breaks.txt"), (std::vector<int>{3, 4, 7}));
  EXPECT_EQ(breaks["matches"][0],
            (Json{{"file_id", ids["b-breaks.txt"]}, {"line", 3}, {"text", "trois"}}));

  const Json hundred = search("cible");
  // Results stop at 100 matches and are flagged as truncated.
  EXPECT_EQ(hundred["matches"].size(), 100u);
  EXPECT_TRUE(hundred["truncated"]);
  EXPECT_EQ(hundred["matches"][99],
            (Json{{"file_id", ids["e-many.txt"]}, {"line", 100}, {"text", "cible 100"}}));
  const Json some = search("cible 1");
  EXPECT_EQ(some["matches"].size(), 12u);
  EXPECT_FALSE(some["truncated"]);
  EXPECT_EQ(some["return_marker"], marker);

  EXPECT_EQ(search("aiguille")["matches"],
            Json::array({Json{
                {"file_id", ids["d-long.txt"]}, {"line", 1}, {"text", std::string(2000, 'x')}}}));
  // A 500-character query is the longest accepted. With no match, the answer still carries the
  // return marker.
  EXPECT_EQ(search(std::string(500, 'z')),
            (Json{{"matches", Json::array()}, {"truncated", false}, {"return_marker", marker}}));
  EXPECT_TRUE(desk.inferences.empty());
}

TEST_F(AgentTest, SavingAResultWritesOnlyAPrivateFileAndAnswersWithAReceipt) {
  Desk desk(private_root(), true);
  const std::string id = connect_letters(desk);
  write("Sources/Other/a.txt", "Bonjour Jean Dupont.\n");
  const std::string other = connect(desk, source("Other"), copies());
  const std::string old_marker =
      desk.tool("vardelin_open_dossier", {{"dossier_id", id}})["return_marker"];
  write("Sources/Dossier/a.txt", "Bonsoir Jean Dupont.\n");
  const std::string marker =
      desk.tool("vardelin_open_dossier", {{"dossier_id", id}})["return_marker"];
  ASSERT_NE(marker, old_marker);
  const std::string other_marker =
      desk.tool("vardelin_open_dossier", {{"dossier_id", other}})["return_marker"];
  write("Desktop/a.txt", "Bonjour Jean Dupont.\n");
  desk.result("open", {{"source", (root() / "Desktop").string()}});
  const Json state = desk.result("prepare");
  desk.result("approve", {{"file_id", "piece-0001"}, {"revision", state["files"][0]["revision"]}});
  const std::string desktop_marker =
      desk.result("export", {{"output", (root() / "export").string()}})["return_marker"];

  const auto save = [&](const std::string& text) {
    return desk.call("agent_call", {{"name", "vardelin_save_result"},
                                    {"args", {{"dossier_id", id}, {"text", text}}}});
  };
  // An earlier reference of the same dossier still restores its labels. The saved text loses the
  // reference, the blank line and the final newline.
  const Json saved = save(old_marker + "\n\nMerci [VARDELIN_1].\n");
  ASSERT_TRUE(saved.contains("result"));
  const Json receipt = saved["result"];
  // The answer holds only the receipt and the status. The check below makes sure the restored name
  // never appears in it.
  ASSERT_EQ(receipt.size(), 2u);
  EXPECT_TRUE(std::regex_match(receipt["receipt"].get<std::string>(), std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(receipt["status"], "saved_privately");
  const fs::path file = library() / "results" / (receipt["receipt"].get<std::string>() + ".md");
  EXPECT_EQ(read_file(file), "Merci Jean Dupont.");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(library() / "results"), 0700u);
  EXPECT_EQ(saved.dump().find("Jean Dupont"), std::string::npos);

  // Exactly 1 MiB in UTF-8, counted in bytes: "é" is two.
  std::string text = marker + " [VARDELIN_1] ";
  // Two bytes are left for "é", which brings the total to exactly 1048576 bytes. The saved size
  // then drops the marker and one space and swaps the label for the name.
  text += std::string(1048576 - text.size() - 2, 'a') + "é";
  ASSERT_EQ(text.size(), 1048576u);
  const Json big = save(text);
  ASSERT_TRUE(big.contains("result"));
  EXPECT_EQ(read_file(library() / "results" / (big["result"]["receipt"].get<std::string>() + ".md"))
                .size(),
            1048576u - marker.size() - 1 - std::string("[VARDELIN_1]").size() +
                std::string("Jean Dupont").size());
  // One byte over the limit is refused.
  EXPECT_EQ(save(text + "a")["error"], TOO_LARGE);

  // Each of these is refused: another dossier's or a desktop export's reference, no reference, two
  // references, a label the snapshot lacks, or no label at all.
  for (const auto& [name, refused] : std::vector<std::pair<std::string, std::string>>{
           {"another dossier's reference", other_marker + " [VARDELIN_1]"},
           {"a desktop export's reference", desktop_marker + " [VARDELIN_1]"},
           {"no reference", "[VARDELIN_1]"},
           {"two references", marker + " " + old_marker + " [VARDELIN_1]"},
           {"an unknown label", marker + " [VARDELIN_9]"},
           {"no tag", marker + " Merci."}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(save(refused)["error"], RESTORE_REFUSED);
  }
  // A snapshot under another export's name (copied or renamed by hand) restores nothing: its
  // labels are not the ones that the reference names.
  const fs::path exports = private_root() / ("agent-" + id) / "exports";
  // substr(9, 32) takes the 32 hex characters after the 9-character "[DOSSIER_" that starts the
  // marker, and the old snapshot is copied under a made-up name.
  const std::string planted(32, 'e');
  fs::copy_file(exports / (old_marker.substr(9, 32) + ".json"), exports / (planted + ".json"));
  EXPECT_EQ(save("[DOSSIER_" + planted + "] [VARDELIN_1]")["error"], RESTORE_REFUSED);

  // The results folder is replaced by a link to the real one, and saving is refused.
  fs::rename(library() / "results", library() / "results-real");
  fs::create_directory_symlink(library() / "results-real", library() / "results");
  EXPECT_EQ(save(marker + " [VARDELIN_1]")["error"], "Espace de résultats indisponible.");
  // Once the dossier is revoked, even a valid reference is not authorised.
  desk.result("agent_revoke", {{"dossier_id", id}});
  EXPECT_EQ(save(marker + " [VARDELIN_1]")["error"], NOT_AUTHORISED);
}

}  // namespace
}  // namespace vardelin
