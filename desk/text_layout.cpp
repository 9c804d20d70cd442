#include "desk/text_layout.h"

#include <algorithm>
#include <cstdint>

#include "common/unicode.h"
#include "common/utf8.h"

namespace vardelin::desk {
namespace {

// Beyond this many cells the quadratic diff table would cost too much memory.
constexpr size_t MAX_DIFF_CELLS = 4'000'000;
constexpr size_t CONTEXT_LINES = 3;

// Decodes leniently: a stray byte counts as one character, so layout never fails.
std::u32string lenient_decode(std::string_view text) {
  if (is_valid_utf8(text)) {
    return decode_utf8(text);
  }
  std::u32string out;
  for (unsigned char c : text) {
    out.push_back(c < 0x80 ? c : U'\uFFFD');
  }
  return out;
}

size_t width_of(char32_t c) {
  return combining_class(c) != 0 ? 0 : 1;
}

std::string pad(std::string_view text, size_t width) {
  std::string out(text);
  const size_t w = display_width(text);
  if (w < width) {
    out.append(width - w, ' ');
  }
  return out;
}

// Cuts one display line into pieces of at most `width` columns; tabs become four spaces.
std::vector<std::string> wrap(std::string_view line, size_t width) {
  std::vector<std::string> pieces;
  std::u32string current;
  size_t used = 0;
  for (char32_t c : lenient_decode(line)) {
    if (c == U'\t') {
      for (int i = 0; i < 4; ++i) {
        if (used == width) {
          pieces.push_back(encode_utf8(current));
          current.clear();
          used = 0;
        }
        current.push_back(U' ');
        ++used;
      }
      continue;
    }
    if (c < 0x20 || c == 0x7F) {
      continue;
    }
    const size_t w = width_of(c);
    if (used + w > width) {
      pieces.push_back(encode_utf8(current));
      current.clear();
      used = 0;
    }
    current.push_back(c);
    used += w;
  }
  pieces.push_back(encode_utf8(current));
  return pieces;
}

// A hunk's range as diff(1) writes it: an empty range names the line before it, and a range
// of one line is its number alone.
std::string hunk_range(size_t start, size_t count) {
  if (count == 1) {
    return std::to_string(start + 1);
  }
  const size_t first = count == 0 ? start : start + 1;
  return std::to_string(first) + "," + std::to_string(count);
}

}  // namespace

size_t display_width(std::string_view text) {
  size_t width = 0;
  for (char32_t c : lenient_decode(text)) {
    width += width_of(c);
  }
  return width;
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) {
      end = text.size();
    }
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.emplace_back(line);
    start = last ? end : end + 1;
  }
  return lines;
}

std::string table(const std::vector<std::string>& header,
                  const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> widths(header.size(), 0);
  const auto measure = [&widths](const std::vector<std::string>& row) {
    for (size_t i = 0; i < row.size() && i < widths.size(); ++i) {
      widths[i] = std::max(widths[i], display_width(row[i]));
    }
  };
  measure(header);
  for (const auto& row : rows) {
    measure(row);
  }
  std::string out;
  const auto emit = [&](const std::vector<std::string>& row) {
    std::string line;
    for (size_t i = 0; i < widths.size(); ++i) {
      const std::string cell = i < row.size() ? row[i] : std::string();
      if (i + 1 < widths.size()) {
        line += pad(cell, widths[i]) + "  ";
      } else {
        line += cell;
      }
    }
    while (!line.empty() && line.back() == ' ') {
      line.pop_back();
    }
    out += line + "\n";
  };
  emit(header);
  for (const auto& row : rows) {
    emit(row);
  }
  return out;
}

