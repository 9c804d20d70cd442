#include "pdf/pdf.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/unicode.h"
#include "pdf/mupdf_handles.h"

namespace vardelin::pdf {

namespace {

using namespace detail;

constexpr const char* UNREADABLE = REASON_UNREADABLE.data();

// Ligatures kept as written, whitespace kept (it separates words), glyphs outside the page
// dropped: a reader sees none of them.
constexpr int STEXT_FLAGS =
    FZ_STEXT_PRESERVE_LIGATURES | FZ_STEXT_PRESERVE_WHITESPACE | FZ_STEXT_MEDIABOX_CLIP;

// MuPDF reports through its own callbacks; the engine writes nothing to stderr.
void ignore_message(void*, const char*) {}

// One word of a page: its text as extracted, its box in page space (y downwards) and the
// block and line that hold it.
struct Word {
  std::u32string text;
  fz_rect box{};
  int block = 0;
  int line = 0;
};

// Where one word of the built text came from.
struct IndexEntry {
  size_t start = 0;
  size_t end = 0;
  int page = 0;
  fz_rect box{};
  int block = 0;
  int line = 0;
};

struct BuiltText {
  std::u32string text;
  std::vector<IndexEntry> index;
};

// One black box to draw and the tag to write in it.
struct TagBox {
  fz_rect box{};
  std::string tag;
};

struct PageBoxes {
  int page = 0;
  std::vector<TagBox> boxes;
};

bool separates_words(int c) {
  return c <= 32 || c == 0xA0 || (c >= 0x202A && c <= 0x202E);
}

// MuPDF may hand out values that are not Unicode scalars (broken ToUnicode maps); they would
// make the text unencodable downstream.
char32_t scalar_or_replacement(int c) {
  if (c < 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    return U'\uFFFD';
  }
  return static_cast<char32_t>(c);
}

// An open PDF document with the context and buffers it rests on; closing happens in the
// destructor, on every path.
class OpenDocument {
 public:
  explicit OpenDocument(std::string_view bytes) {
    m_ctx.reset(fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT));
    if (!m_ctx) {
      throw PdfError(std::string(REASON_UNAVAILABLE));
    }
    fz_context* ctx = m_ctx.get();
    fz_set_error_callback(ctx, ignore_message, nullptr);
    fz_set_warning_callback(ctx, ignore_message, nullptr);
    guarded(ctx, REASON_UNAVAILABLE.data(), [&] { fz_register_document_handlers(ctx); });

    // The bytes outlive the document, so MuPDF may read them in place.
    m_buffer = own(ctx, guarded(ctx, UNREADABLE, [&] {
                     return fz_new_buffer_from_shared_data(
                         ctx, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
                   }));
    m_stream = own(ctx, guarded(ctx, UNREADABLE, [&] { return fz_open_buffer(ctx, buffer()); }));
    m_document = own(ctx, guarded(ctx, UNREADABLE, [&] {
                       return fz_open_document_with_stream(ctx, "application/pdf", stream());
                     }));
    m_pdf = guarded(ctx, UNREADABLE,
                    [&] { return pdf_document_from_fz_document(ctx, m_document.get()); });
    if (m_pdf == nullptr) {
      throw PdfError(std::string(REASON_UNREADABLE));
    }
    const bool locked = guarded(ctx, UNREADABLE, [&] {
      return fz_needs_password(ctx, m_document.get()) &&
             !fz_authenticate_password(ctx, m_document.get(), "");
    });
    if (locked) {
      throw PdfError(std::string(REASON_PROTECTED));
    }
    m_page_count = guarded(ctx, UNREADABLE, [&] { return fz_count_pages(ctx, m_document.get()); });
  }

  fz_context* ctx() const { return m_ctx.get(); }
  pdf_document* pdf() const { return m_pdf; }
  int page_count() const { return m_page_count; }

  PagePtr load_page(int number) const {
    fz_context* ctx = m_ctx.get();
    return own(ctx, guarded(ctx, UNREADABLE, [&] { return pdf_load_page(ctx, m_pdf, number); }));
  }

 private:
  fz_buffer* buffer() const { return m_buffer.get(); }
  fz_stream* stream() const { return m_stream.get(); }

