/*
 * End-to-end tests of the desk command-line program, run through the DeskTest fixture: `ok` runs a
 * command that must succeed, and `desk` runs one whose status the test checks itself. The
 * `gazetteer` field is set before `prepare`, so the run uses those values. A dossier goes through
 * `prepare`, then `approve`, then `export`, then `restore`, in that order, because `restore` needs
 * the export reference that `export` writes. The review tests start from a prepared two-piece
 * dossier, then check preview, terms, labels, approvals, detector failure and each refusal
 * `restore` can give.
 */
#include <gtest/gtest.h>

#include <regex>

#include "e2e/desk_fixture.h"

namespace vardelin::testing {
namespace {

namespace fs = std::filesystem;

// Splits on '\n' without keeping a trailing empty line: "a\nb\n" gives {"a","b"} because the loop
// stops once start reaches the size, while "a\n\nb" gives {"a","","b"}.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    // When no newline is left, find returns npos, substr takes the rest, and start jumps to the
    // end so the loop ends.
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// The main job: the bundled example, its gazetteer and its answer, through the whole road.
TEST_F(DeskTest, BundledExampleRoadRestoresTheExampleAnswer) {
  const fs::path dossier = root() / "Dossier Berthier";
  // The test works on a recursive copy of the example under the temporary root, so the source tree
  // is never touched.
  fs::copy(source_dir() / "examples" / "dossier-berthier", dossier, fs::copy_options::recursive);
  gazetteer = source_dir() / "examples" / "gazetteer.json";

  const RunResult prepared = ok({"prepare", dossier.string()});
  // One progress line per piece, in order, the counter reaching the total.
  const std::vector<std::string> progress = lines_of(prepared.err);
  // Standard error must hold exactly one progress line per piece of the example, six in all.
  ASSERT_EQ(progress.size(), 6u) << prepared.err;
  for (size_t i = 0; i < progress.size(); ++i) {
    SCOPED_TRACE(progress[i]);
    // The leading space and the two trailing spaces pin the counter, so " 1/6  " cannot match
    // inside "11/6".
    EXPECT_NE(progress[i].find(" " + std::to_string(i + 1) + "/6  "), std::string::npos);
  }
  // Only the last line must show the full 30-cell bar.
  EXPECT_NE(progress.back().find("[##############################]"), std::string::npos);
  for (const char* name :
       {"courriers/mise-en-demeure.txt", "notes/contacts.txt", "pieces-jointes/devis-signe.pdf",
        "pieces-jointes/attestation-assurance.docx"}) {
    SCOPED_TRACE(name);
    // Each listed line is a four-digit piece id, spaces, the relative path, spaces, and the status
    // "à relire".
    EXPECT_TRUE(std::regex_search(prepared.out,
                                  std::regex(std::string("piece-\\d{4} +") + name + " +à relire")));
  }
  EXPECT_NE(prepared.out.find("À relire : 6 · validées : 0 · à actualiser : 0 · exclues : 0"),
            std::string::npos)
      << prepared.out;

  // Every piece must be approved before export, which is why six pieces are published below.
  ok({"approve", dossier.string(), "--all"});
  const fs::path export_dir = root() / "export";
  const RunResult exported = ok({"export", dossier.string(), export_dir.string()});
  // The reference read from the export is the token that `restore` later needs in the assistant's
  // answer.
  const std::string marker = marker_of(export_dir);
  EXPECT_NE(exported.out.find("Référence de l’export : " + marker), std::string::npos);
  EXPECT_NE(exported.out.find("Pièces publiées : 6"), std::string::npos);
  // No real value of the gazetteer survives in the text copies (the Word piece is Markdown).
  for (const auto& entry : fs::recursive_directory_iterator(export_dir)) {
    const std::string ext = entry.path().extension().string();
    // Only the text copies are scanned, and AGENTS.md is skipped.
    if ((ext != ".txt" && ext != ".md") || entry.path().filename() == "AGENTS.md") {
      continue;
    }
    SCOPED_TRACE(entry.path().string());
    const std::string copy = read_file(entry.path());
    for (const char* real : {"Berthier", "Lemaire", "Benali", "Crédit Armoricain", "rue des Lilas",
                             "812 345 678 00012", "06 12 34 56 78"}) {
      EXPECT_EQ(copy.find(real), std::string::npos) << real;
    }
  }

  std::string answer = read_file(source_dir() / "examples" / "reponse-assistant.md");
  // 20 is the length of "{{REFERENCE_EXPORT}}" (2 + 9 + 1 + 6 + 2); if the placeholder were
  // absent, find would return npos and replace would throw std::out_of_range.
  answer.replace(answer.find("{{REFERENCE_EXPORT}}"), 20, marker);
  const fs::path answer_path = write("reponse.md", answer);
  fs::create_directory(root() / "resultats");
  const fs::path saved = root() / "resultats" / "resultat.md";
  const RunResult restored = ok({"restore", answer_path.string(), "--save", saved.string()});
  // No tag of the form "[VARDELIN_…" may survive restoration.
  EXPECT_EQ(restored.out.find("[VARDELIN_"), std::string::npos);
  for (const char* real : {"Claire Berthier et Marc Berthier", "Atelier Lemaire Rénovation",
                           "FR76 1027 8360 5500 0204 5120 186", "Mutuelle des Artisans de l’Ouest",
                           "12 rue des Lilas, 35000 Rennes", "POL-2023-448812"}) {
    EXPECT_NE(restored.out.find(real), std::string::npos) << real;
  }
  EXPECT_NE(restored.err.find("Résultat enregistré : " + saved.string()), std::string::npos);
  // Standard output holds the saved text plus one final newline.
  EXPECT_EQ(read_file(saved) + "\n", restored.out);
  // The saved result must be readable by its owner only.
  EXPECT_EQ(mode_of(saved), 0600u);
}

// Each test starts from dossier D, already prepared with two pieces: lettre.txt holds a gazetteer
// name and a phone number, and notes/compte.md holds an IBAN and the word Acme. The phone and IBAN
// are tagged even though the gazetteer does not list them.
class DeskReviewTest : public DeskTest {
 protected:
  void SetUp() override {
    DeskTest::SetUp();
    write("D/lettre.txt", "Cher Jean Dupont,\nappelez le 06 12 34 56 78.\nÀ bientôt.\n");
    write("D/notes/compte.md", "IBAN FR76 3000 6000 0112 3456 7890 189 chez Acme.\n");
    gazetteer = write("g.json", R"([{"kind": "VARDELIN", "value": "Jean Dupont"},
                                   {"kind": "VARDELIN", "value": "Paul Martin"}])");
    // Prepared in SetUp, lettre.txt becomes piece-0001 and notes/compte.md becomes piece-0002, as
    // the later tests expect.
    ok({"prepare", dossier()});
  }
  std::string dossier() const { return (root() / "D").string(); }
};

TEST_F(DeskReviewTest, PreviewShowsOriginalBesideCopyOrAsADiff) {
  const RunResult by_name = ok({"preview", dossier(), "lettre.txt", "--width", "80"});
  const RunResult by_id = ok({"preview", dossier(), "piece-0001", "--width", "80"});
  // Addressing a piece by its path or by its id must give the same preview.
  EXPECT_EQ(by_name.out, by_id.out);
  // The side-by-side view puts the original on the left and the copy on the right, after a " | "
  // separator.
  EXPECT_TRUE(
      std::regex_search(by_name.out, std::regex("Cher Jean Dupont, +\\| Cher \\[VARDELIN_1\\],")))
      << by_name.out;
  EXPECT_TRUE(std::regex_search(by_name.out, std::regex("\nÀ bientôt\\. +À bientôt\\.\n")));

  const RunResult diff = ok({"preview", dossier(), "lettre.txt", "--diff"});
  EXPECT_NE(diff.out.find("--- original : lettre.txt\n+++ copie : lettre.txt\n"
                          "@@ -1,3 +1,3 @@\n"
                          "-Cher Jean Dupont,\n-appelez le 06 12 34 56 78.\n"
                          "+Cher [VARDELIN_1],\n+appelez le [TELEPHONE_1].\n À bientôt.\n"),
            std::string::npos)
      << diff.out;
}

TEST_F(DeskReviewTest, TermsAndLabelsChangeTheCopies) {
  // A new term: a confidential label, and the piece back to review with a new revision.
  const RunResult added = ok({"add-term", dossier(), "Acme"});
  // Adding a term prepares the pieces again, and the progress counter reaches 2/2.
  EXPECT_NE(added.err.find("2/2"), std::string::npos);
  RunResult labels = ok({"labels", dossier()});
  EXPECT_TRUE(std::regex_search(labels.out, std::regex("\\[CONFIDENTIEL_1\\] +Acme\n")));
  // Terms are compared without case or surrounding spaces, so " acme " is reported as already
  // present and nothing is prepared again.
  const RunResult again = ok({"add-term", dossier(), " acme "});
  EXPECT_NE(again.err.find("figure déjà"), std::string::npos);
  EXPECT_EQ(again.err.find("1/2"), std::string::npos);

  // Renaming takes the label's kind and uppercases the given suffix: "Jean" makes [VARDELIN_JEAN].
  const RunResult renamed = ok({"rename", dossier(), "[VARDELIN_1]", "Jean"});
  EXPECT_NE(renamed.err.find("[VARDELIN_1] devient [VARDELIN_JEAN]."), std::string::npos);
  EXPECT_NE(ok({"preview", dossier(), "lettre.txt", "--diff"}).out.find("+Cher [VARDELIN_JEAN],"),
            std::string::npos);
}

// A short name labelled before its full name appeared is suggested for a merge.
TEST_F(DeskTest, ShortNameIsSuggestedThenMerged) {
  write("E/suite.txt", "Dupont rappellera.\n");
  // The first gazetteer knows only "Dupont", so suite.txt gets a label for the short name alone.
  gazetteer = write("g1.json", R"([{"kind": "VARDELIN", "value": "Dupont"}])");
  const std::string dossier = (root() / "E").string();
  ok({"prepare", dossier});
  write("E/lettre.txt", "Cher Jean Dupont,\n");
  // The second run adds lettre.txt and the full name, so "Dupont" now already has its own label
  // and is shown as a probable duplicate of "Jean Dupont".
  gazetteer = write("g2.json", R"([{"kind": "VARDELIN", "value": "Jean Dupont"},
                                  {"kind": "VARDELIN", "value": "Dupont"}])");
  ok({"prepare", dossier});
  RunResult labels = ok({"labels", dossier});
  std::smatch m;
  // The labels are captured from the output rather than written out, so the test does not depend
  // on their numbering.
  ASSERT_TRUE(
      std::regex_search(labels.out, m,
                        std::regex("\\[(VARDELIN_\\w+)\\] « Dupont » → \\[(VARDELIN_\\w+)\\] "
                                   "« Jean Dupont »")))
      << labels.out;
  const std::string short_label = m[1];
  const std::string full_label = m[2];
  const RunResult merged = ok({"merge", dossier, short_label, full_label});
  EXPECT_NE(merged.err.find("[" + short_label + "] est fusionné dans [" + full_label + "]."),
            std::string::npos);
  labels = ok({"labels", dossier});
  EXPECT_EQ(labels.out.find("[" + short_label + "]"), std::string::npos) << labels.out;
  // After the merge, the short label and the whole "Doublons probables" section are gone.
  EXPECT_EQ(labels.out.find("Doublons probables"), std::string::npos) << labels.out;
  // Merging rewrites earlier copies too: suite.txt now uses the full name's label.
  EXPECT_NE(
      ok({"preview", dossier, "suite.txt", "--diff"}).out.find("+[" + full_label + "] rappellera."),
      std::string::npos);
}