std::vector<DiffLine> diff_lines(const std::vector<std::string>& a,
                                 const std::vector<std::string>& b) {
  size_t prefix = 0;
  while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) {
    ++prefix;
  }
  size_t suffix = 0;
  while (suffix < a.size() - prefix && suffix < b.size() - prefix &&
         a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix]) {
    ++suffix;
  }
  std::vector<DiffLine> out;
  for (size_t i = 0; i < prefix; ++i) {
    out.push_back({DiffLine::Op::same, a[i]});
  }
  const size_t n = a.size() - prefix - suffix;
  const size_t m = b.size() - prefix - suffix;
  if (n > 0 && m > 0 && (n + 1) * (m + 1) <= MAX_DIFF_CELLS) {
    // table[i][j]: length of the longest common subsequence of a[i..] and b[j..].
    std::vector<uint32_t> lcs((n + 1) * (m + 1), 0);
    const auto at = [&](size_t i, size_t j) -> uint32_t& { return lcs[i * (m + 1) + j]; };
    for (size_t i = n; i-- > 0;) {
      for (size_t j = m; j-- > 0;) {
        at(i, j) = a[prefix + i] == b[prefix + j] ? at(i + 1, j + 1) + 1
                                                  : std::max(at(i + 1, j), at(i, j + 1));
      }
    }
    size_t i = 0;
    size_t j = 0;
    while (i < n || j < m) {
      if (i < n && j < m && a[prefix + i] == b[prefix + j]) {
        out.push_back({DiffLine::Op::same, a[prefix + i]});
        ++i;
        ++j;
      } else if (j == m || (i < n && at(i + 1, j) >= at(i, j + 1))) {
        out.push_back({DiffLine::Op::removed, a[prefix + i]});
        ++i;
      } else {
        out.push_back({DiffLine::Op::added, b[prefix + j]});
        ++j;
      }
    }
  } else {
    for (size_t i = 0; i < n; ++i) {
      out.push_back({DiffLine::Op::removed, a[prefix + i]});
    }
    for (size_t j = 0; j < m; ++j) {
      out.push_back({DiffLine::Op::added, b[prefix + j]});
    }
  }
  for (size_t i = a.size() - suffix; i < a.size(); ++i) {
    out.push_back({DiffLine::Op::same, a[i]});
  }
  return out;
}

std::string unified_diff(std::string_view a, std::string_view b, const std::string& a_label,
                         const std::string& b_label) {
  const std::vector<DiffLine> lines = diff_lines(split_lines(a), split_lines(b));
  std::string out;
  size_t k = 0;
  // Line numbers in a and b of lines[k], counted from 0.
  size_t a_line = 0;
  size_t b_line = 0;
  const auto advance = [&](size_t index) {
    if (lines[index].op != DiffLine::Op::added) {
      ++a_line;
    }
    if (lines[index].op != DiffLine::Op::removed) {
      ++b_line;
    }
  };
  while (k < lines.size()) {
    // Find the next change.
    size_t change = k;
    while (change < lines.size() && lines[change].op == DiffLine::Op::same) {
      ++change;
    }
    if (change == lines.size()) {
      break;
    }
    size_t start = change >= k + CONTEXT_LINES ? change - CONTEXT_LINES : k;
    while (k < start) {
      advance(k++);
    }
    // Extend the hunk while the next change lies within twice the context.
    size_t end = change;
    for (;;) {
      while (end < lines.size() && lines[end].op != DiffLine::Op::same) {
        ++end;
      }
      size_t gap = end;
      while (gap < lines.size() && lines[gap].op == DiffLine::Op::same) {
        ++gap;
      }
      if (gap < lines.size() && gap - end <= 2 * CONTEXT_LINES) {
        end = gap;
        continue;
      }
      end = std::min(lines.size(), end + CONTEXT_LINES);
      break;
    }
    if (out.empty()) {
      out += "--- " + a_label + "\n+++ " + b_label + "\n";
    }
    size_t a_count = 0;
    size_t b_count = 0;
    std::string body;
    for (size_t i = start; i < end; ++i) {
      switch (lines[i].op) {
        case DiffLine::Op::same:
          body += " " + lines[i].text + "\n";
          ++a_count;
          ++b_count;
          break;
        case DiffLine::Op::removed:
          body += "-" + lines[i].text + "\n";
          ++a_count;
          break;
        case DiffLine::Op::added:
          body += "+" + lines[i].text + "\n";
          ++b_count;
          break;
      }
    }
    out += "@@ -" + hunk_range(a_line, a_count) + " +" + hunk_range(b_line, b_count) + " @@\n";
    out += body;
    while (k < end) {
      advance(k++);
    }
  }
  return out;
}

