#include "agent/search.h"

#include "common/unicode.h"

namespace vardelin {
namespace {

bool is_line_boundary(char32_t c) {
  switch (c) {
    case U'\n':
    case U'\r':
    case U'\v':
    case U'\f':
    case U'\x1c':
    case U'\x1d':
    case U'\x1e':
    case U'\x85':
    case U'\u2028':
    case U'\u2029':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::vector<std::u32string_view> split_lines(std::u32string_view text) {
  std::vector<std::u32string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!is_line_boundary(text[i])) {
      continue;
    }
    lines.push_back(text.substr(start, i - start));
    if (text[i] == U'\r' && i + 1 < text.size() && text[i + 1] == U'\n') {
      ++i;
    }
    start = i + 1;
  }
  if (start < text.size()) {
    lines.push_back(text.substr(start));
  }
  return lines;
}

bool folded_contains(std::u32string_view line, std::u32string_view folded_query) {
  return fold_full(line).find(folded_query) != std::u32string::npos;
}

}  // namespace vardelin
