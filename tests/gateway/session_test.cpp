/*
 * Runs the engine through whole sessions with the Desk test driver, which sends a named method
 * with its parameters and hands back either the result or the user-facing error text. The tests
 * follow the order the engine requires: open a folder, prepare it with rules, preview and approve
 * pieces, export, then restore an AI answer with restore_preview and save it with restore_save
 * using that preview's revision. Each test also checks the refusal given for each out-of-order,
 * malformed or unsafe request, and that a refusal leaves nothing behind on disk. SessionTest
 * supplies the paths under a temporary root, single-entity rule sets and a helper that approves
 * every piece awaiting review. The private workspace of a dossier is the private root joined with
 * the first 24 characters of the digest of the dossier path.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "gateway/gateway.h"
#include "storage/digest.h"
#include "testing/desk_driver.h"
#include "testing/engine_process.h"
#include "testing/temp_dir.h"

namespace vardelin {
namespace {

using testing::Desk;
using testing::mode_of;
using testing::read_file;

// These messages are compared byte for byte with the engine's answers, so any change of wording in
// the engine must be copied here.
const std::string NO_FOLDER = "Choisissez d’abord un dossier.";
const std::string NOT_PREPARED = "Lancez d’abord le traitement du dossier.";
const std::string TERM_REFUSED = "Sélectionnez un passage de 1 à 2 000 caractères à caviarder.";
// The catch-all text the gateway gives for parameters of the wrong shape, such as a missing list
// or a page given as text.
const std::string GENERIC(GENERIC_ERROR);
const std::string DISK_FULL =
    "Le disque ou le dossier est plein : rien n’a été enregistré. Libérez de la place puis "
    "réessayez.";
const std::string NEW_FILE =
    "Choisissez un nouveau fichier .txt ou .md, sans écraser un fichier existant.";
const std::string OUTSIDE =
    "Enregistrez le résultat privé hors des dossiers exportés pour l’IA et de l’espace interne de "
    "Vardelin.";

// Every test gets its own temporary root, so the dossier, the private storage and any export
// folder start empty each time.
class SessionTest : public testing::TempDir {
 protected:
  std::filesystem::path dossier() const { return root() / "Dossier"; }
  std::filesystem::path private_root() const { return root() / "private"; }
  Json open(Desk& desk) { return desk.result("open", {{"source", dossier().string()}}); }
  // Builds a rule set with one entity group holding one value, the shape that prepare takes and
  // that add_term later returns.
  Json rules(const std::string& kind, const std::string& value) {
    return Json{{"entities", Json::array({Json{{"kind", kind}, {"values", {value}}}})}};
  }
  // Reads the current state and approves, one call each, every piece whose status is
  // review_required, passing its current revision; excluded and stale pieces are left as they are.
  void approve_all(Desk& desk) {
    const Json state = desk.result("state");
    for (const auto& f : state["files"]) {
      if (f["status"] == "review_required") {
        desk.result("approve", {{"file_id", f["id"]}, {"revision", f["revision"]}});
      }
    }
  }
};

TEST_F(SessionTest, WholeRoadOnASmallDossier) {
  // The source starts with a UTF-8 byte-order mark and uses CRLF; the preview at the end of this
  // block shows the mark dropped and the CRLF kept.
  write("Dossier/lettre.txt",
        "\xEF\xBB\xBF"
        "Cher Jean Dupont,\r\nappelez le 06 12 34 56 78.");
  write("Dossier/notes/compte.md",
        "IBAN FR76 3000 6000 0112 3456 7890 189 de jean.dupont@exemple.fr");
  // A lone byte that does not form UTF-8, and below a control character; both files are excluded
  // with the same reason.
  write("Dossier/latin1.txt", "caf\xE9");
  write("Dossier/control.txt", "bell\x07");
  // A symbolic link to a file inside the dossier is listed but excluded as a link rather than
  // followed.
  std::filesystem::create_symlink(dossier() / "lettre.txt", dossier() / "lien.txt");
  Desk desk(private_root(), false);

  Json state = open(desk);
  EXPECT_FALSE(state["prepared"]);
  // Before preparation the pieces carry pending ids and come sorted by name, so control.txt is
  // first.
  EXPECT_EQ(state["files"][0],
            (Json{{"id", "pending-0"}, {"name", "control.txt"}, {"status", "pending"}}));
  // Five entries: the letter, the Markdown note, the two unreadable texts and the link.
  EXPECT_EQ(state["files"].size(), 5u);

  state = desk.result("prepare", {{"rules", rules("VARDELIN", "Jean Dupont")}});
  // One progress event per listed piece, excluded ones included: done runs 1 to 5 against a total
  // of 5.
  ASSERT_EQ(desk.progress.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(desk.progress[i]["done"], i + 1);
    EXPECT_EQ(desk.progress[i]["total"], 5);
  }
  EXPECT_TRUE(state["prepared"]);
  // Two pieces are prepared for review (the letter and the note) and the other three are excluded.
  EXPECT_EQ(state["counts"],
            (Json{{"review_required", 2}, {"approved", 0}, {"stale", 0}, {"excluded", 3}}));
  std::map<std::string, Json> by_name;
  for (const auto& f : state["files"]) {
    by_name[f["name"]] = f;
  }
  EXPECT_EQ(by_name["latin1.txt"]["reason"], "texte_non_utf8_ou_binaire");
  EXPECT_EQ(by_name["control.txt"]["reason"], "texte_non_utf8_ou_binaire");
  EXPECT_EQ(by_name["lien.txt"]["reason"], "lien_symbolique");
  // Read back from the stored state, whose keys are sorted.
  EXPECT_EQ(state["originals"], (Json{{"EMAIL_1", "jean.dupont@exemple.fr"},
                                      {"IBAN_1", "FR76 3000 6000 0112 3456 7890 189"},
                                      {"TELEPHONE_1", "06 12 34 56 78"},
                                      {"VARDELIN_1", "Jean Dupont"}}));

  const Json preview = desk.result("preview", {{"file_id", by_name["lettre.txt"]["id"]}});
  EXPECT_EQ(preview["text"], "Cher [VARDELIN_1],\r\nappelez le [TELEPHONE_1].");
  EXPECT_EQ(preview["original"], "Cher Jean Dupont,\r\nappelez le 06 12 34 56 78.");
  EXPECT_EQ(preview["name"], "lettre.txt");

  // Export is refused while any supported piece still awaits approval.
  EXPECT_EQ(desk.error("export", {{"output", (root() / "export").string()}}),
            "Export bloqué : préparer et valider toutes les pièces prises en charge.");
  approve_all(desk);
  const Json report = desk.result("export", {{"output", (root() / "export").string()}});
  const std::string marker = report["return_marker"];
  // Each piece's output field is a path relative to the export folder, so the note keeps its
  // notes/ subfolder.
  EXPECT_EQ(read_file(root() / "export" / by_name["notes/compte.md"]["output"].get<std::string>()),
            "IBAN [IBAN_1] de [EMAIL_1]");

  // The answer starts with the return marker and holds a literal $1 and a backslash-n, which must
  // come back unchanged; the expected text shows the marker line and the trailing CRLF removed.
  const std::string answer =
      marker + "\r\n\r\nBonjour [VARDELIN_1],\r\nvotre IBAN [IBAN_1] $1 \\n.\r\n";
  const Json restored = desk.result("restore_preview", {{"text", answer}});
  const std::string text =
      "Bonjour Jean Dupont,\r\nvotre IBAN FR76 3000 6000 0112 3456 7890 189 $1 \\n.";
  // Two tags are replaced, and the revision is the digest of the export id, a newline and the
  // restored text.
  EXPECT_EQ(restored,
            (Json{{"text", text},
                  {"replacements", 2},
                  {"name", "Dossier"},
                  {"revision", digest(report["export_id"].get<std::string>() + "\n" + text)}}));
  // The same answer previewed twice gives the same revision, so a client can save after previewing
  // again.
  const Json again = desk.result("restore_preview", {{"text", answer}});
  EXPECT_EQ(again["revision"], restored["revision"]);

  // An upper-case .TXT extension is accepted.
  const auto saved_path = root() / "resultat" / "RESULTAT.TXT";
  std::filesystem::create_directory(root() / "resultat");
  const Json saved = desk.result(
      "restore_save", {{"output", saved_path.string()}, {"revision", restored["revision"]}});
  EXPECT_EQ(saved, (Json{{"output", saved_path.string()}, {"replacements", 2}}));
  EXPECT_EQ(read_file(saved_path), text);
  // The saved result is readable and writable by its owner only.
  EXPECT_EQ(mode_of(saved_path), 0600u);

  // Refusals of the save, in their places.
  struct Case {
    std::filesystem::path output;
    std::string message;
  };
  std::filesystem::create_symlink(root() / "nowhere.txt", root() / "dangling.txt");
  // In order: wrong extension, a file that already exists, a dangling link (refused although its
  // target is absent), a name that is only an extension, a path inside the export, a path inside
  // the private root, and a missing parent folder, which gets the generic text.
  const Case cases[] = {
      {root() / "x.docx", NEW_FILE},
      {saved_path, NEW_FILE},
      {root() / "dangling.txt", NEW_FILE},
      {root() / ".md", NEW_FILE},
      {root() / "export" / "new.txt", OUTSIDE},
      {private_root() / "new.md", OUTSIDE},
      {root() / "missing" / "new.md", GENERIC},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output.string());
    EXPECT_EQ(desk.error("restore_save",
                         {{"output", c.output.string()}, {"revision", restored["revision"]}}),
              c.message);
  }
  // The refused save inside the export left no file there.
  EXPECT_FALSE(std::filesystem::exists(root() / "export" / "new.txt"));
  // A revision that no preview produced is refused.
  EXPECT_EQ(
      desk.error("restore_save", {{"output", (root() / "b.txt").string()}, {"revision", "x"}}),
      "Vérifiez à nouveau l’aperçu avant d’enregistrer.");
  // A failed preview leaves no preview behind.
  desk.error("restore_preview", {{"text", "sans référence"}});
  // The failed preview above dropped the earlier preview, so even the revision that worked before
  // is now refused.
  EXPECT_EQ(desk.error("restore_save", {{"output", (root() / "b.txt").string()},
                                        {"revision", restored["revision"]}}),
            "Vérifiez à nouveau l’aperçu avant d’enregistrer.");
}

// A source that begins with two byte-order marks loses only the first: the copy keeps the
// second, and the preview shows the copy's text with it, as the progress event does.
TEST_F(SessionTest, PreviewKeepsTheMarkThatTheCopyKeeps) {
  // Two byte-order marks in a row; the test's own comment gives which one survives.
  write("Dossier/a.txt", "\xEF\xBB\xBF\xEF\xBB\xBFJean Dupont");
  Desk desk(private_root(), false);
  open(desk);
  desk.result("prepare", {{"rules", rules("VARDELIN", "Jean Dupont")}});
  ASSERT_EQ(desk.progress.size(), 1u);
  EXPECT_EQ(desk.progress[0]["preview"]["text"], "\xEF\xBB\xBF[VARDELIN_1]");
  // With a single file in the dossier, its prepared id is piece-0001.
  const Json preview = desk.result("preview", {{"file_id", "piece-0001"}});
  EXPECT_EQ(preview["text"], "\xEF\xBB\xBF[VARDELIN_1]");
  EXPECT_EQ(preview["original"], "\xEF\xBB\xBFJean Dupont");
}

TEST_F(SessionTest, RefusalsBeforeOpeningAndPreparing) {
  write("Dossier/a.txt", "x");
  write("file.txt", "x");
  std::filesystem::create_directory_symlink(dossier(), root() / "lien");
  Desk desk(private_root(), false);
  // State, prepare and add_term all need an opened folder first.
  EXPECT_EQ(desk.error("state"), NO_FOLDER);
  EXPECT_EQ(desk.error("prepare"), NO_FOLDER);
  EXPECT_EQ(desk.error("add_term", {{"value", "nouveau"}}), NO_FOLDER);
  // A regular file, a missing path and a symbolic link to the dossier are all refused as folders.
  for (const auto& path : {root() / "file.txt", root() / "missing", root() / "lien"}) {
    EXPECT_EQ(desk.error("open", {{"source", path.string()}}),
              "Choisissez un dossier présent sur cet ordinateur.");
  }
  open(desk);
  // After opening but before preparing, each method gets NOT_PREPARED even with arguments it would
  // otherwise reject, such as the empty list for approve_many, so the preparation check comes
  // first.
  for (const auto& [method, params] : std::vector<std::pair<std::string, Json>>{
           {"preview", {{"file_id", "piece-0001"}}},
           {"approve", {{"file_id", "piece-0001"}, {"revision", "r"}}},
           {"approve_many", {{"files", Json::array()}}},
           {"rename_alias", {{"alias", "A_1"}, {"label", "x"}}},
           {"merge_aliases", {{"source", "A_1"}, {"target", "A_2"}}},
           {"clear_archived_originals", Json::object()},
           {"export", {{"output", (root() / "out").string()}}}}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(desk.error(method, params), NOT_PREPARED);
  }
}

// approve_many answers one state with the pieces it refused, in list order, each with the
// message that approve gives for it; a request that is wrong as a whole approves nothing.
TEST_F(SessionTest, ApproveManyApprovesWhatPassesAndNamesTheRest) {
  write("Dossier/a.txt", "Jean Dupont.");
  write("Dossier/b.txt", "Paul Durand.");
  write("Dossier/c.txt", "Jean Dupont et Paul Durand.");
  write("Dossier/d.txt", "Rien.");
  // An unsupported extension, excluded at preparation; it appears below as the refused excluded
  // piece.
  write("Dossier/skip.bin", "x");
  Desk desk(private_root(), false);
  open(desk);
  desk.result("prepare", {{"rules", rules("VARDELIN", "Jean Dupont")}});
  // Pieces are ordered by name, so index 1 is b.txt.
  const std::string old_b = desk.result("state")["files"][1]["revision"];
  // b's copy changes with the rules: its first revision is now an old one.
  Json state = desk.result("prepare", {{"rules", rules("VARDELIN", "Paul Durand")}});
  std::map<std::string, Json> by_name;
  for (const auto& f : state["files"]) {
    by_name[f["name"]] = f;
  }
  // Builds one approve_many entry for a piece; without a revision argument it takes the piece's
  // current one.
  const auto piece = [&](const std::string& name, const Json& revision = nullptr) {
    const Json& f = by_name[name];
    return Json{{"file_id", f["id"]}, {"revision", revision.is_null() ? f["revision"] : revision}};
  };
  // The same workspace path that the engine derives from the dossier path.
  const std::filesystem::path work = private_root() / digest(dossier().string()).substr(0, 24);
  // Kept to check that every refused request below leaves the stored state unchanged.
  const std::string stored = read_file(work / "state.json");

  struct Refused {
    const char* name;
    Json files;
    std::string message;
  };
  // A duplicate is caught even when the second entry carries another revision; positions in
  // messages count from 1; a value that is not a list at all gets the generic text.
  const Refused wrong[] = {
      {"empty list", Json::array(), "Indiquez au moins une pièce à valider."},
      {"the same piece twice",
       Json::array({piece("a.txt"), piece("d.txt"), piece("a.txt", "autre")}),
       "La pièce piece-0001 figure deux fois dans la liste : indiquez chaque pièce une seule "
       "fois."},
      {"an id that is not a text",
       Json::array({piece("a.txt"), Json{{"file_id", 4}, {"revision", "r"}}}),
       "La pièce n° 2 de la liste est mal décrite : indiquez son identifiant (file_id) et sa "
       "révision (revision), tous deux en texte."},
      {"no revision",
       Json::array({piece("a.txt"), piece("d.txt"), Json{{"file_id", "piece-0002"}}}),
       "La pièce n° 3 de la liste est mal décrite : indiquez son identifiant (file_id) et sa "
       "révision (revision), tous deux en texte."},
      {"an element that is not an object", Json::array({"piece-0001"}),
       "La pièce n° 1 de la liste est mal décrite : indiquez son identifiant (file_id) et sa "
       "révision (revision), tous deux en texte."},
      {"not a list", Json{{"file_id", "piece-0001"}}, GENERIC},
  };
  for (const auto& c : wrong) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(desk.error("approve_many", {{"files", c.files}}), c.message);
    EXPECT_EQ(read_file(work / "state.json"), stored);
  }
  // Leaving out the files parameter altogether also gets the generic text.
  EXPECT_EQ(desk.error("approve_many"), GENERIC);

  // c's review copy is changed behind the engine's back: the piece is stale.
  write("private/" + work.filename().string() + "/review/" +
            by_name["c.txt"]["id"].get<std::string>() + ".txt",
        "autre chose");
  // a and d pass; an unknown id, b with its old revision, the stale c and the excluded skip.bin
  // are refused, and the expected list keeps their order.
  const Json files =
      Json::array({piece("a.txt"), Json{{"file_id", "piece-0099"}, {"revision", "r"}},
                   piece("b.txt", old_b), piece("c.txt"), piece("skip.bin", ""), piece("d.txt")});
  state = desk.result("approve_many", {{"files", files}});
  const Json refused =
      Json::array({Json{{"file_id", "piece-0099"}, {"error", "Identifiant de pièce inconnu."}},
                   Json{{"file_id", by_name["b.txt"]["id"]},
                        {"error", "La révision ne correspond pas à la copie relue."}},
                   Json{{"file_id", by_name["c.txt"]["id"]},
                        {"error", "Pièce modifiée depuis son traitement : relancer prepare."}},
                   Json{{"file_id", by_name["skip.bin"]["id"]},
                        {"error", "Cette pièce est exclue du traitement."}}});
  EXPECT_EQ(state["refused"], refused);
  // The state comes first, whole; `refused` is its last member.
  EXPECT_EQ(std::prev(state.end()).key(), "refused");
  // a and d approved, b still awaiting review, c stale, skip.bin excluded.
  EXPECT_EQ(state["counts"],
            (Json{{"review_required", 1}, {"approved", 2}, {"stale", 1}, {"excluded", 1}}));
  // Each refusal is the very message that approve gives for that piece.
  for (const auto& r : refused) {
    SCOPED_TRACE(r["file_id"].get<std::string>());
    const auto asked = std::find_if(files.begin(), files.end(),
                                    [&](const Json& f) { return f["file_id"] == r["file_id"]; });
    // Calling approve alone on each refused entry gives the very same message, so both methods
    // share their checks.
    EXPECT_EQ(desk.error("approve", *asked), r["error"]);
  }

  // All pass: nothing refused, approving an approved piece again included.
  state = desk.result("approve_many", {{"files", Json::array({piece("b.txt"), piece("a.txt")})}});
  EXPECT_EQ(state["refused"], Json::array());
  EXPECT_EQ(state["counts"],
            (Json{{"review_required", 0}, {"approved", 3}, {"stale", 1}, {"excluded", 1}}));
  // approve_many returns the same files as a plain state call.
  EXPECT_EQ(state["files"], desk.result("state")["files"]);
}

TEST_F(SessionTest, AddTerm) {
  write("Dossier/a.txt", "Projet Alpha avec Élodie.");
  Desk desk(private_root(), false);
  open(desk);
  // The stored rule value is lower case; the accented capital in the text must still match it.
  desk.result("prepare", {{"rules", rules("VARDELIN", "élodie")}});
  // A kind of EMAIL, null or a number is refused with the same text as a bad value.
  for (const Json& kind : {Json("EMAIL"), Json(nullptr), Json(3)}) {
    EXPECT_EQ(desk.error("add_term", {{"value", "x"}, {"kind", kind}}), TERM_REFUSED);
  }
  // Blank, non-text and overlong values are refused; 2001 characters between spaces fails while
  // 2000 at the end passes, so the bound applies after trimming and includes 2000.
  EXPECT_EQ(desk.error("add_term", {{"value", "   "}}), TERM_REFUSED);
  EXPECT_EQ(desk.error("add_term", {{"value", 12}}), TERM_REFUSED);
  EXPECT_EQ(desk.error("add_term", {{"value", " " + std::string(2001, 'a') + " "}}), TERM_REFUSED);
  // Same value by case or composition: nothing prepared, no progress.
  const Json same =
      desk.result("add_term", {{"value", "  E\xCC\x81LODIE "}, {"kind", "ORGANISATION"}});
  EXPECT_TRUE(desk.progress.empty());
  EXPECT_EQ(same["rules"], rules("VARDELIN", "élodie"));
  // A new term with no kind joins the rules as a second CONFIDENTIEL group and triggers one
  // preparation, hence one progress event for the single piece.
  const Json added = desk.result("add_term", {{"value", " Projet Alpha "}});
  EXPECT_EQ(desk.progress.size(), 1u);
  EXPECT_EQ(added["rules"]["entities"][1],
            (Json{{"kind", "CONFIDENTIEL"}, {"values", {"Projet Alpha"}}}));
  EXPECT_EQ(added["files"][0]["detections"], (Json{{"CONFIDENTIEL", 1}, {"VARDELIN", 1}}));
  desk.result("add_term", {{"value", std::string(2000, 'b')}});
}

TEST_F(SessionTest, RenameThenMergePrepareAgainWithNewLabels) {
  // Both the full name and the surname alone are rules of the same kind, giving VARDELIN_1 and
  // VARDELIN_2.
  write("Dossier/a.txt", "Jean Dupont et Dupont.");
  Desk desk(private_root(), false);
  open(desk);
  desk.result(
      "prepare",
      {{"rules",
        Json{{"entities", Json::array({Json{{"kind", "VARDELIN"}, {"values", {"Jean Dupont"}}},
                                       Json{{"kind", "VARDELIN"}, {"values", {"Dupont"}}}})}}}});
  Json state = desk.result("state");
  // The shorter alias is suggested for merging into the longer one whose value contains it.
  EXPECT_EQ(state["suggestions"],
            Json::array({Json{{"short", "VARDELIN_2"}, {"full", "VARDELIN_1"}}}));
  desk.result("approve", {{"file_id", "piece-0001"}, {"revision", state["files"][0]["revision"]}});
  // Renaming changes the tags in the copy, so the approved piece goes back to review_required; the
  // label Jack becomes the alias VARDELIN_JACK.
  state = desk.result("rename_alias", {{"alias", "VARDELIN_1"}, {"label", "Jack"}});
  EXPECT_EQ(desk.progress.size(), 1u);
  EXPECT_EQ(state["files"][0]["status"], "review_required");
  EXPECT_EQ(desk.result("preview", {{"file_id", "piece-0001"}})["text"],
            "[VARDELIN_JACK] et [VARDELIN_2].");
  // After the merge every occurrence of the source takes the target's tag, the originals keep only
  // the target's value and the suggestion disappears.
  state = desk.result("merge_aliases", {{"source", "VARDELIN_2"}, {"target", "VARDELIN_JACK"}});
  EXPECT_EQ(desk.result("preview", {{"file_id", "piece-0001"}})["text"],
            "[VARDELIN_JACK] et [VARDELIN_JACK].");
  EXPECT_EQ(state["originals"], (Json{{"VARDELIN_JACK", "Jean Dupont"}}));
  EXPECT_EQ(state["suggestions"], Json::array());
  // The merged source alias no longer exists, so merging it again is refused.
  EXPECT_EQ(desk.error("merge_aliases", {{"source", "VARDELIN_2"}, {"target", "VARDELIN_JACK"}}),
            "Alias inconnu dans ce dossier.");
}

// A person who left the folder stays known from the archive, and the state names the label,
// until the user clears the archive.
TEST_F(SessionTest, ArchivedLabelsAreNamedUntilCleared) {
  write("Dossier/a.txt", "Jean Dupont et Paul Durand.");
  Desk desk(private_root(), false);
  open(desk);
  const Json people{
      {"entities", Json::array({Json{{"kind", "VARDELIN"}, {"values", {"Jean Dupont"}}},
                                Json{{"kind", "VARDELIN"}, {"values", {"Paul Durand"}}}})}};
  Json state = desk.result("prepare", {{"rules", people}});
  EXPECT_EQ(state["archived"], Json::array());
  write("Dossier/a.txt", "Paul Durand seul.");
  // Preparing without rules reuses the stored ones; Jean Dupont no longer occurs, so VARDELIN_1
  // moves to the archive but its original is still listed.
  state = desk.result("prepare");
  EXPECT_EQ(state["archived"], Json::array({"VARDELIN_1"}));
  EXPECT_EQ(state["originals"],
            (Json{{"VARDELIN_1", "Jean Dupont"}, {"VARDELIN_2", "Paul Durand"}}));
  // Clearing removes the archived aliases and their originals and keeps the live ones.
  state = desk.result("clear_archived_originals");
  EXPECT_EQ(state["archived"], Json::array());
  EXPECT_EQ(state["originals"], (Json{{"VARDELIN_2", "Paul Durand"}}));
}

TEST_F(SessionTest, RestorationRefusals) {
  write("Dossier/a.txt", "Jean Dupont");
  Desk desk(private_root(), false);
  open(desk);
  desk.result("prepare", {{"rules", rules("VARDELIN", "Jean Dupont")}});
  approve_all(desk);
  const Json report = desk.result("export", {{"output", (root() / "out").string()}});
  const std::string marker = report["return_marker"];
  const std::string id = report["export_id"];
  // A well-formed marker that matches no export of this machine.
  EXPECT_EQ(desk.error("restore_preview",
                       {{"text", "[DOSSIER_" + std::string(32, 'a') + "] [VARDELIN_1]"}}),
            "Correspondance locale introuvable pour cet export. Utilisez l’ordinateur qui a "
            "préparé ce dossier.");
  // No marker at all.
  EXPECT_EQ(desk.error("restore_preview", {{"text", "[VARDELIN_1]"}}),
            "Conservez une seule référence [DOSSIER_…] de l’export dans le résultat de l’IA.");
  // A tag in lower case is taken as a damaged tag.
  EXPECT_EQ(desk.error("restore_preview", {{"text", marker + " [VARDELIN_1] [vardelin_1]"}}),
            "Une balise semble modifiée ou incomplète. Conservez les crochets, les majuscules et "
            "le caractère _.");
  // A well-formed tag that this export never produced.
  EXPECT_EQ(desk.error("restore_preview", {{"text", marker + " [VARDELIN_9]"}}),
            "Balises inconnues dans cet export : [VARDELIN_9]. Demandez à l’IA de conserver les "
            "balises d’origine.");
  // A value that is not text gets the size message.
  EXPECT_EQ(desk.error("restore_preview", {{"text", 5}}), "Importez un texte de 10 Mio maximum.");
  // Pads the text to exactly 10485760 bytes, which is accepted; one byte more is refused, so the
  // 10 MiB bound includes its end.
  std::string big = marker + " [VARDELIN_1] ";
  big += std::string(10485760 - big.size(), 'x');
  EXPECT_TRUE(desk.call("restore_preview", {{"text", big}}).contains("result"));
  EXPECT_EQ(desk.error("restore_preview", {{"text", big + "x"}}),
            "Importez un texte de 10 Mio maximum.");

  // Snapshots that cannot be trusted.
  std::filesystem::path snapshot;
  // The export's snapshot is the file named after the export id somewhere under the private root.
  for (const auto& e : std::filesystem::recursive_directory_iterator(private_root())) {
    if (e.path().filename() == id + ".json") {
      snapshot = e.path();
    }
  }
  ASSERT_FALSE(snapshot.empty());
  const std::string good = read_file(snapshot);
  // A lower-case key, a value that is not text and an array in place of an object each make the
  // snapshot unusable.
  for (const Json& originals :
       {Json{{"vardelin_1", "x"}}, Json{{"VARDELIN_1", 3}}, Json::array()}) {
    Json s = parse_json(good);
    s["originals"] = originals;
    // The fixture's write takes a path relative to the temporary root, hence the relative path.
    write(std::filesystem::relative(snapshot, root()).string(),
          write_json(s, JsonLayout::canonical));
    EXPECT_EQ(desk.error("restore_preview", {{"text", marker + " [VARDELIN_1]"}}),
              "La correspondance privée est invalide.");
  }
  // Putting the original bytes back makes restoration work again, so each refusal came from the
  // altered content only.
  write(std::filesystem::relative(snapshot, root()).string(), good);
  EXPECT_TRUE(
      desk.call("restore_preview", {{"text", marker + " [VARDELIN_1]"}}).contains("result"));
}

TEST_F(SessionTest, AutomaticModeDetectionFailureBlocksExportUntilAGoodPreparation) {
  write("Dossier/a.txt", "Rendez-vous avec Claire Martin.");
  // The true flag starts the desk in the mode that the state's automatic flag reports, detecting
  // from the gazetteer without rules.
  Desk desk(private_root(), true);
  desk.gazetteer = {{"VARDELIN", "Claire Martin"}};
  open(desk);
  Json state = desk.result("prepare");
  EXPECT_TRUE(state["automatic"]);
  approve_all(desk);
  // From here local detection fails; the new b.txt forces a new run.
  desk.fail_detection = true;
  write("Dossier/b.txt", "Autre pièce.");
  // The run fails before any progress event.
  EXPECT_EQ(desk.error("prepare"), "La détection locale a échoué. Réessayez le traitement.");
  EXPECT_TRUE(desk.progress.empty());
  // Export stays blocked despite the earlier approvals, until a preparation succeeds.
  EXPECT_EQ(desk.error("export", {{"output", (root() / "out").string()}}),
            "Le traitement a échoué. Relancez la détection avant d’exporter.");
  state = desk.result("state");
  // Only a.txt is listed: b.txt from the failed run was not recorded.
  EXPECT_EQ(state["files"].size(), 1u);  // nothing of the failed run was written
  desk.fail_detection = false;
  desk.result("prepare");
  approve_all(desk);
  EXPECT_TRUE(desk.call("export", {{"output", (root() / "out").string()}}).contains("result"));
}

TEST_F(SessionTest, PreviewOfPdfAndWordPiecesShowsTheirSourceText) {
  // Fixture files are read from the source tree named by the compile-time VARDELIN_SOURCE_DIR.
  const std::string fixtures = std::string(VARDELIN_SOURCE_DIR) + "/tests/";
  write("Dossier/lettre.pdf", read_file(fixtures + "pdf/fixtures/letter.pdf"));
  write("Dossier/rapport.docx", read_file(fixtures + "docx/fixtures/structure.docx"));
  Desk desk(private_root(), true);
  desk.gazetteer = {{"VARDELIN", "Jean Dupont"}};
  open(desk);
  const Json state = desk.result("prepare");
  ASSERT_EQ(state["files"].size(), 2u);
  for (const auto& f : state["files"]) {
    SCOPED_TRACE(f["name"].get<std::string>());
    ASSERT_EQ(f["status"], "review_required");
    const Json preview = desk.result("preview", {{"file_id", f["id"]}});
    const std::string original = preview["original"];
    const std::string text = preview["text"];
    EXPECT_NE(original.find("Jean Dupont"), std::string::npos);
    EXPECT_EQ(text.find("Jean Dupont"), std::string::npos);
    EXPECT_NE(text.find("[VARDELIN_1]"), std::string::npos);
  }
  // The Word piece's original is the Markdown that its copy was made from.
  const Json word = desk.result("preview", {{"file_id", state["files"][1]["id"]}});
  EXPECT_EQ(word["name"], "rapport.docx");
  // rfind with start 0 tests that the original begins with a Markdown heading.
  EXPECT_EQ(word["original"].get<std::string>().rfind("# ", 0), 0u);
}

// Decodes base64 by pushing 6 bits per digit and taking out a byte whenever 8 or more are pending:
// after digit 1 six bits wait, after digit 2 twelve give one byte and leave 4, then 10 give a byte
// leaving 2, then 8 give a byte leaving 0, so four digits make three bytes. Padding ends the loop;
// older bits shift off the top of the 32-bit value, which is harmless since fewer than 14 are ever
// pending.
std::string from_base64(const std::string& text) {
  static const std::string DIGITS =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') {
      break;
    }
    bits = bits << 6 | static_cast<uint32_t>(DIGITS.find(c));
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

// Reads four bytes from the given offset as an unsigned big-endian number, the order PNG uses for
// chunk fields.
uint32_t big_endian(const std::string& bytes, size_t at) {
  return static_cast<uint8_t>(bytes[at]) << 24 | static_cast<uint8_t>(bytes[at + 1]) << 16 |
         static_cast<uint8_t>(bytes[at + 2]) << 8 | static_cast<uint8_t>(bytes[at + 3]);
}

// Both sides of a PDF piece come back as PNG images of the page's own proportions; the copy
// differs from the source (its values are under black boxes).
TEST_F(SessionTest, RenderPageDrawsBothSidesOfAPdfPiece) {
  const std::string fixtures = std::string(VARDELIN_SOURCE_DIR) + "/tests/";
  write("Dossier/lettre.pdf", read_file(fixtures + "pdf/fixtures/letter.pdf"));
  write("Dossier/note.txt", "Jean Dupont.");
  Desk desk(private_root(), true);
  desk.gazetteer = {{"VARDELIN", "Jean Dupont"}};
  open(desk);
  // Drawing a page also needs a prepared dossier.
  EXPECT_EQ(desk.error("render_page", {{"file_id", "piece-0001"}, {"which", "copy"}}),
            NOT_PREPARED);
  desk.result("prepare");
  std::map<std::string, std::string> png;
  for (const std::string which : {"copy", "original"}) {
    SCOPED_TRACE(which);
    const Json image =
        desk.result("render_page", {{"file_id", "piece-0001"}, {"which", which}, {"page", 0}});
    EXPECT_EQ(image["page"], 0);
    // The fixture letter has two pages; page numbers start at 0.
    EXPECT_EQ(image["pages"], 2);
    const std::string bytes = from_base64(image["png"]);
    // At least the 8-byte PNG signature plus the 25-byte IHDR chunk (length, type, 13 data bytes,
    // CRC); width sits at offset 16 and height at 20.
    ASSERT_GT(bytes.size(), 33u);
    EXPECT_EQ(bytes.substr(0, 8), "\x89PNG\r\n\x1A\n");
    EXPECT_EQ(bytes.substr(12, 4), "IHDR");
    EXPECT_EQ(big_endian(bytes, 16), image["width"].get<uint32_t>());
    EXPECT_EQ(big_endian(bytes, 20), image["height"].get<uint32_t>());
    // An A4 or Letter page at the desk's resolution: readable, and far below the pixel cap.
    EXPECT_GT(image["width"].get<int>(), 800);
    EXPECT_LT(image["width"].get<int>(), 1400);
    EXPECT_GT(image["height"], image["width"]);
    png[which] = bytes;
  }
  // The copy's image differs from the original's.
  EXPECT_NE(png["copy"], png["original"]);

  struct Refused {
    const char* name;
    Json params;
    std::string message;
  };
  // Page 2 is past the last page, 0 to 1; 2 to the power 40 gets the same refusal, so it is
  // range-checked rather than cut down to an int, where it would become 0, a valid page; a page
  // given as text gets the generic text.
  const Refused refused[] = {
      {"page past the end",
       {{"file_id", "piece-0001"}, {"which", "copy"}, {"page", 2}},
       "Cette page n’existe pas : la pièce compte 2 pages."},
      {"negative page",
       {{"file_id", "piece-0001"}, {"which", "original"}, {"page", -1}},
       "Cette page n’existe pas : la pièce compte 2 pages."},
      {"page beyond int",
       {{"file_id", "piece-0001"}, {"which", "copy"}, {"page", int64_t{1} << 40}},
       "Cette page n’existe pas : la pièce compte 2 pages."},
      {"a text piece",
       {{"file_id", "piece-0002"}, {"which", "copy"}},
       "Seules les pièces PDF s’affichent page par page."},
      {"neither side",
       {{"file_id", "piece-0001"}, {"which", "review"}},
       "Choisissez la copie (copy) ou l’original (original)."},
      {"unknown piece",
       {{"file_id", "piece-0099"}, {"which", "copy"}},
       "Identifiant de pièce inconnu."},
      {"page not a number", {{"file_id", "piece-0001"}, {"which", "copy"}, {"page", "1"}}, GENERIC},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(desk.error("render_page", r.params), r.message);
  }
  // A source changed since its preparation is not drawn as if it were the piece reviewed.
  write("Dossier/lettre.pdf", read_file(fixtures + "pdf/fixtures/three_lines.pdf"));
  // Once the source file is replaced, drawing its original is refused with some message.
  EXPECT_NE(desk.error("render_page", {{"file_id", "piece-0001"}, {"which", "original"}}), "");
}

TEST_F(SessionTest, FailedSaveLeavesNoFileAndTheNameStaysFree) {
  write("Dossier/lettre.txt", "Cher Jean Dupont.");
  // The size_t argument caps what the engine may write, as the test's own comment says; 65536
  // bytes is well above the small export here.
  Desk desk(private_root(), size_t{65536});
  open(desk);
  desk.result("prepare", {{"rules", rules("VARDELIN", "Jean Dupont")}});
  approve_all(desk);
  const Json report = desk.result("export", {{"output", (root() / "export").string()}});
  const std::string marker = report["return_marker"];
  const auto output = root() / "resultat.md";

  // Larger than any file the engine may write: the write fails after the file was created.
  const Json large = desk.result(
      "restore_preview", {{"text", marker + " " + std::string(100000, 'a') + " [VARDELIN_1]"}});
  EXPECT_EQ(
      desk.error("restore_save", {{"output", output.string()}, {"revision", large["revision"]}}),
      DISK_FULL);
  // symlink_status also sees a dangling link, so no entry of any kind is left at the target name.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(output)));

  const Json small = desk.result("restore_preview", {{"text", marker + " Bonjour [VARDELIN_1]"}});
  // The same name is still free and a smaller save goes through.
  desk.result("restore_save", {{"output", output.string()}, {"revision", small["revision"]}});
  EXPECT_EQ(read_file(output), "Bonjour Jean Dupont");
}

TEST_F(SessionTest, PathsHoldingUPlus0000GetTheOperationsOwnRefusal) {
  write("Dossier/lettre.txt", "Cher Jean Dupont.");
  Desk desk(private_root(), false);
  // A one-byte string holding NUL, appended to paths to check that none is cut short at it.
  const std::string nul(1, '\0');
  // A folder path with NUL inside is refused like a missing folder, although the part before the
  // NUL exists.
  EXPECT_EQ(desk.error("open", {{"source", dossier().string() + nul + "x"}}),
            "Choisissez un dossier présent sur cet ordinateur.");
  open(desk);
  desk.result("prepare", {{"rules", rules("VARDELIN", "Jean Dupont")}});
  approve_all(desk);
  const std::string NEW_FOLDER = "La destination doit être un nouveau dossier.";
  // Both the output and the destination parameter of export are refused when they hold NUL.
  EXPECT_EQ(desk.error("export", {{"output", (root() / "exp").string() + nul + "ort"}}),
            NEW_FOLDER);
  EXPECT_EQ(desk.error("export", {{"output", (root() / "export").string()},
                                  {"destination", (root() / "final").string() + nul}}),
            NEW_FOLDER);
  // Nothing was created at the part before the NUL.
  EXPECT_FALSE(std::filesystem::exists(root() / "exp"));
  const Json report = desk.result("export", {{"output", (root() / "export").string()}});
  const Json restored = desk.result(
      "restore_preview", {{"text", report["return_marker"].get<std::string>() + " [VARDELIN_1]"}});
  // A save path holding NUL is refused like any unusable name, and nothing is created at the part
  // before it.
  EXPECT_EQ(desk.error("restore_save", {{"output", (root() / "evil").string() + nul + ".md"},
                                        {"revision", restored["revision"]}}),
            NEW_FILE);
  EXPECT_FALSE(std::filesystem::exists(root() / "evil"));
}

TEST_F(SessionTest, ExportsStayOutOfPrivateStorageAndADamagedSnapshotBlocksNoSave) {
  write("Dossier/a.txt", "Jean Dupont");
  Desk desk(private_root(), false);
  open(desk);
  desk.result("prepare", {{"rules", rules("VARDELIN", "Jean Dupont")}});
  approve_all(desk);
  std::filesystem::create_directories(private_root());
  std::filesystem::create_directories(root() / "agent-library");
  // Exports inside the private root or inside agent-library are refused, and no folder is left
  // there.
  for (const auto& inside : {private_root() / "export", root() / "agent-library" / "export"}) {
    SCOPED_TRACE(inside.string());
    EXPECT_EQ(desk.error("export", {{"output", inside.string()}}),
              "L’export doit être séparé des originaux et de l’espace privé.");
    EXPECT_FALSE(std::filesystem::exists(inside));
  }

  const Json report = desk.result("export", {{"output", (root() / "out").string()}});
  const Json restored = desk.result(
      "restore_preview", {{"text", report["return_marker"].get<std::string>() + " [VARDELIN_1]"}});
  // A stray or damaged file among the snapshots of another workspace.
  write("private/000000000000000000000000/exports/cassé.json", "{pas du JSON");
  write("private/000000000000000000000000/exports/vide.json", "[]");
  // The save still succeeds: unreadable snapshots are passed over.
  desk.result("restore_save",
              {{"output", (root() / "r.md").string()}, {"revision", restored["revision"]}});
  EXPECT_EQ(read_file(root() / "r.md"), "Jean Dupont");
  // The folders named by readable snapshots stay forbidden.
  EXPECT_EQ(desk.error("restore_save", {{"output", (root() / "out" / "r.md").string()},
                                        {"revision", restored["revision"]}}),
            OUTSIDE);
}

}  // namespace
}  // namespace vardelin