std::string side_by_side(std::string_view a, std::string_view b, const std::string& a_label,
                         const std::string& b_label, size_t width) {
  const size_t column = std::max<size_t>(10, width > 3 ? (width - 3) / 2 : 0);
  std::string out;
  const auto row = [&](const std::string& left, char gutter, const std::string& right) {
    std::vector<std::string> l = wrap(left, column);
    std::vector<std::string> r = wrap(right, column);
    const size_t count = std::max(l.size(), r.size());
    for (size_t i = 0; i < count; ++i) {
      std::string line = pad(i < l.size() ? l[i] : std::string(), column);
      line += ' ';
      line += gutter;
      line += ' ';
      line += i < r.size() ? r[i] : std::string();
      while (!line.empty() && line.back() == ' ') {
        line.pop_back();
      }
      out += line + "\n";
    }
  };
  row(a_label, ' ', b_label);
  row(std::string(column, '='), ' ', std::string(column, '='));
  const std::vector<DiffLine> lines = diff_lines(split_lines(a), split_lines(b));
  size_t k = 0;
  while (k < lines.size()) {
    if (lines[k].op == DiffLine::Op::same) {
      row(lines[k].text, ' ', lines[k].text);
      ++k;
      continue;
    }
    // A block of changes: removed lines come first; pair them with the added ones.
    std::vector<std::string> removed;
    std::vector<std::string> added;
    while (k < lines.size() && lines[k].op != DiffLine::Op::same) {
      (lines[k].op == DiffLine::Op::removed ? removed : added).push_back(lines[k].text);
      ++k;
    }
    const size_t count = std::max(removed.size(), added.size());
    for (size_t i = 0; i < count; ++i) {
      if (i < removed.size() && i < added.size()) {
        row(removed[i], '|', added[i]);
      } else if (i < removed.size()) {
        row(removed[i], '<', std::string());
      } else {
        row(std::string(), '>', added[i]);
      }
    }
  }
  return out;
}

std::string clip(std::string_view text, size_t columns) {
  return wrap(text, std::max<size_t>(columns, 1)).front();
}

std::string progress_text(long long done, long long total, size_t bar_width) {
  const long long safe_total = std::max<long long>(total, 1);
  const long long clamped = std::clamp<long long>(done, 0, safe_total);
  const size_t filled =
      static_cast<size_t>(clamped * static_cast<long long>(bar_width) / safe_total);
  const std::string count = std::to_string(done) + "/" + std::to_string(total);
  const size_t count_width = 2 * std::to_string(total).size() + 1;
  return "[" + std::string(filled, '#') + std::string(bar_width - filled, '-') + "] " +
         std::string(count_width > count.size() ? count_width - count.size() : 0, ' ') + count;
}

void ProgressBar::update(const Json& payload) {
  const auto number = [&payload](const char* key) -> long long {
    return payload.contains(key) && payload[key].is_number_integer() ? payload[key].get<long long>()
                                                                     : 0;
  };
  const std::string name = payload.contains("name") && payload["name"].is_string()
                               ? payload["name"].get<std::string>()
                               : std::string();
  std::string line = progress_text(number("done"), number("total"), 30) + "  " + name;
  if (m_interactive) {
    // A line longer than the terminal would wrap, and the carriage return could not redraw it.
    if (m_columns > 1) {
      line = clip(line, m_columns - 1);
    }
    // Carriage return, then erase what a longer name left behind.
    std::fprintf(m_out, "\r%s\x1b[K", line.c_str());
    m_drawn = true;
  } else {
    std::fprintf(m_out, "%s\n", line.c_str());
  }
  std::fflush(m_out);
}

void ProgressBar::finish() {
  if (m_drawn) {
    std::fputc('\n', m_out);
    std::fflush(m_out);
    m_drawn = false;
  }
}

}  // namespace vardelin::desk
