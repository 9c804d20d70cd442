/*
 * Tests the restoration module. export_reference extracts the single lower-case 32-hex-digit id
 * from [DOSSIER_…] markers. restore_text removes the markers, trims the text, and replaces each
 * [LABEL] tag once with its original value, counting the replacements. It refuses texts with a
 * fixed order of ValidationError messages and throws DecodeError on invalid UTF-8. tag_labels and
 * agent_instructions are also checked. All tests share the ID, MARKER, message constants and
 * ORIGINALS.
 */
#include "restoration/restore.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/errors.h"

namespace vardelin {
namespace {

const std::string ID = "0123456789abcdef0123456789abcdef";
const std::string MARKER = "[DOSSIER_" + ID + "]";

const std::string UNKNOWN = "Balises inconnues dans cet export : ";
const std::string DAMAGED =
    "Une balise semble modifiée ou incomplète. Conservez les crochets, les majuscules et le "
    "caractère _.";
const std::string NO_TAG =
    "Aucune balise à rétablir dans ce texte. Utilisez le résultat de l’IA contenant les balises "
    "de l’export.";
const std::string ONE_REFERENCE =
    "Conservez une seule référence [DOSSIER_…] de l’export dans le résultat de l’IA.";

// The values catch misuse of the replacement. CONFIDENTIEL_1 looks like a tag and must not be
// replaced again. CONFIDENTIEL_2 holds regex substitution syntax ($1, $&, \1) that must be copied
// literally. CONFIDENTIEL_3 is empty.
const Json ORIGINALS = {
    {"VARDELIN_1", "Jean Dupont"},
    {"VARDELIN_JACK", "Jacques"},
    {"EMAIL_1", "jean@exemple.fr"},
    {"CONFIDENTIEL_1", "[VARDELIN_3]"},
    {"CONFIDENTIEL_2", R"(C:\dossier\$1 $& \1 [x])"},
    {"CONFIDENTIEL_3", ""},
};

// Repeating the same id is accepted. Two different ids, no marker, upper-case hex, and 31 or 33
// digits all give ONE_REFERENCE.
TEST(RestoreTest, ExportReferenceNeedsExactlyOneId) {
  const std::string other = "[DOSSIER_ffffffffffffffffffffffffffffffff]";
  struct Case {
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {MARKER + "\nBonjour", true},
      {"a " + MARKER + " b " + MARKER, true},
      {MARKER + other, false},
      {"Bonjour", false},
      {"[DOSSIER_0123456789ABCDEF0123456789ABCDEF]", false},
      {"[DOSSIER_0123456789abcdef0123456789abcde]", false},
      {"[DOSSIER_0123456789abcdef0123456789abcdef0]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.accepted) {
      EXPECT_EQ(export_reference(c.text), ID);
      continue;
    }
    try {
      export_reference(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const ValidationError& e) {
      EXPECT_EQ(e.what(), ONE_REFERENCE);
    }
  }
}

// Markers are removed before trimming, so "  Voir " + MARKER + " [EMAIL_1] \n\t" keeps both inner
// spaces but loses its outer whitespace. Trimming also drops a trailing U+2028. replacements
// counts every tag occurrence, so the same label three times counts three.
TEST(RestoreTest, RestoresTagsLiterallyInOnePass) {
  struct Case {
    std::string text;
    std::string restored;
    size_t replacements;
  };
  const Case cases[] = {
      {MARKER + "\nBonjour [VARDELIN_1].", "Bonjour Jean Dupont.", 1},
      {"  Voir " + MARKER + " [EMAIL_1] \n\t", "Voir  jean@exemple.fr", 1},
      {"[VARDELIN_1], [VARDELIN_JACK] et [VARDELIN_1] ([VARDELIN_1])",
       "Jean Dupont, Jacques et Jean Dupont (Jean Dupont)", 4},
      {"Ancien : [CONFIDENTIEL_1]", "Ancien : [VARDELIN_3]", 1},
      {"Chemin [CONFIDENTIEL_2].", R"(Chemin C:\dossier\$1 $& \1 [x].)", 1},
      {"[VARDELIN_1][EMAIL_1]", "Jean Dupontjean@exemple.fr", 2},
      {"Été \u00a0[VARDELIN_1]\u2028", "Été \u00a0Jean Dupont", 1},
      {"a[CONFIDENTIEL_3]b[CONFIDENTIEL_3]", "ab", 2},
      {MARKER + " [VARDELIN_1] " + MARKER + " x " + MARKER, "Jean Dupont  x", 1},
      // Removing a reference may join the two halves of a tag.
      {"[VARDELIN" + MARKER + "_1]", "Jean Dupont", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Restored r = restore_text(c.text, ORIGINALS);
    EXPECT_EQ(r.text, c.restored);
    EXPECT_EQ(r.replacements, c.replacements);
  }
}

// Tags spread over a text with real values shorter, longer than their tags or empty: the
// restored text is the body with each tag replaced.
TEST(RestoreTest, RestorationMatchesAPlainReplacementOnRandomTexts) {
  const std::vector<std::string> labels = {"VARDELIN_1", "EMAIL_1", "CONFIDENTIEL_2",
                                           "CONFIDENTIEL_3", "VARDELIN_JACK"};
  const std::vector<std::string> words = {"le", "été", " ", "\n", ".", "x"};
  // The fixed seed makes all 300 rounds reproducible.
  std::mt19937 random(11);
  for (int round = 0; round < 300; ++round) {
    std::string text;
    std::string expected;
    const size_t count = std::uniform_int_distribution<size_t>(1, 40)(random);
    for (size_t k = 0; k < count; ++k) {
      if (random() % 3 == 0) {
        const std::string& label = labels[random() % labels.size()];
        text += "[" + label + "]";
        expected += ORIGINALS[label].get<std::string>();
      } else {
        const std::string& word = words[random() % words.size()];
        text += word;
        expected += word;
      }
    }
    // Wrapping in "x" keeps a leading or trailing " " or "\n" word from being trimmed, which would
    // make the result differ from the plain concatenation.
    text = "x" + text + "x";
    expected = "x" + expected + "x";
    SCOPED_TRACE(text);
    // A round that drew no tag would be refused with NO_TAG, so it is skipped.
    if (text.find('[') == std::string::npos) {
      continue;
    }
    EXPECT_EQ(restore_text(text, ORIGINALS).text, expected);
  }
}

TEST(RestoreTest, RefusalsComeInTheirOrder) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Unknown labels are listed once each, in string order rather than order of appearance:
  // VARDELIN_10 sorts before VARDELIN_9. Damaged covers a lower-case or spaced tag, a bare label
  // left after tags are removed, and underscore-joined words such as "date_limite" or the "DATE_3"
  // formed by removal. NO_TAG is given for empty, blank or marker-only text.
  const Case cases[] = {
      {"[VARDELIN_9] [EMAIL_4] [VARDELIN_10] [VARDELIN_9] [VARDELIN_1]",
       UNKNOWN + "[EMAIL_4], [VARDELIN_10], [VARDELIN_9]. Demandez à l’IA de conserver les balises "
                 "d’origine."},
      {"[FOO_BAR]", UNKNOWN + "[FOO_BAR]. Demandez à l’IA de conserver les balises d’origine."},
      // A label missing from the export is reported before a damaged tag.
      {"[vardelin_1] [VARDELIN_99]",
       UNKNOWN + "[VARDELIN_99]. Demandez à l’IA de conserver les balises d’origine."},
      {"[VARDELIN_1] et [vardelin_1]", DAMAGED},
      {"[VARDELIN_1] et [VARDELIN 1]", DAMAGED},
      {"[VARDELIN_1] et VARDELIN_1", DAMAGED},
      {"[VARDELIN_1] avant la date_limite", DAMAGED},
      // Removing the tags joins what surrounded them.
      {"DATE[VARDELIN_1]_3", DAMAGED},
      // A marker with upper-case digits is not removed: it reads as a tag of its own.
      {"[VARDELIN_1] [DOSSIER_0123456789ABCDEF0123456789ABCDEF]",
       UNKNOWN + "[DOSSIER_0123456789ABCDEF0123456789ABCDEF]. Demandez à l’IA de conserver les "
                 "balises d’origine."},
      {"[VARDELIN_1] [DOSSIER_0123456789abcdef0123456789abcdeF]", DAMAGED},
      {"VARDELIN_1", DAMAGED},
      {MARKER, NO_TAG},
      {"  Bonjour.  ", NO_TAG},
      {"", NO_TAG},
      {"[VARDELIN_JACK-2]", DAMAGED},
      {"Le mandat du 3 mai.", NO_TAG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      restore_text(c.text, ORIGINALS);
      ADD_FAILURE() << "accepted";
    } catch (const ValidationError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST(RestoreTest, ATextThatIsNotUtf8IsRefused) {
  for (const std::string& text : std::vector<std::string>{
           "[VARDELIN_1] \xC3", "\xED\xA0\x80[VARDELIN_1]", MARKER + "\xC0\xAF[VARDELIN_1]"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(restore_text(text, ORIGINALS), DecodeError);
    EXPECT_THROW(export_reference(text), DecodeError);
  }
}

TEST(RestoreTest, TagLabelsListsEveryTagInOrder) {
  // Only upper-case bracketed labels with an underscore are listed, duplicates included. DOSSIER
  // markers are left out.
  EXPECT_EQ(tag_labels(U"[B_1] x [A_JACK] [B_1] [a_1] [DOSSIER_x]"),
            (std::vector<std::string>{"B_1", "A_JACK", "B_1"}));
}

TEST(RestoreTest, InstructionsHaveFourteenLinesAroundTheMarker) {
  const std::string text = agent_instructions(MARKER);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::vector<std::string> lines;
  size_t from = 0;
  // The text ends in '\n', so every line, including the last, is collected. The 14-line count is
  // therefore exact.
  for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', from)) {
    lines.push_back(text.substr(from, end - from));
    from = end + 1;
  }
  ASSERT_EQ(lines.size(), 14u);
  EXPECT_EQ(lines[0], "# Consignes pour travailler sur ce dossier");
  EXPECT_EQ(lines[11], MARKER);
  for (size_t blank : {1, 3, 10, 12}) {
    EXPECT_EQ(lines[blank], "");
  }
  // Only "l'utilisateur" of line 5 uses the ASCII apostrophe.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\''), 1);
  EXPECT_NE(lines[4].find("par l'utilisateur"), std::string::npos);
  EXPECT_NE(lines[6].find("N’invente"), std::string::npos);
  EXPECT_NE(lines[13].find("l’utilisateur peut importer"), std::string::npos);
  EXPECT_NE(lines[13].find("l’aperçu"), std::string::npos);
}

}  // namespace
}  // namespace vardelin
