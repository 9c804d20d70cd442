// The typed state document: what loading refuses, and documents written back byte for byte,
// whether the engine wrote them or a hand edited them.

#include "workspace/state.h"

#include <gtest/gtest.h>

#include "redaction/redactor.h"
#include "storage/digest.h"
#include "storage/files.h"
#include "workspace_fixture.h"

namespace vardelin {
namespace {

using testing::expect_refusal;
using testing::read_file;

// Loads a state document's bytes, encodes the typed state again and returns the result. Callers
// compare it with the input to prove that a round trip neither loses nor reorders anything.
std::string written_back(const std::string& bytes) {
  WorkspaceState state = read_state(parse_json(bytes));
  const std::string plain = encoded(state_json(state));
  // A save lends the tables of labels to the document: the same bytes, and the state whole
  // afterwards.
  EXPECT_EQ(encoded_state(state), plain);
  // Encoding once more after the save proves that the tables lent to encoded_state came back to
  // the state intact.
  EXPECT_EQ(encoded(state_json(state)), plain);
  return plain;
}

// The example dossier, copied so that the test may change it.
class ExampleStateTest : public testing::WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    const fs::path example = fs::path(VARDELIN_SOURCE_DIR) / "examples";
    // The example is copied into the fixture's source folder, so runs may remove and rewrite files
    // without touching the copy kept in the sources.
    fs::copy(example / "dossier-berthier", source(), fs::copy_options::recursive);
    // Each gazetteer item is read as a text kind and a text value, in file order.
    for (const Json& item : parse_json(read_file(example / "gazetteer.json"))) {
      m_gazetteer.emplace_back(item["kind"].get<std::string>(), item["value"].get<std::string>());
    }
    m_gazetteer_and_more = m_gazetteer;
    m_gazetteer_and_more.emplace_back("VARDELIN", "Contacts");
  }
  // The state exactly as stored on disk, for byte comparisons.
  std::string state_bytes() const { return read_file(work() / "state.json"); }

  std::vector<std::pair<std::string, std::string>> m_gazetteer;
  // With one more person, whose value a preparation with m_gazetteer archives.
  std::vector<std::pair<std::string, std::string>> m_gazetteer_and_more;
};

// Each run prepares into an empty work folder and checks three things: the stored bytes survive a
// load and re-encode unchanged, the engine wrote no member outside the typed ones at either level,
// and every file entry has a status.
TEST_F(ExampleStateTest, PreparedStatesAreWrittenBackByteForByte) {
  struct Run {
    const char* name;
    bool model;
  };
  for (const Run run : {Run{"without the model", false}, Run{"with the model", true}}) {
    SCOPED_TRACE(run.name);
    // Removing the work folder makes each run a fresh preparation rather than one over the
    // previous run's state.
    fs::remove_all(work());
    auto ws = run.model ? prepare(Json(nullptr), {}, testing::gazetteer(m_gazetteer),
                                  std::string("modele"))
                        : prepare();
    const std::string bytes = state_bytes();
    EXPECT_EQ(written_back(bytes), bytes);
    const WorkspaceState state = read_state(parse_json(bytes));
    EXPECT_TRUE(state.other.empty());
    // The model is recorded only when a preparation was given one.
    EXPECT_EQ(state.model(), run.model ? std::optional<std::string>("modele") : std::nullopt);
    for (const auto& [relative, entry] : state.files) {
      SCOPED_TRACE(relative);
      EXPECT_TRUE(entry.other.empty());
      EXPECT_TRUE(entry.status.has_value());
    }
  }
}

