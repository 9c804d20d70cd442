#include "pdf/pdf.h"

#include <algorithm>
#include <string>
#include <utility>

#include "common/errors.h"
#include "pdf/copy_check.h"
#include "pdf/document_rebuild.h"
#include "pdf/extraction.h"
#include "pdf/memory.h"
#include "pdf/open_document.h"
#include "pdf/tag_placement.h"

namespace vardelin::pdf {

namespace {

using namespace detail;

// A redacted copy before its check, with what the check needs.
struct Draft {
  std::string bytes;
  std::u32string text;
  Resolution resolution;
  PageWordCounts keep;
};

// The words of every page; a document without pages, or with a page that holds too few
// letters, has no text to redact.
PageWords words_worth_redacting(const OpenDocument& doc) {
  PageWords pages = document_words(doc);
  if (pages.empty() || !std::all_of(pages.begin(), pages.end(), has_enough_letters)) {
    throw PdfError(std::string(REASON_NO_TEXT));
  }
  return pages;
}

// Reads the document, resolves its text, tags its pages, keeps only what they show and
// writes the copy; the document is closed on return.
Draft draft_copy(std::string_view pdf_bytes, const Resolver& resolve) {
  const OpenDocument doc(pdf_bytes);
  trust_drawn_glyphs(doc);
  const PageWords pages = words_worth_redacting(doc);
  BuiltText built = build_text(pages);
  Draft draft;
  draft.resolution = resolve(built.text);
  draft.keep = words_to_keep(doc, pages, built, draft.resolution.replacements);
  rewrite_pages(doc, built, draft.resolution.replacements);
  strip_leaks(doc);
  draft.bytes = save(doc, pdf_bytes.size());
  draft.text = std::move(built.text);
  return draft;
}

// check_copy, after which last_peak_memory reports the larger of the redaction's peak and the
// check's, whether the copy passes or not.
void check_keeping_peak(const Draft& draft) {
  const size_t redaction_peak = last_peak_memory();
  try {
    check_copy(draft.bytes, draft.text, draft.resolution.replacements, draft.keep);
  } catch (...) {
    record_peak(std::max(redaction_peak, last_peak_memory()));
    throw;
  }
  record_peak(std::max(redaction_peak, last_peak_memory()));
}

}  // namespace

std::u32string extract_text(std::string_view pdf_bytes) {
  const OpenDocument doc(pdf_bytes);
  trust_drawn_glyphs(doc);
  return build_text(document_words(doc)).text;
}

PdfRedaction redact(std::string_view pdf_bytes, const Resolver& resolve) {
  Draft draft = draft_copy(pdf_bytes, resolve);
  check_keeping_peak(draft);
  return PdfRedaction{std::move(draft.bytes), std::move(draft.resolution.counts)};
}

}  // namespace vardelin::pdf
