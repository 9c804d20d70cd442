#include "redaction/patterns.h"

#include <algorithm>

#include "common/unicode.h"
#include "redaction/rules.h"

namespace vardelin {
namespace {

constexpr size_t NOWHERE = std::u32string_view::npos;

bool is_word(char32_t c) {
  if (c < 0x80) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') ||
           c == U'_';
  }
  return is_word_char(c);
}

// \d: general category Nd.
bool is_digit(char32_t c) {
  return c < 0x80 ? c >= U'0' && c <= U'9' : is_decimal_digit(c);
}

// A letter under caseless matching: ASCII letters and the two characters that fold to one
// (long s and the Kelvin sign); returns the lower-case ASCII letter, or 0.
char32_t ascii_letter_folded(char32_t c) {
  if (c < 0x80) {
    const char32_t lower = c | 0x20;
    return lower >= U'a' && lower <= U'z' ? lower : 0;
  }
  const char32_t f = fold_simple(c);
  return f >= U'a' && f <= U'z' ? f : 0;
}

// [A-Z0-9] under caseless matching.
bool is_alnum_caseless(char32_t c) {
  return (c >= U'0' && c <= U'9') || ascii_letter_folded(c) != 0;
}

bool is_email_special(char32_t c) {
  return std::u32string_view(U"!#$%&'*/=?^`{|}~").find(c) != std::u32string_view::npos;
}

// The local part of an address: word characters and . ! # $ % & ' * + / = ? ^ ` { | } ~ -.
bool is_local(char32_t c) {
  return is_word(c) || c == U'.' || c == U'+' || c == U'-' || is_email_special(c);
}

bool is_domain(char32_t c) {
  return is_word(c) || c == U'-';
}

bool is_phone_separator(char32_t c) {
  return c == U' ' || c == U'.' || c == 0xA0 || c == U'-';
}

bool is_iban_separator(char32_t c) {
  return c == U' ' || c == 0xA0 || c == U'-';
}

bool is_upper(char32_t c) {
  return c >= U'A' && c <= U'Z';
}

// The first position from `from` whose code point may interest a scanner, or the end of the
// text. Sixteen code points are tested at a time by a loop the compiler vectorises, so the long
// stretches where nothing can match cost little; `may_interest` must be free of branches.
template <class Test>
size_t skip_to(std::u32string_view text, size_t from, Test may_interest) {
  constexpr size_t BLOCK = 16;
  const size_t n = text.size();
  const char32_t* data = text.data();
  size_t i = from;
  while (i + BLOCK <= n) {
    unsigned found = 0;
    // Kept as a loop: unrolled first, it would not be vectorised.
#pragma GCC unroll 1
    for (size_t k = 0; k < BLOCK; ++k) {
      found |= static_cast<unsigned>(may_interest(data[i + k]));
    }
    if (found != 0) {
      break;
    }
    i += BLOCK;
  }
  while (i < n && !may_interest(text[i])) {
    ++i;
  }
  return i;
}

// A code point that may be a decimal digit: ASCII digits, and everything from the first other
// one on.
bool may_be_digit(char32_t c) {
  return (c - U'0' < 10u) | (c >= 0x660);
}

// The end of a match of the telephone pattern that starts at `i` (whose left side is already
// checked), or NOWHERE. Every optional part is decided by the next character alone, so the
// pattern never needs to go back on a choice.
size_t phone_end(std::u32string_view text, size_t i) {
  const size_t n = text.size();
  const auto at = [&](size_t k) -> char32_t { return k < n ? text[k] : 0; };
  size_t j = i;
  if (at(j) == U'0' && at(j + 1) >= U'1' && at(j + 1) <= U'9') {
    j += 2;
  } else {
    if (text.substr(i).starts_with(U"+33")) {
      j += 3;
    } else if (text.substr(i).starts_with(U"0033")) {
      j += 4;
    } else {
      return NOWHERE;
    }
    if (is_phone_separator(at(j))) {
      ++j;
    }
    if (at(j) == U'(' && at(j + 1) == U'0' && at(j + 2) == U')') {
      j += 3;
      if (is_phone_separator(at(j))) {
        ++j;
      }
    }
    if (at(j) < U'1' || at(j) > U'9') {
      return NOWHERE;
    }
    ++j;
  }
  for (int group = 0; group < 4; ++group) {
    if (is_phone_separator(at(j))) {
      ++j;
    }
    if (j + 1 >= n || !is_digit(text[j]) || !is_digit(text[j + 1])) {
      return NOWHERE;
    }
    j += 2;
  }
  return j < n && is_digit(text[j]) ? NOWHERE : j;
}

// The end of an IBAN that starts at `i` (whose left side is already checked), or NOWHERE.
size_t iban_end(std::u32string_view text, size_t i) {
  const size_t n = text.size();
  if (i + 4 > n) {
    return NOWHERE;
  }
  const char32_t first = ascii_letter_folded(text[i]);
  const char32_t second = ascii_letter_folded(text[i + 1]);
  int length = 0;
  for (const auto& [country, total] : IBAN_LENGTHS) {
    if (first == static_cast<char32_t>(country[0] | 0x20) &&
        second == static_cast<char32_t>(country[1] | 0x20)) {
      length = total;
      break;
    }
  }
  if (length == 0 || !is_digit(text[i + 2]) || !is_digit(text[i + 3])) {
    return NOWHERE;
  }
  size_t j = i + 4;
  for (int k = 0; k < length - 4; ++k) {
    if (j < n && is_iban_separator(text[j])) {
      ++j;
    }
    if (j >= n || !is_alnum_caseless(text[j])) {
      return NOWHERE;
    }
    ++j;
  }
  return j < n && is_alnum_caseless(text[j]) ? NOWHERE : j;
}

bool may_begin_iban(char32_t c) {
  switch (c | 0x20) {
    case U'f':
    case U'b':
    case U'd':
    case U'e':
    case U'i':
    case U'g':
    case U'n':
    case U'c':
    case U'l':
      return c < 0x80;
    default:
      return false;
  }
}

// The normalised text without whitespace, parentheses, full stops and hyphens, which do not
// belong to a number's value. ASCII text, the usual case, takes one pass.
std::u32string without_separators(std::u32string_view text) {
  const bool ascii = std::all_of(text.begin(), text.end(), [](char32_t c) { return c < 0x80; });
  const std::u32string normal = ascii ? std::u32string() : normalize(text);
  const std::u32string_view source = ascii ? text : std::u32string_view(normal);
  std::u32string out;
  out.reserve(source.size());
  for (char32_t c : source) {
    if (!is_whitespace(c) && c != U'(' && c != U')' && c != U'.' && c != U'-') {
      out += c >= U'A' && c <= U'Z' ? c + 32 : c;
    }
  }
  return out;
}

}  // namespace

