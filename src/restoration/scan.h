#pragma once

// Single-pass scanners that find exactly what TAG, MARKER and TAG_LIKE find, without a
// regular-expression search at every position of long texts.
//
//   for (const auto& tag : vardelin::scan_tags(text)) { label(tag.start + 1, tag.end - 1); }

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "common/regex.h"

namespace vardelin {

// Matches are TextSpans; the captured label or id is [start + 1, end - 1) for tags and
// [start + 9, end - 1) for markers. Each scanner reads code points or valid UTF-8 and finds the
// same matches in both, counted in code points or in bytes.

// Every match of TAG, left to right.
std::vector<TextSpan> scan_tags(std::u32string_view text);
std::vector<TextSpan> scan_tags(std::string_view utf8);

// Every match of MARKER, left to right.
std::vector<TextSpan> scan_markers(std::u32string_view text);
std::vector<TextSpan> scan_markers(std::string_view utf8);

// The first match of TAG_LIKE, or none.
std::optional<TextSpan> scan_tag_like(std::u32string_view text);
std::optional<TextSpan> scan_tag_like(std::string_view utf8);

}  // namespace vardelin
