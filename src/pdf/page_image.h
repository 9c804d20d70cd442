#pragma once

// One page of a PDF file drawn as a PNG image, for a reader who must see what the page shows
// (a redacted copy's black boxes) rather than the text extracted from it.
//
//   vardelin::pdf::PageImage image = vardelin::pdf::render_page_png(bytes, 0, 110);
//   // image.png: the PNG file; image.pages: how many pages the document has.

#include <stdexcept>
#include <string>
#include <string_view>

namespace vardelin::pdf {

// Resolution bounds, in dots per inch; a wanted resolution outside them is brought inside.
inline constexpr int MIN_RENDER_DPI = 36;
inline constexpr int MAX_RENDER_DPI = 150;
// Most pixels of one image: a larger page is drawn at a lower resolution.
inline constexpr double MAX_RENDER_PIXELS = 4'000'000;

struct PageImage {
  std::string png;
  int page = 0;
  int pages = 0;
  int width = 0;
  int height = 0;
};

// A page number outside the document; `pages` says how many it has.
class PageOutOfRange : public std::out_of_range {
 public:
  explicit PageOutOfRange(int count) : std::out_of_range("page out of range"), pages(count) {}
  int pages;
};

// Page `page` (from 0) of the document, in RGB without transparency. Throws PageOutOfRange,
// or PdfError (unavailable, unreadable, protected) under the module's memory and work bounds.
PageImage render_page_png(std::string_view pdf_bytes, int page, int dpi);

}  // namespace vardelin::pdf
