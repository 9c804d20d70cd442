#pragma once

// Module-private: rewrites the content of one page so that it holds only what a reader is
// shown, with the redacted areas cleared and each tag drawn where its words stood.

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <string>
#include <vector>

namespace vardelin::pdf::detail {

// One area to clear and the tag to draw over it. Coordinates are those of the page's content
// stream (PDF user space, y upwards).
struct AreaTag {
  fz_rect area{};
  // Places the tag's baseline start and orientation; the text runs along x.
  fz_matrix text_matrix{};
  double size = 0;
  std::string text;
  bool touched = false;  // some of its characters were removed
  bool drawn = false;
};

struct PageRewrite {
  // What the page shows: its crop box within its media box, in the content's coordinates.
  fz_rect visible{};
  std::vector<AreaTag> tags;
  // Resource name under which `font` is added to the page when a tag is drawn.
  std::string font_name;
  pdf_obj* font = nullptr;
  // For tests only: keep the replacement text of marked content.
  bool keep_marked_content_text = false;
};

// Rewrites the page's content stream and gives it the resources it uses. Removes text drawn
// outside `visible`, every character centred in a tag's area, images over an area, content of
// optional-content groups hidden by default and the /ActualText, /Alt and /E of marked
// content; draws each tag where its words stood in the content, within their text object (which
// is ended and taken up again there, nothing moved) or after it, the others at the end.
// Throws through MuPDF (call it under fz_try).
void rewrite_page(fz_context* ctx, pdf_document* doc, pdf_page* page, PageRewrite& rewrite);

}  // namespace vardelin::pdf::detail
