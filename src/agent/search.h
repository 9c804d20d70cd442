#pragma once

// The text search of the agent tools: lines split at every Unicode line boundary, matched by
// full case folding.
//
//   for (auto line : vardelin::split_lines(text)) { if (folded_contains(line, needle)) ... }

#include <string>
#include <string_view>
#include <vector>

namespace vardelin {

// The lines of a text, split at LF, CR, CR LF (one boundary), U+000B, U+000C, U+001C..U+001E,
// U+0085, U+2028 and U+2029; a boundary at the very end starts no extra line.
std::vector<std::u32string_view> split_lines(std::u32string_view text);

// True when `folded_query` (already fully case-folded) occurs in the full case folding of
// `line`.
bool folded_contains(std::u32string_view line, std::u32string_view folded_query);

}  // namespace vardelin
