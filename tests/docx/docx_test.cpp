/*
 * Tests the conversion of Word packages to Markdown text and the refusals that come with it. Each
 * refusal surfaces as a DocxError whose message is a reason code. Packages come from stored
 * fixture files or are built in memory from a body and extra parts, so a test sets exactly which
 * headers, footers, notes or oversized entries are present. outcome folds success and refusal into
 * one string, so a case table can expect either. The bomb tests also measure peak memory and the
 * bytes inflated, to show that oversized parts are refused before they are expanded in full.
 */
#include "docx/docx.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <iostream>

#include "common/utf8.h"
#include "docx/package_builder.h"

namespace vardelin::docx {
namespace {

using testing::bomb_archive;
using testing::docx_package;
using testing::Entries;
using testing::fixture;
using testing::header_part;
using testing::paragraph;
using testing::root_open;

// to_markdown returns code points; they are compared here as UTF-8.
std::string markdown(std::string_view bytes) {
  return encode_utf8(to_markdown(bytes));
}

// The reason code of the exclusion, or "accepted: " and the text.
std::string outcome(std::string_view bytes) {
  // The "accepted: " prefix keeps an accepted text from ever being mistaken for a reason code.
  try {
    return "accepted: " + markdown(bytes);
  } catch (const DocxError& e) {
    return e.what();
  }
}

TEST(DocxFixtureTest, EachWordFileGivesItsMarkdown) {
  struct Case {
    const char* file;
    std::string expected;
  };
  // structure.docx covers the Markdown forms: headings, emphasis, a line break as two trailing
  // spaces, lists, and a table whose pipe inside a cell is escaped. In sections.docx the footers
  // come before the headers, and writer.docx nests lists by two spaces per level.
  const Case cases[] = {
      {"structure.docx",
       "# Rapport annuel\n\n"
       "# Introduction\n\n"
       "Le dossier de [VARDELIN_1] est suivi par jean_dupont, mention *urgent* : voir le "
       "site_web.\n\n"
       "Première ligne  \nseconde ligne\n\n"
       "## Étapes\n\n"
       "- Premier point\n- Second point\n\n"
       "1. Ouvrir le dossier\n2. Relire la copie\n\n"
       "| Nom | Ville |\n| --- | --- |\n| Jean Dupont | Paris |\n| A\\|B | Lyon |\n\n"
       "Fin du rapport."},
      {"sections.docx",
       "Corps de la première section.\n\nCorps de la seconde section.\n\n"
       "Pied un\n\nPied deux\n\nEn-tête un\n\nEn-tête deux"},
      {"writer.docx",
       "Le contrat signé par Marie Curie est daté du premier mars.\n\n"
       "Montant : deux mille euros.\n\n"
       "Client : Société Martin.\n\n"
       "- Premier point\n  - Sous-point\n    1. Première étape\n    2. Seconde étape\n"
       "- Second point\n\n"
       "Paragraphe avec cadre.\n\n"
       "Texte du cadre\n\n"
       // The tab that follows each note's mark gives the leading space.
       " Première note.\nSuite de la note.\n\n Seconde note.\n\n"
       " Note de fin."},
      // The footer entry's data is corrupt: headers and footers give nothing, the rest stays.
      {"damaged.docx", "Corps de la première section.\n\nCorps de la seconde section."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(outcome(fixture(c.file)), "accepted: " + c.expected);
  }
}

TEST(DocxFixtureTest, FilesThatCannotBeReadAreExcludedWithTheirReason) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;
  };
  // The complete signature alone gives docx_protege, while seven of its bytes followed by another
  // byte give docx_illisible.
  const Case cases[] = {
      {"password-protected Word file", fixture("protected.docx"), "docx_protege"},
      {"older binary Word file renamed", fixture("legacy.docx"), "docx_protege"},
      {"the OLE signature alone", std::string(OLE_SIGNATURE), "docx_protege"},
      {"seven bytes of the signature", std::string(OLE_SIGNATURE.substr(0, 7)) + "X",
       "docx_illisible"},
      {"truncated archive", fixture("truncated.docx"), "docx_illisible"},
      {"plain text", "Jean Dupont habite à Lyon depuis toujours.", "docx_illisible"},
      {"no bytes", "", "docx_illisible"},
      {"archive without a body part", testing::zip_archive({{"word/other.xml", "<a/>"}}),
       "docx_illisible"},
      {"body part declaring an entity", fixture("entity.docx"), "docx_illisible"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.bytes), c.reason);
  }
}

