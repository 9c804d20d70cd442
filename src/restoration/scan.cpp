#include "restoration/scan.h"

#include <array>
#include <string_view>

#include "common/unicode.h"

namespace vardelin {
namespace {

constexpr std::array<std::string_view, 10> TAG_WORDS = {
    "vardelin",  "organisation", "adresse", "confidentiel", "email",
    "telephone", "iban",         "date",    "identifiant",  "dossier"};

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

// True when a tag word may begin with these two characters, in any case: a quick test that
// spares most words of a text the full comparison. No character outside ASCII folds to the
// first letter of a tag word.
bool may_begin_tag_word(std::u32string_view text, size_t at) {
  if (at + 1 >= text.size() || text[at] >= 0x80) {
    return false;
  }
  const char32_t first = text[at] | 0x20;
  const char32_t second = fold(text[at + 1]);
  for (std::string_view word : TAG_WORDS) {
    if (first == static_cast<char32_t>(word[0]) && second == static_cast<char32_t>(word[1])) {
      return true;
    }
  }
  return false;
}

// The end of the tag word that begins at `at`, matched case-insensitively, or npos.
size_t tag_word_end(std::u32string_view text, size_t at) {
  if (at >= text.size()) {
    return std::u32string_view::npos;
  }
  const char32_t first = fold(text[at]);
  for (std::string_view word : TAG_WORDS) {
    if (first != static_cast<char32_t>(word[0]) || text.size() - at < word.size()) {
      continue;
    }
    size_t k = 1;
    while (k < word.size() && fold(text[at + k]) == static_cast<char32_t>(word[k])) {
      ++k;
    }
    if (k == word.size()) {
      return at + k;
    }
  }
  return std::u32string_view::npos;
}

// "[", whitespace, a tag word, then "_", whitespace, "-" or "]".
size_t bracketed_end(std::u32string_view text, size_t at) {
  size_t i = at + 1;
  while (i < text.size() && is_whitespace(text[i])) {
    ++i;
  }
  const size_t word_end = tag_word_end(text, i);
  if (word_end == std::u32string_view::npos || word_end >= text.size()) {
    return std::u32string_view::npos;
  }
  const char32_t next = text[word_end];
  if (next == U'_' || next == U'-' || next == U']' || is_whitespace(next)) {
    return word_end + 1;
  }
  return std::u32string_view::npos;
}

// A tag word at the start of a word, then "_", or digits (after an optional "-") ending a word.
size_t bare_end(std::u32string_view text, size_t at) {
  const size_t word_end = tag_word_end(text, at);
  if (word_end == std::u32string_view::npos || word_end >= text.size()) {
    return std::u32string_view::npos;
  }
  if (text[word_end] == U'_') {
    return word_end + 1;
  }
  size_t i = word_end + (text[word_end] == U'-' ? 1 : 0);
  const size_t digits = i;
  while (i < text.size() && is_decimal_digit(text[i])) {
    ++i;
  }
  if (i > digits && (i == text.size() || !is_word(text[i]))) {
    return i;
  }
  return std::u32string_view::npos;
}

}  // namespace

std::vector<TextSpan> scan_tags(std::u32string_view text) {
  std::vector<TextSpan> out;
  const size_t n = text.size();
  for (size_t i = text.find(U'['); i != std::u32string_view::npos; i = text.find(U'[', i + 1)) {
    if (i + 1 >= n || !is_upper(text[i + 1])) {
      continue;
    }
    // The label runs to the first character outside [A-Z0-9_] and must end with "]"; its first
    // underscore must come before any digit and not be its last character.
    size_t j = i + 2;
    size_t first_digit = std::u32string_view::npos;
    size_t first_underscore = std::u32string_view::npos;
    while (j < n && is_label_char(text[j])) {
      if (text[j] == U'_' && first_underscore == std::u32string_view::npos) {
        first_underscore = j;
      } else if (is_ascii_digit(text[j]) && first_digit == std::u32string_view::npos) {
        first_digit = j;
      }
      ++j;
    }
    if (j < n && text[j] == U']' && first_underscore != std::u32string_view::npos &&
        first_underscore < first_digit && first_underscore + 1 < j) {
      out.push_back({i, j + 1});
      i = j;
    }
  }
  return out;
}

std::vector<TextSpan> scan_markers(std::u32string_view text) {
  constexpr std::u32string_view PREFIX = U"[DOSSIER_";
  constexpr size_t LENGTH = PREFIX.size() + 32 + 1;
  std::vector<TextSpan> out;
  for (size_t i = text.find(PREFIX); i != std::u32string_view::npos; i = text.find(PREFIX, i + 1)) {
    if (text.size() - i < LENGTH || text[i + LENGTH - 1] != U']') {
      continue;
    }
    bool hex = true;
    for (size_t k = i + PREFIX.size(); k < i + LENGTH - 1 && hex; ++k) {
      hex = is_lower_hex(text[k]);
    }
    if (hex) {
      out.push_back({i, i + LENGTH});
      i += LENGTH - 1;
    }
  }
  return out;
}

std::optional<TextSpan> scan_tag_like(std::u32string_view text) {
  bool after_word = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char32_t c = text[i];
    size_t end = std::u32string_view::npos;
    if (c == U'[') {
      end = bracketed_end(text, i);
    } else if (!after_word && may_begin_tag_word(text, i)) {
      end = bare_end(text, i);
    }
    if (end != std::u32string_view::npos) {
      return TextSpan{i, end};
    }
    after_word = is_word(c);
  }
  return std::nullopt;
}

}  // namespace vardelin