TEST_F(ExampleStateTest, PreparationHandsOnTheStateThatReadingItBackGives) {
  // The prepared workspace is made of the state it wrote, not read again: it must be the one a
  // load gives, member for member and in the same order, with the guard of the bytes written.
  // The second run is prepared over the first with fewer rules, so that a person's value is
  // archived, and an approval carries over.
  struct Run {
    const char* name;
    bool model;
    bool again;
  };
  for (const Run run : {Run{"without the model", false, false}, Run{"with the model", true, false},
                        Run{"again, with archived values", true, true}}) {
    SCOPED_TRACE(run.name);
    // The third run keeps the work folder, so it prepares over the second run's state.
    if (!run.again) {
      fs::remove_all(work());
    }
    // The first model run uses the longer gazetteer and the third uses the shorter one. The value
    // found only by the longer one therefore moves to archived_originals.
    const auto model = [&] {
      return prepare(Json(nullptr), {},
                     testing::gazetteer(run.again ? m_gazetteer : m_gazetteer_and_more),
                     std::string("modele"));
    };
    auto ws = run.model ? model() : prepare();
    if (run.again) {
      ASSERT_TRUE(ws->state().archived_originals.has_value());
      EXPECT_FALSE(ws->state().archived_originals->empty());
    }
    // A fresh Workspace loads state.json from disk and gives the reference that the object
    // returned by prepare must match.
    const Workspace loaded(work());
    // Compared in wire layout, so member order and value types both count.
    EXPECT_EQ(write_json(state_json(ws->state()), JsonLayout::wire),
              write_json(state_json(loaded.state()), JsonLayout::wire));
    EXPECT_EQ(write_json(ws->status(), JsonLayout::wire),
              write_json(Workspace(work()).status(), JsonLayout::wire));
    // Past the guard: the digest it holds is the file's.
    const auto& [relative, entry] = ws->state().files.front();
    // The approval writes the state, and the next run, preparing over it, must carry the approval
    // over.
    ws->approve(entry.id, *entry.revision);
  }
}

