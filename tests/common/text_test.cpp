/*
 * Tests the UTF-8 codec, the Unicode helpers and the regex wrapper with fixed examples, exhaustive
 * sweeps and seeded random inputs. The sweeps and random tests set a fast path against a
 * reference: is_valid_utf8 against decode_utf8, is_nfc against ICU's normaliser, and
 * is_decimal_digit against ICU's general category. Fixed seeds give the same inputs on every run,
 * so a failing input printed by an assertion can be reproduced.
 */
#include <gtest/gtest.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <iterator>
#include <random>

#include "common/errors.h"
#include "common/regex.h"
#include "common/unicode.h"
#include "common/utf8.h"

namespace vardelin {
namespace {

TEST(Utf8Test, DecodesStrictlyAndRoundTrips) {
  EXPECT_EQ(decode_utf8("a\xC3\xA9\xF0\x9F\x98\x80"), U"a\u00e9\U0001F600");
  EXPECT_EQ(encode_utf8(U"a\u00e9\U0001F600"), "a\xC3\xA9\xF0\x9F\x98\x80");
  // Each string must both make decode_utf8 throw DecodeError and be refused by is_valid_utf8.
  const std::string invalid[] = {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF"};
  for (const auto& bytes : invalid) {
    EXPECT_THROW(decode_utf8(bytes), DecodeError);
    EXPECT_FALSE(is_valid_utf8(bytes));
  }
  // Only a leading byte order mark is dropped; a later one is kept as U+FEFF.
  EXPECT_EQ(decode_utf8_without_bom("\xEF\xBB\xBFx\xEF\xBB\xBF"), U"x\uFEFF");
}

// Decoding takes ASCII eight bytes at a time and encoding sizes its output first: an error or a
// multi-byte character at every position around a block boundary must be handled exactly.
TEST(Utf8Test, EveryPositionAroundTheAsciiBlocks) {
  const std::pair<std::string, std::u32string> characters[] = {
      {"\xC3\xA9", U"\u00e9"}, {"\xE2\x80\x99", U"\u2019"}, {"\xF0\x9F\x98\x80", U"\U0001F600"}};
  // Heads of 0 to 17 bytes place the character or the bad byte at every offset across two
  // eight-byte blocks and just past them. Tails of 0, 1, 8 and 9 bytes do the same after it.
  for (size_t before = 0; before <= 17; ++before) {
    for (size_t after : {0, 1, 8, 9}) {
      SCOPED_TRACE(testing::Message() << before << " ASCII bytes before, " << after << " after");
      const std::string head(before, 'a');
      const std::string tail(after, 'z');
      for (const auto& [bytes, text] : characters) {
        const std::u32string expected =
            std::u32string(before, U'a') + text + std::u32string(after, U'z');
        EXPECT_EQ(decode_utf8(head + bytes + tail), expected);
        EXPECT_EQ(encode_utf8(expected), head + bytes + tail);
      }
      try {
        decode_utf8(head + "\xFF" + tail);
        ADD_FAILURE() << "invalid byte accepted";
      } catch (const DecodeError& e) {
        // The reported offset is the index of the bad byte, which equals the head length; a
        // nine-byte head gives "byte 9".
        EXPECT_EQ(std::string(e.what()), "invalid UTF-8 at byte " + std::to_string(before));
      }
      EXPECT_THROW(decode_utf8(head + "\xC3"), DecodeError);
    }
  }
  for (const char32_t bad : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}}) {
    std::string out = "kept";
    EXPECT_THROW(append_utf8(out, std::u32string(20, U'a') + bad), DecodeError);
    // Twenty valid characters come before the bad one, yet none may be appended: out must keep
    // only what it held before the call.
    EXPECT_EQ(out, "kept");
  }
}

// The validity check is a vectorised validator, the decoder a byte-by-byte one: they must
// agree on any bytes, above all near the limits of every sequence length.
TEST(Utf8Test, ValidityCheckAgreesWithTheDecoderOnRandomBytes) {
  std::mt19937 rng(7);
  const char32_t points[] = {U'a',   0x7F,   0x80,    0x7FF,    0x800,     0xD7FF,   0xE000,
                             0xFEFF, 0xFFFF, 0x10000, 0x10FFFF, U'\u00e9', U'\u2019'};
  const unsigned char bytes_at_edges[] = {0x80, 0xBF, 0xC0, 0xC1, 0xC2, 0xE0, 0xED,
                                          0xF0, 0xF4, 0xF5, 0xFF, 0xA0, 0x9F};
  size_t valid = 0;
  for (int round = 0; round < 20000; ++round) {
    std::u32string text;
    for (size_t n = rng() % 70; n > 0; --n) {
      text += points[rng() % std::size(points)];
    }
    std::string bytes = encode_utf8(text);
    // A third keep their valid encoding; the others get a byte changed or cut off.
    if (round % 3 != 0 && !bytes.empty()) {
      if (rng() % 2 == 0) {
        bytes[rng() % bytes.size()] =
            static_cast<char>(bytes_at_edges[rng() % std::size(bytes_at_edges)]);
      } else {
        bytes.resize(rng() % bytes.size());
      }
    }
    bool decodes = true;
    try {
      decode_utf8(bytes);
    } catch (const DecodeError&) {
      decodes = false;
    }
    valid += decodes ? 1 : 0;
    ASSERT_EQ(is_valid_utf8(bytes), decodes) << testing::PrintToString(bytes);
  }
  // About a third of the inputs are valid by construction and some altered ones stay valid. A
  // count outside 7000 to 15000 means the mutation makes too few or too many invalid inputs to
  // test both answers.
  EXPECT_GT(valid, 7000U);
  EXPECT_LT(valid, 15000U);
}

TEST(UnicodeTest, NormalisationAndFolding) {
  EXPECT_EQ(nfc(U"e\u0301"), U"\u00e9");
  EXPECT_EQ(nfkd(U"\uFB01"), U"fi");
  EXPECT_EQ(fold_full(U"Stra\u00dfe"), U"strasse");
  EXPECT_EQ(fold_full(U"\u00c9LODIE"), U"\u00e9lodie");
  EXPECT_EQ(fold_simple(U'\u00c9'), U'\u00e9');
  EXPECT_EQ(fold_simple(U'\u212A'), U'k');  // Kelvin sign
  // Simple folding maps one code point to one, so the sharp s stays itself here, while fold_full
  // expands it to "ss".
  EXPECT_EQ(fold_simple(U'\u00df'), U'\u00df');
  EXPECT_EQ(combining_class(U'\u0301'), 230);
  // The quick test on bytes: everything below U+0300 passes, nothing from it up.
  for (const char32_t c : {U'a', U'\u00e9', U'\u02ff'}) {
    // The forty leading characters put the tested one at the end of a longer buffer, so it is
    // caught only if the check reaches the last bytes.
    EXPECT_TRUE(below_combining(encode_utf8(std::u32string(40, U'x') + c)));
  }
  for (const char32_t c : {U'\u0300', U'\u20ac', U'\U0001F600'}) {
    EXPECT_FALSE(below_combining(encode_utf8(std::u32string(40, U'x') + c)));
  }
}

// is_nfc answers texts of inert characters without ICU's whole-text check: it must agree with
// that check on texts mixing them with marks, Hangul, singletons and characters below U+0300.
TEST(UnicodeTest, NfcCheckAgreesWithIcuOnRandomTexts) {
  const char32_t pool[] = {U'e',      U'E',      U'\u00e9', U'\u02ff',     U'\u0300',
                           U'\u0301', U'\u0327', U'\u0340', U'\u0344',     U'\u0374',
                           U'\u037e', U'\u2019', U'\u20ac', U'\u2013',     U'\u1100',
                           U'\u1161', U'\u11a8', U'\uac00', U'\uf900',     U'\u212b',
                           U'\u2126', U'\u3099', U'\u304b', U'\U0001d15e', U'\U0001F600'};
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* composer = icu::Normalizer2::getNFCInstance(status);
  ASSERT_TRUE(U_SUCCESS(status));
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::u32string text;
    // k runs from rng() % 6 down to 0 inclusive, giving texts of 1 to 6 characters.
    for (int k = static_cast<int>(rng() % 6); k >= 0; --k) {
      text += pool[rng() % std::size(pool)];
    }
    icu::UnicodeString utf16 = icu::UnicodeString::fromUTF32(
        reinterpret_cast<const UChar32*>(text.data()), static_cast<int32_t>(text.size()));
    status = U_ZERO_ERROR;
    const bool expected = composer->isNormalized(utf16, status) != 0;
    ASSERT_TRUE(U_SUCCESS(status));
    ASSERT_EQ(is_nfc(text), expected) << encode_utf8(text);
  }
}

