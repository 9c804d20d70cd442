/*
 * Tests the redaction rules module through table-driven cases, with SCOPED_TRACE naming the
 * failing row. validate_rules checks a JSON rules document in a fixed order and reports the first
 * failure as a ValidationError with a French message. normalize, strip_civility and
 * normalize_label build the comparison keys and labels. apply_replacements splices bracketed
 * labels into a text by code-point ranges, producing UTF-32 or UTF-8 output. suggest_duplicates
 * pairs short VARDELIN names with fuller ones.
 */
#include "redaction/rules.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/regex.h"
#include "common/utf8.h"

namespace vardelin {
namespace {

// Lets each table row be written as JSON text.
Json parse(const std::string& text) {
  return Json::parse(text);
}

TEST(RulesTest, ValidRulesAreReturnedUnchanged) {
  const char* cases[] = {
      "{}",
      R"({"entities": []})",
      R"({"entities": [{"kind": "VARDELIN", "values": ["Jean Dupont", "J. Dupont"]},
                       {"values": [" Alpha "], "kind": "CONFIDENTIEL"}]})",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    const Json rules = parse(text);
    // Comparing addresses shows validate_rules returns a reference to its own argument rather than
    // a new object. The equality check that follows shows the content is untouched, including the
    // padded " Alpha " value.
    EXPECT_EQ(&validate_rules(rules), &rules);
    EXPECT_EQ(validate_rules(rules), parse(text));
  }
}

