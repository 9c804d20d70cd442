/*
 * Tests exporting prepared copies to a new folder: which refusals come first and that none of them
 * writes anything, the layout of the exported folder with its index.json report and AGENTS.md, the
 * private snapshot under work/exports that maps labels back to originals, and automatic
 * publication. Each test starts from the three sources that SetUp prepares with two entity rules.
 * A reviewed export passes only after approve_all, and leftovers checks that no staging folder
 * remains in the root after a refusal or an export.
 */
#include <gtest/gtest.h>

#include "common/random.h"
#include "storage/digest.h"
#include "workspace/workspace.h"
#include "workspace_fixture.h"

namespace vardelin {
namespace {

using testing::expect_refusal;
using testing::mode_of;
using testing::read_file;

class ExportTest : public testing::WorkspaceTest {
 protected:
  // Inventory order fixes the ids: a.txt is piece-0001, c.bin is piece-0002 (excluded, unsupported
  // format) and sub/b.md is piece-0003, whose copy goes under dossier-0001, as the expected report
  // below shows.
  void SetUp() override {
    WorkspaceTest::SetUp();
    write("source/a.txt", "Jean Dupont écrit à Acme.");
    write("source/sub/b.md", "Acme répond.");
    write("source/c.bin", "x");
    m_ws = prepare(
        Json{{"entities", Json::array({Json{{"kind", "VARDELIN"}, {"values", {"Jean Dupont"}}},
                                       Json{{"kind", "ORGANISATION"}, {"values", {"Acme"}}}})}});
  }
  // Approves each piece that is not excluded at its current revision; the optional revision is
  // dereferenced without a check, so this relies on every non-excluded entry holding one.
  void approve_all() {
    for (const auto& [rel, entry] : m_ws->state().files) {
      if (entry.status != PieceStatus::excluded) {
        m_ws->approve(entry.id, *entry.revision);
      }
    }
  }
  // Collects root entries whose name starts with ".vardelin-export-" (rfind from position 0 is a
  // prefix test), which is where an export stages its files.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(root())) {
      if (e.path().filename().string().rfind(".vardelin-export-", 0) == 0) {
        out.push_back(e.path().filename());
      }
    }
    return out;
  }
  std::unique_ptr<Workspace> m_ws;
};

// Each call is made while every later condition would also fail, so the order of the refusals is
// fixed: existing destination, then a destination inside the originals or the work folder, then
// unapproved pieces, then automatic publication without a model, and the missing parent only once
// the pieces pass.
TEST_F(ExportTest, RefusalsInTheirOrder) {
  std::filesystem::create_directory(root() / "exists");
  const std::string blocked =
      "Export bloqué : préparer et valider toutes les pièces prises en charge.";
  expect_refusal([&] { m_ws->export_copies(root() / "exists", {}, Publication::reviewed); },
                 "La destination doit être un nouveau dossier.");
  // A dangling symlink counts as an existing destination even though nothing exists where it
  // points.
  std::filesystem::create_symlink(root() / "nowhere", root() / "dangling");
  expect_refusal([&] { m_ws->export_copies(root() / "dangling", {}, Publication::reviewed); },
                 "La destination doit être un nouveau dossier.");
  // root() already holds source and work, so the exists check skips it; the loop checks only the
  // two folders inside source and work.
  for (const auto& inside : {source() / "out", work() / "out", root()}) {
    if (std::filesystem::exists(inside)) {
      continue;
    }
    expect_refusal([&] { m_ws->export_copies(inside, {}, Publication::reviewed); },
                   "L’export doit être séparé des originaux et de l’espace privé.");
  }
  expect_refusal([&] { m_ws->export_copies(root() / "out", {}, Publication::reviewed); }, blocked);
  expect_refusal([&] { m_ws->export_copies(root() / "out", {}, Publication::automatic); },
                 "La publication automatique nécessite le modèle local.");
  approve_all();
  // A source that no preparation has seen blocks the export even though every prepared piece is
  // approved.
  write("source/new.txt", "x");
  expect_refusal([&] { m_ws->export_copies(root() / "out", {}, Publication::reviewed); }, blocked);
  std::filesystem::remove(source() / "new.txt");
  // Changed bytes block the export; writing the first bytes back lets the pieces pass again, so
  // the check follows the content rather than the file times.
  write("source/a.txt", "changed");
  expect_refusal([&] { m_ws->export_copies(root() / "out", {}, Publication::reviewed); }, blocked);
  write("source/a.txt", "Jean Dupont écrit à Acme.");
  expect_refusal([&] { m_ws->export_copies(root() / "missing/out", {}, Publication::reviewed); },
                 "Le dossier parent de l’export doit exister.");
  // No refusal leaves a staging folder or creates the exports folder.
  EXPECT_TRUE(leftovers().empty());
  EXPECT_FALSE(std::filesystem::exists(work() / "exports"));
}

