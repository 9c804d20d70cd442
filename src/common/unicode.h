#pragma once

// Unicode services on ICU, over code points.
//
//   std::u32string key = vardelin::fold_full(vardelin::nfc(text));
//   bool w = vardelin::is_word_char(c);

#include <string>
#include <string_view>

namespace vardelin {

// True when valid UTF-8 holds no code point from U+0300 up: below, every character is its own
// NFC form. A test on the bytes, faster than is_nfc on the decoded text.
bool below_combining(std::string_view utf8);

// Canonical composition (NFC).
std::u32string nfc(std::u32string_view text);
// True when the text is already in NFC (a cheap test for the common case).
bool is_nfc(std::u32string_view text);
// Compatibility decomposition (NFKD).
std::u32string nfkd(std::u32string_view text);
// Full case folding (Straße -> strasse).
std::u32string fold_full(std::u32string_view text);
// Simple, one-to-one case folding of one code point (É -> é, Kelvin sign -> k).
char32_t fold_simple(char32_t c);
// Canonical combining class.
int combining_class(char32_t c);
// General category L (Lu, Ll, Lt, Lm, Lo).
bool is_letter(char32_t c);
// General category Nd.
bool is_decimal_digit(char32_t c);
// Any numeric value (decimal digits, letter numbers, other numbers).
bool has_numeric_value(char32_t c);
// The engine's whitespace: Unicode white space plus U+001C..U+001F and U+0085.
bool is_whitespace(char32_t c);
// A letter, a character with a numeric value, or the underscore.
bool is_word_char(char32_t c);
// The text without the engine's whitespace at both ends.
std::u32string_view trim_whitespace(std::u32string_view text);
std::string_view trim_whitespace(std::string_view utf8);

// Regex classes spelling out the engine's definitions, for use inside [...].
inline constexpr std::string_view WORD_CLASS_BODY = "\\p{L}\\p{N}_";
inline constexpr std::string_view SPACE_CLASS_BODY =
    "\\x{9}-\\x{d}\\x{1c}-\\x{20}\\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}"
    "\\x{202f}\\x{205f}\\x{3000}";
inline constexpr std::string_view DIGIT_CLASS_BODY = "\\p{Nd}";

}  // namespace vardelin
