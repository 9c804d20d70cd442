/*
 * Implements the Unicode services of unicode.h on ICU, mostly over UTF-32 code points.
 * Whole-string operations convert to ICU's UTF-16 strings through to_icu and back through
 * from_icu. Cheap tests keep ICU out of common cases: ASCII is answered inline, is_nfc tries
 * "below U+0300" and then per-character inertness before a full ICU check, and nfc copies its
 * input when is_nfc says yes. Word characters of the BMP come from one table built on first use.
 * ICU failures surface as std::runtime_error.
 */
#include "common/unicode.h"

#include <unicode/errorcode.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <memory>
#include <stdexcept>

#include "common/utf8.h"

namespace vardelin {
namespace {

// Reads the char32_t units as UChar32, both 32-bit, through ICU's UTF-32 entry point into a UTF-16
// string.
icu::UnicodeString to_icu(std::u32string_view text) {
  return icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(text.data()),
                                       static_cast<int32_t>(text.size()));
}

std::u32string from_icu(const icu::UnicodeString& s) {
  // Sized exactly by countChar32, so toUTF32 fills every slot with no room for a terminator; ICU
  // then reports U_STRING_NOT_TERMINATED_WARNING, which the next test accepts as success.
  std::u32string out(static_cast<size_t>(s.countChar32()), U'\0');
  UErrorCode status = U_ZERO_ERROR;
  s.toUTF32(reinterpret_cast<UChar32*>(out.data()), static_cast<int32_t>(out.size()), status);
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) {
    throw std::runtime_error("ICU conversion failed");
  }
  return out;
}

// true gives the NFC instance, false the NFKD one; ICU owns the returned instance, so callers keep
// only a reference and free nothing.
const icu::Normalizer2& normalizer(bool compose) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = compose ? icu::Normalizer2::getNFCInstance(status)
                                      : icu::Normalizer2::getNFKDInstance(status);
  if (U_FAILURE(status) || n == nullptr) {
    throw std::runtime_error("ICU normaliser unavailable");
  }
  return *n;
}

// Below U+0300 there is no combining mark and every character is its own NFC form.
bool below_combining(std::u32string_view text) {
  // Stops at the first code point at or above U+0300; empty text counts as below.
  for (char32_t c : text) {
    if (c >= 0x300) {
      return false;
    }
  }
  return true;
}

// Word characters of the Basic Multilingual Plane, computed once: the matchers ask millions of
// times.
const std::bitset<0x10000>& bmp_word_table() {
  // Built once, on the first call, by the same test that is_word_char applies above the BMP
  // (letter, numeric value or underscore), so both ranges agree.
  static const auto table = [] {
    auto t = std::make_unique<std::bitset<0x10000>>();
    for (char32_t c = 0; c < 0x10000; ++c) {
      const int8_t type = u_charType(static_cast<UChar32>(c));
      const bool letter = type >= U_UPPERCASE_LETTER && type <= U_OTHER_LETTER;
      const bool numeric = u_getNumericValue(static_cast<UChar32>(c)) != U_NO_NUMERIC_VALUE;
      (*t)[c] = letter || numeric || c == U'_';
    }
    return t;
  }();
  return *table;
}

}  // namespace

// Only lead bytes can reach 0xCC, since continuation bytes lie in 0x80..0xBF. Example: "é" is C3
// A9, maximum 0xC3, so true; U+0300 is CC 80, so false.
bool below_combining(std::string_view utf8) {
  // From U+0300 up the lead byte is 0xCC or more; a maximum needs no branch.
  unsigned char top = 0;
  for (char c : utf8) {
    top = std::max(top, static_cast<unsigned char>(c));
  }
  return top < 0xCC;
}

bool is_nfc(std::u32string_view text) {
  if (below_combining(text)) {
    return true;
  }
  // Most texts go above U+0300 only with characters that nothing composes with and that stay as
  // they are (’, €, –): asked one at a time, they spare copying the whole text to UTF-16.
  const icu::Normalizer2& composer = normalizer(true);
  const bool inert = std::all_of(text.begin(), text.end(), [&composer](char32_t c) {
    return c < 0x300 || composer.isInert(static_cast<UChar32>(c));
  });
  if (inert) {
    return true;
  }
  UErrorCode status = U_ZERO_ERROR;
  // The full check on a UTF-16 copy; a failing status counts as not normalised, so nfc then
  // normalises.
  const bool yes = composer.isNormalized(to_icu(text), status);
  return U_SUCCESS(status) && yes;
}

