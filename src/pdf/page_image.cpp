/*
 * Draws one page as a PNG image. It opens the document under the module's bounds, checks the page
 * number and charges the page's work before loading it. It then scales from PDF points, at 72 per
 * inch, to the clamped resolution, and lowers the scale further when the image would pass
 * MAX_RENDER_PIXELS.
 */
#include "pdf/page_image.h"

#include <algorithm>
#include <cmath>

#include "pdf/mupdf_handles.h"
#include "pdf/open_document.h"

namespace vardelin::pdf {

using namespace detail;

PageImage render_page_png(std::string_view pdf_bytes, int page, int dpi) {
  OpenDocument document(pdf_bytes);
  const int pages = document.page_count();
  if (page < 0 || page >= pages) {
    throw PageOutOfRange(pages);
  }
  // Charged before load_page, so a page over the work budget is refused before MuPDF interprets
  // it.
  document.charge_page(page);
  fz_context* ctx = document.ctx();
  const PagePtr loaded = document.load_page(page);
  fz_page* drawn = &loaded->super;
  const fz_rect bounds = guarded(ctx, UNREADABLE, [&] { return fz_bound_page(ctx, drawn); });
  // A request for 300 dpi is clamped to 150, giving a scale of about 2.083.
  double scale = std::clamp(dpi, MIN_RENDER_DPI, MAX_RENDER_DPI) / 72.0;
  const double area = (bounds.x1 - bounds.x0) * (bounds.y1 - bounds.y0) * scale * scale;
  // Area grows with the square of the scale, so this brings the image to the cap exactly. A 2000
  // by 2000 point page at 150 dpi gives about 17.4 million pixels; the scale is multiplied by
  // about 0.48, down to 1.0.
  if (area > MAX_RENDER_PIXELS) {
    scale *= std::sqrt(MAX_RENDER_PIXELS / area);
  }
  const fz_matrix ctm = fz_scale(static_cast<float>(scale), static_cast<float>(scale));
  const PixmapPtr pixmap =
      own(ctx, guarded(ctx, UNREADABLE, [&] {
            return fz_new_pixmap_from_page(ctx, drawn, ctm, fz_device_rgb(ctx), 0);
          }));
  const BufferPtr png =
      own(ctx, guarded(ctx, UNREADABLE, [&] {
            return fz_new_buffer_from_pixmap_as_png(ctx, pixmap.get(), fz_default_color_params);
          }));
  unsigned char* data = nullptr;
  const size_t size = fz_buffer_storage(ctx, png.get(), &data);
  PageImage image;
  // The bytes are copied out of the PNG buffer, which is dropped when the function returns.
  image.png.assign(reinterpret_cast<const char*>(data), size);
  image.page = page;
  image.pages = pages;
  image.width = fz_pixmap_width(ctx, pixmap.get());
  image.height = fz_pixmap_height(ctx, pixmap.get());
  return image;
}

}  // namespace vardelin::pdf
