/*
 * Tests Workspace::prepare: how pieces and folders are found and numbered, the reasons for
 * excluding a piece, the state and file modes written, and the progress events. It also covers
 * reruns that keep ids and approvals, how copies are staged and left in place, what failures leave
 * behind, the refusals made before any write, the model rule, the pre-pass that merges names, the
 * archiving of labels, and stored copy names that lead outside the review folder. Each test writes
 * sources through the fixture, runs a preparation and reads state.json back through stored_state.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <system_error>

#include "storage/digest.h"
#include "storage/files.h"
#include "workspace/workspace.h"
#include "workspace_fixture.h"

namespace vardelin {
namespace {

using testing::expect_refusal;
using testing::mode_of;
using testing::read_file;

class PrepareTest : public testing::WorkspaceTest {};

// Returns the stored entry of the piece at a relative source path.
Json entry_of(const Json& state, const std::string& relative) {
  return state["files"][relative];
}

TEST_F(PrepareTest, PiecesFoldersCopiesAndExclusions) {
  // The name is labelled from the rules; the phone number is labelled as TELEPHONE although the
  // rules name no such kind.
  write("source/Notes.TXT", "Appeler Jean Dupont au 06 12 34 56 78.");
  // A leading byte-order mark is accepted and dropped from the copy, but the source hash is taken
  // over the raw bytes.
  write("source/a/b/c.md", "\xEF\xBB\xBFRien.");
  // CRLF, a tab and a byte-order mark inside the text do not exclude the piece.
  write("source/a/d.txt", "crlf\r\nand\ttab and \xEF\xBB\xBF inside");
  write("source/README", "x");
  write("source/a.", "x");
  write("source/.md", "x");
  // The \x01 control byte makes the text binary.
  write("source/bin.txt", "nul\x01here");
  // C2 85 is the UTF-8 form of a C1 control, which excludes the piece although the bytes are valid
  // UTF-8.
  write("source/c1.txt", "x\xC2\x85y");
  // A lone \xE9 byte is not valid UTF-8.
  write("source/latin1.txt", "caf\xE9");
  write("source/empty.txt", "");
  // A PDF is excluded as an unsupported format when no model is given.
  write("source/doc.pdf", "%PDF-");
  // A symlink is excluded for being a link even though its name ends in .txt.
  std::filesystem::create_symlink(source() / "README", source() / "link.txt");
  std::vector<Json> events;
  auto ws =
      prepare(rules_with("VARDELIN", {"Jean Dupont"}), [&](const Json& e) { events.push_back(e); });
  const Json state = stored_state();
  struct Expect {
    const char* path;
    const char* id;
    const char* status;
    const char* reason_or_output;
  };
  // Inventory order fixes the numbering: ".md", "Notes.TXT", "README", "a.", "a/b/c.md", ...
  const Expect expected[] = {
      {".md", "piece-0001", "excluded", "format_non_pris_en_charge"},
      {"Notes.TXT", "piece-0002", "review_required", "piece-0002.txt"},
      {"README", "piece-0003", "excluded", "format_non_pris_en_charge"},
      {"a.", "piece-0004", "excluded", "format_non_pris_en_charge"},
      {"a/b/c.md", "piece-0005", "review_required", "dossier-0001/dossier-0002/piece-0005.md"},
      {"a/d.txt", "piece-0006", "review_required", "dossier-0001/piece-0006.txt"},
      {"bin.txt", "piece-0007", "excluded", "texte_non_utf8_ou_binaire"},
      {"c1.txt", "piece-0008", "excluded", "texte_non_utf8_ou_binaire"},
      {"doc.pdf", "piece-0009", "excluded", "format_non_pris_en_charge"},
      {"empty.txt", "piece-0010", "review_required", "piece-0010.txt"},
      {"latin1.txt", "piece-0011", "excluded", "texte_non_utf8_ou_binaire"},
      {"link.txt", "piece-0012", "excluded", "lien_symbolique"},
  };
  ASSERT_EQ(state["files"].size(), std::size(expected));
  for (const auto& e : expected) {
    SCOPED_TRACE(e.path);
    const Json entry = entry_of(state, e.path);
    EXPECT_EQ(entry["id"], e.id);
    EXPECT_EQ(entry["status"], e.status);
    // Excluded entries carry a reason, and the others carry the path of their copy under review.
    EXPECT_EQ(entry[std::string(e.status) == "excluded" ? "reason" : "output"], e.reason_or_output);
  }
  // next_id is one past the highest id given, 12 pieces.
  EXPECT_EQ(state["next_id"], 13);
  // Folders get their own aliases in the order they are met, separate from the piece numbering.
  EXPECT_EQ(state["folders"], (Json{{"a", "dossier-0001"}, {"a/b", "dossier-0002"}}));
  EXPECT_EQ(state["detector"], nullptr);
  EXPECT_EQ(state.size(), 12u);
  EXPECT_EQ(read_file(work() / "review/piece-0002.txt"), "Appeler [VARDELIN_1] au [TELEPHONE_1].");
  EXPECT_EQ(read_file(work() / "review/piece-0005.md"), "Rien.");  // BOM dropped
  EXPECT_EQ(entry_of(state, "a/b/c.md")["source_hash"], digest("\xEF\xBB\xBFRien."));
  // An empty piece is kept for review, with an empty detections object.
  EXPECT_EQ(entry_of(state, "empty.txt")["detections"], Json::object());
  // The work folder, the review folder, the state and each copy are owner-only.
  EXPECT_EQ(mode_of(work()), 0700u);
  EXPECT_EQ(mode_of(work() / "review"), 0700u);
  EXPECT_EQ(mode_of(work() / "state.json"), 0600u);
  EXPECT_EQ(mode_of(work() / "review/piece-0002.txt"), 0600u);

  // One event per piece, excluded ones included; done counts from 1, so events[1] is the second
  // piece.
  ASSERT_EQ(events.size(), std::size(expected));
  EXPECT_EQ(events[1], (Json{{"done", 2},
                             {"total", 12},
                             {"id", "piece-0002"},
                             {"name", "Notes.TXT"},
                             {"status", "review_required"},
                             {"detections", {{"VARDELIN", 1}, {"TELEPHONE", 1}}},
                             {"preview",
                              {{"original", "Appeler Jean Dupont au 06 12 34 56 78."},
                               {"text", "Appeler [VARDELIN_1] au [TELEPHONE_1]."}}}}));
  // The last piece is the excluded link: its event has no preview and empty detections.
  EXPECT_FALSE(events.back().contains("preview"));
  EXPECT_EQ(events.back()["detections"], Json::object());
}

// Controls are looked for block by block in the bytes: place them on both sides of a block
// boundary, next to the characters that share their lead byte.
TEST_F(PrepareTest, ControlCharactersExcludeATextPiece) {
  struct Case {
    const char* name;
    std::string text;
    bool excluded;
  };
  // 31 bytes place the single-byte controls at offsets 31 or 32, and the two-byte sequences across
  // offsets 31–32 or 62–63, so both sides of a block edge are covered.
  const std::string run(31, 'a');
  const Case cases[] = {
      {"nul", run + std::string(1, '\0'), true},
      {"escape", run + "a\x1B", true},
      {"del", "\x7F" + run, true},
      {"c1 first", run + "\xC2\x80", true},
      {"c1 last", run + run + "\xC2\x9F", true},
      {"tab newline return", run + "\t\n\r" + run, false},
      {"no-break space across blocks", run + "\xC2\xA0" + run, false},
      {"bom and accents", "\xEF\xBB\xBF" + run + "\xC2\xAB \xC3\xA9t\xC3\xA9 \xC2\xBB", false},
  };
  for (size_t k = 0; k < std::size(cases); ++k) {
    write("source/p" + std::to_string(k) + ".txt", cases[k].text);
  }
  // Empty rules: no entities, so only the control check decides the status.
  prepare(Json::object());
  const Json state = stored_state();
  for (size_t k = 0; k < std::size(cases); ++k) {
    SCOPED_TRACE(cases[k].name);
    EXPECT_EQ(entry_of(state, "p" + std::to_string(k) + ".txt")["status"],
              cases[k].excluded ? "excluded" : "review_required");
  }
}

// Each "é" is two UTF-8 bytes: 4100 of them make 8200 bytes, and a cut at 4000 code points keeps
// 8000. Nothing is labelled, so text equals original.
TEST_F(PrepareTest, PreviewIsCutAtFourThousandCodePoints) {
  std::string text;
  for (int i = 0; i < 4100; ++i) {
    text += "é";
  }
  write("source/long.txt", text);
  Json event;
  prepare(Json::object(), [&](const Json& e) { event = e; });
  EXPECT_EQ(event["preview"]["original"].get<std::string>().size(), 8000u);
  EXPECT_EQ(event["preview"]["text"], event["preview"]["original"]);
}

// A piece of exactly MAX_FILE_BYTES is read, and one byte more excludes it.
TEST_F(PrepareTest, FileSizeLimitExcludesOneByteOver) {
  write("source/exact.txt", std::string(MAX_FILE_BYTES, 'a'));
  write("source/over.txt", std::string(MAX_FILE_BYTES + 1, 'a'));
  prepare();
  const Json state = stored_state();
  EXPECT_EQ(entry_of(state, "exact.txt")["status"], "review_required");
  EXPECT_EQ(entry_of(state, "over.txt")["reason"], "lecture_impossible_ou_limite_depassee");
}

TEST_F(PrepareTest, SecondRunKeepsIdsApprovalsAndRemovesCopiesOfMovedFiles) {
  write("source/a.txt", "Jean Dupont");
  write("source/b.txt", "Autre texte.");
  auto ws = prepare(rules_with("VARDELIN", {"Jean Dupont"}));
  const Json first = stored_state();
  ws->approve("piece-0001", first["files"]["a.txt"]["revision"]);
  // A renamed file counts as a new piece: c.txt gets piece-0003, and b.txt's copy piece-0002 is
  // removed.
  std::filesystem::rename(source() / "b.txt", source() / "c.txt");
  // The folder "new" is the first folder met, so it becomes dossier-0001 and d.txt gets
  // piece-0004.
  write("source/new/d.txt", "x");
  std::vector<Json> events;
  ws = prepare(Json(nullptr), [&](const Json& e) { events.push_back(e); });
  const Json second = stored_state();
  EXPECT_EQ(entry_of(second, "a.txt")["status"], "approved");
  // events[0] is a.txt, whose approval survives an unchanged source and unchanged rules.
  EXPECT_EQ(events[0]["status"], "approved");
  EXPECT_EQ(entry_of(second, "c.txt")["id"], "piece-0003");
  EXPECT_EQ(entry_of(second, "new/d.txt")["id"], "piece-0004");
  EXPECT_EQ(entry_of(second, "new/d.txt")["output"], "dossier-0001/piece-0004.txt");
  EXPECT_FALSE(std::filesystem::exists(work() / "review/piece-0002.txt"));
  EXPECT_EQ(second["rules"], first["rules"]);  // null rules: the stored ones

  // A new term changes the policy, hence every revision: approvals go back to review.
  ws = prepare(
      Json{{"entities", Json::array({Json{{"kind", "VARDELIN"}, {"values", {"Jean Dupont"}}},
                                     Json{{"kind", "CONFIDENTIEL"}, {"values", {"zzz"}}}})}});
  // The new term changes the revision, so a.txt goes back to review.
  EXPECT_EQ(entry_of(stored_state(), "a.txt")["status"], "review_required");
}

TEST_F(PrepareTest, TheCallersWorkspaceServesWhileCurrentAndGoesOnceTheStateIsWritten) {
  // The caller's loaded workspace is the run's previous one only while it holds the state on
  // disk: one that another writer has outdated gives way to the state it wrote (its approval
  // carries over). Either way the caller's goes once the new state is written, and stays the
  // caller's when the run fails.
  write("source/a.txt", "Jean Dupont");
  const Json rules = rules_with("VARDELIN", {"Jean Dupont"});
  // This detector throws on its first call.
  const Detector failing = [](const std::string&) -> Json {
    throw DetectionError("La détection locale a échoué. Réessayez le traitement.");
  };
  struct Case {
    const char* name;
    bool outdated;
    bool fails;
    const char* status;
  };
  for (const Case c : {Case{"current", false, false, "review_required"},
                       Case{"outdated by another writer", true, false, "approved"},
                       Case{"run that fails", false, true, "review_required"}}) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh first preparation with an empty gazetteer.
    fs::remove_all(work());
    prepare(rules, {}, testing::gazetteer({}), std::string("m"));
    std::unique_ptr<Workspace> loaded = std::make_unique<Workspace>(work());
    if (c.outdated) {
      // A second Workspace writes an approval to disk, so the state held by loaded no longer
      // matches the file.
      Workspace other(work());
      other.approve("piece-0001", *other.state().files.front().second.revision);
    }
    // &loaded hands over the caller's workspace; on success prepare leaves it null.
    const auto run = [&] {
      return Workspace::prepare(source(), work(), Json(nullptr), {},
                                c.fails ? failing : testing::gazetteer({}), std::string("m"), {},
                                &loaded);
    };
    if (c.fails) {
      // On failure loaded is still set, and its labels, originals and status match a fresh load.
      EXPECT_THROW(run(), DetectionError);
      // The run took the tables of labels of the caller's workspace: the caller gets the
      // state on disk back whole.
      ASSERT_NE(loaded, nullptr);
      Workspace fresh(work());
      EXPECT_FALSE(loaded->state().aliases.empty());
      EXPECT_EQ(loaded->state().aliases, fresh.state().aliases);
      EXPECT_EQ(loaded->state().originals, fresh.state().originals);
      EXPECT_EQ(loaded->status(), fresh.status());
      // The workspace handed back can still write an approval.
      EXPECT_NO_THROW(
          loaded->approve("piece-0001", *loaded->state().files.front().second.revision));
      continue;
    }
    const auto ws = run();
    EXPECT_EQ(loaded, nullptr);
    // When outdated, the approval written by the other writer carries over; in the other cases the
    // piece stays awaiting review.
    EXPECT_EQ(ws->state().files.front().second.status, status_of_word(c.status));
    EXPECT_EQ(entry_of(stored_state(), "a.txt")["status"], c.status);
  }
}

// A copy that a preparation would write again with the same bytes is left in place; any copy
// that no longer holds them, whatever happened to it, is written again.
TEST_F(PrepareTest, OnlyACopyThatStillHoldsItsBytesIsLeftInPlace) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> alter;
    bool left_in_place;
  };
  const Case cases[] = {
      {"untouched", [](const fs::path&) {}, true},
      {"same size, other bytes",
       [this](const fs::path&) { write("work/review/piece-0001.txt", "[VARDELIN_9] signe."); },
       false},
      {"removed", [](const fs::path& copy) { fs::remove(copy); }, false},
      {"a link to the same bytes",
       [this](const fs::path& copy) {
         // The link points to a file with the same bytes, yet it is replaced by a regular file.
         write("elsewhere.txt", read_file(copy));
         fs::remove(copy);
         fs::create_symlink(root() / "elsewhere.txt", copy);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(work());
    write("source/a.txt", "Jean Dupont signe.");
    prepare(rules_with("VARDELIN", {"Jean Dupont"}));
    const fs::path copy = work() / "review/piece-0001.txt";
    c.alter(copy);
    // When the copy was removed, lstat fails and before stays zeroed, so its inode cannot match.
    struct stat before {};
    ::lstat(copy.c_str(), &before);
    prepare();
    struct stat after {};
    ASSERT_EQ(::lstat(copy.c_str(), &after), 0);
    EXPECT_TRUE(S_ISREG(after.st_mode));
    EXPECT_EQ(read_file(copy), "[VARDELIN_1] signe.");
    // An unchanged inode shows the copy was not written again.
    EXPECT_EQ(after.st_ino == before.st_ino, c.left_in_place);
    // Rewriting a copy does not change the piece's status.
    EXPECT_EQ(Workspace(work()).status()["counts"]["review_required"], 1);
  }
}

// Copies are staged under temporary names and take their names once the state is written:
// when one cannot take its name, the copies before it are in place, no temporary file is left,
// the pieces whose copies are missing show as stale, and the next preparation mends it all.
TEST_F(PrepareTest, CopyThatCannotTakeItsNameLeavesNothingThatBlocks) {
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"}) {
    write(std::string("source/") + name, std::string("ancien ") + name);
  }
  prepare();
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"}) {
    // New bytes for every source, so each copy has to be written again.
    write(std::string("source/") + name, std::string("nouveau ") + name);
  }
  // A folder in the place of the second copy, with something in it: no rename can replace it.
  std::filesystem::remove(work() / "review/piece-0002.txt");
  // Writing the file "keep" creates a non-empty folder where the copy of piece-0002 stood.
  write("work/review/piece-0002.txt/keep", "x");
  // The failed rename surfaces as std::system_error.
  EXPECT_THROW(prepare(), std::system_error);
  // piece-0001 took its name before the failure and holds the new bytes; piece-0003 was never
  // renamed and keeps the old ones.
  EXPECT_EQ(read_file(work() / "review/piece-0001.txt"), "nouveau a.txt");
  EXPECT_EQ(read_file(work() / "review/piece-0003.txt"), "ancien c.txt");
  // Names starting with ".vardelin-" are the staging names; none may remain.
  for (const auto& entry : std::filesystem::directory_iterator(work() / "review")) {
    EXPECT_NE(entry.path().filename().string().rfind(".vardelin-", 0), 0u) << entry.path();
  }
  const Json counts = Workspace(work()).status()["counts"];
  // Only piece-0001's copy matches the new source; the other three show as stale.
  EXPECT_EQ(counts, (Json{{"review_required", 1}, {"approved", 0}, {"stale", 3}, {"excluded", 0}}));

  // Once the folder is gone, a new preparation rewrites all four copies.
  std::filesystem::remove_all(work() / "review/piece-0002.txt");
  EXPECT_EQ(prepare()->status()["counts"]["review_required"], 4);
  EXPECT_EQ(read_file(work() / "review/piece-0004.txt"), "nouveau d.txt");
}

TEST_F(PrepareTest, RefusalsBeforeAnythingIsWritten) {
  write("source/a.txt", "x");
  write("other/a.txt", "x");
  // A directory symlink to the source counts as a link even though its target is valid.
  std::filesystem::create_directory_symlink(source(), root() / "linked");
  expect_refusal([&] { Workspace::prepare(root() / "linked", work(), {}, {}, {}, {}); },
                 "Les dossiers source et de travail ne peuvent pas être des liens.");
  // A work folder inside the source, equal to the source, or holding the source is refused, as is
  // a missing source.
  for (const auto& [src, wk] :
       std::vector<std::pair<fs::path, fs::path>>{{source(), source() / "ws"},
                                                  {source(), source()},
                                                  {source() / "missing", work()},
                                                  {source(), root()}}) {
    SCOPED_TRACE(wk.string());
    expect_refusal([&] { Workspace::prepare(src, wk, {}, {}, {}, {}); },
                   "Choisir un dossier source existant et un espace de travail séparé.");
  }
  // A workspace folder without its state is a first preparation that never finished: the
  // next one starts afresh rather than refuse the dossier for good.
  std::filesystem::create_directory(work());
  prepare();
  // The workspace remembers its source, so another source folder is refused.
  expect_refusal([&] { Workspace::prepare(root() / "other", work(), {}, {}, {}, {}); },
                 "Cet espace de travail appartient à un autre dossier.");
  // Rules given as an array instead of an object fail validation.
  EXPECT_THROW(prepare(Json::array()), ValidationError);
}

TEST_F(PrepareTest, ModelRule) {
  write("source/a.txt", "Bonjour.");
  const auto detector = testing::gazetteer({});
  const std::string model =
      "Ce dossier nécessite son modèle local. Utilisez l’application pour l’actualiser.";
  // A detector without a model id is refused, and so is an id without a detector.
  expect_refusal([&] { prepare({}, {}, detector, std::nullopt); }, model);
  expect_refusal([&] { prepare({}, {}, {}, std::string("id")); }, model);
  prepare({}, {}, detector, std::string("model-1"));
  EXPECT_EQ(stored_state()["detector"], "model-1");
  // Once a model id is stored, a preparation without a model is refused.
  expect_refusal([&] { prepare(); }, model);
  prepare({}, {}, detector, std::string("model-2"));  // another model is accepted
}

TEST_F(PrepareTest, DetectionFailureWritesNothing) {
  write("source/a.txt", "Jean Dupont");
  write("source/b.txt", "Marie Curie");
  auto ws = prepare({}, {}, testing::gazetteer({{"VARDELIN", "Jean Dupont"}}), std::string("m"));
  const std::string before = read_file(work() / "state.json");
  int calls = 0;
  // calls counts every question to the model; the fourth one fails.
  const Detector failing = [&](const std::string& text) -> Json {
    if (++calls == 4) {
      throw DetectionError("La détection locale a échoué. Réessayez le traitement.");
    }
    return testing::gazetteer({{"VARDELIN", "Marie Curie"}})(text);
  };
  EXPECT_THROW(prepare({}, {}, failing, std::string("m")), DetectionError);
  // The state file keeps its bytes.
  EXPECT_EQ(read_file(work() / "state.json"), before);
  // The first copy of the failed run was only staged, and went with the failure.
  EXPECT_EQ(read_file(work() / "review/piece-0001.txt"), "[VARDELIN_1]");
  // No staging name is left in review.
  for (const auto& entry : std::filesystem::directory_iterator(work() / "review")) {
    EXPECT_NE(entry.path().filename().string().rfind(".vardelin-", 0), 0u) << entry.path();
  }
}

TEST_F(PrepareTest, AFailedFirstPreparationLeavesNoWorkspaceFolder) {
  write("source/a.txt", "Jean Dupont");
  write("source/b.txt", "Marie Curie");
  // With two pieces the model is asked four times: twice by the pre-pass, then once per piece
  // while the copies are staged in "review".
  struct Case {
    const char* name;
    int failing_call;
    bool throws;  // else the answer is not a list of detections
    fs::path workspace;
  };
  // Each case fails at a different call: in the pre-pass, in the staging of a copy, or on an
  // answer that is an object instead of a list. The last case also needs parent folders that do
  // not exist yet.
  const std::vector<Case> cases = {
      {"pre-pass", 1, true, work()},
      {"first copy", 3, true, work()},
      {"second copy, one staged", 4, true, work()},
      {"invalid answer", 4, false, work()},
      {"missing parent folders", 4, false, root() / "private" / "deeper" / "work"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    const Detector failing = [&](const std::string& text) -> Json {
      if (++calls == c.failing_call) {
        if (c.throws) {
          throw DetectionError("La détection locale a échoué. Réessayez le traitement.");
        }
        return Json{{"kind", "VARDELIN"}};
      }
      return testing::gazetteer({{"VARDELIN", "Jean Dupont"}})(text);
    };
    EXPECT_THROW(
        Workspace::prepare(source(), c.workspace, Json(nullptr), {}, failing, std::string("m")),
        DetectionError);
    // Preparation stops at the failing call.
    EXPECT_EQ(calls, c.failing_call);
    // Neither the workspace folder nor any parent it created is left behind.
    EXPECT_FALSE(fs::exists(c.workspace));
    EXPECT_FALSE(fs::exists(root() / "private"));
  }
  // A run that succeeds afterwards creates it.
  prepare({}, {}, testing::gazetteer({}), std::string("m"));
  EXPECT_TRUE(fs::exists(work() / "state.json"));
}

TEST_F(PrepareTest, PrePassMergesShortNamesWhicheverPieceComesFirst) {
  write("source/a.txt", "Rendez-vous avec Mme Martin demain.");
  write("source/b.txt", "Claire Martin a signé le contrat.");
  // Both names are detected as people; "Mme Martin" is in piece-0001.
  prepare({}, {}, testing::gazetteer({{"VARDELIN", "Mme Martin"}, {"VARDELIN", "Claire Martin"}}),
          std::string("m"));
  EXPECT_EQ(read_file(work() / "review/piece-0001.txt"), "Rendez-vous avec [VARDELIN_1] demain.");
  // Both pieces get the same label, and only "Mme Martin" is kept as its original.
  EXPECT_EQ(read_file(work() / "review/piece-0002.txt"), "[VARDELIN_1] a signé le contrat.");
  EXPECT_EQ(stored_state()["originals"], (Json{{"VARDELIN_1", "Mme Martin"}}));
}

TEST_F(PrepareTest, PeopleWhoNoLongerOccurAreArchivedAndComeBackWithTheirLabel) {
  write("source/a.txt", "Jean Dupont chez Acme.");
  const Json rules =
      Json{{"entities", Json::array({Json{{"kind", "VARDELIN"}, {"values", {"Jean Dupont"}}},
                                     Json{{"kind", "ORGANISATION"}, {"values", {"Acme"}}}})}};
  prepare(rules);
  write("source/a.txt", "Rien.");
  // Acme and Jean Dupont no longer occur; only the person's original moves to archived_originals.
  prepare();
  Json state = stored_state();
  EXPECT_EQ(state["originals"], Json::object());
  EXPECT_EQ(state["archived_originals"], (Json{{"VARDELIN_1", "Jean Dupont"}}));
  // Both labels stay in aliases, so a returning name gets its old label back.
  EXPECT_EQ(state["aliases"].size(), 2u);
  write("source/a.txt", "Jean Dupont revient.");
  prepare();
  state = stored_state();
  EXPECT_EQ(state["originals"], (Json{{"VARDELIN_1", "Jean Dupont"}}));
  EXPECT_EQ(state["archived_originals"], Json::object());
}

TEST_F(PrepareTest, StoredCopyNamesNeverReachOutsideTheReviewFolder) {
  write("source/a.txt", "x");
  prepare();
  Json state = stored_state();
  // Another writer planted names that lead elsewhere.
  write("work/keep.txt", "private");
  // Entries for sources that do not exist, whose copy names point above the review folder or to an
  // absolute path.
  state["files"]["gone.txt"] =
      Json{{"id", "piece-0009"}, {"status", "review_required"}, {"copy", "../keep.txt"}};
  state["files"]["gone2.txt"] =
      Json{{"id", "piece-0010"}, {"status", "review_required"}, {"copy", "/etc/hostname"}};
  atomic_write(work() / "state.json", encoded(state));
  prepare();
  // The file outside review is left as it was after the next preparation.
  EXPECT_EQ(read_file(work() / "keep.txt"), "private");
}

}  // namespace
}  // namespace vardelin