TEST_F(DeskReviewTest, ApprovalByPieceOrAll) {
  // The pieces go in one request: a refused one is named with the engine's message, the
  // others are approved, and the status says that not all passed.
  RunResult r = desk({"approve", dossier(), "piece-0099", "notes/compte.md"});
  EXPECT_EQ(r.status, 1);
  // Standard error holds only the refusal line, and the unknown id never appears on standard
  // output.
  EXPECT_EQ(r.err, "Refusée : piece-0099 — Identifiant de pièce inconnu.\n");
  EXPECT_NE(r.out.find("Validée : piece-0002  notes/compte.md"), std::string::npos);
  EXPECT_EQ(r.out.find("piece-0099"), std::string::npos);
  EXPECT_NE(r.out.find("À relire : 1 · validées : 1"), std::string::npos);
  r = ok({"approve", dossier(), "--all"});
  EXPECT_NE(r.out.find("Validée : piece-0001  lettre.txt"), std::string::npos);
  // `--all` approves only the pieces still to review, so piece-0002, approved above, is not listed
  // again.
  EXPECT_EQ(r.out.find("piece-0002"), std::string::npos);
  r = ok({"approve", dossier(), "--all"});
  // With nothing left to review, `--all` succeeds and says so on standard error.
  EXPECT_NE(r.err.find("Aucune pièce à valider."), std::string::npos);
  const RunResult state = ok({"state", dossier()});
  EXPECT_TRUE(std::regex_search(state.out, std::regex("piece-0001 +lettre.txt +validée")));
}

