// The table of piece formats: which names a preparation handles, with and without a model, and
// which format a stored kind names.

#include "workspace/formats.h"

#include <gtest/gtest.h>

#include <string>

#include "common/utf8.h"

namespace vardelin {
namespace {

TEST(FormatsTest, NamesAreMatchedByTheirLastExtensionInAnyCase) {
  struct Case {
    const char* name;
    bool model;
    const char* extension;  // of the row found; null when the name is not handled
    const char* copy_extension;
  };
  const Case cases[] = {
      {"Notes.TXT", false, ".txt", ".txt"},
      {"a/b/lisez.Md", false, ".md", ".md"},
      {"archive.tar.md", false, ".md", ".md"},
      {"lettre.pdf", true, ".pdf", ".pdf"},
      {"Rapport.DOCX", true, ".docx", ".md"},
      // Documents need the model.
      {"lettre.pdf", false, nullptr, nullptr},
      {"rapport.docx", false, nullptr, nullptr},
      // No extension: none at all, a final dot, a leading dot only.
      {"README", true, nullptr, nullptr},
      {"a.", true, nullptr, nullptr},
      {".md", true, nullptr, nullptr},
      {"dossier.md/notes", true, nullptr, nullptr},
      {"image.png", true, nullptr, nullptr},
      {"notes.txt.bak", true, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.model ? " with a model" : " without a model"));
    const PieceFormat* format = format_of_name(c.name, c.model);
    if (c.extension == nullptr) {
      EXPECT_EQ(format, nullptr);
      continue;
    }
    ASSERT_NE(format, nullptr);
    EXPECT_EQ(format->extension, c.extension);
    EXPECT_EQ(format->copy_extension, c.copy_extension);
  }
}

TEST(FormatsTest, StoredKindsNameTheirFormatAndTextIsTheRest) {
  EXPECT_EQ(format_of_kind("pdf").extension, ".pdf");
  EXPECT_EQ(format_of_kind("docx").extension, ".docx");
  for (const char* kind : {"", "txt", "PDF", "inconnu"}) {
    SCOPED_TRACE(kind);
    const PieceFormat& format = format_of_kind(kind);
    EXPECT_TRUE(format.plain_text);
    EXPECT_TRUE(format.kind.empty());
    // A source is shown without its byte-order mark; a copy with nothing dropped (the mark it
    // holds is a second one that its source carried).
    EXPECT_EQ(format.source_text("\xEF\xBB\xBFtexte"), U"texte");
    EXPECT_EQ(format.copy_text("\xEF\xBB\xBFtexte"), U"\uFEFFtexte");
  }
  // A Word piece's source is the document, its copy plain Markdown.
  EXPECT_EQ(format_of_kind("docx").copy_text("# Titre"), U"# Titre");
  EXPECT_EQ(format_of_name("a.docx", true)->copy_making, CopyMaking::pseudonymised_text);
  EXPECT_EQ(format_of_name("a.pdf", true)->copy_making, CopyMaking::redacted_pdf);
}

}  // namespace
}  // namespace vardelin
