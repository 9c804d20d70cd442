/*
 * Checks LiteralMatcher against a reference made of one caseless regular expression per pattern,
 * each bounded by non-word characters. one_at_a_time runs those expressions in pattern order and
 * concatenates their hits, which fixes the order find_all must reproduce. A table of hand-picked
 * cases and 1500 random rounds compare the two, and the random rounds also check first_matches.
 */
#include "redaction/literal_matcher.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "common/regex.h"
#include "common/utf8.h"

namespace vardelin {
namespace {

using Hit = LiteralMatcher::Hit;

}  // namespace

// gtest finds this overload by argument-dependent lookup, which is why it sits in vardelin and not
// in the unnamed namespace; a failing comparison then prints each hit as start, end and pattern
// index.
void PrintTo(const LiteralMatcher::Hit& hit, std::ostream* out) {
  *out << "{" << hit.start << ", " << hit.end << ", pattern " << hit.pattern << "}";
}

namespace {

// One pattern on its own, as a regular expression: the reference the matcher must agree with.
Regex literal_regex(std::u32string_view literal) {
  // The lookbehind and the final lookahead test the neighbours without consuming them, so a
  // pattern that starts with a space, like " x" in "a x", is still refused when a word character
  // comes just before that space.
  std::string pattern = R"((?<!\w))";
  for (char32_t c : literal) {
    char escaped[16];
    // Writing every code point as \x{hex} keeps characters such as '.' literal; the longest form,
    // \x{10ffff}, fits in 16 bytes with its terminator.
    std::snprintf(escaped, sizeof escaped, "\\x{%x}", static_cast<unsigned>(c));
    pattern += escaped;
  }
  pattern += R"((?!\w))";
  return Regex(pattern, Regex::caseless);
}

std::vector<Hit> one_at_a_time(const std::vector<std::u32string>& patterns,
                               std::u32string_view text) {
  std::vector<Hit> hits;
  // Order is pattern index first, then start: for patterns {b, a} over "a b a" the hits are b at
  // 2, then a at 0 and 4.
  for (uint32_t p = 0; p < patterns.size(); ++p) {
    for (const auto& m : literal_regex(patterns[p]).find_all(text)) {
      hits.push_back({m.start, m.end, p});
    }
  }
  return hits;
}

TEST(LiteralMatcherTest, MatchesWholeWordsCaseInsensitively) {
  struct Case {
    const char* name;
    std::vector<std::u32string> patterns;
    std::u32string text;
    std::vector<Hit> hits;
  };
  // Offsets count code points. '_' is a word character, so "jean_" is no hit; 'ß' does not fold to
  // "ss", so only the capitalised word at 7 to 14 matches; an empty pattern gives no hit at all.
  const Case cases[] = {
      {"capitals", {U"Jean Dupont"}, U"\u00e0 JEAN DUPONT.", {{2, 13, 0}}},
      {"inside a longer word", {U"Jean"}, U"Jeanne et jean_ et Jean", {{19, 23, 0}}},
      {"one space is one space", {U"Jean Dupont"}, U"Jean  Dupont Jean\u00a0Dupont", {}},
      {"accent then combining mark", {U"\u00e9t\u00e9"}, U"\u00c9T\u00c9\u0301", {{0, 3, 0}}},
      {"Kelvin sign and long s", {U"kas"}, U"\u212aA\u017f", {{0, 3, 0}}},
      {"no full folding", {U"strasse"}, U"Stra\u00dfe STRASSE", {{7, 14, 0}}},
      {"leading and trailing spaces", {U" x "}, U"- x - x ", {{1, 4, 0}, {5, 8, 0}}},
      {"a leading space after a word", {U" x"}, U"a x", {}},
      {"non-overlapping per pattern", {U"a a"}, U"a a a a a", {{0, 3, 0}, {4, 7, 0}}},
      {"patterns overlap each other",
       {U"Projet Alpha", U"Alpha Conseil"},
       U"Le Projet Alpha Conseil",
       {{3, 15, 0}, {10, 23, 1}}},
      {"same text twice", {U"Dupont", U"DUPONT"}, U"dupont", {{0, 6, 0}, {0, 6, 1}}},
      {"pattern order first", {U"b", U"a"}, U"a b a", {{2, 3, 0}, {0, 1, 1}, {4, 5, 1}}},
      {"empty pattern", {U"", U"x"}, U"x", {{0, 1, 1}}},
      {"outside the direct table", {U"\uff21\U00010400"}, U"\uff41\U00010428", {{0, 2, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LiteralMatcher matcher(c.patterns);
    EXPECT_EQ(matcher.find_all(c.text), c.hits);
    EXPECT_EQ(matcher.find_all(c.text), one_at_a_time(c.patterns, c.text));
  }
}

// Random patterns and texts over a small alphabet full of case pairs, word and non-word
// characters: the automaton must give exactly what one regular expression per pattern gives.
TEST(LiteralMatcherTest, AgreesWithOnePatternAtATimeOnRandomInputs) {
  // Mixes characters that simple case folding joins (k, K and the Kelvin sign; s, S and long s;
  // the three sigmas) with a combining mark, 'ß' and non-word characters, so boundaries and
  // folding come up often.
  const std::u32string alphabet =
      U"aAbB -_.\u00e9\u00c9\u0301k\u212a\u017fsS\u03c3\u03c2\u03a3\u00df\u1e9e1\u00b2";
  std::mt19937 random(20240611);
  auto pick = [&](size_t min_length, size_t max_length) {
    std::u32string s(std::uniform_int_distribution<size_t>(min_length, max_length)(random), U' ');
    for (char32_t& c : s) {
      c = alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(random)];
    }
    return s;
  };
  for (int round = 0; round < 1500; ++round) {
    // One to twelve patterns of one to four characters over texts of 0 to 80, so duplicate
    // patterns, overlaps and the empty text all occur.
    std::vector<std::u32string> patterns(std::uniform_int_distribution<size_t>(1, 12)(random));
    for (auto& p : patterns) {
      p = pick(1, 4);
    }
    const std::u32string text = pick(0, 80);
    SCOPED_TRACE(encode_utf8(text));
    const LiteralMatcher matcher(patterns);
    const auto expected = one_at_a_time(patterns, text);
    ASSERT_EQ(matcher.find_all(text), expected);
    // first_matches gives each pattern the start of its first hit, or npos; walking the reference
    // backwards leaves the smallest start in each slot.
    std::vector<size_t> first(patterns.size(), std::u32string_view::npos);
    for (auto it = expected.rbegin(); it != expected.rend(); ++it) {
      first[it->pattern] = it->start;
    }
    ASSERT_EQ(matcher.first_matches(text), first);
  }
}

}  // namespace
}  // namespace vardelin
