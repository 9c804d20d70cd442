#include "agent/search.h"

#include <cstring>
#include <unordered_map>

#include "common/unicode.h"
#include "common/utf8.h"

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

// The length of the line boundary that starts at `i` of valid UTF-8, or 0: the boundaries of
// is_line_boundary, CR LF as one.
size_t boundary_at(std::string_view t, size_t i) {
  const auto at = [&](size_t k) { return k < t.size() ? static_cast<unsigned char>(t[k]) : 0u; };
  switch (at(i)) {
    case '\r':
      return at(i + 1) == '\n' ? 2 : 1;
    case '\n':
    case '\v':
    case '\f':
    case 0x1c:
    case 0x1d:
    case 0x1e:
      return 1;
    case 0xC2:
      return at(i + 1) == 0x85 ? 2 : 0;
    case 0xE2:
      return at(i + 1) == 0x80 && (at(i + 2) == 0xA8 || at(i + 2) == 0xA9) ? 3 : 0;
    default:
      return 0;
  }
}

// Where the line that holds `i` ends: the start of its boundary, or the end of the text.
size_t line_end(std::string_view t, size_t i) {
  while (i < t.size() && boundary_at(t, i) == 0) {
    ++i;
  }
  return i;
}

// The full case folding of valid UTF-8, as UTF-8. Each character folds on its own, so each one
// other than ASCII is folded by ICU once per thread and then looked up.
std::string fold_utf8(std::string_view text) {
  thread_local std::unordered_map<char32_t, std::string> known;
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b));
      ++i;
      continue;
    }
    const size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    char32_t c = b & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
    for (size_t k = 1; k < length; ++k) {
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    auto found = known.find(c);
    if (found == known.end()) {
      found = known.emplace(c, encode_utf8(fold_full(std::u32string(1, c)))).first;
    }
    out += found->second;
    i += length;
  }
  return out;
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

std::vector<std::pair<size_t, std::string_view>> find_lines(std::string_view text,
                                                            std::u32string_view folded_query,
                                                            size_t max) {
  std::vector<std::pair<size_t, std::string_view>> found;
  const std::string query = encode_utf8(folded_query);
  // A boundary folds only to itself and nothing else folds to one: a query holding one is in no
  // line, and every occurrence of another lies within one line of the folded text, whose lines
  // are the text's lines in the same order.
  for (size_t i = 0; i < query.size(); ++i) {
    if (boundary_at(query, i) != 0) {
      return found;
    }
  }
  if (query.empty() || max == 0) {
    return found;
  }
  const std::string folded = fold_utf8(text);
  size_t folded_at = 0;    // start of the folded line numbered `number`
  size_t original_at = 0;  // start of the same line in `text`
  size_t number = 1;
  // Moves both cursors to the start of the next line.
  const auto next_line = [&] {
    folded_at = line_end(folded, folded_at);
    folded_at += boundary_at(folded, folded_at);
    original_at = line_end(text, original_at);
    original_at += boundary_at(text, original_at);
    ++number;
  };
  size_t from = 0;
  while (from < folded.size()) {
    const void* hit =
        ::memmem(folded.data() + from, folded.size() - from, query.data(), query.size());
    if (hit == nullptr) {
      break;
    }
    const size_t at = static_cast<const char*>(hit) - folded.data();
    while (line_end(folded, folded_at) < at) {
      next_line();
    }
    found.emplace_back(number, text.substr(original_at, line_end(text, original_at) - original_at));
    if (found.size() == max) {
      break;
    }
    next_line();
    from = folded_at;
  }
  return found;
}

}  // namespace vardelin