  // Declared in the order of creation, so they are dropped in reverse.
  ContextPtr m_ctx;
  BufferPtr m_buffer;
  StreamPtr m_stream;
  DocumentPtr m_document;
  pdf_document* m_pdf = nullptr;
  int m_page_count = 0;
};

// The words of one page as a reader sees them: page contents, annotations and widgets, in
// MuPDF's reading order, split at whitespace.
std::vector<Word> page_words(const OpenDocument& doc, int number) {
  fz_context* ctx = doc.ctx();
  PagePtr page = doc.load_page(number);
  const fz_rect bounds = guarded(ctx, UNREADABLE, [&] { return fz_bound_page(ctx, &page->super); });
  StextPagePtr text =
      own(ctx, guarded(ctx, UNREADABLE, [&] { return fz_new_stext_page(ctx, bounds); }));
  fz_stext_options options{};
  options.flags = STEXT_FLAGS;
  DevicePtr device =
      own(ctx,
          guarded(ctx, UNREADABLE, [&] { return fz_new_stext_device(ctx, text.get(), &options); }));
  guarded(ctx, UNREADABLE, [&] {
    fz_run_page(ctx, &page->super, device.get(), fz_identity, nullptr);
    fz_close_device(ctx, device.get());
  });
  device.reset();

  std::vector<Word> words;
  int block_number = 0;
  for (fz_stext_block* block = text->first_block; block != nullptr; block = block->next) {
    if (block->type != FZ_STEXT_BLOCK_TEXT) {
      continue;
    }
    int line_number = 0;
    for (fz_stext_line* line = block->u.t.first_line; line != nullptr; line = line->next) {
      Word current;
      auto flush = [&] {
        if (!current.text.empty()) {
          current.block = block_number;
          current.line = line_number;
          words.push_back(std::move(current));
        }
        current = Word{};
      };
      for (fz_stext_char* ch = line->first_char; ch != nullptr; ch = ch->next) {
        if (separates_words(ch->c)) {
          flush();
          continue;
        }
        const fz_rect box = fz_rect_from_quad(ch->quad);
        current.box = current.text.empty() ? box : fz_union_rect(current.box, box);
        current.text.push_back(scalar_or_replacement(ch->c));
      }
      flush();
      ++line_number;
    }
    ++block_number;
  }
  return words;
}

std::vector<std::vector<Word>> document_words(const OpenDocument& doc) {
  std::vector<std::vector<Word>> pages;
  pages.reserve(static_cast<size_t>(doc.page_count()));
  for (int number = 0; number < doc.page_count(); ++number) {
    pages.push_back(page_words(doc, number));
  }
  return pages;
}

BuiltText build_text(const std::vector<std::vector<Word>>& pages) {
  BuiltText built;
  for (size_t page = 0; page < pages.size(); ++page) {
    for (const Word& word : pages[page]) {
      const std::u32string normal = nfc(word.text);
      const size_t start = built.text.size();
      built.text += normal;
      built.index.push_back(IndexEntry{start, built.text.size(), static_cast<int>(page), word.box,
                                       word.block, word.line});
      built.text.push_back(U' ');
    }
    built.text += PAGE_BREAK;
  }
  return built;
}

bool has_enough_letters(const std::vector<Word>& words) {
  int letters = 0;
  for (const Word& word : words) {
    for (char32_t c : word.text) {
      if (is_letter(c) && ++letters >= MIN_ALPHA_CHARS_PER_PAGE) {
        return true;
      }
    }
  }
  return false;
}

// Maps every replacement to the union box of its words on each line it touches; pages come
// in the order in which they first receive a box.
std::vector<PageBoxes> boxes_of(const BuiltText& built, const std::vector<Replacement>& spans) {
  std::vector<PageBoxes> pages;
  std::map<int, size_t> slot_of_page;
  for (const Replacement& span : spans) {
    const std::string tag = "[" + span.label + "]";
    auto first = std::upper_bound(built.index.begin(), built.index.end(), span.start,
                                  [](size_t start, const IndexEntry& e) { return start < e.end; });
    // One union box per (page, block, line), in order of first appearance.
    std::vector<std::pair<std::tuple<int, int, int>, fz_rect>> groups;
    for (auto it = first; it != built.index.end() && it->start < span.end; ++it) {
      const auto key = std::make_tuple(it->page, it->block, it->line);
      auto group =
          std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == key; });
      if (group == groups.end()) {
        groups.emplace_back(key, it->box);
      } else {
        group->second = fz_union_rect(group->second, it->box);
      }
    }
    for (const auto& [key, box] : groups) {
      const int page = std::get<0>(key);
      auto [slot, added] = slot_of_page.emplace(page, pages.size());
      if (added) {
        pages.push_back(PageBoxes{page, {}});
      }
      pages[slot->second].boxes.push_back(TagBox{box, tag});
    }
  }
  return pages;
}