TEST_F(ExportTest, NothingToExportAndLabelsMissing) {
  // Only c.bin remains, and it is excluded, so there is nothing approved to export.
  std::filesystem::remove(source() / "a.txt");
  std::filesystem::remove_all(source() / "sub");
  m_ws = prepare();
  expect_refusal([&] { m_ws->export_copies(root() / "out", {}, Publication::reviewed); },
                 "Aucune pièce validée à exporter.");
  // Bracket labels already present in a source, with no original stored for them, make the export
  // refuse and ask for a new preparation.
  write("source/t.txt", "Voir [NOM_PRENOM] et [VARDELIN_JACK].");
  m_ws = prepare();
  approve_all();
  expect_refusal(
      [&] { m_ws->export_copies(root() / "out", {}, Publication::reviewed); },
      "Relancez la préparation pour conserver les informations nécessaires à la réinjection.");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ExportTest, ReviewedExportLayoutReportAndSnapshot) {
  approve_all();
  // Every random byte equals its index, so the export id is predictable within this test.
  set_random_source([](unsigned char* out, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      out[i] = static_cast<unsigned char>(i);
    }
  });
  // The second path is recorded as export_dir in the snapshot, while the files are written to out.
  const Json report = m_ws->export_copies(root() / "out", root() / "final", Publication::reviewed);
  // Puts back the default random source so later tests draw real random bytes.
  set_random_source({});
  const std::string id = report["export_id"];
  EXPECT_EQ(id.size(), 32u);
  // With bytes 0..15 the thirteenth hex digit would be '0'; the '4' shows that a version digit is
  // forced into the 32-character id.
  EXPECT_EQ(id[12], '4');
  // Files are listed by id, each with its path under the folder aliases, and excluded pieces are
  // listed with their reasons.
  EXPECT_EQ(
      report,
      (Json{{"schema", 1},
            {"export_id", id},
            {"return_marker", "[DOSSIER_" + id + "]"},
            {"instructions", "AGENTS.md"},
            {"publication", "reviewed"},
            {"notice",
             "Copies relues et validées. La détection automatique ne garantit pas l’absence "
             "d’informations sensibles."},
            {"files",
             Json::array({Json{{"id", "piece-0001"}, {"path", "piece-0001.txt"}},
                          Json{{"id", "piece-0003"}, {"path", "dossier-0001/piece-0003.md"}}})},
            {"excluded",
             Json::array({Json{{"id", "piece-0002"}, {"reason", "format_non_pris_en_charge"}}})}}));
  const fs::path out = root() / "out";
  EXPECT_EQ(read_file(out / "piece-0001.txt"), "[VARDELIN_1] écrit à [ORGANISATION_1].");
  EXPECT_EQ(read_file(out / "dossier-0001/piece-0003.md"), "[ORGANISATION_1] répond.");
  // index.json holds exactly the encoded report.
  EXPECT_EQ(read_file(out / "index.json"), encoded(report));
  // The return marker ends a line in AGENTS.md.
  EXPECT_NE(read_file(out / "AGENTS.md").find("[DOSSIER_" + id + "]\n"), std::string::npos);
  size_t entries = 0;
  for (auto it = std::filesystem::recursive_directory_iterator(out);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    ++entries;
  }
  EXPECT_EQ(entries, 5u);  // two copies, one sub-folder, index.json, AGENTS.md
  // The exported folder and its sub-folder are owner-only (0700), and the report is owner read and
  // write only (0600).
  EXPECT_EQ(mode_of(out), 0700u);
  EXPECT_EQ(mode_of(out / "dossier-0001"), 0700u);
  EXPECT_EQ(mode_of(out / "index.json"), 0600u);
  // The snapshot is named by the export id and maps each label used to its original.
  const Json snapshot = parse_json(read_file(work() / "exports" / (id + ".json")));
  EXPECT_EQ(snapshot,
            (Json{{"export_dir", (root() / "final").string()},
                  {"export_id", id},
                  {"name", "source"},
                  {"originals", {{"ORGANISATION_1", "Acme"}, {"VARDELIN_1", "Jean Dupont"}}}}));
  EXPECT_EQ(mode_of(work() / "exports"), 0700u);
  EXPECT_TRUE(leftovers().empty());
  // An export changes nothing in the state.
  EXPECT_EQ(m_ws->status()["counts"]["approved"], 2);
}

