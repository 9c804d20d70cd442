#include "redaction/literal_matcher.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <stdexcept>

#include "common/large_text.h"
#include "common/unicode.h"

namespace vardelin {
namespace {

constexpr char32_t FOLD_TABLE_SIZE = 0x3000;

// Simple folds of the code points that texts use most, computed once per process.
const std::vector<char32_t>& fold_table() {
  static const std::vector<char32_t> table = [] {
    std::vector<char32_t> t(FOLD_TABLE_SIZE);
    for (char32_t c = 0; c < FOLD_TABLE_SIZE; ++c) {
      t[c] = fold_simple(c);
    }
    return t;
  }();
  return table;
}

// The code points below FOLD_TABLE_SIZE that fold to each folded code point, grouped by their
// fold: a matcher sets the classes of its patterns' characters without visiting every code point.
struct Unfold {
  std::vector<char32_t> folded;  // sorted, each once
  std::vector<uint32_t> begin;   // folded[i]'s code points are points[begin[i], begin[i + 1])
  std::vector<char32_t> points;
};

const Unfold& unfold_table() {
  static const Unfold table = [] {
    const std::vector<char32_t>& folds = fold_table();
    std::vector<std::pair<char32_t, char32_t>> pairs;
    pairs.reserve(FOLD_TABLE_SIZE);
    for (char32_t c = 0; c < FOLD_TABLE_SIZE; ++c) {
      pairs.emplace_back(folds[c], c);
    }
    std::sort(pairs.begin(), pairs.end());
    Unfold u;
    for (const auto& [f, c] : pairs) {
      if (u.folded.empty() || u.folded.back() != f) {
        u.folded.push_back(f);
        u.begin.push_back(static_cast<uint32_t>(u.points.size()));
      }
      u.points.push_back(c);
    }
    u.begin.push_back(static_cast<uint32_t>(u.points.size()));
    return u;
  }();
  return table;
}

}  // namespace

LiteralMatcher::LiteralMatcher(const std::vector<std::u32string>& patterns)
    : m_pattern_count(patterns.size()), m_direct(DIRECT, 0) {
  static_assert(DIRECT == FOLD_TABLE_SIZE);
  const std::vector<char32_t>& folds = fold_table();
  if (patterns.size() >= NONE) {
    throw std::length_error("too many patterns");
  }

  // Classes of the folded code points that occur in patterns; 0 stands for every other one.
  std::vector<std::u32string> folded(patterns.size());
  size_t total = 0;
  std::unordered_map<char32_t, uint32_t> class_of_folded;
  for (size_t p = 0; p < patterns.size(); ++p) {
    folded[p].reserve(patterns[p].size());
    for (char32_t c : patterns[p]) {
      const char32_t f = c < DIRECT ? folds[c] : fold_simple(c);
      folded[p] += f;
      if (class_of_folded.emplace(f, m_classes).second) {
        ++m_classes;
      }
    }
    total += folded[p].size();
  }
  if (m_classes > std::numeric_limits<uint16_t>::max()) {
    throw std::length_error("too many distinct characters in patterns");
  }
  const Unfold& unfold = unfold_table();
  for (const auto& [f, cls] : class_of_folded) {
    const auto at = std::lower_bound(unfold.folded.begin(), unfold.folded.end(), f);
    if (at == unfold.folded.end() || *at != f) {
      continue;
    }
    const size_t i = static_cast<size_t>(at - unfold.folded.begin());
    for (uint32_t k = unfold.begin[i]; k < unfold.begin[i + 1]; ++k) {
      m_direct[unfold.points[k]] = static_cast<uint16_t>(cls);
    }
  }
  for (const auto& [f, cls] : class_of_folded) {
    if (f >= DIRECT) {
      m_sparse.emplace(f, cls);
    }
  }

  // The trie, written straight into the transition table (NONE: no child yet).
  const size_t bound = total + 1;
  if (bound * m_classes >= NONE) {
    throw std::length_error("patterns too large for one automaton");
  }
  std::vector<uint32_t> delta(bound * m_classes, NONE);
  m_depth.assign(1, 0);
  std::vector<std::vector<uint32_t>> ids_at(1);
  for (size_t p = 0; p < folded.size(); ++p) {
    if (folded[p].empty()) {
      continue;
    }
    uint32_t s = 0;
    for (char32_t f : folded[p]) {
      uint32_t& next = delta[size_t{s} * m_classes + class_of(f)];
      if (next == NONE) {
        next = static_cast<uint32_t>(m_depth.size());
        m_depth.push_back(m_depth[s] + 1);
        ids_at.emplace_back();
      }
      s = next;
    }
    ids_at[s].push_back(static_cast<uint32_t>(p));
  }
  const size_t states = m_depth.size();
  delta.resize(states * m_classes);
  m_longest = *std::max_element(m_depth.begin(), m_depth.end());

  m_ids_begin.assign(states + 1, 0);
  for (size_t s = 0; s < states; ++s) {
    m_ids_begin[s + 1] = m_ids_begin[s] + static_cast<uint32_t>(ids_at[s].size());
    m_ids.insert(m_ids.end(), ids_at[s].begin(), ids_at[s].end());
  }

  // Failure links in breadth-first order complete the table into a deterministic automaton.
  std::vector<uint32_t> fail(states, 0);
  std::vector<uint32_t> output(states, NONE);
  m_next_output.assign(states, NONE);
  std::deque<uint32_t> queue;
  for (uint32_t a = 0; a < m_classes; ++a) {
    uint32_t& next = delta[a];
    if (next == NONE) {
      next = 0;
    } else {
      fail[next] = 0;
      queue.push_back(next);
    }
  }
  while (!queue.empty()) {
    const uint32_t s = queue.front();
    queue.pop_front();
    const bool ends_pattern = m_ids_begin[s + 1] > m_ids_begin[s];
    m_next_output[s] = output[fail[s]];
    output[s] = ends_pattern ? s : output[fail[s]];
    const size_t row = size_t{s} * m_classes;
    const size_t fail_row = size_t{fail[s]} * m_classes;
    for (uint32_t a = 0; a < m_classes; ++a) {
      uint32_t& next = delta[row + a];
      if (next == NONE) {
        next = delta[fail_row + a];
      } else {
        fail[next] = delta[fail_row + a];
        queue.push_back(next);
      }
    }
  }

  // Rows hold the offsets of the next rows, flagged when that row has an output, and each row
  // ends with its output: the scan reads the output only after a flagged step.
  const size_t stride = size_t{m_classes} + 1;
  if (states * stride >= HAS_OUTPUT) {
    throw std::length_error("patterns too large for one automaton");
  }
  // The table is read at random while scanning: huge pages spare most address-translation
  // misses when it is large.
  m_rows.reserve(states * stride);
  advise_huge_pages(m_rows.data(), states * stride * sizeof(uint32_t));
  m_rows.resize(states * stride);
  for (size_t s = 0; s < states; ++s) {
    for (size_t a = 0; a < m_classes; ++a) {
      const uint32_t next = delta[s * m_classes + a];
      m_rows[s * stride + a] =
          static_cast<uint32_t>(next * stride) | (output[next] != NONE ? HAS_OUTPUT : 0);
    }
    m_rows[s * stride + m_classes] = output[s];
  }
}

uint32_t LiteralMatcher::class_of(char32_t c) const {
  if (c < DIRECT) {
    return m_direct[c];
  }
  const char32_t f = fold_simple(c);
  if (f < DIRECT) {
    return m_direct[f];
  }
  const auto found = m_sparse.find(f);
  return found == m_sparse.end() ? 0 : found->second;
}

uint32_t LiteralMatcher::step(uint32_t row, char32_t c) const {
  return m_rows[row + (c < DIRECT ? m_direct[c] : class_of(c))];
}

template <class OnMatch>
bool LiteralMatcher::report(std::u32string_view text, size_t end, uint32_t row,
                            OnMatch&& on_match) const {
  if (end < text.size() && is_word_char(text[end])) {
    return false;
  }
  for (uint32_t o = m_rows[row + m_classes]; o != NONE; o = m_next_output[o]) {
    const size_t start = end - m_depth[o];
    if (start > 0 && is_word_char(text[start - 1])) {
      continue;
    }
    if (on_match(o, start, end)) {
      return true;
    }
  }
  return false;
}

// Calls on_match(state, start, end) for every occurrence of a pattern with no word character
// on either side, in increasing order of end; on_match returns true to stop the scan.
template <class OnMatch>
void LiteralMatcher::scan(std::u32string_view text, OnMatch&& on_match) const {
  uint32_t row = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const uint32_t next = step(row, text[i]);
    row = next & ~HAS_OUTPUT;
    if ((next & HAS_OUTPUT) != 0 && report(text, i + 1, row, on_match)) {
      return;
    }
  }
}

