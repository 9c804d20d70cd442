/*
 * Checks the built-in detectors for e-mail addresses, phone numbers, IBANs and bracketed labels:
 * the IBAN expression's exact text, the canonical forms that become alias keys, and that each
 * hand-written scan returns exactly the spans of its own regular expression. Agreement is tried on
 * 6000 random texts glued from pieces near each syntax, then on whole numbers and addresses that
 * random pieces seldom form.
 */
#include "redaction/patterns.h"

#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "common/utf8.h"
#include "testing/print.h"

namespace vardelin {

namespace {

// The expression is generated from a country table: two letters, two check digits, then that
// country's count of letters or digits, each optionally preceded by one space, no-break space or
// hyphen (23 for FR, 12 for BE); no word character may precede the code, and no letter or digit
// may follow the last group.
TEST(PatternsTest, IbanPatternFollowsTheCountryTable) {
  EXPECT_EQ(iban_pattern_source(),
            R"((?<!\w)(?:FR\d{2}(?:[ \x{a0}-]?[A-Z0-9]){23}|BE\d{2}(?:[ \x{a0}-]?[A-Z0-9]){12})"
            R"(|DE\d{2}(?:[ \x{a0}-]?[A-Z0-9]){18}|ES\d{2}(?:[ \x{a0}-]?[A-Z0-9]){20})"
            R"(|IT\d{2}(?:[ \x{a0}-]?[A-Z0-9]){23}|GB\d{2}(?:[ \x{a0}-]?[A-Z0-9]){18})"
            R"(|NL\d{2}(?:[ \x{a0}-]?[A-Z0-9]){14}|CH\d{2}(?:[ \x{a0}-]?[A-Z0-9]){17})"
            R"(|LU\d{2}(?:[ \x{a0}-]?[A-Z0-9]){16})(?![A-Z0-9]))");
}

TEST(PatternsTest, CanonicalNumbers) {
  struct Case {
    std::u32string written;
    std::u32string phone;
    std::u32string iban;
  };
  // Both forms drop separators and lowercase letters; only the phone form rewrites a +33 or 0033
  // prefix, with or without "(0)", into one leading 0, so "+33 6 12 34 56 78" and "06 12 34 56 78"
  // share 0612345678 while the IBAN form keeps +33612345678.
  const Case cases[] = {
      {U"06 12 34 56 78", U"0612345678", U"0612345678"},
      {U"+33 6 12 34 56 78", U"0612345678", U"+33612345678"},
      {U"0033 (0)6.12.34.56.78", U"0612345678", U"00330612345678"},
      {U"+33(0)6-12-34-56-78", U"0612345678", U"+330612345678"},
      {U"+33\u00a00\u00a0\u00a00", U"0", U"+3300"},
      {U"FR76 3000\u00a06000-0112", U"fr76300060000112", U"fr76300060000112"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(encode_utf8(c.written));
    EXPECT_EQ(phone_canonical(c.written), c.phone);
    EXPECT_EQ(iban_canonical(c.written), c.iban);
  }
}

// Random texts made of pieces close to each detector's syntax: every quick scan must give
// exactly the matches of its regular expression.
TEST(PatternsTest, ScansAgreeWithTheRegularExpressionsOnRandomInputs) {
  // Pieces include non-ASCII digits, a superscript two, a combining mark and case-folding
  // lookalikes such as long s, the Kelvin sign and dotted capital I, each a likely place for a
  // scan to part from its expression.
  const std::vector<std::u32string> pieces = {
      U"@",
      U".",
      U"-",
      U"+",
      U"!",
      U"#",
      U"_",
      U" ",
      U"  ",
      U"\u00a0",
      U"(",
      U")",
      U"(0)",
      U"[",
      U"]",
      U"a",
      U"\u00e9",
      U"Z",
      U"0",
      U"06",
      U"1",
      U"12",
      U"34",
      U"7",
      U"\u0663",
      U"\u00b2",
      U"+33",
      U"0033",
      U"FR",
      U"fr",
      U"Fr76",
      U"BE68",
      U"e\u017f",
      U"\u212a",
      U"\u0130",
      U"jean",
      U"x.y",
      U"ex.fr",
      U"VARDELIN_",
      U"A_",
      U"AB",
      U"\u0301",
      U"5390",
      U"0754",
      // Runs longer than the scanners' blocks, with nothing to find in them.
      U"le dossier sign\u00e9 ",
      U"rendez-vous \u065f avec la soci\u00e9t\u00e9 ",
  };
  // A fixed seed replays the same texts each run; 0 to 24 pieces per text includes the empty text.
  std::mt19937 random(99);
  std::uniform_int_distribution<size_t> piece(0, pieces.size() - 1);
  for (int round = 0; round < 6000; ++round) {
    std::u32string text;
    const size_t count = std::uniform_int_distribution<size_t>(0, 24)(random);
    for (size_t k = 0; k < count; ++k) {
      text += pieces[piece(random)];
    }
    SCOPED_TRACE(encode_utf8(text));
    // ASSERT stops at the first disagreement, so the trace names the one text that broke a scan.
    ASSERT_EQ(find_emails(text), email_pattern().spans(text));
    ASSERT_EQ(find_phones(text), phone_pattern().spans(text));
    ASSERT_EQ(find_ibans(text), iban_pattern().spans(text));
    ASSERT_EQ(find_tag_shaped(text), tag_shaped_pattern().spans(text));
  }
}

// Long numbers and addresses rarely come out of random pieces; these do.
TEST(PatternsTest, ScansAgreeOnWholeNumbersAndAddresses) {
  // Each line sets valid forms beside near misses: one group too many, a doubled space, a
  // character glued on either side, lookalike letters in a country code, addresses with leading
  // dots or two at-signs.
  const std::u32string texts[] = {
      U"FR76 3000 6000 0112 3456 7890 189, fr7630006000011234567890189.",
      U"FR76 3000 6000 0112 3456 7890 1891 / FR76-3000-6000-0112-3456-7890-18\u017f",
      U"BE68 5390 0754 7034 BE68539007547034x GB29 NWBK 6016 1331 9268 19",
      U"CH93 0076 2011 6238 5295 7 LU28 0019 4006 4475 0000 NL91ABNA0417164300",
      U"DE89 3704 0044 0532 0130 00 ES91 2100 0418 4502 0005 1332 IT60X0542811101000000123456",
      U"E\u017f91 2100 0418 4502 0005 1332 \u0130T60X0542811101000000123456",
      U"06 12 34 56 78a +33 6 12 34 56 78 0033 (0)6.12.34.56.78 06 12 34 56 789",
      U"a06 12 34 56 78 06  12 34 56 78 +33(0) 6 12 34 56 78 0612345678@exemple.fr",
      U"jean.dupont@exemple.fr. x.y+z@a-b.c.d- @exemple.fr a@b a@.fr a@b..c \u00e9@\u00e9.\u00e9",
      U"a!b@c.d #x@y.z ..a@b.c -a@b.c +a@b.c a@b.c@d.e",
      U"[VARDELIN_3] [VARDELIN_JACK] [A_1] [_A_1] [A1_2] [AB_12] [A__1] [A_] [A_1",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(encode_utf8(text));
    EXPECT_EQ(find_emails(text), email_pattern().spans(text));
    EXPECT_EQ(find_phones(text), phone_pattern().spans(text));
    EXPECT_EQ(find_ibans(text), iban_pattern().spans(text));
    EXPECT_EQ(find_tag_shaped(text), tag_shaped_pattern().spans(text));
  }
  // Agreement alone would pass if both sides found nothing, so these counts confirm real hits:
  // both IBAN spellings in the first text, and three of the four phones in the seventh, the last
  // having a digit glued on.
  EXPECT_EQ(find_ibans(texts[0]).size(), 2u);
  EXPECT_EQ(find_phones(texts[6]).size(), 3u);
}

}  // namespace
}  // namespace vardelin
