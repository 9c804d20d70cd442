#include "restoration/scan.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "common/unicode.h"
#include "common/utf8.h"
#include "vocabulary/vocabulary.h"

namespace vardelin {
namespace {

// The words that begin a tag or an export reference, upper case.
constexpr std::array<std::string_view, KIND_COUNT + 1> TAG_WORDS = [] {
  std::array<std::string_view, KIND_COUNT + 1> words{};
  for (size_t k = 0; k < KIND_COUNT; ++k) {
    words[k] = KIND_NAMES[k];
  }
  words[KIND_COUNT] = EXPORT_WORD;
  return words;
}();

// The folded form of a letter of a tag word.
constexpr char32_t folded(char letter) {
  return static_cast<char32_t>(letter | 0x20);
}

constexpr size_t NONE = std::u32string_view::npos;

// A code point of the text and the units it takes. Code points give UTF-32 texts; UTF-8 texts,
// already checked valid, are decoded where a scanner needs more than ASCII, so the scanners
// find the same matches in both, at the offsets of each form.
struct Point {
  char32_t c;
  size_t units;
};

Point point_at(std::u32string_view text, size_t i) {
  return {text[i], 1};
}

Point point_at(std::string_view text, size_t i) {
  const auto first = static_cast<unsigned char>(text[i]);
  if (first < 0x80) {
    return {first, 1};  // most of a text, without a call
  }
  char32_t c = 0;
  const size_t units = decode_one(text, i, c);
  return {c, units == 0 ? 1 : units};  // never 0, on bytes the caller did not check
}

bool is_upper(char32_t c) {
  return c >= U'A' && c <= U'Z';
}
bool is_ascii_digit(char32_t c) {
  return c >= U'0' && c <= U'9';
}
bool is_label_char(char32_t c) {
  return is_upper(c) || is_ascii_digit(c) || c == U'_';
}
bool is_lower_hex(char32_t c) {
  return is_ascii_digit(c) || (c >= U'a' && c <= U'f');
}

// A unit as a code point when it is ASCII, or a value that no ASCII test accepts: bytes of a
// UTF-8 sequence are 0x80 and up.
template <class Char>
char32_t unit(Char c) {
  return static_cast<char32_t>(static_cast<std::make_unsigned_t<Char>>(c));
}

char32_t fold(char32_t c) {
  if (c < 0x80) {
    return c >= U'A' && c <= U'Z' ? c + 32 : c;
  }
  return fold_simple(c);
}

bool is_word(char32_t c) {
  if (c < 0x80) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') ||
           c == U'_';
  }
  return is_word_char(c);
}

// Whether a tag-like match may begin at a unit followed by another, one bit per pair (units
// above 0xFF count as 0xFF): at "[", or at the initial of a tag word in either case followed by
// its second letter in either case, or by a unit beyond ASCII, which may fold to that letter. No
// unit beyond ASCII folds to the initial of a tag word.
constexpr std::array<std::array<uint64_t, 4>, 256> MAY_BEGIN = [] {
  std::array<std::array<uint64_t, 4>, 256> table{};
  const auto set = [&table](size_t first, size_t second) {
    table[first][second / 64] |= uint64_t{1} << (second % 64);
  };
  for (size_t second = 0; second < 256; ++second) {
    set('[', second);
  }
  for (std::string_view word : TAG_WORDS) {
    for (char first : {word[0], static_cast<char>(word[0] | 0x20)}) {
      for (char second : {word[1], static_cast<char>(word[1] | 0x20)}) {
        set(static_cast<size_t>(first), static_cast<size_t>(second));
      }
      for (size_t second = 0x80; second < 256; ++second) {
        set(static_cast<size_t>(first), second);
      }
    }
  }
  return table;
}();

template <class Char>
bool may_begin(std::basic_string_view<Char> text, size_t at) {
  const auto byte = [](Char c) { return std::min<char32_t>(unit(c), 0xFF); };
  const char32_t second = at + 1 < text.size() ? byte(text[at + 1]) : 0;
  return ((MAY_BEGIN[byte(text[at])][second / 64] >> (second % 64)) & 1) != 0;
}

// The code point that ends just before `at`, when `at` is not the start of the text.
char32_t point_before(std::u32string_view text, size_t at) {
  return text[at - 1];
}

char32_t point_before(std::string_view text, size_t at) {
  size_t start = at - 1;
  while (start > 0 && at - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    --start;
  }
  return point_at(text, start).c;
}

// The end of the tag word that begins at `at`, matched case-insensitively, or NONE.
template <class Char>
size_t tag_word_end(std::basic_string_view<Char> text, size_t at) {
  if (at >= text.size()) {
    return NONE;
  }
  const Point first = point_at(text, at);
  const char32_t initial = fold(first.c);
  for (std::string_view word : TAG_WORDS) {
    if (initial != folded(word[0])) {
      continue;
    }
    size_t i = at + first.units;
    size_t k = 1;
    while (k < word.size() && i < text.size()) {
      const Point p = point_at(text, i);
      if (fold(p.c) != folded(word[k])) {
        break;
      }
      i += p.units;
      ++k;
    }
    if (k == word.size()) {
      return i;
    }
  }
  return NONE;
}

template <class Char>
size_t skip_whitespace(std::basic_string_view<Char> text, size_t i) {
  while (i < text.size()) {
    const Point p = point_at(text, i);
    if (!is_whitespace(p.c)) {
      break;
    }
    i += p.units;
  }
  return i;
}

// "[", whitespace, a tag word, then "_", whitespace, "-" or "]".
template <class Char>
size_t bracketed_end(std::basic_string_view<Char> text, size_t at) {
  const size_t word_end = tag_word_end(text, skip_whitespace(text, at + 1));
  if (word_end == NONE || word_end >= text.size()) {
    return NONE;
  }
  const Point next = point_at(text, word_end);
  if (next.c == U'_' || next.c == U'-' || next.c == U']' || is_whitespace(next.c)) {
    return word_end + next.units;
  }
  return NONE;
}

// A tag word at the start of a word, then "_", or digits (after an optional "-") ending a word.
template <class Char>
size_t bare_end(std::basic_string_view<Char> text, size_t at) {
  const size_t word_end = tag_word_end(text, at);
  if (word_end == NONE || word_end >= text.size()) {
    return NONE;
  }
  if (unit(text[word_end]) == U'_') {
    return word_end + 1;
  }
  size_t i = word_end + (unit(text[word_end]) == U'-' ? 1 : 0);
  const size_t digits = i;
  while (i < text.size()) {
    const Point p = point_at(text, i);
    if (!is_decimal_digit(p.c)) {
      break;
    }
    i += p.units;
  }
  if (i > digits && (i == text.size() || !is_word(point_at(text, i).c))) {
    return i;
  }
  return NONE;
}

template <class Char>
std::vector<TextSpan> tags_in(std::basic_string_view<Char> text) {
  std::vector<TextSpan> out;
  const size_t n = text.size();
  for (size_t i = text.find(Char('[')); i != NONE; i = text.find(Char('['), i + 1)) {
    if (i + 1 >= n || !is_upper(unit(text[i + 1]))) {
      continue;
    }
    // The label runs to the first character outside [A-Z0-9_] and must end with "]"; its first
    // underscore must come before any digit and not be its last character.
    size_t j = i + 2;
    size_t first_digit = NONE;
    size_t first_underscore = NONE;
    while (j < n && is_label_char(unit(text[j]))) {
      if (text[j] == Char('_') && first_underscore == NONE) {
        first_underscore = j;
      } else if (is_ascii_digit(unit(text[j])) && first_digit == NONE) {
        first_digit = j;
      }
      ++j;
    }
    if (j < n && text[j] == Char(']') && first_underscore != NONE &&
        first_underscore < first_digit && first_underscore + 1 < j) {
      out.push_back({i, j + 1});
      i = j;
    }
  }
  return out;
}

template <class Char>
std::vector<TextSpan> markers_in(std::basic_string_view<Char> text) {
  const std::string marker_start = "[" + std::string(EXPORT_WORD) + "_";
  const std::basic_string<Char> prefix(marker_start.begin(), marker_start.end());
  const size_t length = prefix.size() + 32 + 1;
  std::vector<TextSpan> out;
  for (size_t i = text.find(prefix); i != NONE; i = text.find(prefix, i + 1)) {
    if (text.size() - i < length || text[i + length - 1] != Char(']')) {
      continue;
    }
    bool hex = true;
    for (size_t k = i + prefix.size(); k < i + length - 1 && hex; ++k) {
      hex = is_lower_hex(unit(text[k]));
    }
    if (hex) {
      out.push_back({i, i + length});
      i += length - 1;
    }
  }
  return out;
}

template <class Char>
std::optional<TextSpan> first_tag_like(std::basic_string_view<Char> text) {
  // A match begins at "[" or at a tag word after no word character. Both begin with an ASCII
  // unit, which UTF-8 never holds inside a longer sequence, so the text is passed unit by unit
  // with one table test, and only the rare places that pass it look at what precedes them.
  for (size_t i = 0; i < text.size(); ++i) {
    if (!may_begin(text, i)) {
      continue;
    }
    const bool bracket = text[i] == Char('[');
    if (!bracket && i > 0 && is_word(point_before(text, i))) {
      continue;
    }
    const size_t end = bracket ? bracketed_end(text, i) : bare_end(text, i);
    if (end != NONE) {
      return TextSpan{i, end};
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<TextSpan> scan_tags(std::u32string_view text) {
  return tags_in(text);
}
std::vector<TextSpan> scan_tags(std::string_view utf8) {
  return tags_in(utf8);
}

std::vector<TextSpan> scan_markers(std::u32string_view text) {
  return markers_in(text);
}
std::vector<TextSpan> scan_markers(std::string_view utf8) {
  return markers_in(utf8);
}

std::optional<TextSpan> scan_tag_like(std::u32string_view text) {
  return first_tag_like(text);
}
std::optional<TextSpan> scan_tag_like(std::string_view utf8) {
  return first_tag_like(utf8);
}

}  // namespace vardelin
