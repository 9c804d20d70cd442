#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "desk/commands.h"
#include "desk/errors.h"
#include "desk/gazetteer.h"
#include "desk/text_layout.h"
#include "testing/temp_dir.h"

namespace vardelin::desk {
namespace {

Json parse(const std::string& text) {
  return parse_json(text);
}

TEST(GazetteerTest, ReportsOnlyValuesThatOccurExactly) {
  // "Élodie" is typed decomposed; the engine's texts are NFC.
  const Gazetteer g = Gazetteer::from_json(parse(R"([
    {"kind": "VARDELIN", "value": "Jean Dupont"},
    {"kind": "ORGANISATION", "value": "Acme"},
    {"kind": "VARDELIN", "value": "E\u0301lodie"},
    {"kind": "VARDELIN", "value": "Paul Martin"},
    {"kind": "EMAIL", "value": "jean@exemple.fr"}
  ])"));
  const std::string text =
      "Élodie et Jean Dupont travaillent chez ACME ; Jean Dupont écrit à jean@exemple.fr.";
  const Json found = g.detect(text);
  EXPECT_EQ(found, parse(R"([
    {"kind": "VARDELIN", "value": "Jean Dupont"},
    {"kind": "VARDELIN", "value": "\u00c9lodie"},
    {"kind": "EMAIL", "value": "jean@exemple.fr"}
  ])"));
  for (const Json& record : found) {
    EXPECT_NE(text.find(record["value"].get<std::string>()), std::string::npos);
  }
  EXPECT_EQ(g.detect("Rien de connu ici."), Json::array());
}

TEST(GazetteerTest, FindsWhatASearchPerValueFinds) {
  // Values sharing their first bytes, one-byte values, values at the very end of a text and
  // multi-byte characters, against the plain search of each value in turn.
  const std::vector<std::string> values = {
      "a",   "é",  "Ma", "Marie", "Martin", "Mart", "ie",    "Marie ",
      "tin", "éa", "ZZ", "aa a",  "Mar",    "éaé",  "rie M", "Marie Martin"};
  Json list = Json::array();
  for (const std::string& v : values) {
    list.push_back(Json{{"kind", "VARDELIN"}, {"value", v}});
  }
  const Gazetteer g = Gazetteer::from_json(list);
  std::mt19937 rng(7);
  const std::string alphabet[] = {"a", "é", "M", "r", "i", "e", " ", "t", "n", "Z"};
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const size_t length = rng() % 40;
    for (size_t i = 0; i < length; ++i) {
      text += alphabet[rng() % std::size(alphabet)];
    }
    Json expected = Json::array();
    for (const std::string& v : values) {
      if (text.find(v) != std::string::npos) {
        expected.push_back(Json{{"kind", "VARDELIN"}, {"value", v}});
      }
    }
    ASSERT_EQ(g.detect(text), expected) << text;
  }
}

TEST(GazetteerTest, RefusesListsThatAreNotDetections) {
  struct Case {
    const char* name;
    const char* json;
    const char* message;
  };
  const std::string shape =
      "Le lexique du modèle doit être une liste d’objets {\"kind\", \"value\"}.";
  const Case cases[] = {
      {"object instead of list", R"({"kind": "VARDELIN", "value": "Jean"})", shape.c_str()},
      {"value missing", R"([{"kind": "VARDELIN"}])", shape.c_str()},
      {"value not a string", R"([{"kind": "VARDELIN", "value": 3}])", shape.c_str()},
      {"kind not a model kind", R"([{"kind": "IBAN", "value": "FR76"}])",
       "Type inconnu dans le lexique du modèle : IBAN"},
      {"kind in lower case", R"([{"kind": "vardelin", "value": "Jean"}])",
       "Type inconnu dans le lexique du modèle : vardelin"},
      {"blank value", R"([{"kind": "VARDELIN", "value": " \t\u00a0"}])",
       "Le lexique du modèle contient une valeur vide."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      Gazetteer::from_json(parse(c.json));
      ADD_FAILURE() << "accepted";
    } catch (const DeskError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

class GazetteerFileTest : public testing::TempDir {};

TEST_F(GazetteerFileTest, LoadsAFileAndNamesAnUnreadableOne) {
  const auto good = write("g.json", R"([{"kind": "ADRESSE", "value": "12 rue des Lilas"}])");
  EXPECT_EQ(Gazetteer::load(good).entries().size(), 1u);
  const auto bad = write("bad.json", "[{\"kind\": ");
  EXPECT_THROW(
      {
        try {
          Gazetteer::load(bad);
        } catch (const DeskError& e) {
          EXPECT_NE(std::string(e.what()).find("n’est pas un JSON valide"), std::string::npos);
          throw;
        }
      },
      DeskError);
  EXPECT_THROW(Gazetteer::load(root() / "absent.json"), DeskError);
}

std::string numbered(int from, int to, const std::map<int, std::string>& changes = {}) {
  std::string out;
  for (int i = from; i <= to; ++i) {
    const auto it = changes.find(i);
    out += (it == changes.end() ? std::to_string(i) : it->second) + "\n";
  }
  return out;
}

TEST(UnifiedDiffTest, WritesHunksAsDiffDoes) {
  struct Case {
    const char* name;
    std::string a;
    std::string b;
    std::string hunks;
  };
  const Case cases[] = {
      {"identical texts", numbered(1, 5), numbered(1, 5), ""},
      {"one line in the middle", numbered(1, 10), numbered(1, 10, {{5, "cinq"}}),
       "@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-5\n+cinq\n 6\n 7\n 8\n"},
      {"changes far apart make two hunks", numbered(1, 20),
       numbered(1, 20, {{2, "deux"}, {18, "dix-huit"}}),
       "@@ -1,5 +1,5 @@\n 1\n-2\n+deux\n 3\n 4\n 5\n"
       "@@ -15,6 +15,6 @@\n 15\n 16\n 17\n-18\n+dix-huit\n 19\n 20\n"},
      {"changes six lines apart share a hunk", numbered(1, 12),
       numbered(1, 12, {{3, "trois"}, {9, "neuf"}}),
       "@@ -1,12 +1,12 @@\n 1\n 2\n-3\n+trois\n 4\n 5\n 6\n 7\n 8\n-9\n+neuf\n 10\n 11\n 12\n"},
      {"added to an empty text", "", "x\n", "@@ -0,0 +1 @@\n+x\n"},
      {"line removed", "a\nb\nc\n", "a\nc\n", "@@ -1,3 +1,2 @@\n a\n-b\n c\n"},
      {"carriage returns are not differences", "a\r\nb\r\n", "a\nc",
       "@@ -1,2 +1,2 @@\n a\n-b\n+c\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string diff = unified_diff(c.a, c.b, "original", "copie");
    if (c.hunks.empty()) {
      EXPECT_EQ(diff, "");
    } else {
      EXPECT_EQ(diff, "--- original\n+++ copie\n" + c.hunks);
    }
  }
}

TEST(UnifiedDiffTest, LargeTextsFallBackToOneBlockOfChanges) {
  // Too many lines for the quadratic table: the changed middle shows as removed then added.
  std::string a;
  std::string b;
  for (int i = 0; i < 3000; ++i) {
    a += "ligne " + std::to_string(i) + " de Jean Dupont\n";
    b += "ligne " + std::to_string(i) + " de [VARDELIN_1]\n";
  }
  const auto lines = diff_lines(split_lines(a), split_lines(b));
  ASSERT_EQ(lines.size(), 6000u);
  EXPECT_EQ(lines.front().op, DiffLine::Op::removed);
  EXPECT_EQ(lines.back().op, DiffLine::Op::added);
  EXPECT_EQ(lines.back().text, "ligne 2999 de [VARDELIN_1]");
}

TEST(SideBySideTest, MarksChangedLinesAndWrapsThem) {
  const std::string out =
      side_by_side("même\nJean Dupont est là\nfin\n", "même\n[VARDELIN_1] est là\nfin\najout\n",
                   "ORIGINAL", "COPIE", 23);
  EXPECT_EQ(out,
            "ORIGINAL     COPIE\n"
            "==========   ==========\n"
            "même         même\n"
            "Jean Dupon | [VARDELIN_\n"
            "t est là   | 1] est là\n"
            "fin          fin\n"
            "           > ajout\n");
}

TEST(TextLayoutTest, MeasuresAndAlignsByCharacters) {
  EXPECT_EQ(display_width("été"), 3u);
  EXPECT_EQ(display_width("e\xCC\x81"
                          "té"),
            3u);  // a combining accent takes no column
  EXPECT_EQ(table({"PIÈCE", "NOM"}, {{"piece-0001", "é.txt"}, {"p", "b"}}),
            "PIÈCE       NOM\npiece-0001  é.txt\np           b\n");
  EXPECT_EQ(progress_text(3, 10, 10), "[###-------]  3/10");
  EXPECT_EQ(progress_text(10, 10, 10), "[##########] 10/10");
  EXPECT_EQ(progress_text(1, 1, 4), "[####] 1/1");
}

TEST(SplitWordsTest, QuotesAndEscapesAsAShellDoes) {
  struct Case {
    const char* line;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"prepare \"Dossier Berthier\"", {"prepare", "Dossier Berthier"}},
      {"add-term D 'l’Atelier \"X\"' --kind ORGANISATION",
       {"add-term", "D", "l’Atelier \"X\"", "--kind", "ORGANISATION"}},
      {"a\\ b\tc", {"a b", "c"}},
      {"\"a\\\"b\\n\"", {"a\"b\\n"}},
      {"state D # le dossier", {"state", "D"}},
      {"a#b", {"a#b"}},
      {"x \"\"", {"x", ""}},
      {"   ", {}},
      {"state D\r", {"state", "D"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(split_words(c.line), c.words);
  }
  EXPECT_THROW(split_words("add-term D \"abc"), UsageError);
  EXPECT_THROW(split_words("add-term D 'abc"), UsageError);
}

}  // namespace
}  // namespace vardelin::desk