TEST(DocxTextTest, FewerThanTwentyLettersInTheWholeTextExcludes) {
  struct Case {
    const char* name;
    std::string body;
    Entries parts;
    std::string expected;
  };
  const std::string image =
      "<w:p><w:r><w:drawing><wp:inline><a:graphic><a:graphicData><pic:pic><pic:blipFill>"
      "<a:blip r:embed=\"rId9\"/></pic:blipFill></pic:pic></a:graphicData></a:graphic>"
      "</wp:inline></w:drawing></w:r></w:p>";
  // The twenty-letter threshold counts the body and the other parts together: 15 + 10 = 25 letters
  // passes, while 15 + 4 = 19 is refused. Digits and punctuation add nothing, and letters of any
  // script count. With an empty body, the joined text still begins with the separator.
  const Case cases[] = {
      {"15 letters in the body and 10 in a footer",
       paragraph("Jean Dupont à Lyon"),
       {{"word/footer1.xml", header_part("w:ftr", {"Dix lettres"})}},
       "accepted: Jean Dupont à Lyon\n\nDix lettres"},
      {"15 letters in the body and 4 in a footer",
       paragraph("Jean Dupont à Lyon"),
       {{"word/footer1.xml", header_part("w:ftr", {"Quat 1234 !!"})}},
       "docx_sans_texte"},
      {"images only", image + image, {}, "docx_sans_texte"},
      {"digits and punctuation do not count",
       paragraph("12345678901234567890 -- !! ?? 99"),
       {},
       "docx_sans_texte"},
      {"letters of any script count",
       paragraph("Ελληνικά και русский и 日本語"),
       {},
       "accepted: Ελληνικά και русский и 日本語"},
      {"empty body: the text starts with the break",
       "",
       {{"word/header1.xml", header_part("w:hdr", {"Vingt lettres dans l’en-tête"})}},
       "accepted: \n\nVingt lettres dans l’en-tête"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(docx_package(c.body, c.parts)), c.expected);
  }
}

TEST(DocxTextTest, HeadersAndFootersComeInCodePointOrderOfTheirNames) {
  const std::string body = paragraph("Le corps du document compte assez de lettres.");
  const Entries parts = {
      {"word/header2.xml", header_part("w:hdr", {"En-tête deux"})},
      {"word/footer2.xml", header_part("w:ftr", {"Pied deux"})},
      {"word/header1.xml", header_part("w:hdr", {"En-tête un", "seconde ligne"})},
      {"word/footer10.xml", header_part("w:ftr", {"Pied dix"})},
      {"word/footer3.xml", header_part("w:ftr", {""})},
      {"word/headerless.xml", header_part("w:hdr", {"Nom commençant par header"})},
  };
  // Parts are sorted by name as code points, not by number: footer10 comes before footer2, and
  // every footer before every header. The empty footer3 adds no paragraph, headerless.xml is read
  // with the headers, and the lines within one part are joined by a single newline.
  EXPECT_EQ(markdown(docx_package(body, parts)),
            "Le corps du document compte assez de lettres.\n\n"
            "Pied dix\n\nPied deux\n\nEn-tête un\nseconde ligne\n\nEn-tête deux\n\n"
            "Nom commençant par header");
}

