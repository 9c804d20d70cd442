#include "docx/word_html.h"

#include <gtest/gtest.h>

#include "docx/docx.h"
#include "docx/html_markdown.h"
#include "docx/package_builder.h"

namespace vardelin::docx {
namespace {

using testing::docx_package;
using testing::Entries;
using testing::paragraph;
using testing::root_open;

const std::string STYLES = root_open("w:styles") +
                           R"(<w:style w:type="paragraph" w:default="1" w:styleId="Normal">
  <w:name w:val="Normal"/></w:style>
<w:style w:type="paragraph" w:styleId="Titre"><w:name w:val="Title"/></w:style>
<w:style w:type="paragraph" w:styleId="Titre1"><w:name w:val="heading 1"/></w:style>
<w:style w:type="paragraph" w:styleId="Titre6"><w:name w:val="Heading 6"/></w:style>
<w:style w:type="paragraph" w:styleId="Chapitre"><w:name w:val="Chapitre"/>
  <w:basedOn w:val="Titre1"/></w:style>
<w:style w:type="paragraph" w:styleId="Plan3"><w:name w:val="Plan"/>
  <w:pPr><w:outlineLvl w:val="2"/></w:pPr></w:style>
<w:style w:type="paragraph" w:styleId="Corps"><w:name w:val="Corps"/>
  <w:pPr><w:outlineLvl w:val="9"/></w:pPr></w:style>
<w:style w:type="paragraph" w:styleId="Puce"><w:name w:val="Puce"/>
  <w:pPr><w:numPr><w:numId w:val="1"/></w:numPr></w:pPr></w:style>
<w:style w:type="paragraph" w:styleId="Boucle"><w:name w:val="Boucle"/>
  <w:basedOn w:val="Boucle"/></w:style>
<w:style w:type="character" w:styleId="Fort"><w:name w:val="Strong"/>
  <w:rPr><w:b/></w:rPr></w:style>
</w:styles>)";

const std::string NUMBERING = root_open("w:numbering") +
                              R"(<w:abstractNum w:abstractNumId="0">
  <w:lvl w:ilvl="0"><w:numFmt w:val="bullet"/></w:lvl>
  <w:lvl w:ilvl="1"><w:numFmt w:val="bullet"/></w:lvl>
  <w:lvl w:ilvl="2"><w:numFmt w:val="decimal"/></w:lvl></w:abstractNum>
<w:abstractNum w:abstractNumId="1"><w:lvl w:ilvl="0"><w:numFmt w:val="decimal"/></w:lvl>
  </w:abstractNum>
<w:num w:numId="1"><w:abstractNumId w:val="0"/></w:num>
<w:num w:numId="2"><w:abstractNumId w:val="1"/></w:num>
<w:num w:numId="3"><w:abstractNumId w:val="0"/>
  <w:lvlOverride w:ilvl="0"><w:lvl w:ilvl="0"><w:numFmt w:val="lowerLetter"/></w:lvl>
  </w:lvlOverride></w:num>
</w:numbering>)";

const std::string RELS =
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">
<Relationship Id="rId1" Target="styles.xml"
  Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles"/>
<Relationship Id="rId2" Target="numbering.xml"
  Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/numbering"/>
<Relationship Id="rId3" Target="https://example.org/a_b?x=1&amp;y=&quot;2&quot;"
  TargetMode="External"
  Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink"/>
</Relationships>)";

std::string package(std::string_view body) {
  return docx_package(body, {{"word/_rels/document.xml.rels", RELS},
                             {"word/styles.xml", STYLES},
                             {"word/numbering.xml", NUMBERING}});
}

std::string body_markdown(std::string_view body) {
  return html_to_markdown(word_to_html(package(body)));
}

std::string styled(std::string_view style, std::string_view text) {
  return "<w:p><w:pPr><w:pStyle w:val=\"" + std::string(style) + "\"/></w:pPr><w:r><w:t>" +
         std::string(text) + "</w:t></w:r></w:p>";
}