// scan without stopping, as two interleaved halves: a scan is a chain of dependent table
// reads, and two independent chains take about the time of one. The second half starts from
// the root the length of the longest pattern early, so that its state is exact where it takes
// over; its matches, those ending past the middle, are reported after the first half's.
template <class OnMatch>
void LiteralMatcher::scan_halves(std::u32string_view text, OnMatch&& on_match) const {
  const size_t n = text.size();
  const size_t middle = n / 2;
  if (middle <= 2 * m_longest) {
    scan(text, [&](uint32_t state, size_t start, size_t end) {
      on_match(state, start, end);
      return false;
    });
    return;
  }
  struct Found {
    uint32_t state;
    size_t start;
    size_t end;
  };
  std::vector<Found> later;
  const auto keep_later = [&later](uint32_t state, size_t start, size_t end) {
    later.push_back({state, start, end});
    return false;
  };
  const auto now = [&on_match](uint32_t state, size_t start, size_t end) {
    on_match(state, start, end);
    return false;
  };
  uint32_t first_row = 0;
  uint32_t second_row = 0;
  size_t second = middle - m_longest;
  for (size_t first = 0; first < middle; ++first, ++second) {
    const uint32_t a = step(first_row, text[first]);
    const uint32_t b = step(second_row, text[second]);
    first_row = a & ~HAS_OUTPUT;
    second_row = b & ~HAS_OUTPUT;
    if ((a & HAS_OUTPUT) != 0) {
      report(text, first + 1, first_row, now);
    }
    if ((b & HAS_OUTPUT) != 0 && second >= middle) {
      report(text, second + 1, second_row, keep_later);
    }
  }
  for (; second < n; ++second) {
    const uint32_t b = step(second_row, text[second]);
    second_row = b & ~HAS_OUTPUT;
    if ((b & HAS_OUTPUT) != 0 && second >= middle) {
      report(text, second + 1, second_row, keep_later);
    }
  }
  for (const Found& f : later) {
    on_match(f.state, f.start, f.end);
  }
}