TEST(DocxTextTest, NotesSkipSeparatorsAndKeepOneLinePerParagraph) {
  const auto notes = [](std::string_view root, std::string_view note) {
    const std::string n(note);
    // The notes part holds both separator notes, a two-paragraph note, an empty note and a note
    // typed "normal".
    return root_open(root) + "<w:" + n + " w:type=\"separator\" w:id=\"-1\">" +
           paragraph("SEPARATEUR") + "</w:" + n + "><w:" + n +
           " w:type=\"continuationSeparator\" w:id=\"0\">" + paragraph("CONTINUATION") +
           "</w:" + n + "><w:" + n + " w:id=\"1\">" + paragraph("Première note,") +
           paragraph("sur deux paragraphes.") + "</w:" + n + "><w:" + n + " w:id=\"2\">" +
           paragraph("") + "</w:" + n + "><w:" + n + " w:id=\"3\" w:type=\"normal\">" +
           paragraph("Seconde " + n + ".") + "</w:" + n + "></" + std::string(root) + ">";
  };
  const Entries parts = {
      {"word/endnotes.xml", notes("w:endnotes", "endnote")},
      {"word/footnotes.xml", notes("w:footnotes", "footnote")},
      {"word/footer1.xml", header_part("w:ftr", {"Pied de page"})},
  };
  // Footnotes come before endnotes although endnotes.xml sorts first by name. The separators and
  // the empty note vanish, and the paragraphs of one note are joined by one newline.
  EXPECT_EQ(markdown(docx_package(paragraph("Corps"), parts)),
            "Corps\n\nPied de page\n\n"
            "Première note,\nsur deux paragraphes.\n\nSeconde footnote.\n\n"
            "Première note,\nsur deux paragraphes.\n\nSeconde endnote.");
}

TEST(DocxTextTest, ParagraphTextOfHeadersKeepsTextAndSpacesOnly) {
  const std::string header =
      root_open("w:hdr") +
      // Tabs and breaks become spaces; deleted text and field instructions add nothing.
      "<w:p><w:r><w:t>Réf.</w:t><w:tab/><w:t>A</w:t><w:br/><w:t>B</w:t><w:cr/><w:t>C</w:t></w:r>"
      "<w:del><w:r><w:delText>effacé</w:delText></w:r></w:del>"
      "<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r>"
      "<w:r><w:instrText> PAGE </w:instrText></w:r>"
      "<w:r><w:fldChar w:fldCharType=\"separate\"/></w:r><w:r><w:t>7</w:t></w:r>"
      "<w:r><w:fldChar w:fldCharType=\"end\"/></w:r></w:p>"
      "<w:p><w:r><w:t></w:t></w:r></w:p>"
      // A text box: its paragraph is part of the anchor's text and a paragraph of its own; the
      // fallback copy of the box is not read.
      "<w:p><w:r><w:t>Ancre </w:t></w:r><w:r><mc:AlternateContent><mc:Choice Requires=\"wps\">"
      "<w:drawing><wps:txbx><w:txbxContent>" +
      paragraph("Cadre") +
      "</w:txbxContent></wps:txbx></w:drawing></mc:Choice><mc:Fallback><w:pict><v:textbox>"
      "<w:txbxContent>" +
      paragraph("Cadre") +
      "</w:txbxContent></v:textbox></w:pict></mc:Fallback>"
      "</mc:AlternateContent></w:r></w:p></w:hdr>";
  // The field keeps only its shown result "7", right after "C". The empty paragraph gives no line,
  // and the box text appears once in the anchor's line and once on its own, while the fallback
  // adds nothing.
  EXPECT_EQ(markdown(docx_package(paragraph("Un corps de texte suffisant."),
                                  {{"word/header1.xml", header}})),
            "Un corps de texte suffisant.\n\nRéf. A B C7\nAncre Cadre\nCadre");
}

