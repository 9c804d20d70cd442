#pragma once

// Module-private: the work that interpreting a page's content takes, counted from the document
// alone before any of it runs, so that the same file is always read, or always refused, on any
// machine and under any load. A few bytes of forms drawn over and over can cost minutes without
// holding any memory; counted this way they are refused before they start.

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <cstddef>

namespace vardelin::pdf::detail {

// Work units of one page: every byte of every content stream that interpreting the page reads,
// at each use (its own content, its annotations' appearances, and the forms, tiling patterns,
// soft masks and Type 3 glyph procedures that these call, however deeply), plus FORM_USE_WORK
// for each use of such a stream. Counting stops past `limit`, and then returns more than it.
// A MuPDF error in reading the document's objects throws PdfError (unreadable); a content
// stream that cannot be read counts as far as it can, where the interpreter stops too.
size_t page_work(fz_context* ctx, pdf_obj* page, size_t limit);

// What each use of a form, pattern, soft mask or glyph procedure costs beside its bytes, so
// that a form that draws nothing cannot be used without bound.
inline constexpr size_t FORM_USE_WORK = 256;

}  // namespace vardelin::pdf::detail
