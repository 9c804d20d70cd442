/*
 * Finds the simple fonts with a /ToUnicode map and named glyphs that a page uses, in its own
 * resources or those of the forms they list, and reads each such font's 256 codes both through its
 * map and through its glyph names. The caller supplies the array of fonts and owns the references
 * put into it. read_codes loads one font, fills CodeReadings, and drops the font even when a
 * lookup throws.
 */
#include "pdf/unicode_maps.h"

namespace vardelin::pdf::detail {

namespace {

// A simple font whose codes have glyph names: it states an encoding and is not symbolic (a
// symbolic subset's codes are arbitrary, only its map tells what they are).
bool has_named_glyphs(fz_context* ctx, pdf_obj* font) {
  pdf_obj* subtype = pdf_dict_get(ctx, font, PDF_NAME(Subtype));
  const bool simple = pdf_name_eq(ctx, subtype, PDF_NAME(Type1)) ||
                      pdf_name_eq(ctx, subtype, PDF_NAME(TrueType)) ||
                      pdf_name_eq(ctx, subtype, PDF_NAME(MMType1));
  // Bit 3 of the descriptor's /Flags (value 4) is the PDF Symbolic flag.
  constexpr int SYMBOLIC = 1 << 2;
  const int flags =
      pdf_dict_get_int(ctx, pdf_dict_get(ctx, font, PDF_NAME(FontDescriptor)), PDF_NAME(Flags));
  return simple && pdf_dict_get(ctx, font, PDF_NAME(Encoding)) != nullptr &&
         (flags & SYMBOLIC) == 0;
}

void collect(fz_context* ctx, pdf_obj* resources, pdf_obj** fonts, int capacity, int* count,
             int depth) {
  pdf_obj* dict = pdf_dict_get(ctx, resources, PDF_NAME(Font));
  // Once `capacity` fonts are held, the remaining fonts are skipped and the count stops there.
  for (int i = 0, n = pdf_dict_len(ctx, dict); i < n && *count < capacity; ++i) {
    pdf_obj* font = pdf_dict_get_val(ctx, dict, i);
    if (has_named_glyphs(ctx, font) && pdf_dict_get(ctx, font, PDF_NAME(ToUnicode)) != nullptr) {
      // The kept reference belongs to the caller, who must drop it.
      fonts[(*count)++] = pdf_keep_obj(ctx, font);
    }
  }
  // Only the page's own resources are searched for forms, so a form drawn inside a form is not
  // visited and the recursion stops after one level.
  if (depth > 0) {
    return;
  }
  pdf_obj* xobjects = pdf_dict_get(ctx, resources, PDF_NAME(XObject));
  for (int i = 0, n = pdf_dict_len(ctx, xobjects); i < n; ++i) {
    pdf_obj* form = pdf_dict_get_val(ctx, xobjects, i);
    if (pdf_name_eq(ctx, pdf_dict_get(ctx, form, PDF_NAME(Subtype)), PDF_NAME(Form))) {
      collect(ctx, pdf_dict_get(ctx, form, PDF_NAME(Resources)), fonts, capacity, count, depth + 1);
    }
  }
}

}  // namespace

int fonts_with_unicode_maps(fz_context* ctx, pdf_document*, pdf_obj* page, pdf_obj** fonts,
                            int capacity) {
  int count = 0;
  collect(ctx, pdf_dict_get_inheritable(ctx, page, PDF_NAME(Resources)), fonts, capacity, &count,
          0);
  return count;
}

void read_codes(fz_context* ctx, pdf_document* doc, pdf_obj* font, CodeReadings* readings) {
  pdf_font_desc* desc = pdf_load_font(ctx, doc, nullptr, font);
  fz_try(ctx) {
    // A simple font's codes are single bytes, so 0 to 255 index every CodeReadings array.
    for (int code = 0; code < 256; ++code) {
      const int cid = pdf_lookup_cmap(desc->encoding, code);
      if (cid < 0) {
        continue;
      }
      if (desc->to_unicode != nullptr) {
        // The map's text for the code's cid goes into mapped[code] and its length into
        // mapped_length; codes the map lacks keep length 0.
        readings->mapped_length[code] =
            pdf_lookup_cmap_full(desc->to_unicode, cid, readings->mapped[code].data());
      }
      // A cid past the glyph-name table leaves named[code] at 0.
      if (static_cast<size_t>(cid) < desc->cid_to_ucs_len) {
        readings->named[code] = desc->cid_to_ucs[cid];
      }
    }
  }
  // The font is dropped on both paths, and the error is rethrown so the caller still sees it.
  fz_always(ctx) {
    pdf_drop_font(ctx, desc);
  }
  fz_catch(ctx) {
    fz_rethrow(ctx);
  }
}

}  // namespace vardelin::pdf::detail