const Regex& email_pattern() {
  static const Regex pattern(R"((?<![\w.+-])[\w.!#$%&'*+/=?^`{|}~-]+@[\w-]+(?:\.[\w-]+)+(?![\w-]))",
                             Regex::caseless);
  return pattern;
}

const Regex& phone_pattern() {
  static const Regex pattern(
      R"((?<!\w)(?:0[1-9]|(?:\+33|0033)[ .\x{a0}-]?(?:\(0\)[ .\x{a0}-]?)?[1-9])(?:[ .\x{a0}-]?\d{2}){4}(?!\d))");
  return pattern;
}

std::string iban_pattern_source() {
  std::string source = R"((?<!\w)(?:)";
  for (size_t i = 0; i < IBAN_LENGTHS.size(); ++i) {
    const auto& [country, length] = IBAN_LENGTHS[i];
    if (i > 0) {
      source += '|';
    }
    source += country;
    source += R"(\d{2}(?:[ \x{a0}-]?[A-Z0-9]){)" + std::to_string(length - 4) + "}";
  }
  source += ")(?![A-Z0-9])";
  return source;
}

const Regex& iban_pattern() {
  static const Regex pattern(iban_pattern_source(), Regex::caseless);
  return pattern;
}

const Regex& tag_shaped_pattern() {
  static const Regex pattern(R"(\[[A-Z][A-Z_]*_[0-9]+\])");
  return pattern;
}