std::vector<LiteralMatcher::Hit> LiteralMatcher::find_all(std::u32string_view text) const {
  // A pattern's occurrences arrive in increasing order of start, so taking each one that
  // begins at or after the end of its previous match keeps them as a left-to-right search does.
  if (m_longest == 0) {
    return {};  // no pattern can match: the text need not be read
  }
  std::vector<size_t> last_end(m_pattern_count, 0);
  std::vector<Hit> found;
  std::vector<uint32_t> per_pattern(m_pattern_count + 1, 0);
  scan_halves(text, [&](uint32_t state, size_t start, size_t end) {
    for (uint32_t k = m_ids_begin[state]; k < m_ids_begin[state + 1]; ++k) {
      const uint32_t p = m_ids[k];
      if (start >= last_end[p]) {
        last_end[p] = end;
        found.push_back({start, end, p});
        ++per_pattern[p + 1];
      }
    }
  });
  // Counting sort by pattern; stable, so each pattern's matches stay in order of start.
  for (size_t p = 0; p < m_pattern_count; ++p) {
    per_pattern[p + 1] += per_pattern[p];
  }
  std::vector<Hit> ordered(found.size());
  for (const Hit& hit : found) {
    ordered[per_pattern[hit.pattern]++] = hit;
  }
  return ordered;
}

std::vector<size_t> LiteralMatcher::first_matches(std::u32string_view text) const {
  std::vector<size_t> first(m_pattern_count, std::u32string_view::npos);
  size_t missing = 0;
  for (size_t s = 0; s + 1 < m_ids_begin.size(); ++s) {
    missing += m_ids_begin[s + 1] > m_ids_begin[s] ? 1 : 0;
  }
  if (missing == 0) {
    return first;
  }
  scan(text, [&](uint32_t state, size_t start, size_t) {
    const uint32_t p0 = m_ids[m_ids_begin[state]];
    if (first[p0] != std::u32string_view::npos) {
      return false;
    }
    for (uint32_t k = m_ids_begin[state]; k < m_ids_begin[state + 1]; ++k) {
      first[m_ids[k]] = start;
    }
    return --missing == 0;
  });
  return first;
}

}  // namespace vardelin