// The shortcut below ARABIC-INDIC DIGIT ZERO must agree with the general category everywhere.
TEST(UnicodeTest, DecimalDigitsAreCategoryNd) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    const bool nd = u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
    ASSERT_EQ(is_decimal_digit(c), nd) << std::hex << static_cast<uint32_t>(c);
  }
}

TEST(UnicodeTest, WordAndWhitespaceClasses) {
  struct Case {
    char32_t c;
    bool word;
    bool space;
  };
  const Case cases[] = {
      {U'a', true, false},       {U'\u00e9', true, false},  {U'_', true, false},
      {U'7', true, false},       {U'\u00b2', true, false},  {U'\u2460', true, false},
      {U'\u0301', false, false}, {U'-', false, false},      {U' ', false, true},
      {U'\u00a0', false, true},  {U'\x1c', false, true},    {U'\x85', false, true},
      {U'\u2028', false, true},  {U'\u200b', false, false}, {U'\U0001D400', true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.c));
    EXPECT_EQ(is_word_char(c.c), c.word);
    EXPECT_EQ(is_whitespace(c.c), c.space);
    // Trimming sees the same class in code points and in UTF-8, at either end.
    const std::u32string text = std::u32string(1, c.c) + U"x" + std::u32string(1, c.c);
    const std::u32string trimmed(trim_whitespace(text));
    EXPECT_EQ(trimmed, c.space ? U"x" : text);
    // The UTF-8 overload must equal the code-point result re-encoded, so multi-byte spaces such as
    // U+2028 are trimmed as whole sequences at either end.
    EXPECT_EQ(trim_whitespace(std::string_view(encode_utf8(text))), encode_utf8(trimmed));
  }
}

