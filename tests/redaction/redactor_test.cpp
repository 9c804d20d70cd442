/*
 * Tests Redactor, which replaces sensitive spans of a text with labels such as [TELEPHONE_1] and
 * keeps two tables: aliases_json maps "KIND:canonical value" to a label, and originals_json maps a
 * label to the first real text it replaced. Spans come from the constructor's rules, from built-in
 * detectors for phones, e-mails, IBANs and bracketed labels, and from an optional Detector that
 * answers a list of kind and value records for a text. observe, or sight then observe, is a
 * pre-pass that lets people found in one piece share a label with those in another; resolve and
 * redact then give the replacements, and gather lets that work run ahead, even on another thread,
 * before redact_utf8 applies it. Labels continue from the largest number of their kind in a stored
 * table, so a Redactor built on another's aliases keeps its labels.
 */
#include "redaction/redactor.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "common/utf8.h"

namespace vardelin {
namespace {

Json parse(const std::string& text) {
  return Json::parse(text);
}

// Builds the rules object the constructor takes: one entity of the given kind whose values all
// share one label.
Json one_rule(const std::string& kind, const std::vector<std::string>& values) {
  Json entity = Json::object();
  entity["kind"] = kind;
  entity["values"] = values;
  Json rules = Json::object();
  rules["entities"] = Json::array({entity});
  return rules;
}

// A model that answers from a table: text -> list of [kind, value].
Detector model(std::map<std::string, std::vector<std::pair<std::string, std::string>>> answers) {
  // A text absent from the table gets an empty list, and keys must equal exactly the UTF-8 text
  // the Redactor sends, which is in NFC.
  return [answers = std::move(answers)](const std::string& text) {
    Json answer = Json::array();
    const auto found = answers.find(text);
    if (found != answers.end()) {
      for (const auto& [kind, value] : found->second) {
        answer.push_back(Json{{"kind", kind}, {"value", value}});
      }
    }
    return answer;
  };
}

// A model that finds nothing: people's names are then still merged and stripped.
Detector silent_model() {
  return [](const std::string&) { return Json::array(); };
}

// Goes through UTF-32, the form Redactor works on, so tests can write plain UTF-8 literals.
std::string redact(Redactor& redactor, const std::string& text) {
  return encode_utf8(redactor.redact(decode_utf8(text)).text);
}

TEST(RedactorTest, WorkedExampleWithoutModel) {
  Redactor redactor(one_rule("VARDELIN", {"Jean Dupont"}));
  // The rule matches the capitalised name as whole words in any case, and both phone spellings
  // reduce to the key 0612345678, so they share TELEPHONE_1; counts still count every replaced
  // span, two phones, and the name's original is the rule's own value, not the capitals.
  const Redaction r =
      redactor.redact(U"\u00c9crire \u00e0 JEAN DUPONT (06 12 34 56 78 ou +33 6 12 34 56 78).");
  EXPECT_EQ(encode_utf8(r.text), "Écrire à [VARDELIN_1] ([TELEPHONE_1] ou [TELEPHONE_1]).");
  EXPECT_EQ(r.counts.dump(), R"({"VARDELIN":1,"TELEPHONE":2})");
  EXPECT_EQ(redactor.originals_json(),
            parse(R"({"VARDELIN_1": "Jean Dupont", "TELEPHONE_1": "06 12 34 56 78"})"));
  EXPECT_EQ(redactor.aliases_json().dump(),
            R"({"VARDELIN:jean dupont":"VARDELIN_1","TELEPHONE:0612345678":"TELEPHONE_1"})");
  EXPECT_FALSE(redactor.has_detector());
}

TEST(RedactorTest, PrePassMakesPeopleIndependentOfPieceOrder) {
  const std::string a = "Rendez-vous avec Mme Martin demain.";
  const std::string b = "Claire Martin a signé le contrat.";
  const Detector detector =
      model({{a, {{"VARDELIN", "Mme Martin"}}}, {b, {{"VARDELIN", "Claire Martin"}}}});

  // Observing both pieces first lets the pre-pass see both model answers before any label exists:
  // the titled surname merges into the full name's key, so both pieces get VARDELIN_1, while the
  // original stays the first text replaced, the titled form.
  Redactor with_pre_pass(Json::object(), Json::object(), detector);
  with_pre_pass.observe(decode_utf8(a));
  with_pre_pass.observe(decode_utf8(b));
  EXPECT_EQ(redact(with_pre_pass, a), "Rendez-vous avec [VARDELIN_1] demain.");
  EXPECT_EQ(redact(with_pre_pass, b), "[VARDELIN_1] a signé le contrat.");
  EXPECT_EQ(with_pre_pass.aliases_json(), parse(R"({"VARDELIN:claire martin": "VARDELIN_1"})"));
  EXPECT_EQ(with_pre_pass.originals_json(), parse(R"({"VARDELIN_1": "Mme Martin"})"));

  // Without observe, the first piece is labelled before the full name is known, so the second
  // piece gets a new number.
  Redactor without(Json::object(), Json::object(), detector);
  EXPECT_EQ(redact(without, a), "Rendez-vous avec [VARDELIN_1] demain.");
  EXPECT_EQ(redact(without, b), "[VARDELIN_2] a signé le contrat.");
}

TEST(RedactorTest, PartialOverlapBecomesOneConfidentialSpan) {
  const std::string text = "Le Projet Alpha Conseil avance.";
  Redactor redactor(one_rule("CONFIDENTIEL", {"Projet Alpha"}), Json::object(),
                    model({{text, {{"ORGANISATION", "Alpha Conseil"}}}}));
  // The rule span 3..15 and the model span 10..23 overlap only in part, so they become one span
  // 3..23 of kind CONFIDENTIEL, keyed by its whole lowercased text.
  const Resolution r = redactor.resolve(decode_utf8(text));
  EXPECT_EQ(r.replacements, (std::vector<Replacement>{{3, 23, "CONFIDENTIEL_1"}}));
  EXPECT_EQ(r.counts.dump(), R"({"CONFIDENTIEL":1})");
  EXPECT_EQ(redactor.originals_json(), parse(R"({"CONFIDENTIEL_1": "Projet Alpha Conseil"})"));
  EXPECT_EQ(redactor.aliases_json(),
            parse(R"({"CONFIDENTIEL:projet alpha conseil": "CONFIDENTIEL_1"})"));
}

TEST(RedactorTest, AliasNumbersFollowTheLargestNumberOfTheKind) {
  Redactor redactor(Json::object(),
                    parse(R"({"VARDELIN:a": "VARDELIN_1", "VARDELIN:b": "VARDELIN_7",
                              "VARDELIN:c": "VARDELIN_JACK", "ORGANISATION:d": "ORGANISATION_9"})"));
  struct Step {
    const char* kind;
    const char* value;
    const char* label;
  };
  // The stored table's largest VARDELIN number is 7, so a new person gets 8, and ORGANISATION
  // continues from 9 to 10; a kind absent from the table starts at 1; a stored key returns its
  // label even when that label has no number, and a value already aliased keeps the label it got.
  const Step steps[] = {
      {"VARDELIN", "new person", "VARDELIN_8"},
      {"ORGANISATION", "new organisation", "ORGANISATION_10"},
      {"ADRESSE", "first address", "ADRESSE_1"},
      {"VARDELIN", "c", "VARDELIN_JACK"},
      {"VARDELIN", "new person", "VARDELIN_8"},
      {"VARDELIN", "another", "VARDELIN_9"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.value);
    EXPECT_EQ(redactor.alias(s.kind, s.value), s.label);
  }
}

TEST(RedactorTest, AliasNumberingEdgeCases) {
  struct Case {
    const char* name;
    const char* table;
    const char* label;
  };
  // Only labels made of the kind, an underscore and text ending in digits count, and those
  // trailing digits give the number: VARDELIN_JEAN_2 counts 2 and 007 counts 7, while VARDELINX_9
  // is another kind and VARDELIN_ has none. Gaps below the largest are not reused, a label shared
  // by two keys still gives 5, and numbers past 64 bits are incremented as decimal text.
  const Case cases[] = {
      {"renamed with a number counts", R"({"x": "VARDELIN_JEAN_2"})", "VARDELIN_3"},
      {"renamed number freed", R"({"x": "VARDELIN_JACK"})", "VARDELIN_1"},
      {"gaps not filled", R"({"x": "VARDELIN_1", "y": "VARDELIN_5"})", "VARDELIN_6"},
      {"shared label counted", R"({"x": "VARDELIN_4", "y": "VARDELIN_4"})", "VARDELIN_5"},
      {"leading zeros", R"({"x": "VARDELIN_007"})", "VARDELIN_8"},
      {"other kinds ignored", R"({"x": "ORGANISATION_40", "y": "VARDELINX_9"})", "VARDELIN_1"},
      {"longer kind sharing the prefix", R"({"x": "VARDELIN_X_12"})", "VARDELIN_13"},
      {"empty suffix", R"({"x": "VARDELIN_"})", "VARDELIN_1"},
      {"beyond 64 bits", R"({"x": "VARDELIN_99999999999999999999999"})",
       "VARDELIN_100000000000000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Redactor redactor(Json::object(), parse(c.table));
    EXPECT_EQ(redactor.alias("VARDELIN", "new"), c.label);
  }
}

TEST(RedactorTest, AliasRecordsTheFirstRealTextOnly) {
  const Json stored = parse(R"({"VARDELIN:jean": "VARDELIN_3"})");
  const Json originals = parse(R"({"VARDELIN_4": "Kept"})");
  // The empty Detector means no model; the stored originals already hold a text for VARDELIN_4.
  Redactor redactor(Json::object(), stored, {}, originals);
  EXPECT_EQ(redactor.alias("VARDELIN", "jean"), "VARDELIN_3");
  EXPECT_EQ(redactor.originals_json(), originals);  // no original given, nothing recorded
  // The first call that brings a real text records it for the stored label; the next, in another
  // case, changes nothing.
  EXPECT_EQ(redactor.alias("VARDELIN", "jean", "JEAN"), "VARDELIN_3");
  EXPECT_EQ(redactor.alias("VARDELIN", "jean", "Jean"), "VARDELIN_3");
  EXPECT_EQ(redactor.alias("VARDELIN", "paul", "Paul"), "VARDELIN_4");  // already has a text
  EXPECT_EQ(redactor.originals_json(), parse(R"({"VARDELIN_4": "Kept", "VARDELIN_3": "JEAN"})"));
  // The caller's tables are copies.
  EXPECT_EQ(stored, parse(R"({"VARDELIN:jean": "VARDELIN_3"})"));
  EXPECT_EQ(redactor.aliases_json().dump(),
            R"({"VARDELIN:jean":"VARDELIN_3","VARDELIN:paul":"VARDELIN_4"})");
}

TEST(RedactorTest, EveryValueOfARuleSharesTheLabelAndThePreferredForm) {
  Redactor redactor(one_rule("VARDELIN", {"Jean Dupont", "J. Dupont"}));
  // Every value of the rule, in any case, gets the one label, and the original is the rule's first
  // value even though its second value comes first in the text.
  EXPECT_EQ(redact(redactor, "J. DUPONT puis Jean Dupont puis j. dupont."),
            "[VARDELIN_1] puis [VARDELIN_1] puis [VARDELIN_1].");
  EXPECT_EQ(redactor.originals_json(), parse(R"({"VARDELIN_1": "Jean Dupont"})"));
}

TEST(RedactorTest, ConstructorValidatesTheRules) {
  try {
    // EMAIL is a built-in detector's kind, not one a rule may name; the message lists the four
    // kinds rules accept.
    Redactor redactor(parse(R"({"entities": [{"kind": "EMAIL", "values": ["x"]}]})"));
    ADD_FAILURE() << "accepted";
  } catch (const ValidationError& e) {
    EXPECT_STREQ(e.what(), "Catégorie inconnue : VARDELIN, ORGANISATION, ADRESSE ou CONFIDENTIEL.");
  }
}

TEST(RedactorTest, InvalidModelAnswersAreRefused) {
  const std::string text = "Jeanne et Jean Dupont.";
  // Each answer is wrong in one way: not a list, a record that is not an object, a member missing
  // or not a string, a kind the model may not give or given in lower case, a blank or empty value,
  // a value found only in another case or not at all; the last pairs a good record with one whose
  // value is absent.
  const char* answers[] = {
      R"({"kind": "VARDELIN", "value": "Jean"})",
      R"([1])",
      R"([{"kind": "VARDELIN"}])",
      R"([{"value": "Jean"}])",
      R"([{"kind": "IBAN", "value": "Jean"}])",
      R"([{"kind": 1, "value": "Jean"}])",
      R"([{"kind": "vardelin", "value": "Jean"}])",
      R"([{"kind": "VARDELIN", "value": 3}])",
      R"([{"kind": "VARDELIN", "value": " "}])",
      R"([{"kind": "VARDELIN", "value": ""}])",
      R"([{"kind": "VARDELIN", "value": "jean dupont"}])",
      R"([{"kind": "VARDELIN", "value": "Paul"}])",
      R"([{"kind": "VARDELIN", "value": "Jean"}, {"kind": "DATE", "value": "2024"}])",
  };
  for (const char* answer : answers) {
    SCOPED_TRACE(answer);
    Redactor redactor(Json::object(), Json::object(),
                      [&](const std::string&) { return parse(answer); });
    try {
      redactor.resolve(decode_utf8(text));
      ADD_FAILURE() << "accepted";
    } catch (const DetectionError& e) {
      EXPECT_STREQ(e.what(), "Réponse du modèle local invalide.");
    }
    // Both pre-pass entry points refuse with the same error, and a refused answer leaves the alias
    // table empty even when some of its records were valid.
    EXPECT_THROW(redactor.observe(decode_utf8(text)), DetectionError);
    EXPECT_THROW(redactor.observe_utf8(text), DetectionError);
    EXPECT_EQ(redactor.aliases_json(), Json::object());
  }
}

TEST(RedactorTest, AModelValueMustStandInTheTextExactlyAsGiven) {
  struct Case {
    const char* text;
    const char* value;
    bool accepted;
  };
  // A value is accepted when it occurs in the text with exactly its own characters, anywhere, even
  // where it is never replaced; another case or split letters get it refused.
  const Case cases[] = {
      {"Jean Dupont signe.", "Jean Dupont", true},
      // Inside a word: never replaced, yet the model did not invent it.
      {"Jeanne signe.", "ean", true},
      // Met exactly only where an earlier match in another case overlaps it.
      {"A a a.", "a a", true},
      {"Voir JEAN puis Jean.", "Jean", true},
      {"Voir JEAN seulement.", "Jean", false},
      {"Voir Jea n.", "Jean", false},
  };
  // Alone, and among many other values, which the pre-pass looks for in one pass, and in a
  // text with an accent (decoded) or without (searched in its bytes).
  for (const size_t others : {0, 70}) {
    for (const char* accent : {"", " é"}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.text << " with " << others << " other values");
        std::string text = std::string(c.text) + accent;
        Json answer = Json::array({Json{{"kind", "ORGANISATION"}, {"value", c.value}}});
        // Each extra value is appended to the text as its own word, so the extra records are
        // always valid and only the case's own value decides.
        for (size_t i = 0; i < others; ++i) {
          text += " mot" + std::to_string(i);
          answer.push_back(Json{{"kind", "DATE"}, {"value", "mot" + std::to_string(i)}});
        }
        Redactor redactor(Json::object(), Json::object(),
                          [&](const std::string&) { return answer; });
        if (c.accepted) {
          EXPECT_NO_THROW(redactor.observe(decode_utf8(text)));
          EXPECT_NO_THROW(redactor.observe_utf8(text));
          EXPECT_NO_THROW(redactor.resolve(decode_utf8(text)));
        } else {
          EXPECT_THROW(redactor.observe(decode_utf8(text)), DetectionError);
          EXPECT_THROW(redactor.observe_utf8(text), DetectionError);
          EXPECT_THROW(redactor.resolve(decode_utf8(text)), DetectionError);
        }
      }
    }
  }
}

TEST(RedactorTest, DetectorFailuresPassThroughAndReceiveNfc) {
  std::string seen;
  Redactor redactor(Json::object(), Json::object(), [&](const std::string& text) -> Json {
    seen = text;
    throw DetectionError("La détection locale a échoué. Réessayez le traitement.");
  });
  try {
    // The text given is decomposed; the model receives it in NFC, and its error reaches the caller
    // unchanged.
    redactor.resolve(U"e\u0301t\u00e9");
    ADD_FAILURE() << "accepted";
  } catch (const DetectionError& e) {
    EXPECT_STREQ(e.what(), "La détection locale a échoué. Réessayez le traitement.");
  }
  EXPECT_EQ(seen, "été");
  // The pre-pass sends a file's own bytes only when they are already in NFC.
  seen.clear();
  // The bytes passed here are decomposed, so the model gets the composed text rather than them.
  EXPECT_THROW(redactor.observe(U"e\u0301t\u00e9", "e\xcc\x81t\xc3\xa9"), DetectionError);
  EXPECT_EQ(seen, "été");
}

TEST(RedactorTest, ModelRecordsMatchWholeWordsInAnyCase) {
  const std::string text = "Jeanne voit JEAN et jean, pas Jean-ne ni Jean_x.";
  Redactor redactor(Json::object(), Json::object(),
                    model({{text, {{"ORGANISATION", "Jean"}, {"DATE", "Jeanne"}}}}));
  // The model value matches whole words in any case; a hyphen is not a word character while an
  // underscore is, so the word before "-ne" is replaced and the one before "_x" is not, and the
  // first word goes to the DATE value because the shorter value is not whole there.
  EXPECT_EQ(redact(redactor, text),
            "[DATE_1] voit [ORGANISATION_1] et [ORGANISATION_1], pas [ORGANISATION_1]-ne ni "
            "Jean_x.");
  // The real text is the span's own text, the first one met.
  EXPECT_EQ(redactor.originals_json(), parse(R"({"DATE_1": "Jeanne", "ORGANISATION_1": "JEAN"})"));
}

TEST(RedactorTest, ModelTelephoneKeepsItsWrittenForm) {
  const std::string text = "Appeler le 06.12 ou le 06 12.";
  Redactor redactor(Json::object(), Json::object(),
                    model({{text, {{"TELEPHONE", "06.12"}, {"TELEPHONE", "06 12"}}}}));
  // The two model phone values are not reduced to one key, so each spelling gets its own label;
  // neither is long enough for the built-in phone pattern.
  EXPECT_EQ(redact(redactor, text), "Appeler le [TELEPHONE_1] ou le [TELEPHONE_2].");
}

TEST(RedactorTest, NonNfcTextIsMatchedAndReturnedComposed) {
  Redactor redactor(one_rule("VARDELIN", {"\u00c9lodie"}));
  // The result is composed and offsets count its code points: the decomposed capital becomes one
  // character, so the name spans 5 to 11.
  const Resolution r = redactor.resolve(U"Chez E\u0301LODIE, caf\u0065\u0301.");
  EXPECT_EQ(r.text, U"Chez \u00c9LODIE, caf\u00e9.");
  EXPECT_EQ(r.replacements, (std::vector<Replacement>{{5, 11, "VARDELIN_1"}}));
  EXPECT_EQ(redact(redactor, "Chez E\xCC\x81lodie."), "Chez [VARDELIN_1].");
}

TEST(RedactorTest, ResolutionWithoutMatchesKeepsTheText) {
  Redactor redactor(Json::object());
  // Even with nothing to replace the text comes back composed, and counts is an empty object.
  const Resolution r = redactor.resolve(U"Rien \u00e0 cacher, cafe\u0301.");
  EXPECT_EQ(r.text, U"Rien \u00e0 cacher, caf\u00e9.");
  EXPECT_TRUE(r.replacements.empty());
  EXPECT_EQ(r.counts, Json::object());
}

TEST(RedactorTest, BuiltInDetectorsFindTheirBoundaries) {
  struct Case {
    const char* text;
    const char* redacted;
  };
  // Phones: a letter may follow the last digit but not precede the first, a digit may do neither,
  // separators are single, a colon bounds the number, and 00 as the opening pair is refused.
  // E-mails need a dot in the domain and accept accented letters. IBANs need the check digits
  // against the country code, single separators and no extra character. Bracketed labels ending in
  // a number become CONFIDENTIEL; the others stay.
  const Case cases[] = {
      {"06 12 34 56 78a", "[TELEPHONE_1]a"},
      {"06 12 34 56 789", "06 12 34 56 789"},
      {"a06 12 34 56 78", "a06 12 34 56 78"},
      {"06  12 34 56 78", "06  12 34 56 78"},
      {"00 12 34 56 78", "00 12 34 56 78"},
      {"tel:0612345678.", "tel:[TELEPHONE_1]."},
      {"06\xC2\xA0"
       "12-34.56 78",
       "[TELEPHONE_1]"},
      {"+33 (0)6 12 34 56 78", "[TELEPHONE_1]"},
      {"+33  6 12 34 56 78", "+33  6 12 34 56 78"},
      {"Écrire à jean.dupont@exemple.fr.", "Écrire à [EMAIL_1]."},
      {"x.jean@exemple.fr", "[EMAIL_1]"},
      {"(jean@exemple.fr)", "([EMAIL_1])"},
      {"élodie@société.fr", "[EMAIL_1]"},
      {"jean@exemple", "jean@exemple"},
      {"FR76 3000 6000 0112 3456 7890 189", "[IBAN_1]"},
      {"fr7630006000011234567890189 ok", "[IBAN_1] ok"},
      {"FR76 3000 6000 0112 3456 7890 1891", "FR76 3000 6000 0112 3456 7890 1891"},
      {"FR 76 3000 6000 0112 3456 7890 189", "FR 76 3000 6000 0112 3456 7890 189"},
      {"BE68 5390 0754 7034.", "[IBAN_1]."},
      {"BE68 5390 0754 70345", "BE68 5390 0754 70345"},
      {"xBE68539007547034", "xBE68539007547034"},
      {"BE68  5390 0754 7034", "BE68  5390 0754 7034"},
      {"Voir [VARDELIN_3] et [VARDELIN_JACK].", "Voir [CONFIDENTIEL_1] et [VARDELIN_JACK]."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Redactor redactor(Json::object());
    EXPECT_EQ(redact(redactor, c.text), c.redacted);
  }
}

TEST(RedactorTest, CanonicalValuesJoinWrittenVariants) {
  Redactor redactor(Json::object());
  // Every phone spelling reduces to 0612345678, the two IBAN spellings to one key without
  // separators, and e-mails and bracketed labels to lowercase keys; each original is the first
  // spelling met.
  EXPECT_EQ(redact(redactor,
                   "06 12 34 56 78, +33 6 12 34 56 78, 0033 (0)6.12.34.56.78, +33(0)6 12 34 56 78"),
            "[TELEPHONE_1], [TELEPHONE_1], [TELEPHONE_1], [TELEPHONE_1]");
  EXPECT_EQ(redact(redactor, "FR76 3000 6000 0112 3456 7890 189 / fr7630006000011234567890189"),
            "[IBAN_1] / [IBAN_1]");
  EXPECT_EQ(redact(redactor, "Jean@Exemple.FR jean@exemple.fr"), "[EMAIL_1] [EMAIL_1]");
  EXPECT_EQ(redact(redactor, "[VARDELIN_3] [VARDELIN_3]"), "[CONFIDENTIEL_1] [CONFIDENTIEL_1]");
  EXPECT_EQ(
      redactor.originals_json(),
      parse(R"({"TELEPHONE_1": "06 12 34 56 78", "IBAN_1": "FR76 3000 6000 0112 3456 7890 189",
                      "EMAIL_1": "Jean@Exemple.FR", "CONFIDENTIEL_1": "[VARDELIN_3]"})"));
  EXPECT_EQ(redactor.aliases_json(), parse(R"({"TELEPHONE:0612345678": "TELEPHONE_1",
                      "IBAN:fr7630006000011234567890189": "IBAN_1",
                      "EMAIL:jean@exemple.fr": "EMAIL_1",
                      "CONFIDENTIEL:[vardelin_3]": "CONFIDENTIEL_1"})"));
}

TEST(RedactorTest, LongerSpansSwallowWhatLiesInside) {
  struct Case {
    const char* name;
    Json rules;
    const char* text;
    const char* redacted;
    const char* counts;
  };
  // A span inside a longer one vanishes into it and adds no count; spans that overlap only in part
  // merge into one CONFIDENTIEL span, chains included, while spans that merely touch stay apart. A
  // rule's space never matches a full stop, and a digit glued to a rule value blocks both the rule
  // and the phone.
  const Case cases[] = {
      {"phone inside a rule", one_rule("ADRESSE", {"1 rue X, 06 12 34 56 78"}),
       "Au 1 rue X, 06 12 34 56 78 !", "Au [ADRESSE_1] !", R"({"ADRESSE":1})"},
      {"phone inside an e-mail", Json::object(), "0612345678@exemple.fr", "[EMAIL_1]",
       R"({"EMAIL":1})"},
      {"rule words joined by a full stop", one_rule("VARDELIN", {"Jean Dupont"}),
       "jean.dupont@exemple.fr.", "[EMAIL_1].", R"({"EMAIL":1})"},
      {"rule inside an e-mail", one_rule("VARDELIN", {"Jean Dupont", "dupont"}),
       "jean.dupont@exemple.fr et Jean Dupont", "[EMAIL_1] et [VARDELIN_1]",
       R"({"EMAIL":1,"VARDELIN":1})"},
      {"touching spans stay apart", one_rule("ORGANISATION", {"Alpha"}), "Alpha[VARDELIN_3]",
       "[ORGANISATION_1][CONFIDENTIEL_1]", R"({"ORGANISATION":1,"CONFIDENTIEL":1})"},
      {"a word character after a rule", one_rule("ORGANISATION", {"Alpha"}), "Alpha06 12 34 56 78",
       "Alpha06 12 34 56 78", "{}"},
      {"partial overlap of two kinds", one_rule("ORGANISATION", {"Alpha 06"}),
       "Alpha 06 12 34 56 78 fin", "[CONFIDENTIEL_1] fin", R"({"CONFIDENTIEL":1})"},
      {"chain of overlaps",
       Json{{"entities", Json::array({Json{{"kind", "VARDELIN"}, {"values", {"a b"}}},
                                      Json{{"kind", "ORGANISATION"}, {"values", {"b c"}}},
                                      Json{{"kind", "ADRESSE"}, {"values", {"c d"}}}})}},
       "x a b c d y", "x [CONFIDENTIEL_1] y", R"({"CONFIDENTIEL":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Redactor redactor(c.rules);
    const Redaction r = redactor.redact(decode_utf8(c.text));
    EXPECT_EQ(encode_utf8(r.text), c.redacted);
    EXPECT_EQ(r.counts.dump(), c.counts);
  }
}

TEST(RedactorTest, RuleMatchesComeBeforeModelMatchesOfTheSameRange) {
  const std::string text = "Alpha et Beta";
  Redactor redactor(
      one_rule("ORGANISATION", {"alpha"}), Json::object(),
      model({{text, {{"VARDELIN", "Alpha"}, {"DATE", "Beta"}, {"ADRESSE", "Beta"}}}}));
  // Rule and model find the same first word and the rule's kind wins; for the last word two model
  // records of one range disagree and the first, DATE, is kept.
  EXPECT_EQ(redact(redactor, text), "[ORGANISATION_1] et [DATE_1]");
}

TEST(RedactorTest, PeopleAreStrippedAndMergedOnlyWithAModel) {
  const std::string text = "M. Dupont et Jean Dupont.";
  {
    // Without a model the rule value is its own key, titled form included, and the full name stays
    // in clear.
    Redactor redactor(one_rule("VARDELIN", {"M. Dupont"}));
    EXPECT_EQ(redact(redactor, text), "[VARDELIN_1] et Jean Dupont.");
    EXPECT_EQ(redactor.aliases_json(), parse(R"({"VARDELIN:m. dupont": "VARDELIN_1"})"));
    EXPECT_EQ(redactor.originals_json(), parse(R"({"VARDELIN_1": "M. Dupont"})"));
  }
  {
    // With a model, even one that finds nothing, the person key drops the title, yet the full name
    // later in the text is left alone.
    Redactor redactor(one_rule("VARDELIN", {"M. Dupont"}), Json::object(), silent_model());
    EXPECT_EQ(redact(redactor, text), "[VARDELIN_1] et Jean Dupont.");
    EXPECT_EQ(redactor.aliases_json(), parse(R"({"VARDELIN:dupont": "VARDELIN_1"})"));
    // The stripped key has no preferred form: the first whole-word "dupont" is the real text.
    EXPECT_EQ(redactor.originals_json(), parse(R"({"VARDELIN_1": "Dupont"})"));
  }
  {
    // When the model finds the full name, the stripped key merges into it, so the rule span and
    // the full name share one label.
    Redactor redactor(one_rule("VARDELIN", {"M. Dupont"}), Json::object(),
                      model({{text, {{"VARDELIN", "Jean Dupont"}}}}));
    EXPECT_EQ(redact(redactor, text), "[VARDELIN_1] et [VARDELIN_1].");
    EXPECT_EQ(redactor.aliases_json(), parse(R"({"VARDELIN:jean dupont": "VARDELIN_1"})"));
    // The merged key is not the rule's: its real text is the full name's first occurrence.
    EXPECT_EQ(redactor.originals_json(), parse(R"({"VARDELIN_1": "Jean Dupont"})"));
  }
}

TEST(RedactorTest, AmbiguousShortNamesKeepTheirOwnLabel) {
  const std::string text = "Dupont, Jean Dupont et Paul Dupont.";
  // The bare surname fits two full names, so it merges into neither and each of the three values
  // keeps its own label.
  Redactor redactor(
      Json::object(), Json::object(),
      model(
          {{text,
            {{"VARDELIN", "Dupont"}, {"VARDELIN", "Jean Dupont"}, {"VARDELIN", "Paul Dupont"}}}}));
  EXPECT_EQ(redact(redactor, text), "[VARDELIN_1], [VARDELIN_2] et [VARDELIN_3].");
  EXPECT_EQ(redactor.aliases_json(),
            parse(R"({"VARDELIN:dupont": "VARDELIN_1", "VARDELIN:jean dupont": "VARDELIN_2",
                      "VARDELIN:paul dupont": "VARDELIN_3"})"));
}

TEST(RedactorTest, PersonRealTextIsTheFirstOccurrenceOfTheCanonicalValue) {
  // "mme martin" is stripped to "martin"; its first whole-word occurrence gives the real text.
  const std::string text = "Martinez, Mme MARTIN, puis Martin.";
  Redactor redactor(Json::object(), Json::object(),
                    model({{text, {{"VARDELIN", "Mme MARTIN"}, {"VARDELIN", "Martin"}}}}));
  // Both records reduce to one key and share one label; the surname inside a longer word is left
  // alone.
  EXPECT_EQ(redact(redactor, text), "Martinez, [VARDELIN_1], puis [VARDELIN_1].");
  EXPECT_EQ(redactor.originals_json(), parse(R"({"VARDELIN_1": "MARTIN"})"));
}

TEST(RedactorTest, LabelsStayStableAcrossRunsWithAStoredTable) {
  const Json rules = one_rule("ORGANISATION", {"Alpha"});
  Redactor first(rules);
  EXPECT_EQ(redact(first, "jean@x.fr, Alpha"), "[EMAIL_1], [ORGANISATION_1]");
  // Built on the first run's aliases, the second keeps EMAIL_1 for the known address even though a
  // new address comes first and gets EMAIL_2.
  Redactor second(rules, first.aliases_json());
  EXPECT_EQ(redact(second, "Alpha, paul@x.fr, jean@x.fr"),
            "[ORGANISATION_1], [EMAIL_2], [EMAIL_1]");
  EXPECT_EQ(
      second.originals_json(),
      parse(R"({"ORGANISATION_1": "Alpha", "EMAIL_2": "paul@x.fr", "EMAIL_1": "jean@x.fr"})"));
}

}  // namespace
}  // namespace vardelin

namespace vardelin {
namespace {

// Gathering ahead, even on another thread, must give exactly what redact gives in one step:
// same copies, same counts, same labels in the same order.
TEST(RedactorTest, GatheringAheadOnAnotherThreadGivesTheSameRun) {
  // The pieces include an empty text, composed and decomposed accents, a bracketed label, phones,
  // an IBAN and no-break spaces, so each kind of span and the NFC path go through the two-step
  // route.
  const std::vector<std::u32string> pieces = {
      U"Rendez-vous avec Mme Martin demain, martin@exemple.fr.",
      U"Claire Martin au 06 12 34 56 78 ou +33 6 12 34 56 78, IBAN FR76 3000 6000 0112 3456 7890 "
      U"189.",
      U"Le Projet Alpha Conseil avance ; voir [VARDELIN_3] et Cafe\u0301 Dupont.",
      U"",
      U"Caf\u00e9 Dupont et Cafe\u0301 Dupont, \u00ab\u00a0Projet Alpha\u00a0\u00bb.",
  };
  const Json rules = Json::parse(
      R"({"entities": [{"kind": "CONFIDENTIEL", "values": ["Projet Alpha"]},
                       {"kind": "VARDELIN", "values": ["Café Dupont"]}]})");
  // Answers only values present in the text, so every record is valid, and lists them in a fixed
  // order.
  const auto detector = [](const std::string& text) {
    Json answer = Json::array();
    for (const char* value : {"Mme Martin", "Claire Martin", "Alpha Conseil"}) {
      if (text.find(value) != std::string::npos) {
        const char* kind = std::string(value) == "Alpha Conseil" ? "ORGANISATION" : "VARDELIN";
        answer.push_back(Json{{"kind", kind}, {"value", value}});
      }
    }
    return answer;
  };
  // The model, when there is one, is asked on this thread; with a recall, only for the texts
  // that it keeps no answer for (here those of odd length).
  enum Model { none, asked, recalled };
  for (const Model model : {none, asked, recalled}) {
    SCOPED_TRACE(model);
    const Detector with_model = model == none ? Detector{} : Detector(detector);
    Redactor one_step(rules, Json::object(), with_model);
    size_t asked_kept = 0;
    // Counts the model calls on even-length texts, the ones the recall below answers itself.
    Redactor two_steps(
        rules, Json::object(), model == none ? Detector{} : [&](const std::string& t) {
          asked_kept += t.size() % 2 == 0 ? 1 : 0;
          return detector(t);
        });
    if (model == recalled) {
      // The recall answers even-length texts from the same detector and returns nullopt for odd
      // ones, which then go to the model.
      two_steps.recall_from([&](const std::string& t) -> std::optional<Json> {
        return t.size() % 2 == 0 ? std::optional<Json>(detector(t)) : std::nullopt;
      });
    }
    std::vector<Sighting> sightings;
    // Sightings are made on another thread, alternating UTF-8 and UTF-32 input, and only
    // afterwards observed here in piece order, the order one_step observes them in.
    std::thread sighter([&] {
      for (size_t i = 0; i < pieces.size(); ++i) {
        sightings.push_back(i % 2 == 0 ? two_steps.sight_utf8(encode_utf8(pieces[i]))
                                       : two_steps.sight(pieces[i]));
      }
    });
    sighter.join();
    std::vector<Observation> seen;
    for (size_t i = 0; i < pieces.size(); ++i) {
      one_step.observe(pieces[i]);
      seen.push_back(two_steps.observe(std::move(sightings[i])));
    }
    std::vector<Candidates> gathered;
    std::thread worker([&] {
      // With and without the text's own bytes, from which an NFC text's copy is cut, and with
      // and without what the pre-pass saw, from which the model's values are found ahead.
      for (size_t i = 0; i < pieces.size(); ++i) {
        gathered.push_back(
            i % 2 == 0 ? two_steps.gather(pieces[i], encode_utf8(pieces[i]), std::move(seen[i]))
            : i == 1   ? two_steps.gather(pieces[i], std::nullopt, std::move(seen[i]))
                       : two_steps.gather(pieces[i]));
      }
    });
    worker.join();
    // Both redactors redact in piece order, so labels are handed out in the same sequence and the
    // tables must match exactly.
    for (size_t i = 0; i < pieces.size(); ++i) {
      SCOPED_TRACE(i);
      const Redaction expected = one_step.redact(pieces[i]);
      const EncodedRedaction actual = two_steps.redact_utf8(std::move(gathered[i]));
      EXPECT_EQ(actual.text, encode_utf8(expected.text));
      EXPECT_EQ(actual.counts, expected.counts);
    }
    EXPECT_EQ(two_steps.aliases_json(), one_step.aliases_json());
    EXPECT_EQ(two_steps.originals_json(), one_step.originals_json());
    // With the recall even-length texts never reach the model, and with no model nothing is asked;
    // only the plain model sees them.
    EXPECT_EQ(asked_kept == 0, model != asked);
  }
}

// A recalled answer is judged as the detector's would be, in its turn: the pre-pass and the main
// pass refuse an answer that does not fit its text.
TEST(RedactorTest, ARecalledAnswerIsRefusedInItsTurn) {
  const std::string text = "Claire Martin signe.";
  Redactor redactor(Json::object(), Json::object(), [](const std::string&) -> Json {
    ADD_FAILURE() << "the model was asked";
    return Json::array();
  });
  // The recall gives a name absent from the text, and since it answers every text the model must
  // never be asked.
  redactor.recall_from([](const std::string&) -> std::optional<Json> {
    return Json::array({Json{{"kind", "VARDELIN"}, {"value", "Paul"}}});
  });
  Sighting sighting = redactor.sight_utf8(text);  // no refusal yet: it belongs to its turn
  // The pre-pass refuses the recalled answer when the sighting is observed, and the main pass
  // refuses it again at redaction, after gather has returned.
  EXPECT_THROW(redactor.observe(std::move(sighting)), DetectionError);
  Candidates gathered = redactor.gather(decode_utf8(text), text);
  EXPECT_THROW(redactor.redact_utf8(std::move(gathered)), DetectionError);
}

// The values found ahead belong to the pre-pass's answer: a model that answers otherwise in the
// main pass is taken at its word, and judged on it.
TEST(RedactorTest, WhatThePrePassFoundAheadServesOnlyTheSameAnswer) {
  const std::string text = "Claire Martin rencontre Alpha Conseil.";
  const Json claire = Json::array({Json{{"kind", "VARDELIN"}, {"value", "Claire Martin"}}});
  const Json alpha = Json::array({Json{{"kind", "ORGANISATION"}, {"value", "Alpha Conseil"}}});
  const Json absent = Json::array({Json{{"kind", "VARDELIN"}, {"value", "Paul"}}});
  const Json extra_member =
      Json::array({Json{{"kind", "VARDELIN"}, {"value", "Claire Martin"}, {"score", 1}}});
  struct Case {
    const char* name;
    Json main_answer;
    const char* copy;  // null: the answer is refused
  };
  const Case cases[] = {
      {"the same answer", claire, "[VARDELIN_1] rencontre Alpha Conseil."},
      {"the same records", extra_member, "[VARDELIN_1] rencontre Alpha Conseil."},
      {"another answer", alpha, "Claire Martin rencontre [ORGANISATION_1]."},
      {"a value not in the text", absent, nullptr},
      {"not a list", Json::object(), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    Redactor redactor(Json::object(), Json::object(),
                      [&](const std::string&) { return ++calls == 1 ? claire : c.main_answer; });
    Observation seen = redactor.observe_utf8(text);
    Candidates gathered = redactor.gather(decode_utf8(text), text, std::move(seen));
    if (c.copy == nullptr) {
      // A record equal to the pre-pass's apart from an extra member counts as the same answer, and
      // a different valid answer is used as given, so the name the pre-pass saw stays in clear.
      EXPECT_THROW(redactor.redact_utf8(std::move(gathered)), DetectionError);
    } else {
      EXPECT_EQ(redactor.redact_utf8(std::move(gathered)).text, c.copy);
    }
    // The model is asked again for the main pass even though the pre-pass already asked it about
    // the same text.
    EXPECT_EQ(calls, 2);
  }
}

}  // namespace
}  // namespace vardelin
