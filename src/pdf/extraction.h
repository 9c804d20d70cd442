#pragma once

// Module-private: the words of a document's pages as a reader sees them, and the text built
// from them with the place of each word, which detection reads and the tags are placed from.

#include <mupdf/fitz.h>

#include <cstddef>
#include <string>
#include <vector>

#include "pdf/open_document.h"

namespace vardelin::pdf::detail {

// One word of a page: its text as extracted, its box in page space (y downwards) and the
// block and line that hold it.
struct Word {
  std::u32string text;
  fz_rect box{};
  int block = 0;
  int line = 0;
};

// The words of each page, in page order.
using PageWords = std::vector<std::vector<Word>>;

// Where one word of the built text came from.
struct IndexEntry {
  size_t start = 0;
  size_t end = 0;
  int page = 0;
  fz_rect box{};
  int block = 0;
  int line = 0;
};

// A document's text and, in text order, where each of its words came from.
struct BuiltText {
  std::u32string text;
  std::vector<IndexEntry> index;
};

// True for the code points at which MuPDF's characters are split into words.
bool separates_words(int c);

// Drops every /ToUnicode map that reads a simple font's glyphs as other letters than they show,
// so that what extraction reads, and detection sees, is what is drawn. A font without glyph
// names (most embedded subsets of composite fonts) cannot be checked this way and keeps its map.
void trust_drawn_glyphs(const OpenDocument& doc);

// The words of one page as a reader sees them: page contents, and unless `contents_only`
// annotations and widgets, in MuPDF's reading order, split at whitespace.
std::vector<Word> page_words(const OpenDocument& doc, int number, bool contents_only = false);

// The words of every page. A document whose pages yield more than MAX_EXTRACTED_CHARS
// characters is refused as unreadable before it can take the memory that such a text costs.
PageWords document_words(const OpenDocument& doc);

// True when the words hold at least MIN_ALPHA_CHARS_PER_PAGE letters.
bool has_enough_letters(const std::vector<Word>& words);

// The text and its index. Words are joined by one space, except that the piece of a cut
// address and the first word of the next line of its block are read as one word, so that the
// address is found whole; each piece keeps its own index entry and box. Each page ends with
// PAGE_BREAK.
BuiltText build_text(const PageWords& pages);

// The first index entry that ends after `start`: the first word that a span from `start`
// touches.
std::vector<IndexEntry>::const_iterator first_touched(const BuiltText& built, size_t start);

}  // namespace vardelin::pdf::detail