// Advance widths of the printable ASCII characters in Helvetica, for a 1-point font.
using Widths = std::array<float, 128>;

// Fits a tag into a box: from the largest size down in quarter points, never below the
// smallest; a tag still too wide at the smallest size runs past the box.
double font_size_for(const Widths& widths, const std::string& tag, const fz_rect& box) {
  double em_width = 0;
  for (unsigned char c : tag) {
    em_width += c < widths.size() ? widths[c] : widths['?'];
  }
  const double available = std::max(0.01, (box.x1 - box.x0) - LABEL_HORIZONTAL_PADDING);
  double size = LABEL_MAX_FONTSIZE;
  while (size > LABEL_MIN_FONTSIZE && em_width * size > available) {
    size -= 0.25;
  }
  return std::max(size, LABEL_MIN_FONTSIZE);
}

void append_number(std::string& out, double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.4f", value);
  std::string number(text);
  number.erase(number.find_last_not_of('0') + 1);
  if (number.back() == '.') {
    number.pop_back();
  }
  if (number == "-0") {
    number = "0";
  }
  out += number;
}

// A PDF literal string in WinAnsi: parentheses and backslashes escaped, characters outside
// printable ASCII written as '?' (tags are ASCII).
void append_literal(std::string& out, const std::string& text) {
  out += '(';
  for (unsigned char c : text) {
    if (c == '(' || c == ')' || c == '\\') {
      out += '\\';
    }
    out += (c >= 32 && c < 127) ? static_cast<char>(c) : '?';
  }
  out += ')';
}

// Content that paints the tags in white. Boxes are in page space (y downwards, rotation
// applied); `to_pdf` takes page space back to the page's own coordinates, so the text runs
// along the box as the reader sees it, on rotated pages and shifted media boxes alike.
std::string tag_content(const std::vector<TagBox>& boxes, const Widths& widths,
                        const std::string& font_name, fz_matrix to_pdf) {
  std::string out = "\nQ\nq 1 1 1 rg BT\n";
  for (const TagBox& tag : boxes) {
    const fz_rect& box = tag.box;
    const double size = font_size_for(widths, tag.tag, box);
    // Text space: x along the box, y upwards from the baseline.
    const fz_matrix on_page =
        fz_make_matrix(1, 0, 0, -1, box.x0 + 1, box.y1 - 0.2f * (box.y1 - box.y0));
    const fz_matrix m = fz_concat(on_page, to_pdf);
    out += '/';
    out += font_name;
    out += ' ';
    append_number(out, size);
    out += " Tf ";
    for (float v : {m.a, m.b, m.c, m.d, m.e, m.f}) {
      append_number(out, v);
      out += ' ';
    }
    out += "Tm ";
    append_literal(out, tag.tag);
    out += " Tj\n";
  }
  out += "ET Q\n";
  return out;
}

void add_redaction_box(fz_context* ctx, pdf_page* page, fz_rect box) {
  // The area is painted black by pdf_redact_page (black_boxes); this MuPDF has no other fill.
  pdf_annot* annot = pdf_create_annot(ctx, page, PDF_ANNOT_REDACT);
  fz_try(ctx) {
    pdf_set_annot_rect(ctx, annot, box);
  }
  fz_always(ctx) {
    pdf_drop_annot(ctx, annot);
  }
  fz_catch(ctx) {
    fz_rethrow(ctx);
  }
}