std::string outlined(std::string_view style, int level, std::string_view text) {
  return "<w:p><w:pPr><w:pStyle w:val=\"" + std::string(style) + "\"/><w:outlineLvl w:val=\"" +
         std::to_string(level) + "\"/></w:pPr><w:r><w:t>" + std::string(text) +
         "</w:t></w:r></w:p>";
}

std::string item(int num_id, int level, std::string_view text) {
  return "<w:p><w:pPr><w:numPr><w:ilvl w:val=\"" + std::to_string(level) + "\"/><w:numId w:val=\"" +
         std::to_string(num_id) + "\"/></w:numPr></w:pPr><w:r><w:t>" + std::string(text) +
         "</w:t></w:r></w:p>";
}

TEST(WordHtmlTest, HeadingsComeFromStylesAndOutlineLevels) {
  const std::string body = styled("Titre", "titre") + styled("Titre1", "un") +
                           styled("Titre6", "six") + styled("Chapitre", "hérité") +
                           styled("Plan3", "plan") + styled("Corps", "corps") +
                           outlined("Normal", 1, "direct") + outlined("Titre1", 9, "texte") +
                           styled("Inconnu", "inconnu") + styled("Boucle", "boucle");
  EXPECT_EQ(body_markdown(body),
            "# titre\n\n# un\n\n###### six\n\n# hérité\n\n### plan\n\ncorps\n\n## direct\n\n"
            "texte\n\ninconnu\n\nboucle");
}

TEST(WordHtmlTest, ListsNestByLevelAndTakeTheirKindFromNumbering) {
  const std::string body =
      item(1, 0, "a") + item(1, 1, "b") + item(1, 2, "c") + item(1, 0, "d") +  // bullets
      item(2, 0, "e") + item(2, 0, "f") + paragraph("g") +                     // numbers
      item(0, 0, "h") + styled("Puce", "i") + item(1, 0, "j") +
      item(1, 3, "k") +  // two levels deeper opens one list; level 3 looks like level 2
      item(3, 0, "l") +  // a level override makes it numbered
      item(99, 0, "m") + styled("Titre1", "titre");
  EXPECT_EQ(body_markdown(body),
            "- a\n  - b\n    1. c\n- d\n\n1. e\n2. f\n\ng\n\nh\n\n- i\n- j\n  1. k\n\n1. l\n\n"
            "m\n\n# titre");
}

