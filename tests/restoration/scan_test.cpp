/*
 * Checks that the hand-written scanners `scan_tags`, `scan_markers` and `scan_tag_like` return
 * exactly the spans that `tag_pattern`, `marker_pattern` and `tag_like_pattern` find. Each scanner
 * is run on the code point text and on its UTF-8 form. Byte spans from the UTF-8 run are turned
 * back into code point indices before being compared. Fixed cases pin down what counts as a tag or
 * a damaged tag, and a seeded random test builds texts that sit near those boundaries.
 */
#include "restoration/scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "common/utf8.h"
#include "restoration/restore.h"
#include "testing/print.h"

namespace vardelin {

namespace {

// Returns the first match as a span, or nothing, so that it has the same optional shape as
// `scan_tag_like`.
std::optional<TextSpan> first_of(const Regex& regex, std::u32string_view text) {
  const auto m = regex.search(text);
  return m ? std::optional<TextSpan>(TextSpan{m->start, m->end}) : std::nullopt;
}

// A span of the UTF-8 form of `text` counted in code points of `text`.
TextSpan in_code_points(std::u32string_view text, TextSpan bytes) {
  // Holds text.size() + 1 entries; for U"aé" it is {0, 1, 3}, because é takes two bytes.
  std::vector<size_t> offsets = {0};  // the byte offset of each code point, and of the end
  for (size_t i = 0; i < text.size(); ++i) {
    offsets.push_back(offsets.back() + utf8_size(text.substr(i, 1)));
  }
  // Maps a byte offset to its code point index by searching for it: offset 3 in U"aé" gives 2. An
  // offset that falls inside a multi-byte code point fails the test and yields offsets.size().
  const auto index = [&](size_t offset) {
    const auto at = std::find(offsets.begin(), offsets.end(), offset);
    EXPECT_NE(at, offsets.end()) << "byte " << offset << " is inside a code point";
    return static_cast<size_t>(at - offsets.begin());
  };
  return {index(bytes.start), index(bytes.end)};
}

// Converts each span of the copied vector in place, keeping their order.
std::vector<TextSpan> in_code_points(std::u32string_view text, std::vector<TextSpan> bytes) {
  for (TextSpan& span : bytes) {
    span = in_code_points(text, span);
  }
  return bytes;
}

// Each case holds exactly one tag or none. Non-ASCII letters and digits are refused even in the
// shape of a tag.
TEST(ScanTest, TagsAreLabelsBetweenBrackets) {
  struct Case {
    std::u32string text;
    bool tag;
  };
  const Case cases[] = {
      {U"[VARDELIN_1]", true},
      {U"[VARDELIN_JACK]", true},
      {U"[VARDELIN_JEAN_PIERRE]", true},
      {U"[A__]", true},
      {U"[FOO_BAR]", true},
      {U"[vardelin_1]", false},
      {U"[_A_1]", false},
      {U"[A1_2]", false},
      {U"[AB_]", false},
      {U"[VARDELIN_1", false},
      {U"[VARDELIN 1]", false},
      {U"[\uff21_1]", false},
      {U"[VARDELIN_\u0661]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(encode_utf8(c.text));
    // Counts the tags, then checks that the spans equal those of the regular expression.
    EXPECT_EQ(scan_tags(c.text).size(), c.tag ? 1u : 0u);
    EXPECT_EQ(scan_tags(c.text), tag_pattern().spans(c.text));
  }
}

TEST(ScanTest, TagLikeFindsDamagedTags) {
  struct Case {
    std::u32string text;
    bool found;
  };
  const Case cases[] = {
      {U"[vardelin_1]", true},
      {U"[ VARDELIN_1]", true},
      {U"[VARDELIN 1]", true},
      {U"[VARDELIN-1]", true},
      {U"[VARDELIN]", true},
      {U"[Email_2]", true},
      {U"[DOSSIER_0123456789ABCDEF0123456789ABCDEF]", true},
      {U"voir VARDELIN_1 ici", true},
      {U"vardelin_jack", true},
      {U"Email_", true},
      {U"DATE-3", true},
      {U"IBAN2", true},
      {U"DATE2024", true},
      {U"la date_limite", true},
      {U"IBAN2x", false},
      {U"date 3", false},
      {U"MANDATE_1", false},
      {U"dates_", false},
      {U"la date limite", false},
      {U"[VARDELINE]", false},
      {U"DATE\u00b2", false},
      {U"DATE-\u0663.", true},
      {U"DO\u017fSIER_", true},
      // What stands before a bare tag word, in one to four bytes of UTF-8.
      {U"\u00e9DATE_1", false},
      {U"\u2019DATE_1", true},
      {U"\U0001D400DATE_1", false},
      {U"\U0001F600DATE_1", true},
      {U"\U0001F600[DATE 1]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(encode_utf8(c.text));
    EXPECT_EQ(scan_tag_like(c.text).has_value(), c.found);
    // The scanner and the pattern must agree on the first span as well as on whether one exists.
    EXPECT_EQ(scan_tag_like(c.text), first_of(tag_like_pattern(), c.text));
    const std::string utf8 = encode_utf8(c.text);
    // The string_view overload scans the UTF-8 bytes; its byte span, converted to code points,
    // must equal the span found in the code point text.
    const std::optional<TextSpan> like = scan_tag_like(std::string_view(utf8));
    EXPECT_EQ(like ? std::optional(in_code_points(c.text, *like)) : std::nullopt,
              scan_tag_like(c.text));
  }
}

// Random texts made of pieces that come close to tags, markers and damaged tags: the scanners
// must find exactly what the regular expressions find.
TEST(ScanTest, ScannersAgreeWithThePatternsOnRandomInputs) {
  // Besides the parts of tags, the pieces include a non-breaking space, digits and superscripts
  // outside ASCII, and characters outside ASCII that sit next to ASCII letters under case mapping.
  const std::vector<std::u32string> pieces = {
      U"[",
      U"]",
      U"[DOSSIER_",
      U"_",
      U"-",
      U" ",
      U"\u00a0",
      U"\n",
      U"x",
      U"\u00e9",
      U"0",
      U"7",
      U"\u0663",
      U"\u00b2",
      U"a",
      U"f",
      U"A",
      U"Z",
      U"d",
      U"E",
      U"t",
      U"VARDELIN",
      U"vardelin",
      U"Date",
      U"DOSSIER",
      U"do\u017fsier",
      U"IBAN",
      U"iban",
      U"EMAIL",
      U"IDENTIFIANT",
      U"TELEPHONE",
      U"ORGANISATION",
      U"ADRESSE",
      U"CONFIDENTIEL",
      U"\u0130ban",
      U"\u0131ban",
      U"\u212a",
      U"0123456789abcdef",
      U"0123456789ABCDEF",
      U"0123456789abcdef0123456789abcdef",
  };
  // The fixed seed gives the same 3000 texts on every run, so a failure can be replayed from its
  // trace.
  std::mt19937 random(7);
  std::uniform_int_distribution<size_t> piece(0, pieces.size() - 1);
  for (int round = 0; round < 3000; ++round) {
    std::u32string text;
    // Lengths run from 0 to 40 pieces, so the empty text is tried as well.
    const size_t count = std::uniform_int_distribution<size_t>(0, 40)(random);
    for (size_t k = 0; k < count; ++k) {
      text += pieces[piece(random)];
    }
    SCOPED_TRACE(encode_utf8(text));
    // An ASSERT ends the test at the first disagreement, so the trace names a single failing text.
    ASSERT_EQ(scan_tags(text), tag_pattern().spans(text));
    ASSERT_EQ(scan_markers(text), marker_pattern().spans(text));
    ASSERT_EQ(scan_tag_like(text), first_of(tag_like_pattern(), text));
    // The same text in UTF-8: the same matches, at byte offsets.
    const std::string utf8 = encode_utf8(text);
    // The UTF-8 scan must give the same spans in the same order once its byte offsets are
    // converted.
    ASSERT_EQ(in_code_points(text, scan_tags(utf8)), scan_tags(text));
    ASSERT_EQ(in_code_points(text, scan_markers(utf8)), scan_markers(text));
    const std::optional<TextSpan> like = scan_tag_like(std::string_view(utf8));
    ASSERT_EQ(like ? std::optional(in_code_points(text, *like)) : std::nullopt,
              scan_tag_like(text));
  }
}

}  // namespace
}  // namespace vardelin
