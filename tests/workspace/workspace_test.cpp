/*
 * Tests the Workspace opened on a prepared source folder. The tests cover loading and its
 * refusals, and the guard that makes operations refuse once another writer has changed state.json.
 * They cover statuses that turn stale when sources, copies, rules or the engine change, and the
 * proofs kept in checks.json that let a status skip rereading files whose stamps have settled.
 * Review, single and batch approval, and alias renaming and merging are tested last. Most tests
 * act on the object returned by a preparation, or on fresh objects loaded from the same work
 * folder.
 */
#include "workspace/workspace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "storage/digest.h"
#include "workspace/piece_checks.h"
#include "workspace_fixture.h"

namespace vardelin {

// The workspace's guard, which its public operations run first.
struct WorkspaceTestAccess {
  // Exposes the private guard so a test can run it on its own, without any operation's other
  // checks.
  static void assert_current(Workspace& ws) { ws.assert_current(); }
};
namespace {

using testing::expect_refusal;
using testing::read_file;

// The message of every refusal by an object whose view of state.json is out of date.
const std::string GUARD = std::string(STATE_CHANGED);

class WorkspaceStateTest : public testing::WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    // a.txt holds both VARDELIN values, which become two labels, and skip.bin becomes the excluded
    // third piece, piece-0003.
    write("source/a.txt", "Jean Dupont et Dupont.");
    write("source/b.txt", "Paul Durand.");
    write("source/skip.bin", "x");
    m_ws = prepare(Json{
        {"entities", Json::array({Json{{"kind", "VARDELIN"}, {"values", {"Jean Dupont"}}},
                                  Json{{"kind", "VARDELIN"}, {"values", {"Dupont"}}},
                                  Json{{"kind", "ORGANISATION"}, {"values", {"Paul Durand"}}}})}});
  }
  // The revision stored for a piece, which approve must be given.
  std::string revision(const std::string& relative) const {
    return stored_state()["files"][relative]["revision"];
  }
  std::unique_ptr<Workspace> m_ws;
};

