// A dossier never locks itself: interrupted or failed writes, limits the engine sets itself,
// names that are not UTF-8.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <string>

#include "common/utf8.h"
#include "storage/digest.h"
#include "testing/desk_driver.h"
#include "testing/temp_dir.h"

namespace vardelin {
namespace {

namespace fs = std::filesystem;
using testing::Desk;
using testing::read_file;

const std::string DISK_FULL =
    "Le disque ou le dossier est plein : rien n’a été enregistré. Libérez de la place puis "
    "réessayez.";

class RecoveryTest : public testing::TempDir {
 protected:
  fs::path dossier() const { return root() / "Dossier"; }
  fs::path private_root() const { return root() / "private"; }
  fs::path workspace() const { return private_root() / digest(dossier().string()).substr(0, 24); }
  Json rules() const {
    return Json{
        {"entities", Json::array({Json{{"kind", "VARDELIN"}, {"values", {"Jean Dupont"}}}})}};
  }
  Json open(Desk& desk) { return desk.result("open", {{"source", dossier().string()}}); }
  void approve_all(Desk& desk) {
    const Json state = desk.result("state");
    for (const auto& f : state["files"]) {
      if (f["status"] == "review_required") {
        desk.result("approve", {{"file_id", f["id"]}, {"revision", f["revision"]}});
      }
    }
  }
  // Opens, prepares and approves with a fresh engine: the dossier is usable.
  void expect_usable() {
    Desk desk(private_root(), false);
    open(desk);
    const Json state = desk.result("prepare", {{"rules", rules()}});
    EXPECT_TRUE(state["prepared"]);
    approve_all(desk);
    desk.result("export",
                {{"output", (root() / ("export-" + std::to_string(++m_exports))).string()}});
  }