// Gives the page its own font resources holding `font` under an unused name, written into
// `name` (a buffer of `size` bytes).
void add_page_font(fz_context* ctx, pdf_document* doc, pdf_page* page, pdf_obj* font, char* name,
                   size_t size) {
  pdf_obj* resources = pdf_dict_get(ctx, page->obj, PDF_NAME(Resources));
  if (!pdf_is_dict(ctx, resources)) {
    // Inherited resources are shared with other pages: the page gets a copy of its own.
    pdf_obj* inherited = pdf_page_resources(ctx, page);
    resources =
        pdf_is_dict(ctx, inherited) ? pdf_copy_dict(ctx, inherited) : pdf_new_dict(ctx, doc, 2);
    pdf_dict_put_drop(ctx, page->obj, PDF_NAME(Resources), resources);
  }
  pdf_obj* fonts = pdf_dict_get(ctx, resources, PDF_NAME(Font));
  fonts = pdf_is_dict(ctx, fonts) ? pdf_copy_dict(ctx, fonts) : pdf_new_dict(ctx, doc, 1);
  pdf_dict_put_drop(ctx, resources, PDF_NAME(Font), fonts);
  fz_snprintf(name, size, "%s", LABEL_FONTNAME.data());
  for (int n = 1; pdf_dict_gets(ctx, fonts, name) != nullptr; ++n) {
    fz_snprintf(name, size, "%s%d", LABEL_FONTNAME.data(), n);
  }
  pdf_dict_puts(ctx, fonts, name, font);
}

// Wraps the page's contents in q/Q, so that a state they leave behind cannot move the tags,
// and appends `content` after them.
void append_page_content(fz_context* ctx, pdf_document* doc, pdf_page* page, const char* content,
                         size_t length) {
  static const char open_state[] = "q\n";
  fz_buffer* head = nullptr;
  fz_buffer* tail = nullptr;
  pdf_obj* head_ref = nullptr;
  pdf_obj* tail_ref = nullptr;
  fz_var(head);
  fz_var(tail);
  fz_var(head_ref);
  fz_var(tail_ref);
  fz_try(ctx) {
    head = fz_new_buffer_from_copied_data(ctx, reinterpret_cast<const unsigned char*>(open_state),
                                          sizeof open_state - 1);
    tail = fz_new_buffer_from_copied_data(ctx, reinterpret_cast<const unsigned char*>(content),
                                          length);
    head_ref = pdf_add_stream(ctx, doc, head, nullptr, 0);
    tail_ref = pdf_add_stream(ctx, doc, tail, nullptr, 0);
    pdf_obj* old = pdf_dict_get(ctx, page->obj, PDF_NAME(Contents));
    pdf_obj* parts = pdf_new_array(ctx, doc, 3);
    pdf_array_push(ctx, parts, head_ref);
    if (pdf_is_array(ctx, old)) {
      for (int i = 0, n = pdf_array_len(ctx, old); i < n; ++i) {
        pdf_array_push(ctx, parts, pdf_array_get(ctx, old, i));
      }
    } else if (old != nullptr) {
      pdf_array_push(ctx, parts, old);
    }
    pdf_array_push(ctx, parts, tail_ref);
    pdf_dict_put_drop(ctx, page->obj, PDF_NAME(Contents), parts);
  }
  fz_always(ctx) {
    pdf_drop_obj(ctx, head_ref);
    pdf_drop_obj(ctx, tail_ref);
    fz_drop_buffer(ctx, head);
    fz_drop_buffer(ctx, tail);
  }
  fz_catch(ctx) {
    fz_rethrow(ctx);
  }
}

// The Helvetica font added to the document once, with its widths.
struct LabelFont {
  FontPtr font;
  ObjPtr ref;
  Widths widths{};
};

LabelFont add_label_font(const OpenDocument& doc) {
  fz_context* ctx = doc.ctx();
  LabelFont label;
  label.font =
      own(ctx, guarded(ctx, UNREADABLE, [&] { return fz_new_base14_font(ctx, "Helvetica"); }));
  label.ref =
      own(ctx, guarded(ctx, UNREADABLE, [&] {
            return pdf_add_simple_font(ctx, doc.pdf(), label.font.get(), PDF_SIMPLE_ENCODING_LATIN);
          }));
  float* widths = label.widths.data();
  fz_font* font = label.font.get();
  guarded(ctx, UNREADABLE, [&] {
    for (int c = 32; c < 127; ++c) {
      widths[c] = fz_advance_glyph(ctx, font, fz_encode_character(ctx, font, c), 0);
    }
  });
  return label;
}