TEST_F(ExportTest, AutomaticExportPublishesPiecesAwaitingReviewAndOnlyTheirLabels) {
  // An empty gazetteer still counts as a local model with id "m", which automatic publication
  // requires; the entity rules kept in the state still label the names.
  auto ws = Workspace::prepare(source(), work(), Json(nullptr), {}, testing::gazetteer({}),
                               std::string("m"));
  // Only sub/b.md is approved, so a.txt still awaits review and a reviewed export is blocked.
  ws->approve("piece-0003", stored_state()["files"]["sub/b.md"]["revision"]);
  expect_refusal([&] { ws->export_copies(root() / "reviewed", {}, Publication::reviewed); },
                 "Export bloqué : préparer et valider toutes les pièces prises en charge.");
  // A value kept in the state but used by no published copy stays out of the snapshot. The
  // state is written as a hand-edited one may be, its values out of key order.
  Json state = stored_state();
  // VARDELIN_9 is inserted first, so the keys are neither sorted nor all used by a published copy.
  Json unsorted = Json::object();
  unsorted["VARDELIN_9"] = "Personne Absente";
  unsorted["VARDELIN_1"] = state["originals"]["VARDELIN_1"];
  unsorted["ORGANISATION_1"] = state["originals"]["ORGANISATION_1"];
  state["originals"] = unsorted;
  // Written through atomic_write in the wire layout; the Workspace built from work() reads this
  // edited state from disk.
  atomic_write(work() / "state.json", write_json(state, JsonLayout::wire));
  Workspace reloaded(work());
  const Json report = reloaded.export_copies(root() / "auto", {}, Publication::automatic);
  EXPECT_EQ(report["publication"], "automatic");
  EXPECT_EQ(report["notice"],
            "Copies préparées automatiquement, sans relecture humaine. La détection automatique ne "
            "garantit pas l’absence d’informations sensibles.");
  // Both a.txt and sub/b.md are published, the approved one and the one still awaiting review;
  // c.bin stays excluded.
  EXPECT_EQ(report["files"].size(), 2u);
  const std::string bytes =
      read_file(work() / "exports" / (report["export_id"].get<std::string>() + ".json"));
  const Json snapshot = parse_json(bytes);
  // The snapshot bytes equal its canonical encoding, so the export writes the keys in the
  // encoder's order whatever order the state held.
  EXPECT_EQ(bytes, encoded(snapshot));
  EXPECT_EQ(snapshot["originals"],
            (Json{{"ORGANISATION_1", "Acme"}, {"VARDELIN_1", "Jean Dupont"}}));
  EXPECT_EQ(snapshot["export_dir"], (root() / "auto").string());
}

// Copies are staged as they are read; a stored output leading outside is still refused where the
// writes stand, after the labels, and nothing is left behind either way.
TEST_F(ExportTest, StoredOutputLeadingOutsideIsRefused) {
  approve_all();
  const Json approved = stored_state();
  struct Case {
    const char* name;
    bool label_missing;
    const char* refusal;
  };
  // The first case fails only on the path; the second also removes a label that a.txt uses, and
  // then the label refusal is the one reported.
  for (const Case c :
       {Case{"output leading outside", false, "Chemin d’export invalide."},
        Case{"and a label without its value", true,
             "Relancez la préparation pour conserver les informations nécessaires à la "
             "réinjection."}}) {
    SCOPED_TRACE(c.name);
    Json state = approved;
    // From root/out this path would land at root/escape.txt.
    state["files"]["a.txt"]["output"] = "../escape.txt";
    if (c.label_missing) {
      state["originals"].erase("VARDELIN_1");
    }
    atomic_write(work() / "state.json", encoded(state));
    Workspace ws(work());
    expect_refusal([&] { ws.export_copies(root() / "out", {}, Publication::reviewed); }, c.refusal);
    // Neither refusal leaves the escaped file, the destination folder or a staging folder behind.
    EXPECT_FALSE(std::filesystem::exists(root() / "escape.txt"));
    EXPECT_FALSE(std::filesystem::exists(root() / "out"));
    EXPECT_TRUE(leftovers().empty());
  }
}

}  // namespace
}  // namespace vardelin