 private:
  int m_exports = 0;
};

TEST_F(RecoveryTest, AFirstPreparationCutShortLeavesADossierNotYetPrepared) {
  for (int i = 0; i < 30; ++i) {
    write("Dossier/piece" + std::to_string(i) + ".txt",
          "Cher Jean Dupont, pièce " + std::to_string(i));
  }
  {
    // Killed while the run goes on: nothing is written yet.
    Desk desk(private_root(), false);
    open(desk);
    desk.engine().send(Json{{"id", 99}, {"method", "prepare"}, {"params", {{"rules", rules()}}}});
    desk.engine().read_json();  // the first progress event
    ::kill(desk.engine().pid(), SIGKILL);
  }
  expect_usable();

  // Killed during the writes: copies and temporary files in "review", no state.
  fs::remove_all(workspace());
  write("private/" + workspace().filename().string() + "/review/piece-0007.txt", "[VARDELIN_1]");
  write("private/" + workspace().filename().string() + "/review/.vardelin-a1b2c3d4", "moitié");
  write("private/" + workspace().filename().string() + "/.vardelin-e5f6g7h8", "{\"sche");
  {
    Desk desk(private_root(), false);
    EXPECT_FALSE(open(desk)["prepared"]);
    desk.result("prepare", {{"rules", rules()}});
  }
  EXPECT_FALSE(fs::exists(workspace() / "review" / ".vardelin-a1b2c3d4"));
  EXPECT_FALSE(fs::exists(workspace() / ".vardelin-e5f6g7h8"));
  // Only the copies that the state names are left.
  size_t copies = 0;
  for (const auto& e : fs::directory_iterator(workspace() / "review")) {
    (void)e;
    ++copies;
  }
  EXPECT_EQ(copies, 30u);
  expect_usable();
}

TEST_F(RecoveryTest, AFullDiskLeavesNothingThatBlocksTheNextTry) {
  write("Dossier/grand.txt", "Jean Dupont " + std::string(200000, 'x'));
  {
    // The copy cannot be written: the first preparation fails and leaves no workspace.
    Desk desk(private_root(), size_t{100000});
    open(desk);
    EXPECT_EQ(desk.error("prepare", {{"rules", rules()}}), DISK_FULL);
  }
  EXPECT_FALSE(fs::exists(workspace()));
  {
    Desk desk(private_root(), false);
    EXPECT_FALSE(open(desk)["prepared"]);
    desk.result("prepare", {{"rules", rules()}});
    approve_all(desk);
  }
  {
    // The export's copy cannot be written: no export folder, no staging folder left.
    Desk desk(private_root(), size_t{100000});
    open(desk);
    EXPECT_EQ(desk.error("export", {{"output", (root() / "out").string()}}), DISK_FULL);
  }
  EXPECT_FALSE(fs::exists(root() / "out"));
  expect_usable();
}

TEST_F(RecoveryTest, ACopyOverTheReadLimitIsExcludedAtPreparation) {
  // Each short address becomes a longer tag: 9 MiB of them make a copy of about 13.5 MiB.
  std::string addresses;
  while (addresses.size() < 9 * 1048576) {
    addresses += "a@b.fr\n";
  }
  write("Dossier/adresses.txt", addresses);
  write("Dossier/lettre.txt", "Cher Jean Dupont.");
  Desk desk(private_root(), false);
  open(desk);
  const Json state = desk.result("prepare", {{"rules", rules()}});
  for (const auto& f : state["files"]) {
    if (f["name"] == "adresses.txt") {
      EXPECT_EQ(f["status"], "excluded");
      EXPECT_EQ(f["reason"], "lecture_impossible_ou_limite_depassee");
    }
  }
  approve_all(desk);
  desk.result("export", {{"output", (root() / "export").string()}});
}

TEST_F(RecoveryTest, ANameThatIsNotUtf8IsExcludedUnderAReadableName) {
  write("Dossier/lettre.txt", "Cher Jean Dupont.");
  write("Dossier/caf\xE9.txt", "Jean Dupont");
  write("Dossier/caf\xEF\xBF\xBD.txt", "un nom valide qui ressemble");
  Desk desk(private_root(), false);
  const Json pending = open(desk);
  for (const auto& f : pending["files"]) {
    EXPECT_TRUE(is_valid_utf8(f["name"].get<std::string>()));
  }
  const Json state = desk.result("prepare", {{"rules", rules()}});
  std::map<std::string, Json> by_name;
  for (const auto& f : state["files"]) {
    by_name[f["name"]] = f;
  }
  ASSERT_EQ(by_name.size(), 3u);
  EXPECT_EQ(by_name["caf\xEF\xBF\xBD.txt"]["status"], "review_required");
  EXPECT_EQ(by_name["caf\xEF\xBF\xBD.txt (2)"]["reason"], "nom_non_utf8");
  EXPECT_FALSE(state["inventory_changed"]);
  EXPECT_TRUE(is_valid_utf8(read_file(workspace() / "state.json")));
  // The stored state loads again, in the next engine.
  EXPECT_EQ(desk.finish(), 0);
  Desk again(private_root(), false);
  EXPECT_TRUE(open(again)["prepared"]);
}

TEST_F(RecoveryTest, AStateOverTenMebibytesOpensAgain) {
  // Enough small pieces that the state outgrows the 10 MiB bound on what users hand in.
  for (int i = 0; i < 22000; ++i) {
    write("Dossier/d" + std::to_string(i % 50) + "/pièce-numéro-" + std::to_string(i) + ".txt",
          "Jean Dupont");
  }
  {
    Desk desk(private_root(), false);
    open(desk);
    desk.result("prepare", {{"rules", rules()}});
  }
  ASSERT_GT(fs::file_size(workspace() / "state.json"), size_t{10485760});
  Desk desk(private_root(), false);
  const Json state = open(desk);
  EXPECT_TRUE(state["prepared"]);
  EXPECT_EQ(state["counts"]["review_required"], 22000);
}

}  // namespace
}  // namespace vardelin