// Areas in the page's own coordinates (those of its content stream).
struct CoveredAreas {
  std::vector<fz_rect> rects;
};

// Removes an image drawn over any covered area, whole; keeps the others.
fz_image* drop_covered_image(fz_context* ctx, void* opaque, fz_matrix ctm, const char* name,
                             fz_image* image) {
  const auto* areas = static_cast<const CoveredAreas*>(opaque);
  const fz_rect drawn = fz_transform_rect(fz_unit_rect, ctm);
  for (const fz_rect& area : areas->rects) {
    if (!fz_is_empty_rect(fz_intersect_rect(area, drawn))) {
      return nullptr;
    }
  }
  // MuPDF 1.21's filter drops the image returned for an inline image, but not a named image
  // returned unchanged: its own PDF_REDACT_IMAGE_REMOVE keeps one reference too many there,
  // and so leaks every image it keeps.
  return std::strcmp(name, "<inline>") == 0 ? fz_keep_image(ctx, image) : image;
}

void remove_covered_images(fz_context* ctx, pdf_document* doc, pdf_page* page,
                           CoveredAreas* areas) {
  pdf_filter_options filter;
  std::memset(&filter, 0, sizeof filter);
  filter.opaque = areas;
  filter.image_filter = drop_covered_image;
  // As pdf_redact_page filters: forms instanced per use, patterns and the like left alone.
  filter.recurse = 0;
  filter.instance_forms = 1;
  filter.sanitize = 1;
  filter.ascii = 1;
  pdf_filter_page_contents(ctx, doc, page, &filter);
}

void redact_page(const OpenDocument& doc, const PageBoxes& boxes, const LabelFont& label) {
  fz_context* ctx = doc.ctx();
  pdf_document* pdf = doc.pdf();
  PagePtr page = doc.load_page(boxes.page);
  pdf_page* raw = page.get();

  fz_matrix to_page{};
  guarded(ctx, UNREADABLE, [&] {
    fz_rect mediabox;
    pdf_page_transform(ctx, raw, &mediabox, &to_page);
  });
  const fz_matrix to_pdf = fz_invert_matrix(to_page);
  CoveredAreas areas;
  for (const TagBox& tag : boxes.boxes) {
    areas.rects.push_back(fz_transform_rect(tag.box, to_pdf));
  }

  CoveredAreas* covered = &areas;
  const TagBox* tags = boxes.boxes.data();
  const size_t count = boxes.boxes.size();
  guarded(ctx, UNREADABLE, [&] {
    remove_covered_images(ctx, pdf, raw, covered);
    for (size_t i = 0; i < count; ++i) {
      add_redaction_box(ctx, raw, tags[i].box);
    }
    pdf_redact_options options{};
    options.black_boxes = 1;
    // Images are removed above, the same way, without MuPDF's leak.
    options.image_method = PDF_REDACT_IMAGE_NONE;
    pdf_redact_page(ctx, pdf, raw, &options);
  });

  std::array<char, 32> name{};
  char* name_data = name.data();
  guarded(ctx, UNREADABLE,
          [&] { add_page_font(ctx, pdf, raw, label.ref.get(), name_data, name.size()); });
  const std::string content = tag_content(boxes.boxes, label.widths, name.data(), to_pdf);
  const char* data = content.data();
  const size_t length = content.size();
  guarded(ctx, UNREADABLE, [&] { append_page_content(ctx, pdf, raw, data, length); });
}

void strip_page(fz_context* ctx, pdf_page* page) {
  for (pdf_annot* widget = pdf_first_widget(ctx, page); widget != nullptr;
       widget = pdf_first_widget(ctx, page)) {
    pdf_delete_annot(ctx, page, widget);
  }
  while (page->links != nullptr) {
    pdf_delete_link(ctx, page, page->links);
  }
  for (pdf_annot* annot = pdf_first_annot(ctx, page); annot != nullptr;
       annot = pdf_first_annot(ctx, page)) {
    pdf_delete_annot(ctx, page, annot);
  }
  // Entries MuPDF does not load (links without a target, unknown kinds) go with the array.
  pdf_dict_del(ctx, page->obj, PDF_NAME(Annots));
  pdf_dict_del(ctx, page->obj, PDF_NAME(AA));
  pdf_dict_del(ctx, page->obj, PDF_NAME(Metadata));
}

