#pragma once

// The text search of the agent tools: lines split at every Unicode line boundary, matched by
// full case folding. The tools call find_lines; split_lines and folded_contains are its plain
// form, on decoded text, which the tests hold it equal to.
//
//   for (auto [number, line] : vardelin::find_lines(utf8, needle, 100)) { ... }
//   for (auto line : vardelin::split_lines(text)) { if (folded_contains(line, needle)) ... }

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vardelin {

// The lines of a text, split at LF, CR, CR LF (one boundary), U+000B, U+000C, U+001C..U+001E,
// U+0085, U+2028 and U+2029; a boundary at the very end starts no extra line.
std::vector<std::u32string_view> split_lines(std::u32string_view text);

// True when `folded_query` (already fully case-folded) occurs in the full case folding of
// `line`.
bool folded_contains(std::u32string_view line, std::u32string_view folded_query);

// The first `max` lines of the valid UTF-8 `text` for which folded_contains holds, each with its
// number (from 1, as split_lines counts them) and its bytes in `text`. The same as split_lines
// and folded_contains over the decoded text, made for reading whole dossiers: the text is folded
// once, a character at a time (folding needs no context), and searched whole.
std::vector<std::pair<size_t, std::string_view>> find_lines(std::string_view text,
                                                            std::u32string_view folded_query,
                                                            size_t max);

}  // namespace vardelin