TEST(RegexTest, ShorthandClassesUseTheEngineDefinitions) {
  const Regex word(R"(\w+)");
  const auto matches = word.find_all(U"ab\u0301c \u00b2x_1-y");
  ASSERT_EQ(matches.size(), 4u);
  EXPECT_EQ(matches[0].end, 2u);  // the combining accent is not a word character
  const Regex space(R"(a\sb)");
  EXPECT_TRUE(space
                  .search(U"a\x1f"
                          U"b")
                  .has_value());
  const Regex boundary(R"(\bdate\b)", Regex::caseless);
  EXPECT_TRUE(boundary.search(U"la DATE.").has_value());
  EXPECT_FALSE(boundary.search(U"dates").has_value());
  const Regex in_class(R"([\w.+-]+@)");
  // The space is outside the class, so the match cannot start at "x" and begins at index 2.
  EXPECT_EQ(in_class.search(U"x jean.d+1@")->start, 2u);
}

TEST(RegexTest, CaselessUsesSimpleFoldingAndLookBehindSeesEarlierText) {
  const Regex k("k", Regex::caseless);
  EXPECT_TRUE(k.search(U"\u212A").has_value());
  const Regex ss("ss", Regex::caseless);
  // Because caseless matching folds one code point at a time, the sharp s cannot match the two
  // characters "ss".
  EXPECT_FALSE(ss.search(U"\u00df").has_value());
  const Regex behind(R"((?<!\w)ab)");
  // Searching from index 1 still lets the look-behind see the "x" before it, so the match is
  // refused.
  EXPECT_FALSE(behind.search(U"xab", 1).has_value());
  const auto groups = Regex(R"(\[(A)\])").search(U"[A]");
  ASSERT_TRUE(groups);
  EXPECT_EQ(groups->groups.at(0), std::make_pair(size_t{1}, size_t{2}));
}

TEST(RegexTest, RefusesInvalidPatterns) {
  EXPECT_THROW(Regex("(a"), std::logic_error);
}

}  // namespace
}  // namespace vardelin
