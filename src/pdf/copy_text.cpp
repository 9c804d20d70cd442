/*
 * Gathers into one UTF-8 buffer every piece of text that a reader could draw out of a PDF.
 * readable_text first switches on every optional content layer. For each page it appends the
 * characters that MuPDF's text device reads, then the strings inside the dictionaries of that
 * page's content stream. It then walks every object number of the cross-reference table, appending
 * the strings held directly in each object and the dictionary strings of each Form stream. Each
 * piece ends with a line feed, and errors travel as MuPDF exceptions.
 */
#include "pdf/copy_text.h"

namespace vardelin::pdf::detail {

namespace {

// Nesting deeper than this is not followed; MuPDF itself refuses such files far earlier.
constexpr int MAX_DEPTH = 64;

void append_decoded(fz_context* ctx, fz_buffer* out, const char* bytes, size_t length) {
  // The decoded copy is allocated here and freed in fz_always, so a failed append does not leak
  // it; the line feed keeps neighbouring strings from reading as one word.
  char* text = pdf_new_utf8_from_pdf_string(ctx, bytes, length);
  fz_try(ctx) {
    fz_append_string(ctx, out, text);
    fz_append_byte(ctx, out, '\n');
  }
  fz_always(ctx) {
    fz_free(ctx, text);
  }
  fz_catch(ctx) {
    fz_rethrow(ctx);
  }
}

// Strings held directly in `obj` (references are reached through the object table instead).
void append_strings(fz_context* ctx, fz_buffer* out, pdf_obj* obj, int depth) {
  // References are skipped because readable_text visits every numbered object on its own; this
  // also keeps reference cycles from looping, while the depth cap bounds direct nesting.
  if (obj == nullptr || pdf_is_indirect(ctx, obj) || depth > MAX_DEPTH) {
    return;
  }
  if (pdf_is_string(ctx, obj)) {
    append_decoded(ctx, out, pdf_to_str_buf(ctx, obj), pdf_to_str_len(ctx, obj));
  } else if (pdf_is_array(ctx, obj)) {
    for (int i = 0, n = pdf_array_len(ctx, obj); i < n; ++i) {
      append_strings(ctx, out, pdf_array_get(ctx, obj, i), depth + 1);
    }
  } else if (pdf_is_dict(ctx, obj)) {
    for (int i = 0, n = pdf_dict_len(ctx, obj); i < n; ++i) {
      append_strings(ctx, out, pdf_dict_get_val(ctx, obj, i), depth + 1);
    }
  }
}

// The strings of the dictionaries in a content stream (marked-content properties, inline
// image parameters). The strings that text operators show are read by the extraction instead:
// taken one by one they would cut words at every kerning step.
void append_content_strings(fz_context* ctx, fz_buffer* out, pdf_document* doc, pdf_obj* stream) {
  fz_stream* in = nullptr;
  pdf_lexbuf lexbuf;
  pdf_lexbuf_init(ctx, &lexbuf, PDF_LEXBUF_LARGE);
  // fz_var keeps `in` valid in fz_always after a longjmp out of the try block.
  fz_var(in);
  fz_try(ctx) {
    in = pdf_open_contents_stream(ctx, doc, stream);
    // `depth` counts open dictionaries: in `/Span << /ActualText (x) >> BDC` the string sits at
    // depth 1 and is appended, while `(Hello) Tj` sits at depth 0 and is left to the text device.
    int depth = 0;
    for (pdf_token token = pdf_lex(ctx, in, &lexbuf); token != PDF_TOK_EOF;
         token = pdf_lex(ctx, in, &lexbuf)) {
      if (token == PDF_TOK_OPEN_DICT) {
        ++depth;
      } else if (token == PDF_TOK_CLOSE_DICT && depth > 0) {
        --depth;
      } else if (token == PDF_TOK_STRING && depth > 0) {
        append_decoded(ctx, out, lexbuf.scratch, lexbuf.len);
      } else if (token == PDF_TOK_ERROR) {
        // A lexing error throws instead of ending the loop, so an unreadable stream is never taken
        // as holding no strings.
        fz_throw(ctx, FZ_ERROR_SYNTAX, "unreadable content stream");
      }
    }
  }
  fz_always(ctx) {
    fz_drop_stream(ctx, in);
    pdf_lexbuf_fin(ctx, &lexbuf);
  }
  fz_catch(ctx) {
    fz_rethrow(ctx);
  }
}

void append_page_text(fz_context* ctx, fz_buffer* out, fz_page* page) {
  fz_stext_page* text = nullptr;
  fz_device* device = nullptr;
  fz_var(text);
  fz_var(device);
  fz_try(ctx) {
    // No clipping: whatever the page draws, on its area or beyond it, is read.
    text = fz_new_stext_page(ctx, fz_infinite_rect);
    fz_stext_options options{};
    options.flags = FZ_STEXT_PRESERVE_LIGATURES | FZ_STEXT_PRESERVE_WHITESPACE;
    device = fz_new_stext_device(ctx, text, &options);
    fz_run_page(ctx, page, device, fz_identity, nullptr);
    fz_close_device(ctx, device);
    for (fz_stext_block* block = text->first_block; block != nullptr; block = block->next) {
      if (block->type != FZ_STEXT_BLOCK_TEXT) {
        continue;
      }
      for (fz_stext_line* line = block->u.t.first_line; line != nullptr; line = line->next) {
        for (fz_stext_char* ch = line->first_char; ch != nullptr; ch = ch->next) {
          const int c = ch->c;
          // Values that are not Unicode scalars, such as 0xD800 or negative codes, become U+FFFD,
          // so the buffer always decodes as UTF-8.
          const bool scalar = c >= 0 && c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
          fz_append_rune(ctx, out, scalar ? c : 0xFFFD);
        }
        fz_append_byte(ctx, out, '\n');
      }
    }
  }
  fz_always(ctx) {
    fz_drop_device(ctx, device);
    fz_drop_stext_page(ctx, text);
  }
  fz_catch(ctx) {
    fz_rethrow(ctx);
  }
}

}  // namespace

fz_buffer* readable_text(fz_context* ctx, pdf_document* doc) {
  // The initial 64 KiB is only a starting capacity; the buffer grows as text is appended.
  fz_buffer* out = fz_new_buffer(ctx, 1 << 16);
  fz_page* page = nullptr;
  pdf_obj* obj = nullptr;
  fz_var(page);
  fz_var(obj);
  fz_try(ctx) {
    // Every layer is switched on so that text inside hidden optional content is read as well.
    for (int i = 0, n = pdf_count_layers(ctx, doc); i < n; ++i) {
      pdf_enable_layer(ctx, doc, i, 1);
    }
    for (int number = 0, pages = pdf_count_pages(ctx, doc); number < pages; ++number) {
      page = fz_load_page(ctx, &doc->super, number);
      append_page_text(ctx, out, page);
      append_content_strings(ctx, out, doc, pdf_page_contents(ctx, (pdf_page*)page));
      fz_drop_page(ctx, page);
      // Reset after the drop so that fz_always does not drop the same page a second time.
      page = nullptr;
    }
    // Object 0 heads the free list in the PDF cross-reference table, so numbering starts at 1.
    for (int num = 1, n = pdf_xref_len(ctx, doc); num < n; ++num) {
      obj = pdf_new_indirect(ctx, doc, num, 0);
      pdf_obj* resolved = pdf_resolve_indirect(ctx, obj);
      append_strings(ctx, out, resolved, 0);
      if (pdf_is_stream(ctx, obj) &&
          pdf_name_eq(ctx, pdf_dict_get(ctx, resolved, PDF_NAME(Subtype)), PDF_NAME(Form))) {
        append_content_strings(ctx, out, doc, obj);
      }
      pdf_drop_obj(ctx, obj);
      // Reset for the same reason as `page`: fz_always drops whatever is still held.
      obj = nullptr;
    }
  }
  fz_always(ctx) {
    pdf_drop_obj(ctx, obj);
    fz_drop_page(ctx, page);
  }
  fz_catch(ctx) {
    // On failure the partial buffer is released here; the caller owns the buffer only on success.
    fz_drop_buffer(ctx, out);
    fz_rethrow(ctx);
  }
  return out;
}

}  // namespace vardelin::pdf::detail
