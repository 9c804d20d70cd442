#pragma once

// Many literal patterns matched in one pass (an Aho-Corasick automaton over simple-case-folded
// code points). Each pattern behaves as if it ran on its own as the regular expression
// "(?<!\w)literal(?!\w)", case-insensitive by simple folding: its matches do not overlap each
// other and are taken from left to right; matches of different patterns may overlap.
//
//   vardelin::LiteralMatcher matcher({U"Jean Dupont", U"Alpha"});
//   for (const auto& hit : matcher.find_all(text)) { use(hit.pattern, hit.start, hit.end); }

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vardelin {

class LiteralMatcher {
 public:
  // One match of one pattern: [start, end) in code points of the text.
  struct Hit {
    size_t start = 0;
    size_t end = 0;
    uint32_t pattern = 0;
    bool operator==(const Hit&) const = default;
  };

  // Builds the automaton; empty patterns never match.
  explicit LiteralMatcher(const std::vector<std::u32string>& patterns);

  // Every match of every pattern, ordered by pattern index and then by start, as running the
  // patterns one after the other would produce them.
  std::vector<Hit> find_all(std::u32string_view text) const;

  // For each pattern, the start of its first match in the text, or npos when it has none.
  std::vector<size_t> first_matches(std::u32string_view text) const;

  // The number of patterns given.
  size_t size() const { return m_pattern_count; }

 private:
  static constexpr uint32_t NONE = UINT32_MAX;
  // Set on a transition whose target state has an output.
  static constexpr uint32_t HAS_OUTPUT = uint32_t{1} << 31;
  // Code points below this bound find their class in a table; the others in a hash map.
  static constexpr char32_t DIRECT = 0x3000;

  uint32_t class_of(char32_t c) const;
  // The table entry for reading `c` in the state whose row begins at `row`.
  uint32_t step(uint32_t row, char32_t c) const;
  // Calls on_match for the outputs of the state at `row`, reached at `end`; true when it stops.
  template <class OnMatch>
  bool report(std::u32string_view text, size_t end, uint32_t row, OnMatch&& on_match) const;
  template <class OnMatch>
  void scan(std::u32string_view text, OnMatch&& on_match) const;
  template <class OnMatch>
  void scan_halves(std::u32string_view text, OnMatch&& on_match) const;

  size_t m_pattern_count = 0;
  // The length of the longest pattern, in code points.
  size_t m_longest = 0;
  uint32_t m_classes = 1;
  // Class of each code point below DIRECT (0: in no pattern), and of folded code points above.
  std::vector<uint16_t> m_direct;
  std::unordered_map<char32_t, uint32_t> m_sparse;
  // Full transition table, one row of m_classes + 1 entries per state: the row of the next
  // state for each class, then the first state of the state's output chain (itself or a
  // suffix state ending a pattern; NONE when there is none).
  std::vector<uint32_t> m_rows;
  // Per state ending a pattern: the next state of the output chain, the pattern's length, and
  // the range of its pattern indices in m_ids (patterns that fold to the same text share it).
  std::vector<uint32_t> m_next_output;
  std::vector<uint32_t> m_depth;
  std::vector<uint32_t> m_ids_begin;
  std::vector<uint32_t> m_ids;
};

}  // namespace vardelin