std::vector<TextSpan> find_emails(std::u32string_view text) {
  std::vector<TextSpan> out;
  const size_t n = text.size();
  size_t from = 0;
  const auto is_at = [](char32_t c) { return c == U'@'; };
  for (size_t at = skip_to(text, 0, is_at); at < n; at = skip_to(text, at + 1, is_at)) {
    // The local part cannot hold "@", so a match uses the first "@" after its start: the
    // leftmost start is the first place before this "@" whose left side allows one.
    size_t start = at;
    while (start > from && is_local(text[start - 1])) {
      --start;
    }
    const auto left_allows = [&](size_t i) {
      const char32_t before = i == 0 ? 0 : text[i - 1];
      return i == 0 || !(is_word(before) || before == U'.' || before == U'+' || before == U'-');
    };
    while (start < at && !left_allows(start)) {
      ++start;
    }
    if (start == at) {
      continue;
    }
    // The domain: a run of word characters and hyphens, then as many ".run" as there are.
    size_t j = at + 1;
    while (j < n && is_domain(text[j])) {
      ++j;
    }
    if (j == at + 1) {
      continue;
    }
    size_t end = NOWHERE;
    while (j < n && text[j] == U'.') {
      size_t k = j + 1;
      while (k < n && is_domain(text[k])) {
        ++k;
      }
      if (k == j + 1) {
        break;
      }
      end = j = k;
    }
    if (end == NOWHERE) {
      continue;
    }
    out.push_back({start, end});
    from = end;
    at = end - 1;
  }
  return out;
}

std::vector<TextSpan> find_phones(std::u32string_view text) {
  std::vector<TextSpan> out;
  const auto may_begin = [](char32_t c) { return (c == U'0') | (c == U'+'); };
  for (size_t i = skip_to(text, 0, may_begin); i < text.size();
       i = skip_to(text, i + 1, may_begin)) {
    if (i > 0 && is_word(text[i - 1])) {
      continue;
    }
    const size_t end = phone_end(text, i);
    if (end != NOWHERE) {
      out.push_back({i, end});
      i = end - 1;
    }
  }
  return out;
}

std::vector<TextSpan> find_ibans(std::u32string_view text) {
  // An IBAN has two check digits after its two letters: look for digit pairs, far rarer in
  // prose than the letters that may begin a country code.
  std::vector<TextSpan> out;
  for (size_t d = 2; d + 1 < text.size(); ++d) {
    // Straight to the next place where text[d + 1] may be a digit.
    d = skip_to(text, d + 1, may_be_digit) - 1;
    if (d + 1 >= text.size()) {
      break;
    }
    if (!is_digit(text[d + 1])) {
      ++d;
      continue;
    }
    const size_t i = d - 2;
    if (!is_digit(text[d]) || !may_begin_iban(text[i]) || (i > 0 && is_word(text[i - 1]))) {
      continue;
    }
    const size_t end = iban_end(text, i);
    if (end != NOWHERE) {
      out.push_back({i, end});
      d = end + 1;
    }
  }
  return out;
}

std::vector<TextSpan> find_tag_shaped(std::u32string_view text) {
  std::vector<TextSpan> out;
  const size_t n = text.size();
  const auto is_bracket = [](char32_t c) { return c == U'['; };
  for (size_t i = skip_to(text, 0, is_bracket); i < n; i = skip_to(text, i + 1, is_bracket)) {
    if (i + 1 >= n || !is_upper(text[i + 1])) {
      continue;
    }
    // Letters and underscores, the last of them an underscore, then digits and "]".
    size_t j = i + 2;
    while (j < n && (is_upper(text[j]) || text[j] == U'_')) {
      ++j;
    }
    if (j == i + 2 || text[j - 1] != U'_') {
      continue;
    }
    size_t k = j;
    while (k < n && text[k] >= U'0' && text[k] <= U'9') {
      ++k;
    }
    if (k > j && k < n && text[k] == U']') {
      out.push_back({i, k + 1});
      i = k;
    }
  }
  return out;
}

std::u32string phone_canonical(std::u32string_view number) {
  std::u32string digits = without_separators(number);
  const std::u32string_view view(digits);
  const size_t prefix = view.starts_with(U"+33") ? 3 : view.starts_with(U"0033") ? 4 : 0;
  if (prefix > 0) {
    // The national form: "0" then the rest without its leading zeros.
    size_t rest = prefix;
    while (rest < digits.size() && digits[rest] == U'0') {
      ++rest;
    }
    digits.replace(0, rest, U"0");
  }
  return digits;
}

std::u32string iban_canonical(std::u32string_view iban) {
  return without_separators(iban);
}

}  // namespace vardelin
