#include "pdf/extraction.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <string>
#include <utility>

#include "common/errors.h"
#include "common/unicode.h"
#include "pdf/unicode_maps.h"

namespace vardelin::pdf::detail {

namespace {

// Ligatures kept as written, whitespace kept (it separates words), glyphs outside the page
// dropped: a reader sees none of them.
constexpr int STEXT_FLAGS =
    FZ_STEXT_PRESERVE_LIGATURES | FZ_STEXT_PRESERVE_WHITESPACE | FZ_STEXT_MEDIABOX_CLIP;

// MuPDF may hand out values that are not Unicode scalars (broken ToUnicode maps); they would
// make the text unencodable downstream.
char32_t scalar_or_replacement(int c) {
  if (c < 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    return U'\uFFFD';
  }
  return static_cast<char32_t>(c);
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

// Drops the lying maps of the fonts that page `number` uses; returns whether it dropped any.
bool drop_lying_maps(const OpenDocument& doc, int number) {
  fz_context* ctx = doc.ctx();
  pdf_document* pdf = doc.pdf();
  constexpr int CAPACITY = 256;
  std::array<pdf_obj*, CAPACITY> fonts{};
  pdf_obj** list = fonts.data();
  const int count = guarded(ctx, UNREADABLE, [&] {
    return fonts_with_unicode_maps(ctx, pdf, pdf_lookup_page_obj(ctx, pdf, number), list, CAPACITY);
  });
  std::vector<ObjPtr> owned;
  for (int i = 0; i < count; ++i) {
    owned.push_back(own(ctx, fonts[static_cast<size_t>(i)]));
  }
  bool dropped = false;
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
  return dropped;
}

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

// The characters of `page` (page `number`) as MuPDF's text device reads them, once its work is
// counted; the device is closed and dropped.
StextPagePtr read_characters(const OpenDocument& doc, pdf_page* page, int number,
                             bool contents_only) {
  fz_context* ctx = doc.ctx();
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
  return text;
}

// The characters' words, split at whitespace and at note marks, with their blocks and lines
// numbered among the text blocks.
std::vector<Word> words_of(const fz_stext_page& text) {
  std::vector<Word> words;
  int block_number = 0;
  for (fz_stext_block* block = text.first_block; block != nullptr; block = block->next) {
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

}  // namespace

bool separates_words(int c) {
  return c <= 32 || c == 0xA0 || (c >= 0x202A && c <= 0x202E);
}

void trust_drawn_glyphs(const OpenDocument& doc) {
  bool dropped = false;
  for (int number = 0; number < doc.page_count(); ++number) {
    dropped = drop_lying_maps(doc, number) || dropped;
  }
  if (dropped) {
    // Fonts already loaded keep the old map in MuPDF's cache.
    fz_context* ctx = doc.ctx();
    guarded(ctx, UNREADABLE, [&] { fz_empty_store(ctx); });
  }
}

std::vector<Word> page_words(const OpenDocument& doc, int number, bool contents_only) {
  const PagePtr page = doc.load_page(number);
  const StextPagePtr text = read_characters(doc, page.get(), number, contents_only);
  return words_of(*text);
}

PageWords document_words(const OpenDocument& doc) {
  size_t chars_left = MAX_EXTRACTED_CHARS;
  PageWords pages;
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

BuiltText build_text(const PageWords& pages) {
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

std::vector<IndexEntry>::const_iterator first_touched(const BuiltText& built, size_t start) {
  return std::upper_bound(built.index.begin(), built.index.end(), start,
                          [](size_t at, const IndexEntry& e) { return at < e.end; });
}

}  // namespace vardelin::pdf::detail
