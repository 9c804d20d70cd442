#pragma once

// Regular expressions over code points (PCRE2, 32-bit code units, JIT when available).
// \w \W \s \S \d \D and \b in a pattern take the engine's own meaning (see unicode.h).
//
//   static const vardelin::Regex email(R"((?<![\w.+-])[\w.-]+@[\w-]+)", vardelin::Regex::caseless);
//   for (const auto& m : email.find_all(text)) { use(m.start, m.end); }

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace vardelin {

// A range [start, end) of code points, as a match or a scanner finds it.
struct TextSpan {
  size_t start = 0;
  size_t end = 0;
  bool operator==(const TextSpan&) const = default;
};

class Regex {
 public:
  enum Flags : unsigned { none = 0, caseless = 1 };

  struct Match {
    size_t start = 0;
    size_t end = 0;
    // Capture groups 1..n as (start, end); an unset group is (npos, npos).
    std::vector<std::pair<size_t, size_t>> groups;
  };

  // Compiles a UTF-8 pattern; throws std::logic_error when it is not a valid pattern.
  explicit Regex(std::string_view pattern, unsigned flags = none);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // The first match starting at or after `from`, with look-behind seeing text before `from`.
  std::optional<Match> search(std::u32string_view subject, size_t from = 0) const;
  // Every non-overlapping match, left to right.
  std::vector<Match> find_all(std::u32string_view subject) const;
  // The ranges of find_all, without groups.
  std::vector<TextSpan> spans(std::u32string_view subject) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// Rewrites \w \W \s \S \d \D \b into explicit classes; exposed for tests.
std::string expand_classes(std::string_view pattern);

}  // namespace vardelin