TEST(RulesTest, ValidationReportsTheFirstFailingCheck) {
  const std::string object =
      "Règles invalides : un objet contenant une liste entities est attendu.";
  const std::string list = "Règles invalides : entities doit être une liste.";
  const std::string keys = "Chaque entité doit contenir uniquement kind et values.";
  const std::string kind = "Catégorie inconnue : VARDELIN, ORGANISATION, ADRESSE ou CONFIDENTIEL.";
  const std::string values = "Chaque entité doit avoir au moins une valeur.";
  const std::string empty = "Les valeurs doivent être des textes non vides.";
  const std::string twice = "Une même valeur apparaît plusieurs fois dans les règles.";
  // message binds to the string constants above, which outlive the cases array because they are
  // declared earlier in the same scope.
  struct Case {
    const char* rules;
    const std::string& message;
  };
  // The rows fix the check order. The top-level shape is checked first, then that entities is a
  // list, then each entity's keys, its kind, a non-empty values list and non-blank text values.
  // Duplicates are checked last, after normalisation, across all entities. Blank includes U+00A0
  // and U+2028.
  const Case cases[] = {
      {"[]", object},
      {"null", object},
      {R"({"entities": [], "other": 1})", object},
      // An unknown key wins over a bad entities value.
      {R"({"entities": null, "x": 1})", object},
      {R"({"entities": null})", list},
      {R"({"entities": {}})", list},
      {R"({"entities": [1]})", keys},
      {R"({"entities": [{"kind": "VARDELIN"}]})", keys},
      {R"({"entities": [{"kind": "VARDELIN", "values": ["a"], "note": ""}]})", keys},
      {R"({"entities": [{"kind": "EMAIL", "values": ["a"]}]})", kind},
      {R"({"entities": [{"kind": 3, "values": ["a"]}]})", kind},
      {R"({"entities": [{"kind": "vardelin", "values": ["a"]}]})", kind},
      // The kind is checked before the values.
      {R"({"entities": [{"kind": "DATE", "values": []}]})", kind},
      {R"({"entities": [{"kind": "ADRESSE", "values": []}]})", values},
      {R"({"entities": [{"kind": "ADRESSE", "values": "rue"}]})", values},
      {R"({"entities": [{"kind": "ADRESSE", "values": ["rue", 4]}]})", empty},
      {R"({"entities": [{"kind": "ADRESSE", "values": [""]}]})", empty},
      {R"({"entities": [{"kind": "ADRESSE", "values": [" \t\u00a0\u2028"]}]})", empty},
      {R"({"entities": [{"kind": "VARDELIN", "values": ["Dupont"]},
                        {"kind": "ORGANISATION", "values": ["DUPONT"]}]})",
       twice},
      {R"({"entities": [{"kind": "VARDELIN", "values": ["Dupont", "dupont"]}]})", twice},
      {R"({"entities": [{"kind": "VARDELIN", "values": ["Straße", "STRASSE"]}]})", twice},
      // NFC makes a combining accent equal to the precomposed letter.
      {R"({"entities": [{"kind": "VARDELIN", "values": ["\u00c9lodie", "e\u0301lodie"]}]})", twice},
      // An empty value is reported before a later duplicate.
      {R"({"entities": [{"kind": "VARDELIN", "values": ["a", " ", "A"]}]})", empty},
      {R"({"entities": [{"kind": "VARDELIN", "values": ["a", "A", " "]}]})", twice},
      // Entities are checked in order.
      {R"({"entities": [{"kind": "VARDELIN", "values": ["a", "A"]}, {"kind": "X", "values": []}]})",
       twice},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rules);
    // An exception other than ValidationError is not caught here and fails the test.
    try {
      validate_rules(parse(c.rules));
      ADD_FAILURE() << "accepted";
    } catch (const ValidationError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

// Case folding is full, not simple: ß becomes "ss" and lengthens the key. Whitespace is neither
// trimmed nor collapsed, so "  Jean  DUPONT " keeps its spaces.
TEST(RulesTest, NormalizeComposesThenFoldsFully) {
  struct Case {
    std::u32string text;
    std::u32string key;
  };
  const Case cases[] = {
      {U"\u00c9LODIE", U"\u00e9lodie"},
      {U"E\u0301lodie", U"\u00e9lodie"},
      {U"Stra\u00dfe", U"strasse"},
      {U"  Jean  DUPONT ", U"  jean  dupont "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(encode_utf8(c.text));
    EXPECT_EQ(normalize(c.text), c.key);
  }
  // The string_view overload folds UTF-8 bytes the same way and returns UTF-8.
  EXPECT_EQ(normalize(std::string_view("\xC3\x89lodie")), "\xC3\xA9lodie");
}

TEST(RulesTest, StripCivilityRemovesOneLeadingCivility) {
  struct Case {
    std::u32string name;
    std::u32string stripped;
  };
  const Case cases[] = {
      {U"monsieur  jean dupont", U"jean dupont"},
      {U"ma\u00eetre dupont", U"dupont"},
      {U"marie dupont", U"marie dupont"},
      {U"mme. mlle dupont", U"mlle dupont"},
      {U"m.dupont", U"m.dupont"},
      {U"m. dupont", U"dupont"},
      {U"mr\u00a0dupont", U"dupont"},
      {U"me\tdupont", U"dupont"},
      {U"mlle. claire", U"claire"},
      {U"madame\n dupont", U"dupont"},
      {U"mme", U"mme"},
      {U"mme ", U""},
      {U"m.. dupont", U"m.. dupont"},
      {U"dr dupont", U"dr dupont"},
      {U"jean m. dupont", U"jean m. dupont"},
      // Case-sensitive: the input is expected to be normalised already.
      {U"M. dupont", U"M. dupont"},
  };
  // The removal is the anchored pattern below, applied once.
  const Regex civility(R"(^(?:mme|mlle|m|mr|me|maître|madame|monsieur)\.?\s+)");
  for (const auto& c : cases) {
    SCOPED_TRACE(encode_utf8(c.name));
    EXPECT_EQ(strip_civility(c.name), c.stripped);
    // Each row is also checked against the reference regex: on a match, the expectation is the
    // rest of the name after m->end. "m.dupont" and "m.. dupont" are kept because the pattern
    // allows a single optional dot and then needs whitespace. "mme" alone is kept, but "mme "
    // becomes empty.
    const auto m = civility.search(c.name);
    EXPECT_EQ(c.name.substr(m ? m->end : 0), c.stripped);
  }
  EXPECT_EQ(strip_civility(std::string_view("ma\xC3\xAEtre dupont")), "dupont");
}

// Accents are dropped after decomposition, and compatibility forms expand: the fi ligature becomes
// "FI" and the circled one becomes "1". Letters with no ASCII base, such as ß, Œ or Cyrillic, act
// as separators. Runs of separators collapse to one underscore, and leading and trailing
// separators are trimmed. So "Straße" gives "STRA_E", "Œuvre" gives "UVRE", and an all-Cyrillic
// name gives "".
TEST(RulesTest, NormalizeLabelKeepsAsciiLettersAndDigits) {
  struct Case {
    std::u32string text;
    std::string suffix;
  };
  const Case cases[] = {
      {U"Jean-Pierre d'Arc", "JEAN_PIERRE_D_ARC"},
      {U"Soci\u00e9t\u00e9 G\u00e9n\u00e9rale", "SOCIETE_GENERALE"},
      {U"\ufb01lle \u2460", "FILLE_1"},
      {U"Stra\u00dfe", "STRA_E"},
      {U"\u0152uvre", "UVRE"},
      {U"  -x-  ", "X"},
      {U"__a__b__", "A_B"},
      {U"jack", "JACK"},
      {U"\u0416\u0430\u043d", ""},
      {U"", ""},
      {U"e\u0301t\u00e9 2", "ETE_2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    EXPECT_EQ(normalize_label(c.text), c.suffix);
  }
  EXPECT_EQ(normalize_label(std::string_view("Soci\xC3\xA9t\xC3\xA9")), "SOCIETE");
}

// Replacement ranges are half-open code-point indexes. In "wide", index 1 is the emoji alone, even
// though it takes four bytes in UTF-8. Adjacent ranges such as {1,3} and {3,4} are allowed.
TEST(RulesTest, ApplyReplacementsSplicesBracketedLabels) {
  struct Case {
    const char* name;
    std::u32string text;
    std::vector<Replacement> replacements;
    std::u32string expected;
  };
  const Case cases[] = {
      {"none", U"Bonjour \u00e9t\u00e9", {}, U"Bonjour \u00e9t\u00e9"},
      {"adjacent", U"abcdef", {{1, 3, "A_1"}, {3, 4, "B_2"}}, U"a[A_1][B_2]ef"},
      {"whole", U"xyz", {{0, 3, "CONFIDENTIEL_1"}}, U"[CONFIDENTIEL_1]"},
      {"ends", U"\u00e9abc\u00e9", {{0, 1, "X_1"}, {4, 5, "X_2"}}, U"[X_1]abc[X_2]"},
      {"wide", U"\u2019\U0001F600 \u00e9t\u00e9", {{1, 2, "Y_1"}}, U"\u2019[Y_1] \u00e9t\u00e9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(apply_replacements(c.text, c.replacements), c.expected);
    // One UTF-8 overload encodes the text itself. The other is handed bytes that must be exactly
    // the encoding of that text.
    EXPECT_EQ(apply_replacements_utf8(c.text, c.replacements), encode_utf8(c.expected));
    EXPECT_EQ(apply_replacements_utf8(c.text, encode_utf8(c.text), c.replacements),
              encode_utf8(c.expected));
  }
  // Bytes that are not the text's encoding are refused, not cut at the wrong places.
  for (const std::string bytes : {"abcde", "abcdefg",
                                  "abc\xC3\xA9"
                                  "ef"}) {
    // "abcde" is too short, "abcdefg" too long, and the third string has the wrong content at the
    // same position, so each is refused before any splice.
    EXPECT_THROW(apply_replacements_utf8(U"abcdef", bytes, {{1, 2, "A_1"}}), std::invalid_argument);
  }
  // The bad lists are, in order: a start after its end, an end past the six code points, and
  // ranges out of order. All three functions throw out_of_range for each.
  for (const std::vector<Replacement>& bad : std::vector<std::vector<Replacement>>{
           {{2, 1, "A_1"}}, {{0, 9, "A_1"}}, {{2, 3, "A_1"}, {1, 2, "A_2"}}}) {
    EXPECT_THROW(apply_replacements(U"abcdef", bad), std::out_of_range);
    EXPECT_THROW(apply_replacements_utf8(U"abcdef", bad), std::out_of_range);
    EXPECT_THROW(apply_replacements_utf8(U"abcdef", "abcdef", bad), std::out_of_range);
  }
}

// Only VARDELIN labels take part. A short name pairs with a full name when, after folding and
// civility stripping, it equals the first or last whole word of the full name. A short name
// matching two full names ("Jean Dupont", "Paul Dupont") yields nothing. "Martin Martin" matching
// at both ends still counts as one pair.
TEST(RulesTest, SuggestDuplicatesPairsAnUnambiguousShortName) {
  struct Case {
    const char* name;
    const char* originals;
    const char* suggestions;
  };
  const Case cases[] = {
      {"last word", R"({"VARDELIN_1": "Dupont", "VARDELIN_2": "M. Jean Dupont"})",
       R"([{"short": "VARDELIN_1", "full": "VARDELIN_2"}])"},
      {"ambiguous",
       R"({"VARDELIN_1": "Dupont", "VARDELIN_2": "M. Jean Dupont", "VARDELIN_3": "Paul Dupont"})",
       "[]"},
      {"first word and civility", R"({"VARDELIN_2": "Mme Claire", "VARDELIN_5": "CLAIRE Martin"})",
       R"([{"short": "VARDELIN_2", "full": "VARDELIN_5"}])"},
      {"both ends of one name", R"({"VARDELIN_1": "martin", "VARDELIN_2": "Martin Martin"})",
       R"([{"short": "VARDELIN_1", "full": "VARDELIN_2"}])"},
      {"other kinds ignored", R"({"ORGANISATION_1": "Dupont", "VARDELIN_2": "Jean Dupont"})", "[]"},
      {"inside a word only", R"({"VARDELIN_1": "Dupont", "VARDELIN_2": "Jean Dupontel"})", "[]"},
      {"table order",
       R"({"VARDELIN_9": "Paul", "VARDELIN_1": "Dupont", "VARDELIN_3": "Paul Dupont"})",
       R"([{"short": "VARDELIN_9", "full": "VARDELIN_3"}, {"short": "VARDELIN_1", "full": "VARDELIN_3"}])"},
      {"empty", "{}", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // "table order" expects pairs in the order the short names appear in the input, VARDELIN_9
    // before VARDELIN_1, not sorted by label.
    EXPECT_EQ(suggest_duplicates(parse(c.originals)), parse(c.suggestions));
  }
}

}  // namespace
}  // namespace vardelin
