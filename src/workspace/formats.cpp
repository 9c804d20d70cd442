#include "workspace/formats.h"

#include <array>

#include "common/utf8.h"
#include "docx/docx.h"
#include "pdf/pdf.h"
#include "storage/files.h"

namespace vardelin {
namespace {

std::u32string utf8_text(std::string_view bytes) {
  return decode_utf8_without_bom(bytes);
}
// A review copy's text is its bytes with nothing dropped: a source that began with two marks
// keeps the second in its copy, and the copy shows it.
std::u32string copy_utf8_text(std::string_view bytes) {
  return decode_utf8(bytes);
}
std::u32string pdf_text(std::string_view bytes) {
  return pdf::extract_text(bytes);
}
std::u32string word_markdown(std::string_view bytes) {
  return docx::to_markdown(bytes);
}

// Text pieces first: the first row is what a piece without a kind is.
constexpr std::array<PieceFormat, 4> FORMATS = {{
    {".txt", "", false, true, CopyMaking::pseudonymised_text, ".txt", utf8_text, copy_utf8_text},
    {".md", "", false, true, CopyMaking::pseudonymised_text, ".md", utf8_text, copy_utf8_text},
    {".pdf", "pdf", true, false, CopyMaking::redacted_pdf, ".pdf", pdf_text, pdf_text},
    // A Word piece's copy is the Markdown text, pseudonymised.
    {".docx", "docx", true, false, CopyMaking::pseudonymised_text, ".md", word_markdown,
     copy_utf8_text},
}};

}  // namespace

const PieceFormat* format_of_name(std::string_view name, bool model) {
  const std::string extension = extension_of(name);
  for (const PieceFormat& format : FORMATS) {
    if (format.extension == extension) {
      return format.needs_model && !model ? nullptr : &format;
    }
  }
  return nullptr;
}

const PieceFormat& format_of_kind(std::string_view kind) {
  for (const PieceFormat& format : FORMATS) {
    if (!format.kind.empty() && format.kind == kind) {
      return format;
    }
  }
  return FORMATS.front();
}

}  // namespace vardelin
