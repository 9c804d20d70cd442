/*
 * Tests extract_text and redact of the PDF module on fixtures, reading the results with outside
 * tools through testing helpers: poppler words and text, qpdf checks and expanded streams,
 * rendered gray pages, and MuPDF with every layer shown. Small helpers pick words and their union
 * boxes out of poppler's word list, compute Helvetica widths so a tag's drawn width gives back its
 * font size, and split text into words or tags. The tests cover refusal reasons, the single
 * resolver call and its counts, where each tag and black box lies, the structures and strings that
 * vanish from the copy, memory and work bounds, and identical output under processor load. Tests
 * that set process-wide switches through testing helpers set them back before they end.
 */
#include "pdf/pdf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "common/utf8.h"
#include "pdf/readers.h"
#include "testing/temp_dir.h"

namespace vardelin::pdf {
namespace {

using testing::find_terms;
using testing::fixture;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::PopplerWord;
using testing::Term;

// Advance widths of base-14 Helvetica (its AFM file), per 1000 units of the font size.
double helvetica_em_width(const std::string& text) {
  // Only the characters of tag labels are listed, and digits are all 556 apart from the map, so
  // at() throws on any other character, such as a lowercase letter.
  static const std::map<char, int> widths = {
      {'[', 278}, {']', 278}, {'_', 556}, {'A', 667}, {'B', 667}, {'C', 722},
      {'D', 722}, {'E', 667}, {'F', 611}, {'G', 778}, {'H', 722}, {'I', 278},
      {'J', 500}, {'K', 667}, {'L', 556}, {'M', 833}, {'N', 722}, {'O', 778},
      {'P', 667}, {'Q', 778}, {'R', 722}, {'S', 667}, {'T', 611}, {'U', 722},
      {'V', 667}, {'W', 944}, {'X', 667}, {'Y', 667}, {'Z', 611}};
  double sum = 0;
  for (char c : text) {
    sum += (c >= '0' && c <= '9') ? 556 : widths.at(c);
  }
  // For "[VARDELIN_1]" the sum is 6669, or 6.669 em, so a tag drawn at size 10.25 spans about
  // 68.36 points.
  return sum / 1000;
}

// The words of one page (from 1), joined by single spaces.
std::string page_text(const std::vector<PopplerWord>& words, int page) {
  std::string out;
  for (const PopplerWord& word : words) {
    if (word.page == page) {
      // Words are joined one space apart, so line and page ends read as spaces; pages count from
      // 1.
      out += (out.empty() ? "" : " ") + word.text;
    }
  }
  return out;
}

// The `occurrence`-th word (from 0) with this text on a page; fails the test when missing.
PopplerWord find_word(const std::vector<PopplerWord>& words, int page, const std::string& text,
                      int occurrence = 0) {
  for (const PopplerWord& word : words) {
    // occurrence counts down only on matches, and the post-decrement returns the match met while
    // it is 0; occurrence 1 skips the first match.
    if (word.page == page && word.text == text && occurrence-- == 0) {
      return word;
    }
  }
  ADD_FAILURE() << "no word " << text << " on page " << page;
  // An empty word lets the test go on after the failure is recorded.
  return PopplerWord{};
}

// The union box of consecutive words of a page, the first being the `occurrence`-th (from 0)
// with its text.
PopplerWord union_of(const std::vector<PopplerWord>& words, int page,
                     const std::vector<std::string>& texts, int occurrence = 0) {
  const PopplerWord first = find_word(words, page, texts.front(), occurrence);
  // find_word returns a copy, so the word is found again in the list by its page and corner, and
  // the words after it must carry the given texts in order.
  auto at = std::find_if(words.begin(), words.end(), [&](const PopplerWord& w) {
    return w.page == page && w.x0 == first.x0 && w.y0 == first.y0;
  });
  PopplerWord box = first;
  for (const std::string& text : texts) {
    if (at == words.end() || at->text != text) {
      ADD_FAILURE() << "no word " << text << " after " << texts.front();
      return box;
    }
    // The box grows to the least and greatest corners of every word walked.
    box.x0 = std::min(box.x0, at->x0);
    box.y0 = std::min(box.y0, at->y0);
    box.x1 = std::max(box.x1, at->x1);
    box.y1 = std::max(box.y1, at->y1);
    ++at;
  }
  return box;
}

class PdfTest : public vardelin::testing::TempDir {
 protected:
  std::filesystem::path save(const std::string& name, const std::string& bytes) const {
    // The file goes in the test's temporary directory, and its path is returned for the outside
    // tools.
    return write(name, bytes);
  }
};

// Jean Dupont occurs twice in letter.pdf. Paul Durand is cut by the page break, so the term holds
// the " \n\f\n" page separator that extract_text puts between its two halves.
const std::vector<Term> LETTER_TERMS = {
    {U"Jean Dupont", "VARDELIN", "VARDELIN_1"},
    {U"H\u00e9l\u00e8ne Martin", "VARDELIN", "VARDELIN_2"},
    {U"Alexandre Dupont-Moretti", "VARDELIN", "VARDELIN_3"},
    {U"Claire Martin", "VARDELIN", "VARDELIN_4"},
    {U"Paul \n\f\nDurand", "VARDELIN", "VARDELIN_5"},
    {U"Li", "CONFIDENTIEL", "CONFIDENTIEL_1"},
};

TEST_F(PdfTest, ExtractsTheWordsOfEveryPageInReadingOrder) {
  struct Case {
    const char* name;
    const char* fixture;
    std::u32string text;
  };
  // Every page's text ends with " \n\f\n", so a document with no page gives the empty string.
  const Case cases[] = {
      {"letter over two pages", "letter.pdf",
       U"Bonjour Jean Dupont, merci pour votre lettre du mois dernier. Madame H\u00e9l\u00e8ne "
       U"Martin a transmis le dossier complet. Le dossier est suivi par Jean Dupont depuis le mois "
       U"de mars. Code Li pour la suite du dossier. Avocat : Alexandre Dupont-Moretti pour la "
       U"d\u00e9fense. Signature de Claire Martin en bas de page. Le rapport final sera remis par "
       U"Paul \n\f\nDurand avant la fin de l'ann\u00e9e, avec les annexes. Veuillez agr\u00e9er "
       U"nos salutations distingu\u00e9es. \n\f\n"},
      {"rotated page and shifted media box", "geometry.pdf",
       U"Rapport de Jean Dupont pour la direction. Copie transmise au service juridique. \n\f\n"
       U"Compte rendu de Jean Dupont pour la direction. Copie transmise au service juridique. "
       U"\n\f\n"},
      {"encrypted, opened by the empty password", "empty_password.pdf",
       U"Note confidentielle pour Jean Dupont, service des achats. \n\f\n"},
      {"a page with a few letters only", "sparse.pdf",
       U"Contrat conclu entre Jean Dupont et la soci\u00e9t\u00e9. \n\f\nSign\u00e9 : J. D. "
       U"\n\f\n"},
      {"no page", "no_pages.pdf", U""},
      {"accents as combining marks, composed", "decomposed.pdf",
       U"Rapport de H\u00e9l\u00e8ne Martin et de Jean Dupont pour le service. \n\f\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared as UTF-8 so that a failure prints readable text.
    EXPECT_EQ(encode_utf8(extract_text(fixture(c.fixture))), encode_utf8(c.text));
  }
}

TEST_F(PdfTest, RefusesWhatItCannotOpenOrRedact) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string extract_reason;  // empty: extract_text reads it
    std::string redact_reason;
  };
  // Garbage, empty bytes and a password refuse both calls. sparse.pdf and no_pages.pdf can be
  // read, but redact refuses them as having no text.
  const Case cases[] = {
      {"not a PDF", "Bonjour, ceci n'est pas un PDF.\n", "pdf_illisible", "pdf_illisible"},
      {"no bytes", "", "pdf_illisible", "pdf_illisible"},
      {"needs a password", fixture("password.pdf"), "pdf_protege", "pdf_protege"},
      {"a page with fewer than 20 letters", fixture("sparse.pdf"), "", "pdf_sans_texte"},
      {"no page", fixture("no_pages.pdf"), "", "pdf_sans_texte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.extract_reason.empty()) {
      EXPECT_NO_THROW(extract_text(c.bytes));
    } else {
      try {
        extract_text(c.bytes);
        ADD_FAILURE() << "extract_text did not fail";
      } catch (const PdfError& e) {
        EXPECT_EQ(e.what(), c.extract_reason);
      }
    }
    // find_terms counts its resolver calls here; a count of 0 shows that the refusal came before
    // any resolving.
    int calls = 0;
    try {
      redact(c.bytes, find_terms({}, &calls));
      ADD_FAILURE() << "redact did not fail";
    } catch (const PdfError& e) {
      EXPECT_EQ(e.what(), c.redact_reason);
    }
    EXPECT_EQ(calls, 0) << "the resolver runs only on a document that can be redacted";
  }
}

TEST_F(PdfTest, ResolvesTheExtractedTextOnceAndReturnsItsCounts) {
  const std::string bytes = fixture("letter.pdf");
  std::vector<std::u32string> seen;
  const Resolver inner = find_terms(LETTER_TERMS);
  // The wrapper records every text handed to the resolver before it resolves the text.
  const PdfRedaction result = redact(bytes, [&](std::u32string_view text) {
    seen.emplace_back(text);
    return inner(text);
  });
  // One call for the whole document, with exactly the text that extract_text gives.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], extract_text(bytes));
  // VARDELIN 6 counts Jean Dupont twice, Hélène Martin, Alexandre Dupont-Moretti, Claire Martin
  // and Paul Durand across the page; CONFIDENTIEL 1 is "Li".
  EXPECT_EQ(result.counts, Json::parse(R"({"VARDELIN": 6, "CONFIDENTIEL": 1})"));
}

TEST_F(PdfTest, ResolverFailurePassesThrough) {
  const Resolver failing = [](std::u32string_view) -> Resolution {
    throw DetectionError("La d\u00e9tection locale a \u00e9chou\u00e9.");
  };
  try {
    // The resolver's own exception type and message come out of redact, not a PdfError.
    redact(fixture("letter.pdf"), failing);
    ADD_FAILURE() << "redact did not fail";
  } catch (const DetectionError& e) {
    EXPECT_STREQ(e.what(), "La d\u00e9tection locale a \u00e9chou\u00e9.");
  }
}

TEST_F(PdfTest, RedactsWithTheRunsRedactor) {
  Json rules = Json::parse(R"({"entities": [{"kind": "VARDELIN", "values": ["Jean Dupont"]}]})");
  // The model names a person whose name is not ASCII: the offsets it gives must still land on
  // the right words.
  Redactor redactor(rules, Json::object(), [](const std::string&) {
    return Json::parse(R"([{"kind": "VARDELIN", "value": "H\u00e9l\u00e8ne Martin"}])");
  });
  const PdfRedaction result = redact(fixture("letter.pdf"), redactor);
  // 3 is Jean Dupont twice from the rule plus Hélène Martin from the callback; the redactor keeps
  // an alias for each of the two values.
  EXPECT_EQ(result.counts, Json::parse(R"({"VARDELIN": 3})"));
  EXPECT_EQ(redactor.aliases_json().size(), 2u);
  const auto output = save("redacted.pdf", result.bytes);
  // The name cut by a line end leaves one tag on each line, hence two VARDELIN_1 in a row.
  EXPECT_THAT(page_text(testing::poppler_words(output), 1),
              HasSubstr("Bonjour [VARDELIN_1] merci pour votre lettre du mois dernier. Madame "
                        "[VARDELIN_2] a transmis le dossier complet. Le dossier est suivi par "
                        "[VARDELIN_1] [VARDELIN_1] depuis"));

  Redactor failing(rules, Json::object(), [](const std::string&) -> Json {
    throw DetectionError("La d\u00e9tection locale a \u00e9chou\u00e9.");
  });
  // A failing callback inside the Redactor reaches the caller just as a failing resolver does.
  EXPECT_THROW(redact(fixture("letter.pdf"), failing), DetectionError);
}

TEST_F(PdfTest, RedactedWordsAreGoneFromTheFileAndTagsTakeTheirPlace) {
  const auto input = save("letter.pdf", fixture("letter.pdf"));
  const PdfRedaction result = redact(fixture("letter.pdf"), find_terms(LETTER_TERMS));
  const auto output = save("redacted.pdf", result.bytes);

  // qpdf --check exiting with 0 is taken as a well-formed copy.
  EXPECT_EQ(testing::run_command("qpdf --check '" + output.string() + "'").status, 0);
  // A word touched by a span goes whole, with its comma; the rest of each line stays.
  const auto words = testing::poppler_words(output);
  EXPECT_EQ(page_text(words, 1),
            "Bonjour [VARDELIN_1] merci pour votre lettre du mois dernier. Madame [VARDELIN_2] a "
            "transmis le dossier complet. Le dossier est suivi par [VARDELIN_1] [VARDELIN_1] "
            "depuis le mois de mars. Code [CONFIDENTIEL_1] pour la suite du dossier. Avocat : "
            "[VARDELIN_3] pour la d\u00e9fense. Signature de [VARDELIN_4] en bas de page. Le "
            "rapport final sera remis par [VARDELIN_5]");
  // Page 2 opens with the tag for Durand, the half of Paul Durand beyond the page break.
  EXPECT_EQ(page_text(words, 2),
            "[VARDELIN_5] avant la fin de l'ann\u00e9e, avec les annexes. Veuillez agr\u00e9er "
            "nos salutations distingu\u00e9es.");
  // Each tag is drawn where its words stood within their line's text object, so MuPDF too
  // reads it in place.
  EXPECT_EQ(encode_utf8(extract_text(result.bytes)),
            "Bonjour [VARDELIN_1] merci pour votre lettre du mois dernier. Madame [VARDELIN_2] a "
            "transmis le dossier complet. Le dossier est suivi par [VARDELIN_1] [VARDELIN_1] "
            "depuis le mois de mars. Code [CONFIDENTIEL_1] pour la suite du dossier. Avocat : "
            "[VARDELIN_3] pour la d\u00e9fense. Signature de [VARDELIN_4] en bas de page. Le "
            "rapport final sera remis par [VARDELIN_5] \n\f\n[VARDELIN_5] avant la fin de "
            "l'ann\u00e9e, avec les annexes. Veuillez agr\u00e9er nos salutations "
            "distingu\u00e9es. \n\f\n");

  // Nowhere in the file, streams decompressed: names in WinAnsi as the input wrote them.
  const std::string before = testing::qpdf_expanded(input);
  // Each name must first be found in the expanded input, so its absence from the output shows it
  // was removed and not merely never written.
  const std::string after = testing::qpdf_expanded(output);
  for (const char* removed : {"Jean", "Dupont", "H\xe9l\xe8ne", "Martin", "Alexandre", "Moretti",
                              "Paul", "Durand", "Code Li"}) {
    SCOPED_TRACE(removed);
    EXPECT_THAT(before, HasSubstr(removed));
    EXPECT_THAT(after, Not(HasSubstr(removed)));
  }

  // The image under a name is removed whole; the logo and the inline image stay.
  const std::string under_name = "\xc0\xd0\xd0\xc0";
  const std::string logo = "\x40\x80\x80\x40";
  const std::string inline_image = "\x30\x60\x60\x30";
  // poppler_images returns each image as its bytes: the source has three images and the copy only
  // the two that lie under no name.
  EXPECT_THAT(testing::poppler_images(input),
              ::testing::UnorderedElementsAre(under_name, logo, inline_image));
  EXPECT_THAT(testing::poppler_images(output), ::testing::UnorderedElementsAre(logo, inline_image));
}

TEST_F(PdfTest, EachBoxIsBlackAndHoldsTheWholeTagAtAFittingSize) {
  const auto input = save("letter.pdf", fixture("letter.pdf"));
  const auto output =
      save("redacted.pdf", redact(fixture("letter.pdf"), find_terms(LETTER_TERMS)).bytes);
  const auto before = testing::poppler_words(input);
  const auto after = testing::poppler_words(output);
  // Both pages are rendered once and indexed by page minus one below.
  const testing::GrayPage pages[] = {testing::render_page(output, 1),
                                     testing::render_page(output, 2)};

  struct Case {
    const char* name;
    int page;
    std::vector<std::string> words;
    int word_occurrence;
    std::string tag;
    int tag_occurrence;
    double size;
  };
  // size is the tag's expected font size. It follows the box width, from 11 for the wide Alexandre
  // Dupont-Moretti box down to 6 for the narrow Li box and for every half of a name split by a
  // line or page end.
  const Case cases[] = {
      {"two words and a comma", 1, {"Jean", "Dupont,"}, 0, "[VARDELIN_1]", 0, 10.25},
      {"accented name", 1, {"H\u00e9l\u00e8ne", "Martin"}, 0, "[VARDELIN_2]", 0, 10.75},
      {"wide box", 1, {"Alexandre", "Dupont-Moretti"}, 0, "[VARDELIN_3]", 0, 11},
      {"narrow box", 1, {"Li"}, 0, "[CONFIDENTIEL_1]", 0, 6},
      {"end of a line", 1, {"Jean"}, 1, "[VARDELIN_1]", 1, 6},
      {"start of the next line", 1, {"Dupont"}, 0, "[VARDELIN_1]", 2, 6},
      {"name over an image", 1, {"Claire", "Martin"}, 0, "[VARDELIN_4]", 0, 9.75},
      {"end of a page", 1, {"Paul"}, 0, "[VARDELIN_5]", 0, 6},
      {"start of the next page", 2, {"Durand"}, 0, "[VARDELIN_5]", 0, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The box comes from the source's words and the tag from the copy's, both on the same page.
    const PopplerWord box = union_of(before, c.page, c.words, c.word_occurrence);
    const PopplerWord tag = find_word(after, c.page, c.tag, c.tag_occurrence);
    // The tag starts 1 point right of the box's left edge, within 0.1.
    EXPECT_NEAR(tag.x0, box.x0 + 1, 0.1);
    // Drawn width over width in ems gives the size; at 10.25, [VARDELIN_1] is 10.25 × 6.669 ≈
    // 68.36 points wide.
    EXPECT_NEAR((tag.x1 - tag.x0) / helvetica_em_width(c.tag), c.size, 0.02);
    // The tag's vertical middle lies strictly inside the words' box.
    EXPECT_GT((tag.y0 + tag.y1) / 2, box.y0);
    EXPECT_LT((tag.y0 + tag.y1) / 2, box.y1);
    // Black over the words' box, white text aside; the page around the box stays white.
    const testing::GrayPage& page = pages[c.page - 1];
    // More than 60% of the box is dark. A strip 2 to 12 points left of the box and 1 to 4 points
    // above it is under 5% dark, so the black does not spill.
    EXPECT_GT(page.dark_share(box.x0, box.y0, box.x1, box.y1), 0.6);
    EXPECT_LT(page.dark_share(box.x0 - 12, box.y0 - 4, box.x0 - 2, box.y0 - 1), 0.05);
  }
}

TEST_F(PdfTest, CoversTheRightWordsWhateverTheirPageOrEncoding) {
  struct Case {
    const char* name;
    const char* fixture;
    int page;
    std::string text;
  };
  const Case cases[] = {
      {"turned a quarter by /Rotate", "geometry.pdf", 1,
       "Rapport de [VARDELIN_1] pour la direction. Copie transmise au service juridique."},
      {"media box starting at 100,200", "geometry.pdf", 2,
       "Compte rendu de [VARDELIN_1] pour la direction. Copie transmise au service juridique."},
      // The accents come as combining marks: the text is composed before resolution, and the
      // shorter text still leads to the right words.
      {"letters with combining accents", "decomposed.pdf", 1,
       "Rapport de [VARDELIN_2] et de [VARDELIN_1] pour le service."},
  };
  // One resolver serves every fixture; the decomposed fixture needs VARDELIN_2 for Hélène Martin.
  const Resolver resolve = find_terms({{U"Jean Dupont", "VARDELIN", "VARDELIN_1"},
                                       {U"H\u00e9l\u00e8ne Martin", "VARDELIN", "VARDELIN_2"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto input = save("input.pdf", fixture(c.fixture));
    // input.pdf and redacted.pdf are overwritten on each pass, and each pass reads its own pair.
    const auto output = save("redacted.pdf", redact(fixture(c.fixture), resolve).bytes);
    const auto before = testing::poppler_words(input);
    const auto after = testing::poppler_words(output);
    EXPECT_EQ(page_text(after, c.page), c.text);
    // The same box and tag placement checks as the letter's, here on the rotated page, the shifted
    // media box and the combining accents.
    const PopplerWord box = union_of(before, c.page, {"Jean", "Dupont"});
    const PopplerWord tag = find_word(after, c.page, "[VARDELIN_1]");
    EXPECT_NEAR(tag.x0, box.x0 + 1, 0.1);
    EXPECT_GT((tag.y0 + tag.y1) / 2, box.y0);
    EXPECT_LT((tag.y0 + tag.y1) / 2, box.y1);
    const testing::GrayPage page = testing::render_page(output, c.page);
    EXPECT_GT(page.dark_share(box.x0, box.y0, box.x1, box.y1), 0.6);
    // Dupont must be gone from the whole expanded file, not just from the page's words.
    EXPECT_THAT(testing::qpdf_expanded(output), Not(HasSubstr("Dupont")));
  }
}

TEST_F(PdfTest, StripsEveryStructureThroughWhichTextCouldLeak) {
  const auto input = save("leaky.pdf", fixture("leaky.pdf"));
  struct Case {
    const char* name;
    std::vector<Term> terms;
    std::string page;
  };
  // With no term at all, the copy still differs from the source, because the leaky structures are
  // stripped either way.
  const Case cases[] = {
      // The form field showed the name too: its box stays on the page once the field is gone.
      {"name replaced",
       {{U"Jean Dupont", "VARDELIN", "VARDELIN_1"}},
       "Dossier de [VARDELIN_1] suivi par le cabinet. Toutes les pi\u00e8ces sont jointes au "
       "dossier. Annotation interne du calque. [VARDELIN_1]"},
      {"nothing replaced",
       {},
       "Dossier de Jean Dupont suivi par le cabinet. Toutes les pi\u00e8ces sont jointes au "
       "dossier. Annotation interne du calque."},
  };
  // The expanded source is read once, outside the loop, as the reference every string must first
  // be found in.
  const std::string before = testing::qpdf_expanded(input);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PdfRedaction result = redact(fixture("leaky.pdf"), find_terms(c.terms));
    EXPECT_NE(result.bytes, fixture("leaky.pdf"));
    const auto output = save("redacted.pdf", result.bytes);
    EXPECT_EQ(testing::run_command("qpdf --check '" + output.string() + "'").status, 0);
    EXPECT_EQ(page_text(testing::poppler_words(output), 1), c.page);

    // pdfinfo must report no Title, Author or Subject, no form and no JavaScript.
    const std::string info = testing::run_command("pdfinfo '" + output.string() + "'").output;
    EXPECT_THAT(info, Not(HasSubstr("Title:")));
    EXPECT_THAT(info, Not(HasSubstr("Author:")));
    EXPECT_THAT(info, Not(HasSubstr("Subject:")));
    EXPECT_THAT(info, HasSubstr("Form:            none"));
    EXPECT_THAT(info, HasSubstr("JavaScript:      no"));
    EXPECT_THAT(testing::run_command("pdfinfo -meta '" + output.string() + "'").output,
                Not(HasSubstr("Jean")));
    EXPECT_THAT(testing::run_command("pdfdetach -list '" + output.string() + "'").output,
                HasSubstr("0 embedded files"));

    // Outside the page's own text, nothing of the name or of the structures remains.
    const std::string after = testing::qpdf_expanded(output);
    for (const char* gone :
         {"Calque Jean", "Chapitre Jean", "Appeler Jean", "app.alert",     "Jean-Dupont",
          "dupont.txt",  "<rdf:li>Jean",  "/Annots",      "/Widget",       "/Link",
          "/URI",        "/AcroForm",     "/Outlines",    "/OpenAction",   "/JavaScript",
          "/JS",         "/AA",           "/AF",          "/EmbeddedFile", "/Filespec"}) {
      SCOPED_TRACE(gone);
      // Each string is checked in the source first, so its absence from the copy means it was
      // stripped.
      EXPECT_THAT(before, HasSubstr(gone));
      EXPECT_THAT(after, Not(HasSubstr(gone)));
    }
    // The copy keeps a /Name entry with an empty string.
    EXPECT_THAT(after, HasSubstr("/Name ()"));
  }
}

// The values of the structure fixtures, as the stand-in model finds them on the page.
const std::vector<Term> CLIENT_TERMS = {
    {U"Jean Dupont", "VARDELIN", "VARDELIN_1"},
    {U"jean.dupont@exemple.fr", "EMAIL", "EMAIL_1"},
    {U"FR76 3000 6000 0112 3456 7890 189", "IDENTIFIANT", "IDENTIFIANT_1"},
};

// Pieces of the values that must not be readable in any form.
const char* const CLIENT_TRACES[] = {"Dupont", "dupont", "0112 3456", "01123456"};

// The words around the values on each structure fixture's page.
const char* const CLIENT_KEPT[] = {"Dossier de", "suivi par le cabinet.",
                                   "Contact :",  "pour la suite.",
                                   "Compte",     "au nom du client."};

// Every way a reader of the copy can get at its text: poppler in reading and in content order,
// each string of the expanded file, and MuPDF with every layer shown.
void expect_no_trace(const std::filesystem::path& copy, const std::string& bytes) {
  // Each trace is searched in four readings and in every decoded string of the expanded file.
  // "0112 3456" and "01123456" catch a piece of the IBAN with or without its spaces.
  const std::string expanded = testing::qpdf_expanded(copy);
  const std::vector<std::string> strings = testing::decoded_strings(expanded);
  const std::pair<const char*, std::string> readings[] = {
      {"pdftotext", testing::poppler_text(copy)},
      {"pdftotext -raw", testing::poppler_raw_text(copy)},
      {"qpdf --qdf", expanded},
      {"MuPDF, all layers", testing::mupdf_all_layers_text(bytes)},
  };
  for (const char* trace : CLIENT_TRACES) {
    SCOPED_TRACE(trace);
    for (const auto& [reader, text] : readings) {
      EXPECT_THAT(text, Not(HasSubstr(trace))) << reader;
    }
    for (const std::string& string : strings) {
      EXPECT_THAT(string, Not(HasSubstr(trace))) << "string of the file";
    }
  }
}

TEST_F(PdfTest, NothingOutsideWhatWasReadAndRedactedReachesTheCopy) {
  struct Case {
    const char* fixture;
    // Text of the source that is not shown and must be gone rather than redacted.
    std::vector<std::string> gone;
    // lying_unicode_map.pdf sets this to 2; every other fixture keeps 1.
    int names = 1;  // occurrences of the name that extraction finds
  };
  const Case cases[] = {
      {"outside_crop.pdf", {"Epreuve pour", "Hors page"}},
      {"marked_text.pdf", {}},
      {"hidden_layer.pdf", {"Note interne"}},
      {"image_metadata.pdf", {"dc:creator"}},
      {"catalogue_entries.pdf", {"/PageLabels", "/Dests", "/ClientRecord", "/PieceInfo"}},
      {"tagged_links.pdf", {"/StructTreeRoot", "/OBJR", "mailto:", "Portrait de"}},
      // The name drawn in the font whose map lies is read as drawn, and redacted.
      {"lying_unicode_map.pdf", {"Kfbo"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    const auto input = save("input.pdf", fixture(c.fixture));
    // Each fixture holds every value, readable, outside what its page shows.
    const std::string source =
        testing::qpdf_expanded(input) + testing::mupdf_all_layers_text(fixture(c.fixture));
    EXPECT_THAT(source, HasSubstr("Dupont"));
    PdfRedaction result;
    // A refusal is recorded with its reason and skips the remaining checks for that fixture.
    try {
      result = redact(fixture(c.fixture), find_terms(CLIENT_TERMS));
    } catch (const PdfError& e) {
      ADD_FAILURE() << "refused: " << e.what();
      continue;
    }
    // Counts per kind: the name c.names times, one email, one identifier.
    EXPECT_EQ(result.counts, Json({{"VARDELIN", c.names}, {"EMAIL", 1}, {"IDENTIFIANT", 1}}));
    const auto output = save("redacted.pdf", result.bytes);
    EXPECT_EQ(testing::run_command("qpdf --check '" + output.string() + "'").status, 0);
    expect_no_trace(output, result.bytes);

    const std::string text = testing::poppler_text(output);
    for (const char* kept : CLIENT_KEPT) {
      EXPECT_THAT(text, HasSubstr(kept));
    }
    for (const char* tag : {"[VARDELIN_1]", "[EMAIL_1]", "[IDENTIFIANT_1]"}) {
      EXPECT_THAT(text, HasSubstr(tag));
    }
    // The copy's expanded file plus its poppler text; each gone string must first be in the
    // source's readings, then absent from these.
    const std::string after = testing::qpdf_expanded(output) + text;
    for (const std::string& gone : c.gone) {
      EXPECT_THAT(testing::qpdf_expanded(input) + testing::poppler_text(input) +
                      testing::mupdf_all_layers_text(fixture(c.fixture)),
                  HasSubstr(gone));
      EXPECT_THAT(after, Not(HasSubstr(gone)));
    }
  }
}

TEST_F(PdfTest, ACopyThatStillReadsAValueIsRefused) {
  // With the marked-content texts kept, the copy still carries the values: the final check,
  // which reads the finished copy on its own, refuses it.
  testing::keep_marked_content_text(true);
  try {
    redact(fixture("marked_text.pdf"), find_terms(CLIENT_TERMS));
    ADD_FAILURE() << "redact did not fail";
  } catch (const PdfError& e) {
    EXPECT_EQ(e.what(), REASON_LEAK);
  }
  // The switch is set back before the second call, which must then produce a copy from the same
  // fixture.
  testing::keep_marked_content_text(false);
  EXPECT_NO_THROW(redact(fixture("marked_text.pdf"), find_terms(CLIENT_TERMS)));

  // A word drawn in kerned pieces, the first of which is a value ("Dupont" of "Dupontel"), is
  // read whole by the check: the copy is kept, with the word.
  Redactor redactor(
      Json::parse(R"({"entities": [{"kind": "VARDELIN", "values": ["Jean Dupont", "Dupont"]}]})"));
  const PdfRedaction kept = redact(fixture("kerned_words.pdf"), redactor);
  // Only Jean Dupont is counted; the "Dupont" drawn as the first piece of Dupontel stays in the
  // copy.
  EXPECT_EQ(kept.counts, Json::parse(R"({"VARDELIN": 1})"));
  EXPECT_THAT(testing::poppler_text(save("kerned.pdf", kept.bytes)), HasSubstr("Dupontel"));
}

TEST_F(PdfTest, TextAfterAWhollyRedactedTextObjectKeepsItsPlace) {
  const auto input = save("input.pdf", fixture("three_lines.pdf"));
  const auto output = save(
      "redacted.pdf",
      redact(fixture("three_lines.pdf"), find_terms({{U"Jean Dupont", "VARDELIN", "VARDELIN_1"}}))
          .bytes);
  const auto before = testing::poppler_words(input);
  const auto after = testing::poppler_words(output);
  // Words after the wholly redacted text object keep their left and top within 0.01 of the source.
  for (const char* word : {"Madame", "directrice", "Suite", "dossier"}) {
    SCOPED_TRACE(word);
    const PopplerWord was = find_word(before, 1, word);
    const PopplerWord is = find_word(after, 1, word);
    EXPECT_NEAR(is.x0, was.x0, 0.01);
    // Only the starting corner is compared; the tag before them takes the place of the name.
    EXPECT_NEAR(is.y0, was.y0, 0.01);
  }
  EXPECT_EQ(page_text(after, 1),
            "[VARDELIN_1] Madame la directrice du service Suite du courrier pour le dossier");
}

// Reads `bytes` with extract_text, or redacts them, and expects the refusal as unreadable.
void expect_unreadable(const std::string& bytes, bool redacting) {
  try {
    if (redacting) {
      redact(bytes, find_terms(CLIENT_TERMS));
    } else {
      extract_text(bytes);
    }
    // Reached only when neither call threw.
    ADD_FAILURE() << "the bomb was read";
  } catch (const PdfError& e) {
    EXPECT_EQ(e.what(), REASON_UNREADABLE);
  }
}

TEST_F(PdfTest, ATextOperatorBombIsRefusedWithinTheMemoryBound) {
  const std::string bomb = fixture("text_bomb.pdf");
  // The bomb file is under 1 MiB, while its peak memory must stay under 64 MiB.
  ASSERT_LT(bomb.size(), 1u << 20);
  for (const bool redacting : {false, true}) {
    SCOPED_TRACE(redacting ? "redact" : "extract_text");
    expect_unreadable(bomb, redacting);
    // The peak is read after the refusal and printed for the test log.
    EXPECT_LT(last_peak_memory(), size_t{64} << 20);
    std::cout << "peak memory on the text bomb: " << last_peak_memory() << " bytes\n";
  }
}

// Keeps every processor of the machine busy for as long as it lives.
class ProcessorLoad {
 public:
  ProcessorLoad() {
    // Twice the hardware thread count; max keeps this at 2 threads when hardware_concurrency
    // returns 0.
    for (unsigned i = 0; i < 2 * std::max(1u, std::thread::hardware_concurrency()); ++i) {
      m_threads.emplace_back([this] {
        // volatile keeps the busy loop from being removed. A relaxed load is enough, because the
        // flag only has to be seen eventually.
        volatile unsigned long spin = 0;
        while (!m_stop.load(std::memory_order_relaxed)) {
          spin = spin + 1;
        }
      });
    }
  }
  ~ProcessorLoad() {
    // The flag is set before joining, or no thread would ever leave its loop.
    m_stop = true;
    for (std::thread& thread : m_threads) {
      thread.join();
    }
  }

 private:
  std::atomic<bool> m_stop{false};
  std::vector<std::thread> m_threads;
};

// The copy of `bytes`, or the reason of its refusal, under the content work bound `work`.
std::string copy_or_reason(const std::string& bytes, size_t work) {
  // The bound is process-wide. A refusal returns its reason text, so a copy and a refusal compare
  // as plain strings.
  testing::limit_content_work(work);
  try {
    return redact(bytes, find_terms(CLIENT_TERMS)).bytes;
  } catch (const PdfError& e) {
    return e.what();
  }
}

TEST_F(PdfTest, TheSameFileGivesTheSameCopyOrRefusalUnderAnyLoad) {
  struct Restore {
    // Resets the bound to 0 on every exit from the test, ASSERT failures included.
    ~Restore() { testing::limit_content_work(0); }
  } restore;
  // Pages that draw forms, a form within a form, and plain text: each one's work is found
  // idle, as the least bound that reads it; at that bound and one unit below, a busy machine
  // gives the same copy, byte for byte, and the same refusal.
  for (const char* name : {"shared_forms.pdf", "letter.pdf", "office_letter_tagged.pdf"}) {
    SCOPED_TRACE(name);
    const std::string bytes = fixture(name);
    size_t refused = 0;
    // 2^24 units is asserted to read each file, so the search starts from a bound known to work.
    size_t read = size_t{1} << 24;
    ASSERT_NE(copy_or_reason(bytes, read), REASON_UNREADABLE);
    // Bisection keeps refused below read, with refused at 0 never tried. It ends with read as the
    // least working bound and refused one below it: from 0 and 16, if 8 is refused then refused
    // becomes 8, and so on.
    while (read - refused > 1) {
      const size_t middle = refused + (read - refused) / 2;
      (copy_or_reason(bytes, middle) == REASON_UNREADABLE ? refused : read) = middle;
    }
    const std::string idle = copy_or_reason(bytes, read);
    // The load starts only after the idle copy is taken and lasts to the end of the loop body.
    const ProcessorLoad load;
    for (int run = 0; run < 3; ++run) {
      // Three loaded runs each, and each must give the idle copy byte for byte at read and the
      // refusal at one unit below.
      EXPECT_EQ(copy_or_reason(bytes, read), idle);
      EXPECT_EQ(copy_or_reason(bytes, refused), REASON_UNREADABLE);
    }
  }
}

TEST_F(PdfTest, ContentThatWouldTakeTooLongIsRefusedBeforeItRuns) {
  // Neither holds much memory: a form drawn 200,000 times, and one text object of many
  // glyphs (found by fuzzing). Their work is counted from the file, so they are refused before
  // interpreting starts, with little memory held.
  for (const char* name : {"form_bomb.pdf", "glyph_flood.pdf"}) {
    const std::string bomb = fixture(name);
    for (const bool redacting : {false, true}) {
      SCOPED_TRACE(std::string(name) + (redacting ? ", redact" : ", extract_text"));
      expect_unreadable(bomb, redacting);
      EXPECT_LT(last_peak_memory(), size_t{64} << 20);
      std::cout << name << (redacting ? ", redact" : ", extract_text") << ": peak memory "
                << last_peak_memory() << " bytes\n";
    }
  }
}

// Words of a text, split at whitespace.
std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  // >> skips any whitespace, line and page ends included, so words carry no separators.
  for (std::string word; in >> word;) {
    words.push_back(word);
  }
  return words;
}

// The tags of a text in order, and whether every '[' opens a whole tag.
std::vector<std::string> tags_of(const std::string& text, bool* whole) {
  // A tag is '[', capitals, '_', digits and ']', as the labels look in these tests.
  static const std::regex tag(R"(\[[A-Z]+_[0-9]+\])");
  std::vector<std::string> tags;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), tag); it != std::sregex_iterator();
       ++it) {
    tags.push_back(it->str());
  }
  *whole = static_cast<size_t>(std::count(text.begin(), text.end(), '[')) == tags.size();
  return tags;
}

TEST_F(PdfTest, OfficeSuiteDocumentsKeepTheirWordsAndReadTheirTagsInOrder) {
  const std::vector<Term> letter = {
      {U"15 janvier 2025", "DATE", "DATE_1"},
      {U"Soci\u00e9t\u00e9 G\u00e9n\u00e9rale", "ORGANISATION", "ORGANISATION_1"},
      {U"Jean Dupont", "VARDELIN", "VARDELIN_1"},
      {U"jean.dupont@exemple.fr", "EMAIL", "EMAIL_1"},
      {U"FR76 3000 6000 0112 3456 7890 189", "IDENTIFIANT", "IDENTIFIANT_1"},
      {U"Claire Martin", "VARDELIN", "VARDELIN_2"},
  };
  const std::vector<Term> contacts = {
      {U"Jean Dupont", "VARDELIN", "VARDELIN_1"},
      {U"Claire Martin", "VARDELIN", "VARDELIN_2"},
      {U"Paul Durand", "VARDELIN", "VARDELIN_3"},
      {U"04 72 00 11 22", "TELEPHONE", "TELEPHONE_1"},
      {U"04 72 00 33 44", "TELEPHONE", "TELEPHONE_2"},
      {U"04 78 55 66 77", "TELEPHONE", "TELEPHONE_3"},
  };
  struct Case {
    const char* fixture;
    const std::vector<Term>* terms;
  };
  const Case cases[] = {
      {"office_letter_tagged.pdf", &letter},
      {"office_letter_untagged.pdf", &letter},
      {"office_contacts_tagged.pdf", &contacts},
      {"office_contacts_untagged.pdf", &contacts},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    const auto input = save("input.pdf", fixture(c.fixture));
    const Resolver inner = find_terms(*c.terms);
    std::vector<std::string> labels;
    // Labels are gathered from the replacements in the order the resolver returns them, then the
    // resolution is passed on.
    const PdfRedaction result = redact(fixture(c.fixture), [&](std::u32string_view text) {
      Resolution resolution = inner(text);
      for (const Replacement& span : resolution.replacements) {
        labels.push_back("[" + span.label + "]");
      }
      return resolution;
    });
    const auto output = save("redacted.pdf", result.bytes);
    ASSERT_FALSE(labels.empty());

    // Words that are not values keep their place in the copy.
    std::vector<std::string> value_words;
    for (const Term& term : *c.terms) {
      for (const std::string& word : words_of(encode_utf8(term.text))) {
        value_words.push_back(word);
      }
    }
    // A copy word holding any word of a value counts as a value, so "Dupont," or "dupont@" are
    // skipped.
    const auto is_value = [&](const std::string& word) {
      return std::any_of(value_words.begin(), value_words.end(),
                         [&](const std::string& v) { return word.find(v) != std::string::npos; });
    };
    std::multiset<std::string> copy_words;
    for (const std::string& word : words_of(testing::poppler_text(output))) {
      copy_words.insert(word);
    }
    int kept = 0;
    int all = 0;
    std::string lost;
    // The multiset pairs every source word with one copy word, so a word seen twice must appear
    // twice.
    for (const std::string& word : words_of(testing::poppler_text(input))) {
      if (is_value(word)) {
        continue;
      }
      ++all;
      auto at = copy_words.find(word);
      if (at != copy_words.end()) {
        copy_words.erase(at);
        ++kept;
      } else {
        lost += " " + word;
      }
    }
    // Integer arithmetic: with 250 words, 250 * 99 / 100 = 247 must be kept.
    EXPECT_GE(kept, all * 99 / 100) << "lost:" << lost;
    std::cout << c.fixture << ": " << kept << " of " << all << " words kept\n";

    // Every tag whole, and in the order of its value, in both readers; a value over two lines
    // gives its tag on each.
    const auto runs = [](std::vector<std::string> tags) {
      tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
      return tags;
    };
    bool whole = false;
    EXPECT_EQ(runs(tags_of(encode_utf8(extract_text(result.bytes)), &whole)), runs(labels));
    EXPECT_TRUE(whole);
    EXPECT_EQ(runs(tags_of(testing::poppler_raw_text(output), &whole)), runs(labels));
    EXPECT_TRUE(whole);
    // No value text may stay in the poppler text or the expanded file.
    const std::string text = testing::poppler_text(output) + testing::qpdf_expanded(output);
    for (const Term& term : *c.terms) {
      EXPECT_THAT(text, Not(HasSubstr(encode_utf8(term.text))));
    }
  }
}

// A text's words joined by single spaces, so that line ends read as the spaces they stand for.
std::string joined_words(const std::string& text) {
  std::string out;
  for (const std::string& word : words_of(text)) {
    // Joining the words makes line ends read as single spaces, so a phrase crossing a line end
    // still matches.
    out += (out.empty() ? "" : " ") + word;
  }
  return out;
}

TEST_F(PdfTest, TagsReadBetweenTheWordsAroundTheirValueAndNothingAroundMoves) {
  struct Case {
    const char* name;
    const char* fixture;
    std::vector<Term> terms;
    // What every reader reads of the copy, whitespace aside.
    std::vector<std::string> phrases;
  };
  const Case cases[] = {
      {"one TJ array per line, then a line set with Td",
       "inline_values.pdf",
       {{U"ACME Industries", "ORGANISATION", "ORGANISATION_1"}},
       {"le 15 janvier \u00e0 [ORGANISATION_1] demeure impay\u00e9e. Suite du courrier."}},
      {"several Tj in one text object, then a line set with T*",
       "inline_values.pdf",
       {{U"Jean Dupont", "VARDELIN", "VARDELIN_1"}},
       {"Rendez-vous avec [VARDELIN_1] demain matin. Merci de confirmer."}},
      {"an office suite's letter",
       "office_letter_untagged.pdf",
       {{U"15 janvier 2025", "DATE", "DATE_1"},
        {U"Soci\u00e9t\u00e9 G\u00e9n\u00e9rale", "ORGANISATION", "ORGANISATION_1"},
        {U"Jean Dupont", "VARDELIN", "VARDELIN_1"}},
       {"adress\u00e9e le [DATE_1] \u00e0 [ORGANISATION_1]",
        "[ORGANISATION_1] demeure impay\u00e9e", "Monsieur [VARDELIN_1] adh\u00e9rent du"}},
      {"an office suite's tagged letter",
       "office_letter_tagged.pdf",
       {{U"Soci\u00e9t\u00e9 G\u00e9n\u00e9rale", "ORGANISATION", "ORGANISATION_1"},
        {U"Jean Dupont", "VARDELIN", "VARDELIN_1"}},
       {"2025 \u00e0 [ORGANISATION_1]", "[ORGANISATION_1] demeure impay\u00e9e",
        "Monsieur [VARDELIN_1] adh\u00e9rent du"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto input = save("input.pdf", fixture(c.fixture));
    const PdfRedaction result = redact(fixture(c.fixture), find_terms(c.terms));
    const auto output = save("redacted.pdf", result.bytes);
    // The phrases must read the same in poppler's reading order, in its content order and in
    // MuPDF's extraction.
    const std::pair<const char*, std::string> readers[] = {
        {"pdftotext", joined_words(testing::poppler_text(output))},
        {"pdftotext -raw", joined_words(testing::poppler_raw_text(output))},
        {"MuPDF", joined_words(encode_utf8(extract_text(result.bytes)))},
    };
    for (const auto& [reader, text] : readers) {
      SCOPED_TRACE(reader);
      for (const std::string& phrase : c.phrases) {
        EXPECT_THAT(text, HasSubstr(phrase));
      }
    }

    // Every word that is not a value is where it was, in the order of the source.
    std::vector<std::string> value_words;
    for (const Term& term : c.terms) {
      for (const std::string& word : words_of(encode_utf8(term.text))) {
        value_words.push_back(word);
      }
    }
    // others keeps poppler's order and drops words holding a value word or a '[', so tags are left
    // out too.
    const auto others = [&](const std::vector<PopplerWord>& words) {
      std::vector<PopplerWord> kept;
      for (const PopplerWord& word : words) {
        const bool value = std::any_of(value_words.begin(), value_words.end(), [&](auto& v) {
          return word.text.find(v) != std::string::npos;
        });
        if (!value && word.text.find('[') == std::string::npos) {
          kept.push_back(word);
        }
      }
      return kept;
    };
    const auto before = others(testing::poppler_words(input));
    const auto after = others(testing::poppler_words(output));
    // Equal counts, then each kept word has the same text and the same left, top and right within
    // 0.01.
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < before.size(); ++i) {
      SCOPED_TRACE(before[i].text);
      EXPECT_EQ(after[i].text, before[i].text);
      EXPECT_NEAR(after[i].x0, before[i].x0, 0.01);
      EXPECT_NEAR(after[i].y0, before[i].y0, 0.01);
      EXPECT_NEAR(after[i].x1, before[i].x1, 0.01);
    }
  }
}

TEST_F(PdfTest, EveryCopyOpensWithoutRepairAndKeepsEveryWordThatIsNotAValue) {
  const std::vector<Term> people = {{U"Jean Dupont", "VARDELIN", "VARDELIN_1"},
                                    {U"Claire Martin", "VARDELIN", "VARDELIN_2"}};
  const std::vector<Term> letter = {
      {U"15 janvier 2025", "DATE", "DATE_1"},
      {U"Soci\u00e9t\u00e9 G\u00e9n\u00e9rale", "ORGANISATION", "ORGANISATION_1"},
      {U"Jean Dupont", "VARDELIN", "VARDELIN_1"},
      {U"jean.dupont@exemple.fr", "EMAIL", "EMAIL_1"},
      {U"Claire Martin", "VARDELIN", "VARDELIN_2"}};
  const std::vector<Term> contacts = {{U"Jean Dupont", "VARDELIN", "VARDELIN_1"},
                                      {U"Paul Durand", "VARDELIN", "VARDELIN_2"},
                                      {U"04 72 00 33 44", "TELEPHONE", "TELEPHONE_1"}};
  struct Case {
    const char* fixture;
    const std::vector<Term>* terms;
  };
  // Pages that share a form, a form inside a form, and documents as producers write them.
  const Case cases[] = {
      {"shared_forms.pdf", &people},
      {"letter.pdf", &people},
      {"inline_values.pdf", &people},
      {"three_lines.pdf", &people},
      {"office_letter_tagged.pdf", &letter},
      {"office_letter_untagged.pdf", &letter},
      {"office_contacts_tagged.pdf", &contacts},
      {"office_contacts_untagged.pdf", &contacts},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    const auto input = save("input.pdf", fixture(c.fixture));
    const PdfRedaction result = redact(fixture(c.fixture), find_terms(*c.terms));
    const auto output = save("redacted.pdf", result.bytes);
    // An empty complaint text means the copy opens without the reader reporting a problem.
    EXPECT_EQ(testing::reader_complaints(output), "");

    // The words of the source that touch no value, each found in the copy.
    std::vector<std::string> value_words;
    for (const Term& term : *c.terms) {
      for (const std::string& word : words_of(encode_utf8(term.text))) {
        value_words.push_back(word);
      }
    }
    std::multiset<std::string> copy_words;
    for (const std::string& word : words_of(testing::poppler_text(output))) {
      copy_words.insert(word);
    }
    std::string lost;
    for (const std::string& word : words_of(testing::poppler_text(input))) {
      // Here a source word that is part of a value, such as "Jean", or that holds one, counts as a
      // value. Such a word is not reported when missing, yet it still takes its match from the
      // copy when found.
      const bool value = std::any_of(value_words.begin(), value_words.end(), [&](auto& v) {
        return word.find(v) != std::string::npos || v.find(word) != std::string::npos;
      });
      auto at = copy_words.find(word);
      if (at != copy_words.end()) {
        copy_words.erase(at);
      } else if (!value) {
        lost += " " + word;
      }
    }
    EXPECT_EQ(lost, "");
    const std::string copy = testing::poppler_text(output);
    for (const Term& term : *c.terms) {
      EXPECT_THAT(copy, Not(HasSubstr(encode_utf8(term.text))));
    }
  }
}

TEST_F(PdfTest, ANoteMarkGluedToANameEndsTheWord) {
  // A raised, smaller mark after "Perrin" is a word of its own; small capitals on the baseline
  // of their capital stay one word.
  EXPECT_EQ(encode_utf8(extract_text(fixture("note_marks.pdf"))),
            "Rapport remis par Madame Perrin 1 , adh\u00e9rente du contrat, le 3 mars. Sign\u00e9 "
            "par MARTIN pour le cabinet. \n\f\n");
  Json rules =
      Json::parse(R"({"entities": [{"kind": "VARDELIN", "values": ["Perrin", "Martin"]}]})");
  Redactor redactor(rules);
  const PdfRedaction result = redact(fixture("note_marks.pdf"), redactor);
  // Two values: Perrin and the small-capital MARTIN. Checking "ARTIN" makes sure no piece of the
  // second name is left.
  EXPECT_EQ(result.counts, Json::parse(R"({"VARDELIN": 2})"));
  const auto output = save("redacted.pdf", result.bytes);
  const std::string text = testing::poppler_text(output);
  EXPECT_THAT(text, Not(HasSubstr("Perrin")));
  EXPECT_THAT(text, Not(HasSubstr("ARTIN")));
  EXPECT_THAT(text, HasSubstr("adh\u00e9rente du contrat"));
}

TEST_F(PdfTest, AnAddressCutByALineEndInATableCellIsReadWhole) {
  const std::string source = fixture("office_contacts_untagged.pdf");
  const std::string text = encode_utf8(extract_text(source));
  EXPECT_THAT(text, HasSubstr("Jean Dupont Adh\u00e9rent jean.dupont@exemple.fr"));
  EXPECT_THAT(text, HasSubstr("claire.martin@exemple.fr"));
  // The built-in detector finds the addresses; both pieces of each go from the copy.
  Redactor redactor(Json::parse(R"({"entities": []})"));
  const PdfRedaction result = redact(source, redactor);
  EXPECT_EQ(result.counts.value("EMAIL", 0), 3);
  const auto output = save("redacted.pdf", result.bytes);
  const std::string copy = testing::poppler_text(output) + testing::qpdf_expanded(output);
  for (const char* piece :
       {"jean.dupont@exem", "claire.martin@exe", "paul.durand@exem", "ple.fr"}) {
    EXPECT_THAT(copy, Not(HasSubstr(piece)));
  }
  EXPECT_THAT(testing::poppler_text(output), HasSubstr("Adh\u00e9rent"));
}

TEST_F(PdfTest, AnIbanCutByALineEndIsFoundWhole) {
  // Lines are joined by a space, which an IBAN may hold between any two of its characters:
  // the built-in detector reads both IBANs whole, and no word is glued to make it so.
  const std::string source = fixture("cut_ibans.pdf");
  EXPECT_THAT(encode_utf8(extract_text(source)),
              HasSubstr("FR76 3000 6000 0112 3456 7890 189 pour les frais. Second compte : "
                        "FR7630006000011234 567890189 pour"));
  Redactor redactor(Json::parse(R"({"entities": []})"));
  const PdfRedaction result = redact(source, redactor);
  // Both IBANs are found whole, the one cut by a line end and the one whose spaces fall apart from
  // the usual groups.
  EXPECT_EQ(result.counts.value("IBAN", 0), 2);
  const auto output = save("redacted.pdf", result.bytes);
  const std::string copy = testing::poppler_text(output) + testing::qpdf_expanded(output);
  for (const char* piece : {"FR76", "3000 6000", "7890 189", "011234", "567890189"}) {
    EXPECT_THAT(copy, Not(HasSubstr(piece)));
  }
  // The raw reading keeps the words around the IBANs in their source order.
  EXPECT_THAT(joined_words(testing::poppler_raw_text(output)),
              HasSubstr("pour les frais. Second compte :"));
}

TEST_F(PdfTest, EncryptedDocumentThatTheEmptyPasswordOpensComesOutUnencrypted) {
  // The term holds the comma, so only the word "Dupont," and the one before it match, once.
  const PdfRedaction result = redact(fixture("empty_password.pdf"),
                                     find_terms({{U"Jean Dupont,", "VARDELIN", "VARDELIN_1"}}));
  EXPECT_EQ(result.counts, Json::parse(R"({"VARDELIN": 1})"));
  const auto output = save("redacted.pdf", result.bytes);
  EXPECT_EQ(testing::run_command("qpdf --check '" + output.string() + "'").status, 0);
  // The copy opens without a password because it comes out unencrypted.
  EXPECT_THAT(testing::run_command("pdfinfo '" + output.string() + "'").output,
              HasSubstr("Encrypted:       no"));
  EXPECT_EQ(page_text(testing::poppler_words(output), 1),
            "Note confidentielle pour [VARDELIN_1] service des achats.");
  EXPECT_THAT(testing::qpdf_expanded(output), Not(HasSubstr("Dupont")));
}

}  // namespace
}  // namespace vardelin::pdf