void strip_document(fz_context* ctx, pdf_document* doc) {
  pdf_obj* trailer = pdf_trailer(ctx, doc);
  pdf_obj* root = pdf_dict_get(ctx, trailer, PDF_NAME(Root));
  pdf_dict_del(ctx, root, PDF_NAME(Outlines));
  for (const char* key : {"AcroForm", "OpenAction", "Names", "AA", "AF"}) {
    pdf_dict_dels(ctx, root, key);
  }
  pdf_obj* groups =
      pdf_dict_get(ctx, pdf_dict_get(ctx, root, PDF_NAME(OCProperties)), PDF_NAME(OCGs));
  for (int i = 0, n = pdf_array_len(ctx, groups); i < n; ++i) {
    pdf_obj* group = pdf_array_get(ctx, groups, i);
    if (pdf_is_dict(ctx, group)) {
      pdf_dict_put_text_string(ctx, group, PDF_NAME(Name), "");
    }
  }
  pdf_dict_del(ctx, trailer, PDF_NAME(Info));
  pdf_obj* metadata = pdf_dict_get(ctx, root, PDF_NAME(Metadata));
  if (pdf_is_stream(ctx, metadata)) {
    fz_buffer* empty = fz_new_buffer(ctx, 1);
    fz_try(ctx) {
      pdf_update_stream(ctx, doc, metadata, empty, 0);
    }
    fz_always(ctx) {
      fz_drop_buffer(ctx, empty);
    }
    fz_catch(ctx) {
      fz_rethrow(ctx);
    }
  }
}

void strip_leaks(const OpenDocument& doc) {
  fz_context* ctx = doc.ctx();
  for (int number = 0; number < doc.page_count(); ++number) {
    PagePtr page = doc.load_page(number);
    pdf_page* raw = page.get();
    guarded(ctx, UNREADABLE, [&] { strip_page(ctx, raw); });
  }
  pdf_document* pdf = doc.pdf();
  guarded(ctx, UNREADABLE, [&] { strip_document(ctx, pdf); });
}

std::string save(const OpenDocument& doc, size_t size_hint) {
  fz_context* ctx = doc.ctx();
  BufferPtr buffer =
      own(ctx, guarded(ctx, UNREADABLE, [&] { return fz_new_buffer(ctx, size_hint + 1024); }));
  OutputPtr output = own(
      ctx, guarded(ctx, UNREADABLE, [&] { return fz_new_output_with_buffer(ctx, buffer.get()); }));
  pdf_write_options options{};
  options.do_garbage = 4;
  options.do_compress = 1;
  options.do_clean = 1;
  options.dont_regenerate_id = 1;
  // Keeping the input's encryption while collecting garbage writes a corrupt file.
  options.do_encrypt = PDF_ENCRYPT_NONE;
  pdf_document* pdf = doc.pdf();
  guarded(ctx, UNREADABLE, [&] {
    pdf_write_document(ctx, pdf, output.get(), &options);
    fz_close_output(ctx, output.get());
  });
  unsigned char* data = nullptr;
  const size_t length = fz_buffer_storage(ctx, buffer.get(), &data);
  return std::string(reinterpret_cast<const char*>(data), length);
}

}  // namespace

std::u32string extract_text(std::string_view pdf_bytes) {
  const OpenDocument doc(pdf_bytes);
  return build_text(document_words(doc)).text;
}

PdfRedaction redact(std::string_view pdf_bytes, const Resolver& resolve) {
  const OpenDocument doc(pdf_bytes);
  const std::vector<std::vector<Word>> pages = document_words(doc);
  if (pages.empty() || !std::all_of(pages.begin(), pages.end(), has_enough_letters)) {
    throw PdfError(std::string(REASON_NO_TEXT));
  }
  const BuiltText built = build_text(pages);
  Resolution resolution = resolve(built.text);

  const std::vector<PageBoxes> boxes = boxes_of(built, resolution.replacements);
  if (!boxes.empty()) {
    const LabelFont label = add_label_font(doc);
    for (const PageBoxes& page : boxes) {
      redact_page(doc, page, label);
    }
  }
  strip_leaks(doc);
  return PdfRedaction{save(doc, pdf_bytes.size()), std::move(resolution.counts)};
}

}  // namespace vardelin::pdf
