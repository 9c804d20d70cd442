#pragma once

// Module-private: everything of a finished copy that some reader could show as text, gathered
// without the help of the redaction that made it, for the check that a copy leaks nothing.

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

namespace vardelin::pdf::detail {

// A new buffer of UTF-8 text, pieces separated by line feeds: the characters of every page
// with every optional content group shown and nothing clipped away, then every string of the
// file, decoded (PDFDocEncoding or UTF-16): those of its objects and those of the dictionaries
// in its content streams. Throws through MuPDF (call it under fz_try).
fz_buffer* readable_text(fz_context* ctx, pdf_document* doc);

}  // namespace vardelin::pdf::detail