TEST_F(WorkspaceStateTest, LoadingRefusals) {
  struct Case {
    const char* name;
    std::string state;
    std::string message;
  };
  // Both broken documents start from a valid state with a single member changed.
  Json no_next = stored_state();
  no_next.erase("next_id");
  Json schema2 = stored_state();
  schema2["schema"] = 2;
  const Case cases[] = {
      {"array", "[]", "Version d’espace de travail incompatible."},
      {"schema 2", encoded(schema2), "Version d’espace de travail incompatible."},
      {"no next_id", encoded(no_next), "Espace de travail incomplet."},
      {"not JSON", "{", "Espace de travail absent ou illisible."},
      {"not UTF-8", "\"\xff\"", "Espace de travail absent ou illisible."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write("bad/state.json", c.state);
    expect_refusal([&] { Workspace w(root() / "bad"); }, c.message);
  }
  // A folder with no state.json gets the same message as an unreadable one.
  std::filesystem::create_directory(root() / "empty");
  expect_refusal([&] { Workspace w(root() / "empty"); }, "Espace de travail absent ou illisible.");
  // A workspace folder that is itself a symbolic link is refused, even though it points at a valid
  // workspace.
  std::filesystem::create_directory_symlink(work(), root() / "link");
  expect_refusal([&] { Workspace w(root() / "link"); },
                 "Un espace de travail ne peut pas être un lien symbolique.");
  // A link higher up the path is accepted, and path() reports the folder without it.
  std::filesystem::create_directory_symlink(root(), root() / "parent");
  EXPECT_EQ(Workspace(root() / "parent/work").path(), work());
}

TEST_F(WorkspaceStateTest, GuardCatchesEveryChangeByAnotherWriter) {
  const std::string original = read_file(work() / "state.json");
  Json changed = parse_json(original);
  changed["files"]["a.txt"]["status"] = "approved";
  std::string same_size = original;
  // Capitalising the first status word keeps the document valid JSON of the same length. Written
  // with pwrite, it also keeps the inode, so detection cannot rest on the inode or the size alone.
  same_size[same_size.find("review_required")] = 'R';  // an in-place rewrite of the same size
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"rename over", [&] { atomic_write(work() / "state.json", encoded(changed)); }},
      {"in-place rewrite, same size",
       [&] {
         const int fd = ::open((work() / "state.json").c_str(), O_WRONLY);
         ASSERT_EQ(::pwrite(fd, same_size.data(), same_size.size(), 0),
                   static_cast<ssize_t>(same_size.size()));
         ::close(fd);
       }},
      {"removed", [&] { std::filesystem::remove(work() / "state.json"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts again from the original bytes.
    atomic_write(work() / "state.json", original);
    Workspace first(work());
    first.status();  // warm: the guard has verified the state once
    c.change();
    // With the file gone, the guard cannot read it, so the failure is a system_error and not the
    // refusal.
    if (std::string(c.name) == "removed") {
      EXPECT_THROW(WorkspaceTestAccess::assert_current(first), std::system_error);
      continue;
    }
    expect_refusal([&] { WorkspaceTestAccess::assert_current(first); }, GUARD);
    expect_refusal([&] { first.approve("piece-0001", revision("a.txt")); }, GUARD);
    // The list is guarded once, before any id is looked up: an unknown one changes nothing.
    expect_refusal(
        [&] {
          // The unknown id comes first in the list, yet the guard's refusal is the one given.
          first.approve_many({{"piece-9999", "x"}, {"piece-0001", revision("a.txt")}});
        },
        GUARD);
    expect_refusal([&] { first.rename_alias("VARDELIN_1", "Jack"); }, GUARD);
    expect_refusal([&] { first.merge_aliases("VARDELIN_2", "VARDELIN_1"); }, GUARD);
    expect_refusal([&] { first.clear_archived_originals(); }, GUARD);
    expect_refusal([&] { first.status(); }, GUARD);
    // The id lookup comes before the guard.
    expect_refusal([&] { first.approve("piece-9999", "x"); }, "Identifiant de pièce inconnu.");
  }
}

TEST_F(WorkspaceStateTest, SecondObjectSavingMakesTheFirstStale) {
  Workspace first(work());
  Workspace second(work());
  // This write comes from the second object, so the first one no longer matches the file.
  second.approve("piece-0001", revision("a.txt"));
  expect_refusal([&] { first.approve("piece-0002", revision("b.txt")); }, GUARD);
  // The writer stays current after its own writes.
  second.approve("piece-0002", revision("b.txt"));
  const Json status = second.status();
  // The excluded binary counts as one; both text pieces are approved.
  EXPECT_EQ(status["counts"],
            (Json{{"review_required", 0}, {"approved", 2}, {"stale", 0}, {"excluded", 1}}));
}

TEST_F(WorkspaceStateTest, StatusShowsStalePiecesAndInventoryChanges) {
  Json status = m_ws->status();
  EXPECT_EQ(status["engine"], "rules-v3");
  // The output name follows the piece id, and detections are counted per kind: a.txt has two
  // VARDELIN hits.
  EXPECT_EQ(status["files"][0], (Json{{"id", "piece-0001"},
                                      {"status", "review_required"},
                                      {"revision", revision("a.txt")},
                                      {"output", "piece-0001.txt"},
                                      {"detections", {{"VARDELIN", 2}}}}));
  // The excluded piece has a reason but no revision, output or detections.
  EXPECT_EQ(status["files"][2], (Json{{"id", "piece-0003"},
                                      {"status", "excluded"},
                                      {"reason", "format_non_pris_en_charge"}}));

  // A changed source makes its piece stale, but the set of files is the same, so the inventory is
  // unchanged; review and approve both refuse.
  write("source/a.txt", "Changed.");
  status = m_ws->status();
  EXPECT_EQ(status["files"][0]["status"], "stale");
  EXPECT_FALSE(status["inventory_changed"]);
  expect_refusal([&] { m_ws->review("piece-0001"); },
                 "Pièce modifiée depuis son traitement : relancer prepare.");
  expect_refusal([&] { m_ws->approve("piece-0001", revision("a.txt")); },
                 "Pièce modifiée depuis son traitement : relancer prepare.");

  // A new source marks the inventory as changed while b.txt keeps its status.
  write("source/new.txt", "x");
  status = m_ws->status();
  EXPECT_TRUE(status["inventory_changed"]);
  EXPECT_EQ(status["files"][1]["status"], "review_required");

  std::filesystem::remove(source() / "new.txt");
  // Without its review copy, piece-0002 is refused with the message for a missing or changed
  // piece.
  std::filesystem::remove(work() / "review/piece-0002.txt");
  expect_refusal([&] { m_ws->review("piece-0002"); },
                 "Pièce absente ou modifiée : relancer prepare.");
  std::filesystem::remove(source() / "b.txt");
  status = m_ws->status();
  EXPECT_TRUE(status["inventory_changed"]);
  // a.txt changed and b.txt removed make two stale pieces.
  EXPECT_EQ(status["counts"],
            (Json{{"review_required", 0}, {"approved", 0}, {"stale", 2}, {"excluded", 1}}));
}

// A status trusts what it proved before only while both files of a piece show the stamps they
// had then; each piece below is changed in its own way after the proofs were kept.
using PieceProofTest = testing::WorkspaceTest;

TEST_F(PieceProofTest, StatusTrustsAProofOnlyWhileBothFilesAreUnchanged) {
  const fs::path source = this->source();
  const fs::path work = this->work();
  struct Case {
    const char* piece;
    std::function<void()> change;
    const char* status;
  };
  // Flips the first byte in place, keeping the file's inode and size.
  const auto rewrite_in_place = [](const fs::path& file) {
    std::string bytes = read_file(file);
    bytes[0] = bytes[0] == 'X' ? 'Y' : 'X';
    const int fd = ::open(file.c_str(), O_WRONLY);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  };
  // Replaces the file with a new one, holding either the same bytes or bytes with the first one
  // flipped.
  const auto rename_over = [](const fs::path& file, bool same_bytes) {
    std::string bytes = read_file(file);
    if (!same_bytes) {
      bytes[0] = bytes[0] == 'X' ? 'Y' : 'X';
    }
    atomic_write(file, bytes);
  };
  const Case cases[] = {
      {"p1.txt", [] {}, "review_required"},
      {"p2.txt", [&] { rewrite_in_place(source / "p2.txt"); }, "stale"},
      {"p3.txt", [&] { rewrite_in_place(work / "review/piece-0003.txt"); }, "stale"},
      {"p4.txt", [&] { rename_over(source / "p4.txt", false); }, "stale"},
      {"p5.txt", [&] { rename_over(work / "review/piece-0005.txt", false); }, "stale"},
      // Another file with the very bytes proved: read again, and current.
      {"p6.txt", [&] { rename_over(work / "review/piece-0006.txt", true); }, "review_required"},
  };
  for (const Case& c : cases) {
    // Every source holds the name, so each one gets a review copy whose number follows the order
    // of the cases.
    write("source/" + std::string(c.piece), "Jean Dupont signe la pièce " + std::string(c.piece));
  }
  auto ws = prepare(rules_with("VARDELIN", {"Jean Dupont"}));
  // Old enough to prove something on any file system (the next test shows when).
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  // This status proves every piece and keeps the proofs in checks.json.
  ws->status();
  ASSERT_TRUE(fs::exists(work / "checks.json"));

  for (const Case& c : cases) {
    c.change();
  }
  const auto expect_statuses = [&](const char* when) {
    SCOPED_TRACE(when);
    // A fresh object reads the proofs back from checks.json rather than from memory.
    const Json status = Workspace(work).status();
    for (size_t i = 0; i < std::size(cases); ++i) {
      EXPECT_EQ(status["files"][i]["status"], cases[i].status) << cases[i].piece;
    }
  };
  expect_statuses("with the proofs kept");
  // An unparseable file, an array, and a pieces record of another shape must all give the same
  // statuses as intact proofs.
  const std::string damaged[] = {"{", "[]", R"({"schema": 1, "pieces": [["p2.txt", 3]]})"};
  for (const std::string& bytes : damaged) {
    atomic_write(work / "checks.json", bytes);
    expect_statuses(bytes.c_str());
  }
}

// The check that follows a preparation reads again only the copies: the sources that the run
// has just read are known by their stamps, as long as they keep them.
TEST_F(PieceProofTest, TheCheckAfterAPreparationKnowsTheSourcesItReadByTheirStamps) {
  const fs::path source = this->source();
  for (const char* name : {"p1.txt", "p2.txt", "p3.txt", "p4.txt"}) {
    write("source/" + std::string(name), "Jean Dupont signe la pièce " + std::string(name));
  }
  // Old enough, when the run reads them, to be known by their stamps on any file system.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  auto ws = prepare(rules_with("VARDELIN", {"Jean Dupont"}));
  const auto other_bytes = [](const fs::path& file) {
    std::string bytes = read_file(file);
    bytes[0] = 'X';
    return bytes;
  };
  {
    // p2 is rewritten in place, p3 is replaced by other bytes, p4 is replaced by its own bytes,
    // and p1 is left as it was.
    const std::string bytes = other_bytes(source / "p2.txt");
    const int fd = ::open((source / "p2.txt").c_str(), O_WRONLY);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  atomic_write(source / "p3.txt", other_bytes(source / "p3.txt"));
  atomic_write(source / "p4.txt", read_file(source / "p4.txt"));
  // The check runs on the object that prepared, which remembers the sources it read.
  const Json status = ws->status();
  const char* expected[] = {"review_required", "stale", "stale", "review_required"};
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(status["files"][i]["status"], expected[i]) << i;
  }
}

// A stamp proves nothing until a change after it would show: a rewrite within the same tick of
// the file system's clock keeps it. A few milliseconds where times are kept to the kernel's tick
// with nanoseconds, two seconds anywhere else.
TEST(PieceChecksTest, AStampProvesSomethingOnlyOnceItHasSettled) {
  constexpr uint64_t FINE_DEVICE = 7;
  constexpr int64_t MS = 1000000;
  // A fixed instant in nanoseconds, 123 ms past a whole second. With whole_seconds and an age of
  // 60 ms, the time 63 ms past a second is cut down to that second.
  const int64_t began = 1800000000LL * 1000 * MS + 123 * MS;
  struct Case {
    const char* what;
    uint64_t device;
    int64_t mtime_age_ns;
    int64_t ctime_age_ns;
    bool whole_seconds;
    bool kept;
  };
  // Device 7 is the one passed as keeping fine times. It settles somewhere between 30 and 60 ms,
  // but only when both times have settled and the times carry fractions of a second. Otherwise
  // 2100 ms is needed.
  const Case cases[] = {
      {"fine, within the settling time", FINE_DEVICE, 30 * MS, 30 * MS, false, false},
      {"fine, settled", FINE_DEVICE, 60 * MS, 60 * MS, false, true},
      {"fine, changed attributes a moment ago", FINE_DEVICE, 5000 * MS, 30 * MS, false, false},
      {"fine device, whole seconds only", FINE_DEVICE, 60 * MS, 60 * MS, true, false},
      {"fine device, whole seconds, settled", FINE_DEVICE, 2100 * MS, 2100 * MS, true, true},
      {"another file system", 8, 60 * MS, 60 * MS, false, false},
      {"another file system, settled", 8, 2100 * MS, 2100 * MS, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto time = [&](int64_t age) {
      const int64_t t = began - age;
      return c.whole_seconds ? t / (1000 * MS) * (1000 * MS) : t;
    };
    const FileStamp source{c.device, 1, 10, time(c.mtime_age_ns), time(c.ctime_age_ns)};
    // The copy is five seconds old on the fine device, so it is always settled and only the
    // source's stamp decides.
    const FileStamp copy{FINE_DEVICE, 2, 12, began - 5000 * MS, began - 5000 * MS};
    // The proofs file does not exist, so record and proven work only in memory.
    PieceChecks checks(fs::path("/nonexistent/checks.json"), {FINE_DEVICE});
    checks.record("a.txt", "s", "c", source, copy, began);
    EXPECT_EQ(checks.proven("a.txt", "s", "c", source, copy), c.kept);
    // A source read by a preparation settles by the same rule, and holds only its digest.
    checks.remember_source("a.txt", "s", source, began);
    const FileStamp* remembered = checks.remembered_source("a.txt", "s");
    EXPECT_EQ(remembered != nullptr, c.kept);
    if (remembered != nullptr) {
      EXPECT_EQ(*remembered, source);
    }
    // A remembered source matches only its own path and digest.
    EXPECT_EQ(checks.remembered_source("a.txt", "other"), nullptr);
    EXPECT_EQ(checks.remembered_source("b.txt", "s"), nullptr);
  }
  // /proc and a missing folder name no fine-time device.
  EXPECT_EQ(fine_time_device("/proc"), std::nullopt);
  EXPECT_EQ(fine_time_device("/nonexistent/folder"), std::nullopt);
}

TEST_F(WorkspaceStateTest, ReviewAndApprove) {
  EXPECT_EQ(m_ws->review("piece-0001"), (Json{{"id", "piece-0001"},
                                              {"revision", revision("a.txt")},
                                              {"status", "review_required"},
                                              {"text", "[VARDELIN_1] et [VARDELIN_2]."}}));
  expect_refusal([&] { m_ws->review("piece-0003"); }, "Cette pièce est exclue du traitement.");
  // A revision that is not the stored one is refused, and the status stays unchanged.
  expect_refusal([&] { m_ws->approve("piece-0001", std::string(64, '0')); },
                 "La révision ne correspond pas à la copie relue.");
  EXPECT_EQ(stored_state()["files"]["a.txt"]["status"], "review_required");
  m_ws->approve("piece-0001", revision("a.txt"));
  const std::string once = read_file(work() / "state.json");
  // A second approval of an approved piece writes the same bytes.
  m_ws->approve("piece-0001", revision("a.txt"));
  EXPECT_EQ(read_file(work() / "state.json"), once);
  EXPECT_EQ(m_ws->review("piece-0001")["status"], "approved");
}

TEST_F(WorkspaceStateTest, ApproveManyWritesOnlyWhenAPiecePasses) {
  // The inode and the nanoseconds of the modification time, which change when state.json is
  // written again.
  const auto stamp = [&] {
    struct stat st {};
    EXPECT_EQ(::stat((work() / "state.json").c_str(), &st), 0);
    return std::make_pair(st.st_ino, st.st_mtim.tv_nsec);
  };
  const auto before = stamp();
  const std::vector<Refusal> all_refused =
      m_ws->approve_many({{"piece-0003", ""}, {"piece-0001", "ancienne"}});
  ASSERT_EQ(all_refused.size(), 2u);
  EXPECT_EQ(all_refused[0].id, "piece-0003");
  EXPECT_EQ(all_refused[0].message, "Cette pièce est exclue du traitement.");
  EXPECT_EQ(all_refused[1].message, "La révision ne correspond pas à la copie relue.");
  // When every piece is refused, state.json is not written at all.
  EXPECT_EQ(stamp(), before);

  EXPECT_TRUE(
      m_ws->approve_many({{"piece-0002", revision("b.txt")}, {"piece-0001", revision("a.txt")}})
          .empty());
  EXPECT_NE(stamp(), before);
  EXPECT_EQ(stored_state()["files"]["a.txt"]["status"], "approved");
  EXPECT_EQ(stored_state()["files"]["b.txt"]["status"], "approved");
  // The writer stays current: a second object agrees, and this one goes on.
  EXPECT_EQ(Workspace(work()).status()["counts"]["approved"], 2);
  EXPECT_EQ(m_ws->status()["counts"]["approved"], 2);
}

TEST_F(WorkspaceStateTest, ChangedEngineOrRulesMakePiecesStale) {
  Json state = stored_state();
  state["rules"] = Json::object();
  atomic_write(work() / "state.json", encoded(state));
  // Emptying the rules makes every piece stale and refuses review.
  expect_refusal([&] { Workspace(work()).review("piece-0001"); },
                 "Les règles ont changé : relancer prepare.");
  // With both the rules and the engine changed, the engine's message is the one given.
  state["engine"] = "rules-v2";
  atomic_write(work() / "state.json", encoded(state));
  expect_refusal([&] { Workspace(work()).review("piece-0001"); },
                 "Le moteur a changé : relancer prepare.");
}

TEST_F(WorkspaceStateTest, SaveKeepsKeysItDoesNotName) {
  Json state = stored_state();
  state["future_key"] = Json{{"x", 1}};
  atomic_write(work() / "state.json", encoded(state));
  Workspace ws(work());
  ws.approve("piece-0002", revision("b.txt"));
  // A top-level key the state does not name survives an approval's save.
  EXPECT_EQ(stored_state()["future_key"], (Json{{"x", 1}}));
}

TEST_F(WorkspaceStateTest, AliasOperations) {
  // Labels: VARDELIN_1 Jean Dupont, VARDELIN_2 Dupont, ORGANISATION_1 Paul Durand.
  EXPECT_EQ(suggest_duplicates(m_ws->known_originals()),
            Json::array({Json{{"short", "VARDELIN_2"}, {"full", "VARDELIN_1"}}}));
  expect_refusal([&] { m_ws->rename_alias("VARDELIN_9", "x"); }, "Alias inconnu dans ce dossier.");
  expect_refusal([&] { m_ws->rename_alias("VARDELIN_1", "12 !"); },
                 "Le nom choisi doit contenir au moins une lettre.");
  expect_refusal([&] { m_ws->merge_aliases("VARDELIN_1", "ORGANISATION_1"); },
                 "Seuls deux alias de même type peuvent être fusionnés.");
  expect_refusal([&] { m_ws->merge_aliases("VARDELIN_1", "VARDELIN_1"); },
                 "Ces deux alias sont déjà identiques.");
  // The new label is built from the kind and the chosen name, upper-cased without accents: "Élodie
  // Martin" gives VARDELIN_ELODIE_MARTIN.
  EXPECT_EQ(m_ws->rename_alias("VARDELIN_1", "Élodie Martin"),
            (Json{{"alias", "VARDELIN_ELODIE_MARTIN"}}));
  // A name that gives the label the entity already has is accepted and returns that label.
  EXPECT_EQ(m_ws->rename_alias("VARDELIN_ELODIE_MARTIN", "elodie martin"),
            (Json{{"alias", "VARDELIN_ELODIE_MARTIN"}}));
  // Another entity's name that leads to the same label is refused.
  expect_refusal([&] { m_ws->rename_alias("VARDELIN_2", "Elodie-Martin"); },
                 "Ce nom est déjà utilisé par une autre entité de ce dossier.");
  Json state = stored_state();
  // The original text moves to the new label, and the old label is gone.
  EXPECT_EQ(state["originals"]["VARDELIN_ELODIE_MARTIN"], "Jean Dupont");
  EXPECT_FALSE(state["originals"].contains("VARDELIN_1"));
  EXPECT_EQ(m_ws->merge_aliases("VARDELIN_2", "VARDELIN_ELODIE_MARTIN"),
            (Json{{"alias", "VARDELIN_ELODIE_MARTIN"}}));
  state = stored_state();
  // After the merge, no alias points to the merged label.
  for (const auto& [key, label] : state["aliases"].items()) {
    EXPECT_NE(label, "VARDELIN_2");
  }
  EXPECT_FALSE(state["originals"].contains("VARDELIN_2"));
  EXPECT_EQ(m_ws->clear_archived_originals(), (Json{{"cleared", true}}));

  // The next preparation gives the merged values the target label.
  auto again = prepare();
  // The review copy of a.txt now shows the target label for both values.
  EXPECT_EQ(read_file(work() / "review/piece-0001.txt"),
            "[VARDELIN_ELODIE_MARTIN] et [VARDELIN_ELODIE_MARTIN].");
}

}  // namespace
}  // namespace vardelin
