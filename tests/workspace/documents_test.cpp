// PDF and Word pieces in a preparation with the local model: conversion, exclusion reasons,
// review texts and the labels an export gathers from them.

#include <gtest/gtest.h>

#include "common/utf8.h"
#include "docx/docx.h"
#include "pdf/pdf.h"
#include "storage/files.h"
#include "workspace_fixture.h"

namespace vardelin {
namespace {

using testing::expect_refusal;
using testing::read_file;

// Reads a file by its path under the source tree's tests folder, so the tests do not depend on the
// directory they run from.
std::string fixture(const std::string& relative) {
  return read_file(std::string(VARDELIN_SOURCE_DIR) + "/tests/" + relative);
}

class DocumentsTest : public testing::WorkspaceTest {
 protected:
  // Each of the seven sources leads to one outcome checked below: a letter with text, a PDF with
  // no text, a password-protected PDF, a PDF that is not a PDF, a structured Word file, a
  // protected one, and one that is not a ZIP.
  void SetUp() override {
    WorkspaceTest::SetUp();
    write("source/lettre.pdf", fixture("pdf/fixtures/letter.pdf"));
    write("source/signature.pdf", fixture("pdf/fixtures/sparse.pdf"));
    write("source/verrou.pdf", fixture("pdf/fixtures/password.pdf"));
    write("source/faux.pdf", "pas un PDF");
    write("source/rapport.docx", fixture("docx/fixtures/structure.docx"));
    write("source/verrou.docx", fixture("docx/fixtures/protected.docx"));
    write("source/abime.docx", "pas un ZIP");
  }
  // A gazetteer that finds both names as VARDELIN.
  Detector model() const {
    return testing::gazetteer({{"VARDELIN", "Jean Dupont"}, {"VARDELIN", "Claire Martin"}});
  }
  // Reads the state from disk, so it reflects the last state written, keyed by each piece's
  // relative source path.
  std::map<std::string, Json> entries() const {
    std::map<std::string, Json> out;
    const Json state = stored_state();
    for (const auto& [relative, entry] : state["files"].items()) {
      out[relative] = entry;
    }
    return out;
  }
};

// Without a model, every PDF and Word source here is excluded as an unsupported format.
TEST_F(DocumentsTest, WithoutAModelDocumentsAreNotHandled) {
  prepare();
  for (const auto& [relative, entry] : entries()) {
    SCOPED_TRACE(relative);
    EXPECT_EQ(entry["reason"], "format_non_pris_en_charge");
  }
}

TEST_F(DocumentsTest, WithTheModelPdfAndWordPiecesArePreparedOrExcludedWithTheirReason) {
  std::vector<Json> events;
  auto ws = prepare(
      Json(nullptr), [&](const Json& e) { events.push_back(e); }, model(), std::string("model"));
  auto files = entries();
  const struct {
    const char* name;
    const char* reason;
  } excluded[] = {{"abime.docx", "docx_illisible"},
                  {"faux.pdf", "pdf_illisible"},
                  {"signature.pdf", "pdf_sans_texte"},
                  {"verrou.docx", "docx_protege"},
                  {"verrou.pdf", "pdf_protege"}};
  for (const auto& e : excluded) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(files[e.name]["status"], "excluded");
    EXPECT_EQ(files[e.name]["reason"], e.reason);
  }

  const Json& pdf = files["lettre.pdf"];
  EXPECT_EQ(pdf["kind"], "pdf");
  // A PDF copy keeps the .pdf extension under the piece id.
  EXPECT_EQ(pdf["copy"], pdf["id"].get<std::string>() + ".pdf");
  const std::string pdf_text = ws->review(pdf["id"])["text"];
  EXPECT_EQ(pdf_text.find("Jean Dupont"), std::string::npos);
  EXPECT_NE(pdf_text.find("[VARDELIN_1]"), std::string::npos);
  // The letter holds the name at least twice.
  EXPECT_EQ(pdf["detections"]["VARDELIN"].get<int>() >= 2, true);

  const Json& word = files["rapport.docx"];
  EXPECT_EQ(word["kind"], "docx");
  // A Word copy is Markdown at the top of review, so its output path is its copy name.
  EXPECT_EQ(word["copy"], word["id"].get<std::string>() + ".md");
  EXPECT_EQ(word["output"], word["copy"]);
  // The Markdown of the original, used to show the name was there and to compare the previews.
  const std::string markdown =
      encode_utf8(docx::to_markdown(fixture("docx/fixtures/structure.docx")));
  const std::string word_text = ws->review(word["id"])["text"];
  EXPECT_EQ(word_text.find("Jean Dupont"), std::string::npos);
  EXPECT_NE(markdown.find("Jean Dupont"), std::string::npos);
  // Tag-shaped text already in the document is itself replaced.
  EXPECT_EQ(word_text.find("[VARDELIN_1] est suivi"), std::string::npos);

  // The Word preview is a prefix of the Markdown and of the review text, while the PDF preview
  // holds the full extracted text and the full review text.
  for (const auto& e : events) {
    if (e["name"] == "rapport.docx") {
      EXPECT_EQ(e["preview"]["original"],
                markdown.substr(0, e["preview"]["original"].get<std::string>().size()));
      EXPECT_EQ(e["preview"]["text"],
                word_text.substr(0, e["preview"]["text"].get<std::string>().size()));
    }
    if (e["name"] == "lettre.pdf") {
      EXPECT_EQ(e["preview"]["original"],
                encode_utf8(pdf::extract_text(fixture("pdf/fixtures/letter.pdf"))));
      EXPECT_EQ(e["preview"]["text"], pdf_text);
    }
  }
}

TEST_F(DocumentsTest, ExportGathersTheLabelsOfPdfCopiesFromTheirText) {
  // Only lettre.pdf remains, so it is files[0] of the export.
  for (const char* name :
       {"signature.pdf", "verrou.pdf", "faux.pdf", "rapport.docx", "verrou.docx", "abime.docx"}) {
    std::filesystem::remove(source() / name);
  }
  auto ws = prepare(Json(nullptr), {}, model(), std::string("model"));
  // Automatic publication lets the unapproved PDF out; it requires the model.
  const Json report = ws->export_copies(root() / "out", {}, Publication::automatic);
  const Json snapshot = parse_json(
      read_file(work() / "exports" / (report["export_id"].get<std::string>() + ".json")));
  // The label's original comes from the PDF's review text, since the copy itself is a PDF.
  EXPECT_EQ(snapshot["originals"]["VARDELIN_1"], "Jean Dupont");
  // The exported file is still a PDF, starting with "%PDF-".
  EXPECT_EQ(read_file(root() / "out" / report["files"][0]["path"].get<std::string>()).substr(0, 5),
            "%PDF-");
}

}  // namespace
}  // namespace vardelin
