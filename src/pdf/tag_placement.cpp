#include "pdf/tag_placement.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "pdf/page_rewrite.h"

namespace vardelin::pdf {

namespace {

using namespace detail;

thread_local bool keep_marked_content_text_for_testing = false;

// One black box to draw and the tag to write in it.
struct TagBox {
  fz_rect box{};
  std::string tag;
};

struct PageBoxes {
  int page = 0;
  std::vector<TagBox> boxes;
};

// Maps every replacement to the union box of its words on each line it touches; pages come
// in the order in which they first receive a box.
std::vector<PageBoxes> boxes_of(const BuiltText& built, const std::vector<Replacement>& spans) {
  std::vector<PageBoxes> pages;
  std::map<int, size_t> slot_of_page;
  for (const Replacement& span : spans) {
    const std::string tag = "[" + span.label + "]";
    // One union box per (page, block, line), in order of first appearance.
    std::vector<std::pair<std::tuple<int, int, int>, fz_rect>> groups;
    for (auto it = first_touched(built, span.start);
         it != built.index.end() && it->start < span.end; ++it) {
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

// What rewriting `page` must do: keep what the page shows, and clear each box under its tag,
// in the coordinates of the page's content.
PageRewrite plan_page(const OpenDocument& doc, pdf_page* page, const std::vector<TagBox>& boxes,
                      const LabelFont* label) {
  fz_context* ctx = doc.ctx();
  fz_matrix to_page{};
  fz_rect shown{};
  guarded(ctx, UNREADABLE, [&] {
    fz_rect mediabox;
    pdf_page_transform(ctx, page, &mediabox, &to_page);
    shown = fz_bound_page(ctx, &page->super);
  });
  const fz_matrix to_pdf = fz_invert_matrix(to_page);
  PageRewrite plan;
  plan.visible = fz_transform_rect(shown, to_pdf);
  plan.keep_marked_content_text = keep_marked_content_text_for_testing;
  if (!boxes.empty() && label != nullptr) {
    plan.font_name = free_font_name(doc, page);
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
  return plan;
}

// Tags whose words were not in the page's own content (a form field's text) come last, in a
// content stream of their own.
void append_undrawn_tags(const OpenDocument& doc, pdf_page* page, const PageRewrite& plan) {
  std::string rest;
  for (const AreaTag& tag : plan.tags) {
    if (!tag.drawn) {
      append_tag_content(rest, tag, plan.font_name);
    }
  }
  if (!rest.empty()) {
    rest = "q\n" + rest + "Q\n";
    fz_context* ctx = doc.ctx();
    pdf_document* pdf = doc.pdf();
    const char* data = rest.data();
    const size_t length = rest.size();
    guarded(ctx, UNREADABLE, [&] { append_page_content(ctx, pdf, page, data, length); });
  }
}

// Rewrites one page: what the reader is not shown goes, each box is cleared and gets its tag.
void rewrite(const OpenDocument& doc, int number, const std::vector<TagBox>& boxes,
             const LabelFont* label) {
  fz_context* ctx = doc.ctx();
  pdf_document* pdf = doc.pdf();
  PagePtr page = doc.load_page(number);
  pdf_page* raw = page.get();
  PageRewrite plan = plan_page(doc, raw, boxes, label);
  PageRewrite* planned = &plan;
  doc.charge_page(number);
  guarded(ctx, UNREADABLE, [&] { rewrite_page(ctx, pdf, raw, *planned); });
  append_undrawn_tags(doc, raw, plan);
}

}  // namespace

namespace detail {

void rewrite_pages(const OpenDocument& doc, const BuiltText& built,
                   const std::vector<Replacement>& spans) {
  const std::vector<PageBoxes> boxes = boxes_of(built, spans);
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
}

}  // namespace detail

namespace testing {

void keep_marked_content_text(bool keep) {
  keep_marked_content_text_for_testing = keep;
}

}  // namespace testing

}  // namespace vardelin::pdf