TEST(DocxTextTest, UnreadableHeaderFooterOrNotesPartExcludesTheDocument) {
  const std::string body = paragraph("Un corps de texte largement suffisant.");
  const std::string entity_header =
      "<?xml version=\"1.0\"?><!DOCTYPE w:hdr [<!ENTITY nom \"Jean Dupont\">]>" +
      root_open("w:hdr") + paragraph("&nom;") + "</w:hdr>";
  const std::string external_footnotes =
      "<?xml version=\"1.0\"?><!DOCTYPE w:footnotes SYSTEM \"http://127.0.0.1:9/notes.dtd\">" +
      root_open("w:footnotes") + "</w:footnotes>";
  struct Case {
    const char* name;
    Entries parts;
  };
  // Any of these parts failing to read refuses the whole document rather than dropping that part.
  // Whether the DTD declares an entity or points outside, it is refused the same way.
  const Case cases[] = {
      {"header not well-formed", {{"word/header1.xml", root_open("w:hdr") + "<w:p>"}}},
      {"header declaring an entity", {{"word/header1.xml", entity_header}}},
      {"footnotes with an external DTD", {{"word/footnotes.xml", external_footnotes}}},
      {"endnotes not XML", {{"word/endnotes.xml", "Jean Dupont"}}},
      {"footer that is a folder", {{"word/footer1.xml/", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(docx_package(body, c.parts)), "docx_illisible");
  }
}

// On Linux ru_maxrss is in kibibytes and never falls, so a difference measures how far the tests
// raised the peak.
long max_resident_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST(DocxBombTest, PartsInflatingPastTheBoundAreRefusedWithoutInflatingThem) {
  constexpr std::uint64_t GIB = 1ull << 30;
  const Entries ordinary = {{"word/document.xml", "<w:document xmlns:w=\"" +
                                                      std::string(WORD_NAMESPACE) + "\"><w:body>" +
                                                      paragraph("Un corps de texte suffisant.") +
                                                      "</w:body></w:document>"}};
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Each bomb entry inflates to one gibibyte. "Size told" declares that size, while "size hidden"
  // declares only 1000 bytes, so that refusal has to come from counting while inflating.
  const Case cases[] = {
      {"body part, size told", bomb_archive({}, "word/document.xml", GIB, GIB)},
      {"body part, size hidden", bomb_archive({}, "word/document.xml", GIB, 1000)},
      {"header part, size told", bomb_archive(ordinary, "word/header1.xml", GIB, GIB)},
      {"footnotes part, size hidden", bomb_archive(ordinary, "word/footnotes.xml", GIB, 1000)},
  };
  const long before = max_resident_kib();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.bytes), "docx_illisible");
  }
  // Inflating any of them whole would have raised the peak by a gibibyte.
  EXPECT_LT(max_resident_kib() - before, 256L * 1024);
}

// A header part holding one paragraph of `mib` MiB of text.
std::string large_header(std::size_t mib) {
  // mib << 20 turns mebibytes into bytes: 8 gives 8388608 characters.
  return root_open("w:hdr") + "<w:p><w:r><w:t>" + std::string(mib << 20, 'a') +
         "</w:t></w:r></w:p></w:hdr>";
}

// `count` copies of the text, one after the other.
std::string repeated(std::string_view text, std::size_t count) {
  std::string out;
  out.reserve(text.size() * count);
  for (std::size_t i = 0; i < count; ++i) {
    out += text;
  }
  return out;
}

// `count` headers named header1.xml, header2.xml, ...
Entries headers_of(int count, const std::string& header) {
  Entries headers;
  for (int n = 1; n <= count; ++n) {
    headers.emplace_back("word/header" + std::to_string(n) + ".xml", header);
  }
  return headers;
}

