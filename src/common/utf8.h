#pragma once

// Strict UTF-8 <-> code points. The engine's texts are std::u32string, so lengths and
// offsets count code points.
//
//   std::u32string text = vardelin::decode_utf8(bytes);  // throws DecodeError
//   std::string bytes = vardelin::encode_utf8(text);

#include <string>
#include <string_view>

namespace vardelin {

// The byte-order mark in UTF-8.
inline constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// Decodes strict UTF-8 (no overlongs, surrogates or values above U+10FFFF); throws DecodeError.
std::u32string decode_utf8(std::string_view bytes);

// Encodes code points as UTF-8; throws DecodeError for surrogates or values above U+10FFFF.
std::string encode_utf8(std::u32string_view text);

// Appends code points as UTF-8; throws DecodeError, appending nothing, for surrogates or values
// above U+10FFFF.
void append_utf8(std::string& out, std::u32string_view text);

// The length in bytes of the UTF-8 encoding of valid code points.
size_t utf8_size(std::u32string_view text);

// True when the bytes are strict UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Throws the DecodeError of decode_utf8 unless the bytes are strict UTF-8.
void check_utf8(std::string_view bytes);

// Decodes the sequence at byte `i` into `out`; returns its length, or 0 when it is invalid.
size_t decode_one(std::string_view bytes, size_t i, char32_t& out);

// The bytes with every byte that is not part of a valid UTF-8 sequence replaced by U+FFFD: a
// readable form of a name that the system gave as raw bytes.
std::string valid_utf8(std::string_view bytes);

// Decodes UTF-8 after dropping one leading byte-order mark; throws DecodeError.
std::u32string decode_utf8_without_bom(std::string_view bytes);

}  // namespace vardelin
