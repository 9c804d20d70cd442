#include "pdf/pdf.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/unicode.h"
#include "common/utf8.h"
#include "pdf/content_work.h"
#include "pdf/copy_text.h"
#include "pdf/memory.h"
#include "pdf/mupdf_handles.h"
#include "pdf/page_rewrite.h"
#include "pdf/unicode_maps.h"
#include "redaction/literal_matcher.h"

namespace vardelin::pdf {

namespace {

using namespace detail;

constexpr const char* UNREADABLE = REASON_UNREADABLE.data();

// MuPDF's cache of decoded fonts and images; what it holds counts towards MAX_MUPDF_BYTES.
constexpr size_t STORE_BYTES = 64u << 20;

thread_local bool keep_marked_content_text_for_testing = false;
thread_local size_t content_work_for_testing = 0;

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
  explicit OpenDocument(std::string_view bytes)
      : m_memory(MAX_MUPDF_BYTES),
        m_work_left(content_work_for_testing > 0 ? content_work_for_testing : MAX_CONTENT_WORK) {
    m_ctx.reset(fz_new_context(m_memory.allocator(), nullptr, STORE_BYTES));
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

  // Counts the work of interpreting page `number` against what is left of the document's
  // bound, before it is interpreted: past the bound, the document is unreadable.
  void charge_page(int number) const {
    fz_context* ctx = m_ctx.get();
    pdf_obj* page =
        guarded(ctx, UNREADABLE, [&] { return pdf_lookup_page_obj(ctx, m_pdf, number); });
    const size_t work = page_work(ctx, page, m_work_left);
    if (work > m_work_left) {
      throw PdfError(std::string(REASON_UNREADABLE));
    }
    m_work_left -= work;
  }

  PagePtr load_page(int number) const {
    fz_context* ctx = m_ctx.get();
    return own(ctx, guarded(ctx, UNREADABLE, [&] { return pdf_load_page(ctx, m_pdf, number); }));
  }

 private:
  fz_buffer* buffer() const { return m_buffer.get(); }
  fz_stream* stream() const { return m_stream.get(); }

  // Declared in the order of creation, so they are dropped in reverse.
  MemoryAccount m_memory;
  // Counts down as pages are interpreted, on a document that is otherwise only read.
  mutable size_t m_work_left;
  ContextPtr m_ctx;
  BufferPtr m_buffer;
  StreamPtr m_stream;
  DocumentPtr m_document;
  pdf_document* m_pdf = nullptr;
  int m_page_count = 0;
};

// True between a character and the next when one of them is a note mark set against the other:
// smaller and raised or lowered. A reference glued to a name ("Perrin" and a raised "1") then
// ends the word, so that the name is read on its own.
bool is_mark_boundary(const fz_stext_char& a, const fz_stext_char& b, fz_point dir) {
  const float small = std::min(a.size, b.size);
  const float large = std::max(a.size, b.size);
  if (!(small < 0.85f * large)) {
    return false;
  }
  // Distance between the two baselines, across the line's direction.
  const float across = (b.origin.y - a.origin.y) * dir.x - (b.origin.x - a.origin.x) * dir.y;
  return std::abs(across) > 0.15f * large;
}

// The words of one page as a reader sees them: page contents, and unless `contents_only`
// annotations and widgets, in MuPDF's reading order, split at whitespace.
std::vector<Word> page_words(const OpenDocument& doc, int number, bool contents_only = false) {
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
  doc.charge_page(number);
  guarded(ctx, UNREADABLE, [&] {
    if (contents_only) {
      fz_run_page_contents(ctx, &page->super, device.get(), fz_identity, nullptr);
    } else {
      fz_run_page(ctx, &page->super, device.get(), fz_identity, nullptr);
    }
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
      const fz_stext_char* previous = nullptr;
      for (fz_stext_char* ch = line->first_char; ch != nullptr; ch = ch->next) {
        if (separates_words(ch->c)) {
          flush();
          previous = nullptr;
          continue;
        }
        if (previous != nullptr && is_mark_boundary(*previous, *ch, line->dir)) {
          flush();
        }
        previous = ch;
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

// The words of every page. A document whose pages yield more than MAX_EXTRACTED_CHARS
// characters is refused as unreadable before it can take the memory that such a text costs.
std::vector<std::vector<Word>> document_words(const OpenDocument& doc) {
  size_t chars_left = MAX_EXTRACTED_CHARS;
  std::vector<std::vector<Word>> pages;
  pages.reserve(static_cast<size_t>(doc.page_count()));
  for (int number = 0; number < doc.page_count(); ++number) {
    pages.push_back(page_words(doc, number));
    size_t chars = 0;
    for (const Word& word : pages.back()) {
      chars += word.text.size() + 1;
    }
    if (chars > chars_left) {
      throw PdfError(std::string(REASON_UNREADABLE));
    }
    chars_left -= chars;
  }
  return pages;
}

// True when the map reads some code as other text than the glyph's name gives (both read in
// compatibility decomposition, so that accents written apart and ligatures agree).
bool map_lies(const CodeReadings& readings) {
  for (size_t code = 0; code < readings.named.size(); ++code) {
    const int named = readings.named[code];
    const int length = readings.mapped_length[code];
    if (named <= 0 || named == 0xFFFD || length <= 0) {
      continue;
    }
    std::u32string mapped;
    for (int i = 0; i < length && i < 8; ++i) {
      mapped.push_back(scalar_or_replacement(readings.mapped[code][static_cast<size_t>(i)]));
    }
    if (nfkd(mapped) != nfkd(std::u32string(1, scalar_or_replacement(named)))) {
      return true;
    }
  }
  return false;
}

// Drops every /ToUnicode map that reads a simple font's glyphs as other letters than they show,
// so that what extraction reads, and detection sees, is what is drawn. A font without glyph
// names (most embedded subsets of composite fonts) cannot be checked this way and keeps its map.
void trust_drawn_glyphs(const OpenDocument& doc) {
  fz_context* ctx = doc.ctx();
  pdf_document* pdf = doc.pdf();
  constexpr int CAPACITY = 256;
  bool dropped = false;
  for (int number = 0; number < doc.page_count(); ++number) {
    std::array<pdf_obj*, CAPACITY> fonts{};
    pdf_obj** list = fonts.data();
    const int count = guarded(ctx, UNREADABLE, [&] {
      return fonts_with_unicode_maps(ctx, pdf, pdf_lookup_page_obj(ctx, pdf, number), list,
                                     CAPACITY);
    });
    std::vector<ObjPtr> owned;
    for (int i = 0; i < count; ++i) {
      owned.push_back(own(ctx, fonts[static_cast<size_t>(i)]));
    }
    for (const ObjPtr& font : owned) {
      auto readings = std::make_unique<CodeReadings>();
      CodeReadings* into = readings.get();
      pdf_obj* raw = font.get();
      guarded(ctx, UNREADABLE, [&] { read_codes(ctx, pdf, raw, into); });
      if (map_lies(*readings)) {
        guarded(ctx, UNREADABLE, [&] { pdf_dict_del(ctx, raw, PDF_NAME(ToUnicode)); });
        dropped = true;
      }
    }
  }
  if (dropped) {
    // Fonts already loaded keep the old map in MuPDF's cache.
    guarded(ctx, UNREADABLE, [&] { fz_empty_store(ctx); });
  }
}

// An e-mail address cut by a line end inside a narrow box (a table cell) leaves a line ending
// in a word with an '@' whose domain stops short: no dot after the '@', or a dot or hyphen last.
bool cut_address(std::u32string_view word) {
  const size_t at = word.find(U'@');
  if (at == std::u32string_view::npos || at + 1 >= word.size()) {
    return false;
  }
  const char32_t last = word.back();
  return word.find(U'.', at) == std::u32string_view::npos || last == U'.' || last == U'-';
}

// The text and its index. Words are joined by one space, except that the piece of a cut
// address and the first word of the next line of its block are read as one word, so that the
// address is found whole; each piece keeps its own index entry and box.
BuiltText build_text(const std::vector<std::vector<Word>>& pages) {
  BuiltText built;
  for (size_t page = 0; page < pages.size(); ++page) {
    const std::vector<Word>& words = pages[page];
    for (size_t i = 0; i < words.size(); ++i) {
      const Word& word = words[i];
      const std::u32string normal = nfc(word.text);
      const size_t start = built.text.size();
      built.text += normal;
      built.index.push_back(IndexEntry{start, built.text.size(), static_cast<int>(page), word.box,
                                       word.block, word.line});
      const bool joined = i + 1 < words.size() && words[i + 1].block == word.block &&
                          words[i + 1].line == word.line + 1 && cut_address(normal);
      if (!joined) {
        built.text.push_back(U' ');
      }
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

// A tag's content in the page's own coordinates: the black area and the white text in it.
void append_tag_content(std::string& out, const AreaTag& tag, const std::string& font_name) {
  const fz_rect& a = tag.area;
  out += "0 0 0 rg ";
  for (float v : {a.x0, a.y0, a.x1 - a.x0, a.y1 - a.y0}) {
    append_number(out, v);
    out += ' ';
  }
  out += "re f 1 1 1 rg BT /";
  out += font_name;
  out += ' ';
  append_number(out, tag.size);
  out += " Tf ";
  const fz_matrix& m = tag.text_matrix;
  for (float v : {m.a, m.b, m.c, m.d, m.e, m.f}) {
    append_number(out, v);
    out += ' ';
  }
  out += "Tm ";
  append_literal(out, tag.text);
  out += " Tj ET\n";
}

// Appends `content` to the page as one more content stream. The rewritten content leaves the
// graphics state as it found it, so the tags land in the page's own coordinates.
void append_page_content(fz_context* ctx, pdf_document* doc, pdf_page* page, const char* content,
                         size_t length) {
  fz_buffer* tail = nullptr;
  pdf_obj* tail_ref = nullptr;
  pdf_obj* parts = nullptr;
  fz_var(tail);
  fz_var(tail_ref);
  fz_var(parts);
  fz_try(ctx) {
    tail = fz_new_buffer_from_copied_data(ctx, reinterpret_cast<const unsigned char*>(content),
                                          length);
    tail_ref = pdf_add_stream(ctx, doc, tail, nullptr, 0);
    // The array takes the page's content before the page lets go of it: the page often holds
    // the only reference, and a reference dropped first would be freed and its memory taken
    // by the next object made, the page tree's or another stream's.
    parts = pdf_new_array(ctx, doc, 2);
    pdf_array_push(ctx, parts, pdf_dict_get(ctx, page->obj, PDF_NAME(Contents)));
    pdf_array_push(ctx, parts, tail_ref);
    pdf_dict_put(ctx, page->obj, PDF_NAME(Contents), parts);
  }
  fz_always(ctx) {
    pdf_drop_obj(ctx, parts);
    pdf_drop_obj(ctx, tail_ref);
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

// A resource name for the tag font that none of the page's fonts uses.
std::string free_font_name(const OpenDocument& doc, pdf_page* page) {
  fz_context* ctx = doc.ctx();
  std::array<char, 32> name{};
  char* data = name.data();
  const size_t size = name.size();
  guarded(ctx, UNREADABLE, [&] {
    pdf_obj* fonts = pdf_dict_get(ctx, pdf_page_resources(ctx, page), PDF_NAME(Font));
    fz_snprintf(data, size, "%s", LABEL_FONTNAME.data());
    for (int n = 1; pdf_dict_gets(ctx, fonts, data) != nullptr; ++n) {
      fz_snprintf(data, size, "%s%d", LABEL_FONTNAME.data(), n);
    }
  });
  return name.data();
}

// Rewrites one page: what the reader is not shown goes, each box is cleared and gets its tag.
void rewrite(const OpenDocument& doc, int number, const std::vector<TagBox>& boxes,
             const LabelFont* label) {
  fz_context* ctx = doc.ctx();
  pdf_document* pdf = doc.pdf();
  PagePtr page = doc.load_page(number);
  pdf_page* raw = page.get();

  fz_matrix to_page{};
  fz_rect shown{};
  guarded(ctx, UNREADABLE, [&] {
    fz_rect mediabox;
    pdf_page_transform(ctx, raw, &mediabox, &to_page);
    shown = fz_bound_page(ctx, &raw->super);
  });
  const fz_matrix to_pdf = fz_invert_matrix(to_page);
  PageRewrite plan;
  plan.visible = fz_transform_rect(shown, to_pdf);
  plan.keep_marked_content_text = keep_marked_content_text_for_testing;
  if (!boxes.empty() && label != nullptr) {
    plan.font_name = free_font_name(doc, raw);
    plan.font = label->ref.get();
    for (const TagBox& tag : boxes) {
      const fz_rect& box = tag.box;
      // Text space: x along the box, y upwards from the baseline.
      const fz_matrix on_page =
          fz_make_matrix(1, 0, 0, -1, box.x0 + 1, box.y1 - 0.2f * (box.y1 - box.y0));
      AreaTag area;
      area.area = fz_transform_rect(box, to_pdf);
      area.text_matrix = fz_concat(on_page, to_pdf);
      area.size = font_size_for(label->widths, tag.tag, box);
      area.text = tag.tag;
      plan.tags.push_back(std::move(area));
    }
  }
  PageRewrite* planned = &plan;
  doc.charge_page(number);
  guarded(ctx, UNREADABLE, [&] { rewrite_page(ctx, pdf, raw, *planned); });

  // Tags whose words were not in the page's own content (a form field's text) come last.
  std::string rest;
  for (const AreaTag& tag : plan.tags) {
    if (!tag.drawn) {
      append_tag_content(rest, tag, plan.font_name);
    }
  }
  if (!rest.empty()) {
    rest = "q\n" + rest + "Q\n";
    const char* data = rest.data();
    const size_t length = rest.size();
    guarded(ctx, UNREADABLE, [&] { append_page_content(ctx, pdf, raw, data, length); });
  }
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
}

// Keeps only the entries of `dict` named in `keep`.
template <size_t N>
void keep_only(fz_context* ctx, pdf_obj* dict, const std::array<pdf_obj*, N>& keep) {
  for (int i = pdf_dict_len(ctx, dict) - 1; i >= 0; --i) {
    pdf_obj* key = pdf_dict_get_key(ctx, dict, i);
    if (std::find(keep.begin(), keep.end(), key) == keep.end()) {
      pdf_dict_del(ctx, dict, key);
    }
  }
}

// A page keeps what showing it needs: its boxes and turn stated on itself, its own resources
// and content. Everything else (annotations, actions, metadata, /PieceInfo, thumbnails,
// structure links) goes, and the page tree's nodes keep only the tree.
void rebuild_pages(fz_context* ctx, pdf_document* doc) {
  const std::array<pdf_obj*, 9> page_keys = {
      PDF_NAME(Type),     PDF_NAME(Parent),   PDF_NAME(MediaBox),
      PDF_NAME(CropBox),  PDF_NAME(Rotate),   PDF_NAME(Resources),
      PDF_NAME(Contents), PDF_NAME(UserUnit), PDF_NAME(Group)};
  const std::array<pdf_obj*, 4> node_keys = {PDF_NAME(Type), PDF_NAME(Parent), PDF_NAME(Kids),
                                             PDF_NAME(Count)};
  for (int number = 0, n = pdf_count_pages(ctx, doc); number < n; ++number) {
    pdf_obj* page = pdf_lookup_page_obj(ctx, doc, number);
    for (pdf_obj* key : {PDF_NAME(MediaBox), PDF_NAME(CropBox), PDF_NAME(Rotate)}) {
      pdf_obj* value = pdf_dict_get_inheritable(ctx, page, key);
      if (value != nullptr) {
        pdf_dict_put(ctx, page, key, value);
      }
    }
  }
  for (int number = 0, n = pdf_count_pages(ctx, doc); number < n; ++number) {
    pdf_obj* page = pdf_lookup_page_obj(ctx, doc, number);
    keep_only(ctx, page, page_keys);
    for (pdf_obj* node = pdf_dict_get(ctx, page, PDF_NAME(Parent)); node != nullptr;
         node = pdf_dict_get(ctx, node, PDF_NAME(Parent))) {
      if (pdf_mark_obj(ctx, node)) {
        break;
      }
      keep_only(ctx, node, node_keys);
    }
  }
  // Unmark the nodes marked above.
  for (int number = 0, n = pdf_count_pages(ctx, doc); number < n; ++number) {
    pdf_obj* page = pdf_lookup_page_obj(ctx, doc, number);
    for (pdf_obj* node = pdf_dict_get(ctx, page, PDF_NAME(Parent)); node != nullptr;
         node = pdf_dict_get(ctx, node, PDF_NAME(Parent))) {
      if (!pdf_obj_marked(ctx, node)) {
        break;
      }
      pdf_unmark_obj(ctx, node);
    }
  }
}

// The catalogue is made anew from what the copy needs: its pages and, when the content still
// refers to optional content groups, the groups without their names, all shown. Outline,
// forms, names, page labels, structure tree, metadata, actions and the producer's own keys are
// left behind; so are the trailer's entries other than the root and the identifier.
void rebuild_catalogue(fz_context* ctx, pdf_document* doc) {
  pdf_obj* trailer = pdf_trailer(ctx, doc);
  pdf_obj* root = pdf_dict_get(ctx, trailer, PDF_NAME(Root));
  pdf_obj* groups = pdf_dict_getp(ctx, root, "OCProperties/OCGs");
  pdf_obj* catalogue = pdf_new_dict(ctx, doc, 3);
  fz_try(ctx) {
    pdf_dict_put(ctx, catalogue, PDF_NAME(Type), PDF_NAME(Catalog));
    pdf_dict_put(ctx, catalogue, PDF_NAME(Pages), pdf_dict_get(ctx, root, PDF_NAME(Pages)));
    if (pdf_is_array(ctx, groups)) {
      const std::array<pdf_obj*, 1> group_keys = {PDF_NAME(Type)};
      for (int i = 0, n = pdf_array_len(ctx, groups); i < n; ++i) {
        pdf_obj* group = pdf_array_get(ctx, groups, i);
        if (pdf_is_dict(ctx, group)) {
          keep_only(ctx, group, group_keys);
          pdf_dict_put_text_string(ctx, group, PDF_NAME(Name), "");
        }
      }
      pdf_obj* properties = pdf_dict_put_dict(ctx, catalogue, PDF_NAME(OCProperties), 2);
      pdf_dict_put(ctx, properties, PDF_NAME(OCGs), groups);
      pdf_obj* config = pdf_dict_put_dict(ctx, properties, PDF_NAME(D), 1);
      pdf_dict_put(ctx, config, PDF_NAME(BaseState), PDF_NAME(ON));
    }
    if (pdf_is_indirect(ctx, root)) {
      pdf_update_object(ctx, doc, pdf_to_num(ctx, root), catalogue);
    } else {
      pdf_dict_put(ctx, trailer, PDF_NAME(Root), catalogue);
    }
  }
  fz_always(ctx) {
    pdf_drop_obj(ctx, catalogue);
  }
  fz_catch(ctx) {
    fz_rethrow(ctx);
  }
  const std::array<pdf_obj*, 3> trailer_keys = {PDF_NAME(Root), PDF_NAME(Size), PDF_NAME(ID)};
  keep_only(ctx, trailer, trailer_keys);
}

// One object's metadata and private data removed. Its own function, so that no loop variable
// lives in the frame of fz_try's setjmp (which an optimiser may keep in a clobbered register).
void strip_one_object(fz_context* ctx, pdf_document* doc, int num) {
  pdf_obj* ref = pdf_new_indirect(ctx, doc, num, 0);
  fz_try(ctx) {
    pdf_obj* obj = pdf_resolve_indirect(ctx, ref);
    if (pdf_is_dict(ctx, obj)) {
      pdf_dict_del(ctx, obj, PDF_NAME(Metadata));
      pdf_dict_dels(ctx, obj, "PieceInfo");
    }
  }
  fz_always(ctx) {
    pdf_drop_obj(ctx, ref);
  }
  fz_catch(ctx) {
    fz_rethrow(ctx);
  }
}

// Metadata and private application data may hang from any object (an image, a font, a form):
// they go wherever they are.
void strip_object_data(fz_context* ctx, pdf_document* doc) {
  for (int num = 1, n = pdf_xref_len(ctx, doc); num < n; ++num) {
    strip_one_object(ctx, doc, num);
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
  guarded(ctx, UNREADABLE, [&] {
    rebuild_pages(ctx, pdf);
    rebuild_catalogue(ctx, pdf);
    strip_object_data(ctx, pdf);
  });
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

// Whitespace runs (page breaks included) as one space, so that a value read over a line or a
// page end is compared as the redactor read it.
std::u32string collapse_spaces(std::u32string_view text) {
  std::u32string out;
  out.reserve(text.size());
  bool space = false;
  for (char32_t c : text) {
    if (is_whitespace(c) || separates_words(static_cast<int>(c))) {
      space = true;
      continue;
    }
    if (space && !out.empty()) {
      out.push_back(U' ');
    }
    space = false;
    out.push_back(c);
  }
  return out;
}

// Each page's words, in NFC, that no replacement touches and that the page's own content draws
// (an annotation's or a form field's words go with it): the words that its copy must keep.
using PageWordCounts = std::vector<std::map<std::u32string, int>>;

PageWordCounts words_to_keep(const OpenDocument& doc, const std::vector<std::vector<Word>>& pages,
                             const BuiltText& built, const std::vector<Replacement>& spans) {
  std::vector<bool> touched(built.index.size(), false);
  for (const Replacement& span : spans) {
    auto it = std::upper_bound(built.index.begin(), built.index.end(), span.start,
                               [](size_t start, const IndexEntry& e) { return start < e.end; });
    for (; it != built.index.end() && it->start < span.end; ++it) {
      touched[static_cast<size_t>(it - built.index.begin())] = true;
    }
  }
  PageWordCounts keep(pages.size());
  size_t entry = 0;
  for (size_t page = 0; page < pages.size(); ++page) {
    for (const Word& word : pages[page]) {
      if (!touched[entry++]) {
        ++keep[page][nfc(word.text)];
      }
    }
  }
  fz_context* ctx = doc.ctx();
  for (size_t page = 0; page < pages.size(); ++page) {
    const int number = static_cast<int>(page);
    const bool annotated = guarded(ctx, UNREADABLE, [&] {
      pdf_obj* obj = pdf_lookup_page_obj(ctx, doc.pdf(), number);
      return pdf_array_len(ctx, pdf_dict_get(ctx, obj, PDF_NAME(Annots))) > 0;
    });
    if (!annotated) {
      continue;
    }
    std::map<std::u32string, int> drawn;
    for (const Word& word : page_words(doc, number, true)) {
      ++drawn[nfc(word.text)];
    }
    for (auto& [text, count] : keep[page]) {
      count = std::min(count, drawn[text]);
    }
  }
  return keep;
}

// The words of a copy's page, each split at the tags it holds, so that a tag read glued to
// a neighbour leaves the neighbour whole.
std::map<std::u32string, int> copy_words(const std::vector<Word>& words,
                                         const std::vector<std::u32string>& tags) {
  std::map<std::u32string, int> counts;
  for (const Word& word : words) {
    std::u32string text = nfc(word.text);
    for (const std::u32string& tag : tags) {
      for (size_t at = text.find(tag); at != std::u32string::npos; at = text.find(tag, at)) {
        text.replace(at, tag.size(), U" ");
      }
    }
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find(U' ', start);
      end = end == std::u32string::npos ? text.size() : end;
      if (end > start) {
        ++counts[text.substr(start, end - start)];
      }
      start = end + 1;
    }
  }
  return counts;
}

// Refuses a copy that a reader cannot take as it is, or that lost words that are no values:
// it must open without repair, hold as many pages as its source, and read on each page every
// word of `keep`. Such a copy cannot be trusted to show the document; it is unreadable.
void check_copy_whole(const OpenDocument& doc, const PageWordCounts& keep,
                      const std::vector<std::u32string>& tags) {
  fz_context* ctx = doc.ctx();
  pdf_document* pdf = doc.pdf();
  if (guarded(ctx, UNREADABLE, [&] { return pdf_was_repaired(ctx, pdf); }) ||
      static_cast<size_t>(doc.page_count()) != keep.size()) {
    throw PdfError(std::string(REASON_UNREADABLE));
  }
  for (int number = 0; number < doc.page_count(); ++number) {
    std::map<std::u32string, int> read = copy_words(page_words(doc, number), tags);
    for (const auto& [text, count] : keep[static_cast<size_t>(number)]) {
      if (read[text] < count) {
        throw PdfError(std::string(REASON_UNREADABLE));
      }
    }
  }
}

// Refuses a copy from which any replaced value can still be read: the copy is opened anew and
// everything readable in it is searched for each value as the redactor searches (simple case
// folding, whole words). A value that reads as one of the copy's own tags is not searched.
void check_copy(std::string_view copy, std::u32string_view text,
                const std::vector<Replacement>& spans, const PageWordCounts& keep) {
  std::vector<std::u32string> values;
  std::vector<std::u32string> tags;
  for (const Replacement& span : spans) {
    std::u32string tag = decode_utf8("[" + span.label + "]");
    if (std::find(tags.begin(), tags.end(), tag) == tags.end()) {
      tags.push_back(std::move(tag));
    }
  }
  for (const Replacement& span : spans) {
    std::u32string value = collapse_spaces(nfc(text.substr(span.start, span.end - span.start)));
    if (!value.empty() && std::find(tags.begin(), tags.end(), value) == tags.end() &&
        std::find(values.begin(), values.end(), value) == values.end()) {
      values.push_back(std::move(value));
    }
  }
  std::string readable;
  {
    const OpenDocument doc(copy);
    check_copy_whole(doc, keep, tags);
    if (values.empty()) {
      return;
    }
    fz_context* ctx = doc.ctx();
    pdf_document* pdf = doc.pdf();
    BufferPtr buffer;
    for (int number = 0; number < doc.page_count(); ++number) {
      doc.charge_page(number);
    }
    buffer = own(ctx, guarded(ctx, REASON_LEAK.data(), [&] { return readable_text(ctx, pdf); }));
    unsigned char* data = nullptr;
    const size_t length = fz_buffer_storage(ctx, buffer.get(), &data);
    readable.assign(reinterpret_cast<const char*>(data), length);
  }
  std::u32string decoded;
  try {
    decoded = decode_utf8(readable);
  } catch (const DecodeError&) {
    throw PdfError(std::string(REASON_LEAK));
  }
  const std::u32string found = collapse_spaces(nfc(decoded));
  if (!LiteralMatcher(values).find_all(found).empty()) {
    throw PdfError(std::string(REASON_LEAK));
  }
}

}  // namespace

std::u32string extract_text(std::string_view pdf_bytes) {
  const OpenDocument doc(pdf_bytes);
  trust_drawn_glyphs(doc);
  return build_text(document_words(doc)).text;
}

PdfRedaction redact(std::string_view pdf_bytes, const Resolver& resolve) {
  std::string copy;
  BuiltText built;
  Resolution resolution;
  PageWordCounts keep;
  {
    const OpenDocument doc(pdf_bytes);
    trust_drawn_glyphs(doc);
    const std::vector<std::vector<Word>> pages = document_words(doc);
    if (pages.empty() || !std::all_of(pages.begin(), pages.end(), has_enough_letters)) {
      throw PdfError(std::string(REASON_NO_TEXT));
    }
    built = build_text(pages);
    resolution = resolve(built.text);
    keep = words_to_keep(doc, pages, built, resolution.replacements);

    const std::vector<PageBoxes> boxes = boxes_of(built, resolution.replacements);
    std::optional<LabelFont> label;
    if (!boxes.empty()) {
      label = add_label_font(doc);
    }
    const std::vector<TagBox> none;
    for (int number = 0; number < doc.page_count(); ++number) {
      auto page = std::find_if(boxes.begin(), boxes.end(),
                               [&](const PageBoxes& p) { return p.page == number; });
      rewrite(doc, number, page == boxes.end() ? none : page->boxes, label ? &*label : nullptr);
    }
    strip_leaks(doc);
    copy = save(doc, pdf_bytes.size());
  }
  // The copy's own reading must not hide the peak of the redaction from last_peak_memory.
  const size_t redaction_peak = last_peak_memory();
  try {
    check_copy(copy, built.text, resolution.replacements, keep);
  } catch (...) {
    record_peak(std::max(redaction_peak, last_peak_memory()));
    throw;
  }
  record_peak(std::max(redaction_peak, last_peak_memory()));
  return PdfRedaction{std::move(copy), std::move(resolution.counts)};
}

namespace testing {

void keep_marked_content_text(bool keep) {
  keep_marked_content_text_for_testing = keep;
}

void limit_content_work(size_t work) {
  content_work_for_testing = work;
}

}  // namespace testing

}  // namespace vardelin::pdf
