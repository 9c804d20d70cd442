#pragma once

// Module-private: the /ToUnicode maps that read a font's glyphs as other text than the glyphs
// show. Extraction trusts the map; a map that lies would hide a drawn name from detection.

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <array>

namespace vardelin::pdf::detail {

// What one simple font's codes read as: through its /ToUnicode map, and through the names of
// its glyphs (its encoding). Zero length: nothing known.
struct CodeReadings {
  std::array<std::array<int, 8>, 256> mapped{};
  std::array<int, 256> mapped_length{};
  std::array<int, 256> named{};
};

// The simple fonts with a /ToUnicode map that the page uses, directly or in a form it draws,
// as new references in `fonts` (at most `capacity`); returns how many. Throws through MuPDF.
int fonts_with_unicode_maps(fz_context* ctx, pdf_document* doc, pdf_obj* page, pdf_obj** fonts,
                            int capacity);

// Fills `readings` for one font. Throws through MuPDF.
void read_codes(fz_context* ctx, pdf_document* doc, pdf_obj* font, CodeReadings* readings);

}  // namespace vardelin::pdf::detail
