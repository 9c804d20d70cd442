#pragma once

// Single-pass scanners that find exactly what TAG, MARKER and TAG_LIKE find, without a
// regular-expression search at every position of long texts.
//
//   for (const auto& tag : vardelin::scan_tags(text)) { label(tag.start + 1, tag.end - 1); }

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace vardelin {

// A match: [start, end) in code points; the captured label or id is [start + 1, end - 1) for
// tags and [start + 9, end - 1) for markers.
struct ScanMatch {
  size_t start = 0;
  size_t end = 0;
  bool operator==(const ScanMatch&) const = default;
};

// Every match of TAG, left to right.
std::vector<ScanMatch> scan_tags(std::u32string_view text);

// Every match of MARKER, left to right.
std::vector<ScanMatch> scan_markers(std::u32string_view text);

// The first match of TAG_LIKE, or none.
std::optional<ScanMatch> scan_tag_like(std::u32string_view text);

}  // namespace vardelin