TEST(DocxBombTest, PartsEachUnderTheirBoundAreRefusedOnceTheirSumPassesIt) {
  const std::string body = paragraph("Un corps de texte suffisant.");
  // Twelve headers of 8 MiB make 96 MiB and two of 30 MiB make 60 MiB, both past the document
  // bounds, while two of 8 MiB, 16 MiB, are read.
  const std::string header8 = large_header(8);
  const std::string header30 = large_header(30);
  // The single 30 MiB header must stay under the per-part bound, so only the document-wide bounds
  // can refuse the cases below.
  ASSERT_LT(header30.size(), MAX_PART_BYTES);
  const Entries hidden_second = {
      {"word/document.xml", "<w:document xmlns:w=\"" + std::string(WORD_NAMESPACE) + "\"><w:body>" +
                                body + "</w:body></w:document>"},
      {"word/header1.xml", header30}};
  struct Case {
    const char* name;
    std::string bytes;
    // This is the upper bound on last_inflated_bytes after the refusal. It is 1 MiB where the
    // sizes the entries declare already pass the bound, and MAX_DOCUMENT_BYTES where the total is
    // only known while inflating.
    std::size_t most_inflated;
  };
  // Every header is under MAX_PART_BYTES; together they pass MAX_DOCUMENT_BYTES or
  // MAX_DOCUMENT_MARKUP.
  const Case cases[] = {
      // The sizes the headers declare refuse them before any is inflated.
      {"twelve headers of 8 MiB", docx_package(body, headers_of(12, header8)), 1u << 20},
      // Both were parsed, converted and redacted, hundreds of megabytes, before the copy was
      // refused as too large.
      {"two headers of 30 MiB", docx_package(body, headers_of(2, header30)), 1u << 20},
      // A header that hides its size is caught while it inflates.
      {"two headers of 30 MiB, the second hiding its size",
       bomb_archive(hidden_second, "word/header2.xml", header30.size(), 1000), MAX_DOCUMENT_BYTES},
      // A few megabytes of empty elements would parse into half a gigabyte of tree.
      {"a header of more elements than the markup bound",
       docx_package(body,
                    {{"word/header1.xml",
                      root_open("w:hdr") + repeated("<a/>", MAX_DOCUMENT_MARKUP) + "</w:hdr>"}}),
       MAX_DOCUMENT_BYTES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the head of an accepted text is shown: the whole would be tens of megabytes.
    EXPECT_EQ(outcome(c.bytes).substr(0, 40), "docx_illisible");
    // The count is read right after each outcome call, so it belongs to that case's conversion.
    const std::size_t inflated = last_inflated_bytes();
    std::cout << c.name << ": " << inflated << " bytes inflated before the refusal\n";
    EXPECT_LE(inflated, c.most_inflated);
  }

  // Fewer of the same headers stay within the bound and are read.
  EXPECT_EQ(outcome(docx_package(body, headers_of(2, header8))).substr(0, 9), "accepted:");
}

TEST(DocxTextTest, PartsThatAreNotReadNeverReachTheText) {
  const std::string secret = "Dupont-Secret";
  // Comments, custom XML and both property parts each hold the marker, and none of it may reach
  // the text. The commented body text itself must stay.
  const Entries unread = {
      {"word/comments.xml", root_open("w:comments") + "<w:comment w:id=\"0\">" +
                                paragraph("Commentaire " + secret) + "</w:comment></w:comments>"},
      {"customXml/item1.xml", "<client><nom>" + secret + "</nom></client>"},
      {"docProps/core.xml",
       "<cp:coreProperties xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/"
       "core-properties\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:creator>" +
           secret + "</dc:creator></cp:coreProperties>"},
      {"docProps/custom.xml", "<Properties><property name=\"Client\"><vt:lpwstr xmlns:vt=\"x\">" +
                                  secret + "</vt:lpwstr></property></Properties>"},
  };
  const std::string body = paragraph("Le dossier est suivi par le cabinet depuis mars.") +
                           "<w:p><w:commentRangeStart w:id=\"0\"/><w:r><w:t>Texte comment\u00e9"
                           "</w:t></w:r><w:commentRangeEnd w:id=\"0\"/><w:r><w:commentReference "
                           "w:id=\"0\"/></w:r></w:p>";
  const std::string text = markdown(docx_package(body, unread));
  EXPECT_EQ(text.find(secret), std::string::npos) << text;
  EXPECT_NE(text.find("Texte comment\u00e9"), std::string::npos) << text;
}

}  // namespace
}  // namespace vardelin::docx
