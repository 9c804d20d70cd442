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
// [start + 9, end - 1) for markers.

// Every match of TAG, left to right.
std::vector<TextSpan> scan_tags(std::u32string_view text);

// Every match of MARKER, left to right.
std::vector<TextSpan> scan_markers(std::u32string_view text);

// The first match of TAG_LIKE, or none.
std::optional<TextSpan> scan_tag_like(std::u32string_view text);

}  // namespace vardelin