TEST(WordHtmlTest, RunsBecomeHtmlElementsAndImagesBareImg) {
  struct Case {
    const char* name;
    std::string body;
    std::string html;
  };
  const Case cases[] = {
      {"bold, italic, underline, character style",
       R"(<w:p><w:r><w:rPr><w:b/><w:i/><w:u w:val="single"/></w:rPr><w:t>a</w:t></w:r>)"
       R"(<w:r><w:rPr><w:b w:val="0"/><w:u w:val="none"/></w:rPr><w:t>b</w:t></w:r>)"
       R"(<w:r><w:rPr><w:rStyle w:val="Fort"/></w:rPr><w:t>c &lt;d&gt; &amp;</w:t></w:r></w:p>)",
       "<p><strong><em><u>a</u></em></strong>b<strong>c &lt;d&gt; &amp;</strong></p>"},
      {"hyperlinks",
       R"(<w:p><w:hyperlink r:id="rId3"><w:r><w:t>lien</w:t></w:r></w:hyperlink>)"
       R"(<w:hyperlink w:anchor="sec_1"><w:r><w:t>ancre</w:t></w:r></w:hyperlink>)"
       R"(<w:hyperlink r:id="rId404"><w:r><w:t>perdu</w:t></w:r></w:hyperlink></w:p>)",
       "<p><a href=\"https://example.org/a_b?x=1&amp;y=&quot;2&quot;\">lien</a>"
       "<a href=\"#sec_1\">ancre</a><a>perdu</a></p>"},
      {"breaks, tabs, hyphens",
       R"(<w:p><w:r><w:t>a</w:t><w:br/><w:t>b</w:t><w:cr/><w:t>c</w:t><w:tab/><w:t>d</w:t>)"
       R"(<w:br w:type="page"/><w:noBreakHyphen/><w:softHyphen/><w:t>e</w:t></w:r></w:p>)",
       "<p>a<br>b<br>c\td-e</p>"},
      {"pictures, DrawingML and VML, with no attribute",
       R"(<w:p><w:r><w:drawing><wp:inline><wp:docPr id="1" name="Photo" descr="Jean Dupont"/>)"
       R"(<a:graphic><a:graphicData><pic:pic><pic:blipFill><a:blip r:embed="rId7"/>)"
       R"(</pic:blipFill></pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing>)"
       R"(<w:pict><v:shape alt="Jean"><v:imagedata r:id="rId8" o:title="x" )"
       R"(xmlns:o="urn:schemas-microsoft-com:office:office"/></v:shape></w:pict></w:r></w:p>)",
       "<p><img><img></p>"},
      {"a shape without picture or text",
       R"(<w:p><w:r><w:drawing><wp:anchor/></w:drawing>)"
       R"(</w:r></w:p>)",
       "<p></p>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(word_to_html(package(c.body)), c.html);
  }
}

TEST(WordHtmlTest, TextOfWrappersComesOutOnceAndDeletedTextNever) {
  struct Case {
    const char* name;
    std::string body;
    std::string markdown;
  };
  const std::string box = "<w:txbxContent>" + paragraph("cadre") + "</w:txbxContent>";
  const Case cases[] = {
      {"revisions",
       R"(<w:p><w:r><w:t xml:space="preserve">avant </w:t></w:r><w:del><w:r>)"
       R"(<w:delText>supprimé</w:delText></w:r></w:del><w:ins><w:r><w:t>inséré</w:t></w:r>)"
       R"(</w:ins><w:moveFrom><w:r><w:t>parti</w:t></w:r></w:moveFrom><w:moveTo><w:r>)"
       R"(<w:t xml:space="preserve"> arrivé</w:t></w:r></w:moveTo></w:p>)",
       "avant inséré arrivé"},
      {"complex fields keep their result only",
       R"(<w:p><w:r><w:t xml:space="preserve">Voir </w:t><w:fldChar w:fldCharType="begin"/>)"
       R"(</w:r><w:r><w:instrText>HYPERLINK "https://x.org" </w:instrText></w:r>)"
       R"(<w:r><w:fldChar w:fldCharType="begin"/></w:r><w:r><w:t>imbriqué</w:t></w:r>)"
       R"(<w:r><w:fldChar w:fldCharType="end"/></w:r>)"
       R"(<w:r><w:fldChar w:fldCharType="separate"/></w:r><w:r><w:t>résultat</w:t></w:r>)"
       R"(<w:r><w:fldChar w:fldCharType="end"/></w:r><w:r><w:t xml:space="preserve"> fin</w:t>)"
       R"(</w:r></w:p>)",
       "Voir résultat fin"},
      {"simple fields",
       R"(<w:p><w:fldSimple w:instr=" AUTHOR "><w:r><w:t>Jean Dupont</w:t></w:r>)"
       R"(</w:fldSimple></w:p>)",
       "Jean Dupont"},
      {"content controls, smart tags, custom XML",
       R"(<w:sdt><w:sdtPr><w:alias w:val="Nom"/></w:sdtPr><w:sdtContent><w:p><w:r>)"
       R"(<w:t>bloc</w:t></w:r><w:smartTag w:element="place"><w:r>)"
       R"(<w:t xml:space="preserve"> Lyon</w:t></w:r></w:smartTag></w:p></w:sdtContent>)"
       R"(</w:sdt><w:customXml w:element="x"><w:p><w:sdt><w:sdtContent><w:r>)"
       R"(<w:t>en ligne</w:t></w:r></w:sdtContent></w:sdt></w:p></w:customXml>)",
       "bloc Lyon\n\nen ligne"},
      {"one branch of alternate content",
       R"(<w:p><w:r><mc:AlternateContent><mc:Choice Requires="wps"><w:t>choix</w:t>)"
       R"(</mc:Choice><mc:Fallback><w:t>repli</w:t></mc:Fallback></mc:AlternateContent>)"
       R"(</w:r><mc:AlternateContent><mc:Fallback><w:r><w:t xml:space="preserve"> seul</w:t>)"
       R"(</w:r></mc:Fallback></mc:AlternateContent></w:p>)",
       "choix seul"},
      {"text box after its paragraph, read once",
       R"(<w:p><w:r><w:t>Ancre</w:t></w:r><w:r><mc:AlternateContent><mc:Choice Requires="wps">)"
       "<w:drawing><wp:anchor><a:graphic><a:graphicData><wps:wsp><wps:txbx>" +
           box +
           "</wps:txbx></wps:wsp></a:graphicData></a:graphic></wp:anchor></w:drawing>"
           "</mc:Choice><mc:Fallback><w:pict><v:rect><v:textbox>" +
           box +
           "</v:textbox></v:rect></w:pict></mc:Fallback></mc:AlternateContent></w:r>"
           R"(<w:r><w:t xml:space="preserve"> suite</w:t></w:r></w:p>)",
       "Ancre suite\n\ncadre"},
      {"tables: spans, deleted rows, wrapped cells",
       R"(<w:tbl><w:tblPr/><w:tblGrid/><w:tr><w:tc><w:tcPr><w:gridSpan w:val="2"/></w:tcPr>)" +
           paragraph("a") + "</w:tc><w:tc>" + paragraph("b") +
           R"(</w:tc></w:tr><w:tr><w:trPr><w:del/></w:trPr><w:tc>)" + paragraph("supprimée") +
           R"(</w:tc></w:tr><w:sdt><w:sdtContent><w:tr><w:sdt><w:sdtContent><w:tc>)" +
           item(1, 0, "c") + item(1, 1, "d") + "</w:tc></w:sdtContent></w:sdt><w:tc>" +
           paragraph("e") + "</w:tc></w:tr></w:sdtContent></w:sdt></w:tbl>",
       "| a |  | b |\n| --- | --- | --- |\n| - c - d | e |  |"},
      {"notes and comments stay out of the body",
       R"(<w:p><w:r><w:t>Texte</w:t></w:r><w:r><w:footnoteReference w:id="1"/></w:r>)"
       R"(<w:r><w:commentReference w:id="0"/></w:r></w:p>)",
       "Texte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(body_markdown(c.body), c.markdown);
  }
}

TEST(WordHtmlTest, MainPartAndItsStylesAreFoundThroughRelationships) {
  const std::string rel_type =
      "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  const Entries entries = {
      {"_rels/.rels",
       R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
       R"(<Relationship Id="r1" Target="/contenu/principal.xml" Type=")" +
           rel_type + R"(officeDocument"/></Relationships>)"},
      {"contenu/_rels/principal.xml.rels",
       R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
       R"(<Relationship Id="r1" Target="../styles/./feuille.xml" Type=")" +
           rel_type + R"(styles"/></Relationships>)"},
      {"styles/feuille.xml", STYLES},
      {"contenu/principal.xml", root_open("w:document") + "<w:body>" +
                                    styled("Titre1", "Ailleurs") + "</w:body></w:document>"},
  };
  EXPECT_EQ(html_to_markdown(word_to_html(testing::zip_archive(entries))), "# Ailleurs");
}

TEST(WordHtmlTest, TellsBytesThatAreNoArchiveFromOtherFailures) {
  struct Case {
    const char* name;
    std::string bytes;
    bool not_zip;
  };
  const Case cases[] = {
      {"text", "Ceci n'est pas une archive.", true},
      {"OLE compound file", std::string(OLE_SIGNATURE) + std::string(504, '\0'), true},
      {"archive without the body part", testing::zip_archive({{"mimetype", "x"}}), false},
      {"body part not well-formed", docx_package("<w:p>"), false},
      {"body part of another vocabulary",
       testing::zip_archive({{"word/document.xml", "<document><body/></document>"}}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      word_to_html(c.bytes);
      ADD_FAILURE() << "converted";
    } catch (const WordHtmlError& e) {
      EXPECT_EQ(e.not_zip(), c.not_zip);
    }
  }
}

}  // namespace
}  // namespace vardelin::docx