// The desktop application keeps one engine: a failed preparation blocks export until a
// preparation succeeds, even with every piece of the earlier one approved.
TEST_F(DeskReviewTest, DetectorFailureBlocksExport) {
  ok({"approve", dossier(), "--all"});
  const std::string out = (root() / "export").string();
  // `shell` reads the prepare and export commands from standard input, so both run in one process.
  // `--detector-error` makes detection fail there, and the failure is still held when export runs.
  const auto failing =
      run_program(built_program("vardelin-desk"),
                  {"--private-root", private_root().string(), "--detector-error", "shell"},
                  "prepare " + dossier() + "\nexport " + dossier() + " " + out + "\n");
  EXPECT_EQ(failing.status, 1);
  EXPECT_EQ(failing.err, DETECTION_FAILED + "\n" + EXPORT_AFTER_FAILURE + "\n");
  // The refused export must not create its output folder.
  EXPECT_FALSE(fs::exists(out));

  // A single command fails the same way, with the engine's message only.
  const auto single = run_program(
      built_program("vardelin-desk"),
      {"--private-root", private_root().string(), "--detector-error", "prepare", dossier()});
  EXPECT_EQ(single.status, 1);
  EXPECT_EQ(single.err, DETECTION_FAILED + "\n");

  // A working model in the same engine clears the failure.
  const auto recovered =
      desk({"shell"}, "prepare " + dossier() + "\nexport " + dossier() + " " + out + "\n");
  EXPECT_EQ(recovered.status, 0) << recovered.err;
  EXPECT_TRUE(fs::exists(fs::path(out) / "index.json"));
}