std::u32string nfc(std::u32string_view text) {
  // Already composed: a plain copy, no round trip through ICU.
  if (is_nfc(text)) {
    return std::u32string(text);
  }
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString out = normalizer(true).normalize(to_icu(text), status);
  if (U_FAILURE(status)) {
    throw std::runtime_error("NFC normalisation failed");
  }
  return from_icu(out);
}

std::u32string nfkd(std::u32string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString out = normalizer(false).normalize(to_icu(text), status);
  if (U_FAILURE(status)) {
    throw std::runtime_error("NFKD normalisation failed");
  }
  return from_icu(out);
}

std::u32string fold_full(std::u32string_view text) {
  bool ascii = true;
  // Any code point from 0x80 up sends the whole text to ICU.
  for (char32_t c : text) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    std::u32string out(text);
    for (char32_t& c : out) {
      // Adding 32 maps A..Z onto a..z: 'Q' (0x51) becomes 0x71, 'q'.
      if (c >= U'A' && c <= U'Z') {
        c += 32;
      }
    }
    return out;
  }
  icu::UnicodeString s = to_icu(text);
  // Full folding may change the length, as one code point can fold to several.
  s.foldCase(U_FOLD_CASE_DEFAULT);
  return from_icu(s);
}

char32_t fold_simple(char32_t c) {
  if (c < 0x80) {
    return (c >= U'A' && c <= U'Z') ? c + 32 : c;
  }
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
}

int combining_class(char32_t c) {
  return u_getCombiningClass(static_cast<UChar32>(c));
}

bool is_letter(char32_t c) {
  const int8_t type = u_charType(static_cast<UChar32>(c));
  return type >= U_UPPERCASE_LETTER && type <= U_OTHER_LETTER;
}

bool is_decimal_digit(char32_t c) {
  // No decimal digit lies between "9" and ARABIC-INDIC DIGIT ZERO: accented letters, frequent
  // in French, need no lookup.
  if (c < 0x660) {
    return c >= U'0' && c <= U'9';
  }
  return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}

bool has_numeric_value(char32_t c) {
  return u_getNumericValue(static_cast<UChar32>(c)) != U_NO_NUMERIC_VALUE;
}

bool is_whitespace(char32_t c) {
  if (c < 0x80) {
    // 0x09..0x0D are tab to carriage return; 0x1C..0x20 are the four separators and space,
    // matching SPACE_CLASS_BODY.
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
  }
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The remaining spaces U+2000..U+200A form one range.
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_word_char(char32_t c) {
  // Three tiers: ASCII inline, the BMP from the precomputed table, higher planes by two ICU
  // queries.
  if (c < 0x80) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') ||
           c == U'_';
  }
  if (c < 0x10000) {
    return bmp_word_table()[c];
  }
  return is_letter(c) || has_numeric_value(c);
}

// Returns a view into `text`; all-whitespace or empty text yields an empty view.
std::u32string_view trim_whitespace(std::u32string_view text) {
  size_t start = 0;
  size_t end = text.size();
  while (start < end && is_whitespace(text[start])) {
    ++start;
  }
  while (end > start && is_whitespace(text[end - 1])) {
    --end;
  }
  return text.substr(start, end - start);
}

std::string_view trim_whitespace(std::string_view utf8) {
  size_t start = 0;
  char32_t c = 0;
  // Stops at the first non-whitespace code point or at an invalid sequence (decode_one returns 0);
  // the start < size test keeps decode_one within bounds.
  for (size_t n;
       start < utf8.size() && (n = decode_one(utf8, start, c)) != 0 && is_whitespace(c);) {
    start += n;
  }
  size_t end = utf8.size();
  while (end > start) {
    size_t first = end - 1;  // the first byte of the last code point
    // Backs over continuation bytes, never past `start`, to reach the lead byte of the last code
    // point.
    while (first > start && (static_cast<unsigned char>(utf8[first]) & 0xC0) == 0x80) {
      --first;
    }
    // The decoded sequence must end exactly at `end`; an invalid or truncated tail stops trimming
    // there and is kept.
    if (decode_one(utf8, first, c) != end - first || !is_whitespace(c)) {
      break;
    }
    end = first;
  }
  return utf8.substr(start, end - start);
}

}  // namespace vardelin