TEST(StateTablesTest, TablesWrittenFromTheRedactorAreTheBytesOfTheirJson) {
  // The redactor's tables in the state's bytes, written straight from it, and taken out of it
  // for the workspace: the same bytes and the same tables as through Json values, whatever the
  // order of insertion and whatever the keys and texts hold.
  struct Case {
    const char* name;
    Json aliases;
    Json originals;
    Json other;  // members of the state beside the tables
  };
  const Case cases[] = {
      {"empty tables", Json::object(), Json::object(), Json::object()},
      {"inserted out of order, two keys for one label",
       Json{{"VARDELIN:paul", "VARDELIN_2"},
            {"EMAIL:a@b.fr", "EMAIL_1"},
            {"VARDELIN:jean", "VARDELIN_1"},
            {"VARDELIN:jean dupont", "VARDELIN_1"}},
       Json{{"VARDELIN_2", "Paul"}, {"VARDELIN_1", "Jean Dupont"}, {"EMAIL_1", "a@b.fr"}},
       Json::object()},
      {"labels without a real text",
       Json{{"ORGANISATION:acme", "ORGANISATION_1"}, {"VARDELIN:x", "VARDELIN_10"}},
       Json{{"VARDELIN_10", "X"}}, Json::object()},
      {"texts to escape, and code points past ASCII sorted after it",
       Json{{"CONFIDENTIEL:é", "CONFIDENTIEL_2"},
            {"CONFIDENTIEL:~", "CONFIDENTIEL_1"},
            {"CONFIDENTIEL:\"q\"\\", "CONFIDENTIEL_3"},
            {"CONFIDENTIEL:a\tb\nc\u0001", "CONFIDENTIEL_4"},
            {"CONFIDENTIEL:😀", "CONFIDENTIEL_Été"}},
       Json{{"CONFIDENTIEL_Été", "😀 \u007f"},
            {"CONFIDENTIEL_4", "a\tb\nc\u0001\r\b\f"},
            {"CONFIDENTIEL_3", "\"q\"\\/"},
            {"CONFIDENTIEL_1", "~"}},
       Json::object()},
      {"members of the state whose keys sort beside the tables'", Json{{"EMAIL:x@y.fr", "EMAIL_1"}},
       Json{{"EMAIL_1", "x@y.fr"}},
       Json{{"aliases0", Json{{"b", 1}, {"a", Json::array({Json::object()})}}},
            {"original", "x"},
            {"originals_", nullptr},
            {"Z", 1.5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The redactor starts from the case's alias and original tables.
    Redactor redactor(Json::object(), c.aliases, {}, c.originals);
    // A value labelled after the tables were once written is in them the next time.
    std::string earlier;
    redactor.write_aliases(earlier, 0);
    redactor.write_originals(earlier, 0);
    // This new EMAIL value must appear in both encodings below, although the tables were already
    // written once.
    redactor.alias("EMAIL", "tard@exemple.fr", "tard@exemple.fr");
    WorkspaceState state;
    state.schema = SCHEMA_VERSION;
    state.engine = "rules-v3";
    state.source = "/s";
    state.policy_hash = "h";
    // The archive holds a label the redactor never had, which checks that has_original looks only
    // at the live table.
    state.archived_originals = Json{{"VARDELIN_9", "Ancien"}};
    FileEntry entry;
    entry.id = "piece-0001";
    entry.status = PieceStatus::approved;
    entry.detections = Json{{"EMAIL", 2}, {"ADRESSE", 1}};
    state.files.emplace_back("a.txt", std::move(entry));
    state.next_id = 2;
    state.detector.emplace();
    // The case's extra members sit beside the tables, some with keys that sort next to theirs.
    state.other = c.other;

    // Encoding with the redactor writes its tables straight into the bytes and leaves the state's
    // own tables empty, as the next two checks show.
    const std::string from_redactor = encoded_state(state, redactor);
    EXPECT_TRUE(state.aliases.empty());
    EXPECT_FALSE(state.originals.has_value());
    // Putting the tables into the state as Json gives the reference encoding that the direct path
    // must equal byte for byte.
    state.aliases = redactor.aliases_json();
    state.originals = redactor.originals_json();
    const std::string plain = encoded_state(state);
    EXPECT_EQ(from_redactor, plain);

    // Taken out, the tables are those that reading the bytes back gives, in the same order.
    const Json read_back = parse_json(plain);
    // Every original the redactor started with is still reported after the extra label and the
    // encodings.
    for (const auto& [label, text] : c.originals.items()) {
      EXPECT_TRUE(redactor.has_original(label)) << label;
    }
    EXPECT_FALSE(redactor.has_original("VARDELIN_9"));
    // take_tables is called on an rvalue, so the redactor is not used after this line.
    const auto [aliases, originals] = std::move(redactor).take_tables();
    EXPECT_EQ(write_json(aliases, JsonLayout::wire),
              write_json(read_back["aliases"], JsonLayout::wire));
    EXPECT_EQ(write_json(originals, JsonLayout::wire),
              write_json(read_back["originals"], JsonLayout::wire));
  }
}

TEST_F(ExampleStateTest, ApprovalsWriteTheStateAsPreparationWouldHave) {
  // A second preparation over an approved state writes it from scratch, keeping approvals of
  // unchanged pieces: the same bytes show that the guarded write adds and loses nothing.
  auto ws = prepare(Json(nullptr), {}, testing::gazetteer(m_gazetteer), std::string("modele"));
  // Only pieces still awaiting review are approved; the excluded ones keep their status.
  for (const auto& [relative, entry] : ws->state().files) {
    if (entry.status == PieceStatus::review_required) {
      ws->approve(entry.id, *entry.revision);
    }
  }
  const std::string reviewed = state_bytes();
  EXPECT_EQ(written_back(reviewed), reviewed);
  // The second preparation, with the same detector and model, must leave state.json exactly as the
  // approvals wrote it.
  prepare(Json(nullptr), {}, testing::gazetteer(m_gazetteer), std::string("modele"));
  EXPECT_EQ(state_bytes(), reviewed);
}

// Two text sources carry the configured name, one of them in a subfolder, and a .bin file gives a
// third entry whose status a later test edits.
class HandEditedStateTest : public testing::WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    write("source/a.txt", "Jean Dupont écrit.");
    write("source/dossier/b.md", "Jean Dupont répond.");
    write("source/c.bin", "x");
    prepare(WorkspaceTest::rules_with("VARDELIN", {"Jean Dupont"}));
    // The document as prepared; each test edits its own copy.
    m_prepared = stored_state();
  }
  Json m_prepared;
};

// Each edit gives a member a type or a name that the typed state does not model. Loading must
// accept it, and writing back must reproduce the edited bytes exactly, so such values are kept as
// read and neither converted nor dropped.
TEST_F(HandEditedStateTest, MembersOfOtherTypesOrNamesAreKeptAsRead) {
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
  };
  const Case cases[] = {
      {"no originals, archive or detector",
       [](Json& s) {
         // Optional members removed altogether, not set to null.
         s.erase("originals");
         s.erase("archived_originals");
         s.erase("detector");
       }},
      {"detector named", [](Json& s) { s["detector"] = "modele"; }},
      {"detector of another type", [](Json& s) { s["detector"] = 3; }},
      {"originals of another type", [](Json& s) { s["originals"] = Json::array({1}); }},
      {"schema written as a decimal", [](Json& s) { s["schema"] = 1.0; }},
      {"engine and hash of other types",
       [](Json& s) {
         // Both are required and present here, but of other types, which loading refuses only when
         // they are missing.
         s["engine"] = nullptr;
         s["policy_hash"] = Json::array();
       }},
      {"next_id decimal", [](Json& s) { s["next_id"] = 4.5; }},
      {"next_id beyond the signed range",
       [](Json& s) { s["next_id"] = Json(18446744073709551615ULL); }},
      {"next_id negative", [](Json& s) { s["next_id"] = -7; }},
      {"rules, aliases and folders free",
       [](Json& s) {
         // These keep the object shapes that loading requires, but their contents are free.
         s["rules"] = "aucune";
         s["aliases"]["x"] = Json::array({1, 2});
         s["folders"]["autre"] = 12;
       }},
      {"members of other names",
       [](Json& s) {
         // A member at the top and one inside an entry, neither named by the state, must both keep
         // their places.
         s["commentaire"] = Json{{"de", "moi"}};
         s["files"]["a.txt"]["note"] = true;
       }},
      {"entry members of other types",
       [](Json& s) {
         // Typed entry members given other types.
         Json& e = s["files"]["a.txt"];
         e["revision"] = 12;
         e["copy"] = nullptr;
         e["kind"] = Json::object();
         e["detections"] = "aucune";
       }},
      {"entry with a word that is no status",
       [](Json& s) { s["files"]["a.txt"]["status"] = "vu"; }},
      {"stale stored", [](Json& s) { s["files"]["a.txt"]["status"] = "stale"; }},
      {"entry reduced to id and status",
       [](Json& s) {
         // An entry holding only the two members that loading requires still round-trips.
         s["files"]["a.txt"] = Json{{"id", "piece-0001"}, {"status", "approved"}};
       }},
      {"non-ASCII and escapes",
       [](Json& s) { s["files"]["a.txt"]["reason"] = "é\"\\\u0001\U0001F600"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json document = m_prepared;
    c.edit(document);
    // The edited document encoded in the engine's own layout is the reference.
    const std::string bytes = encoded(document);
    EXPECT_EQ(written_back(bytes), bytes);
  }
}

TEST_F(HandEditedStateTest, FilesKeepTheDocumentsOrder) {
  // Walks follow the order of the file, even one that a hand left unsorted.
  const std::string bytes =
      R"({"schema": 1, "engine": "e", "source": "/s", "rules": {}, "policy_hash": "h",)"
      R"( "aliases": {}, "folders": {}, "next_id": 3, "files": {)"
      R"("z.txt": {"id": "piece-0001", "status": "approved"},)"
      R"( "a.txt": {"id": "piece-0002", "status": "excluded", "reason": "r"}}})";
  const WorkspaceState state = read_state(parse_json(bytes));
  ASSERT_EQ(state.files.size(), 2U);
  // files is a sequence in document order, not a map sorted by path, so z.txt stays first.
  EXPECT_EQ(state.files[0].first, "z.txt");
  EXPECT_EQ(state.files[0].second.status, PieceStatus::approved);
  EXPECT_EQ(state.files[1].first, "a.txt");
  EXPECT_EQ(state.files[1].second.reason, "r");
  EXPECT_EQ(state.next_id, 3);
  // A state without a detector member loads with no detector.
  EXPECT_FALSE(state.detector.has_value());
  // Re-encoding matches the parsed input encoded again, so order survives at the document level as
  // well.
  EXPECT_EQ(encoded(state_json(state)), encoded(parse_json(bytes)));
}

TEST_F(HandEditedStateTest, ApprovalKeepsWhatAHandAdded) {
  Json document = m_prepared;
  document["commentaire"] = "gardé";
  document["files"]["a.txt"]["note"] = 1;
  // A status word that is no status; the approval must write it back unchanged.
  document["files"]["c.bin"]["status"] = "vu";
  write("work/state.json", encoded(document));
  Workspace ws(work());
  ws.approve("piece-0001", document["files"]["a.txt"]["revision"]);
  // The expected bytes are the edited document with only a.txt's status changed, so every member
  // added by hand must come back as it was.
  document["files"]["a.txt"]["status"] = "approved";
  EXPECT_EQ(read_file(work() / "state.json"), encoded(document));
}

// A missing schema, or one that is not a whole number, gives the incompatibility message. Any
// other required member that is missing or of the wrong type gives the incompleteness message.
// Schema 1.0 is accepted elsewhere, but 1.5 is refused here.
TEST_F(HandEditedStateTest, LoadingRefusesWhatCannotBeServed) {
  constexpr std::string_view INCOMPATIBLE = "Version d’espace de travail incompatible.";
  constexpr std::string_view INCOMPLETE = "Espace de travail incomplet.";
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    std::string_view message;
  };
  const Case cases[] = {
      {"not an object", [](Json& s) { s = Json::array({s}); }, INCOMPATIBLE},
      {"no schema", [](Json& s) { s.erase("schema"); }, INCOMPATIBLE},
      {"schema as text", [](Json& s) { s["schema"] = "1"; }, INCOMPATIBLE},
      {"schema 1.5", [](Json& s) { s["schema"] = 1.5; }, INCOMPATIBLE},
      {"no policy_hash", [](Json& s) { s.erase("policy_hash"); }, INCOMPLETE},
      {"no rules", [](Json& s) { s.erase("rules"); }, INCOMPLETE},
      {"no engine", [](Json& s) { s.erase("engine"); }, INCOMPLETE},
      {"files as a list", [](Json& s) { s["files"] = Json::array(); }, INCOMPLETE},
      {"source as a number", [](Json& s) { s["source"] = 1; }, INCOMPLETE},
      {"aliases null", [](Json& s) { s["aliases"] = nullptr; }, INCOMPLETE},
      {"folders as text", [](Json& s) { s["folders"] = "x"; }, INCOMPLETE},
      {"entry as text", [](Json& s) { s["files"]["a.txt"] = "x"; }, INCOMPLETE},
      {"entry without id", [](Json& s) { s["files"]["a.txt"].erase("id"); }, INCOMPLETE},
      {"id as a number", [](Json& s) { s["files"]["a.txt"]["id"] = 1; }, INCOMPLETE},
      {"status null", [](Json& s) { s["files"]["a.txt"]["status"] = nullptr; }, INCOMPLETE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json document = m_prepared;
    c.edit(document);
    // expect_refusal requires a WorkspaceError with exactly this message.
    expect_refusal([&] { read_state(document); }, std::string(c.message));
  }
}

TEST_F(HandEditedStateTest, StatusesHaveTheirWords) {
  for (const PieceStatus s : {PieceStatus::review_required, PieceStatus::approved,
                              PieceStatus::stale, PieceStatus::excluded}) {
    // Each status's word maps back to that same status.
    EXPECT_EQ(status_of_word(status_word(s)), s);
  }
  EXPECT_EQ(status_word(PieceStatus::review_required), "review_required");
  // An unknown word gives no status rather than a default.
  EXPECT_FALSE(status_of_word("pending").has_value());
}

}  // namespace
}  // namespace vardelin