TEST_F(DeskReviewTest, RestorationRefusalsReachTheUser) {
  ok({"approve", dossier(), "--all"});
  const fs::path export_dir = root() / "export";
  ok({"export", dossier(), export_dir.string()});
  const std::string marker = marker_of(export_dir);
  fs::create_directory(root() / "out");
  write("out/existant.md", "déjà là");

  struct Case {
    const char* name;
    std::string answer;
    fs::path save;
    std::string message;
  };
  // A well-formed reference that matches no local record.
  const std::string bad_marker = "[DOSSIER_0123456789abcdef0123456789abcdef]";
  const Case cases[] = {
      {"tag in lower case", marker + "\nBonjour [vardelin_1].", root() / "out" / "a.md",
       DAMAGED_TAG},
      {"tag with a space", marker + "\n[VARDELIN 1] et [IBAN_1]", root() / "out" / "a.md",
       DAMAGED_TAG},
      {"tag without brackets", marker + "\nVARDELIN_1 et [IBAN_1]", root() / "out" / "a.md",
       DAMAGED_TAG},
      {"unknown tag", marker + "\n[VARDELIN_9] et [FOO_BAR]", root() / "out" / "a.md",
       "Balises inconnues dans cet export : [FOO_BAR], [VARDELIN_9]. Demandez à l’IA de "
       "conserver les balises d’origine."},
      {"no reference", "Bonjour [VARDELIN_1].", root() / "out" / "a.md",
       "Conservez une seule référence [DOSSIER_…] de l’export dans le résultat de l’IA."},
      {"reference of another computer", bad_marker + "\n[VARDELIN_1]", root() / "out" / "a.md",
       "Correspondance locale introuvable pour cet export. Utilisez l’ordinateur qui a préparé "
       "ce dossier."},
      {"save over a file", marker + "\n[VARDELIN_1]", root() / "out" / "existant.md",
       "Choisissez un nouveau fichier .txt ou .md, sans écraser un fichier existant."},
      {"save into the export", marker + "\n[VARDELIN_1]", export_dir / "a.md",
       "Enregistrez le résultat privé hors des dossiers exportés pour l’IA et de l’espace "
       "interne de Vardelin."},
  };
  // For each refusal: status 1, the message as the last line of standard error, and no file
  // written in the output folder or in the export.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path answer = write("answer.txt", c.answer);
    const RunResult r = desk({"restore", answer.string(), "--save", c.save.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.ends_with(c.message + "\n")) << r.err;
    EXPECT_FALSE(fs::exists(root() / "out" / "a.md"));
    EXPECT_FALSE(fs::exists(export_dir / "a.md"));
  }
  // Refusing to overwrite must leave the existing file's content unchanged.
  EXPECT_EQ(read_file(root() / "out" / "existant.md"), "déjà là");

  // From standard input, without saving: the restored text only, on standard output.
  const RunResult piped = ok({"restore", "-"}, marker + "\n\nCher [VARDELIN_1], [IBAN_1]");
  EXPECT_EQ(piped.out, "Cher Jean Dupont, FR76 3000 6000 0112 3456 7890 189\n");
}

}  // namespace
}  // namespace vardelin::testing
