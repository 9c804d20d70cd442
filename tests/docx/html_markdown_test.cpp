#include "docx/html_markdown.h"

#include <gtest/gtest.h>

namespace vardelin::docx {
namespace {

TEST(HtmlMarkdownTest, ConvertsBlocksAndKeepsTheTextAsItIs) {
  struct Case {
    const char* name;
    const char* html;
    const char* markdown;
  };
  const Case cases[] = {
      {"ATX headings", "<h1>Titre</h1><h3>Sous <strong>titre</strong><br>suite</h3><h2> </h2>",
       "# Titre\n\n### Sous titre suite"},
      {"stripped tags keep their text",
       "<p><strong>a</strong> <em>b</em> <b>c</b> <i>d</i> <u>e</u> <a href=\"https://x.org/\" "
       "title=\"t\">f</a><img src=\"data:image/png;base64,AAAA\" alt=\"photo\"> g</p>",
       "a b c d e f g"},
      {"underscores and asterisks unescaped",
       "<p>[VARDELIN_1] jean_dupont <em>a*b*c</em> __x__ **y** _z_</p>",
       "[VARDELIN_1] jean_dupont a*b*c __x__ **y** _z_"},
      {"other Markdown characters unescaped",
       "<p># pas un titre 1. ni une liste &lt;b&gt; [x](y) `c` \\ &amp;</p>",
       "# pas un titre 1. ni une liste <b> [x](y) `c` \\ &"},
      {"whitespace collapses, no-break space stays", "<p>  a \n  b\t\tc&nbsp; d </p>",
       "a b c\xC2\xA0 d"},
      {"paragraphs separated by one blank line", "<p>a</p><p> </p><div><p>b</p>c</div>d",
       "a\n\nb\n\nc\n\nd"},
      {"line breaks end lines with two spaces", "<p>a <br> b<br><br>c<br></p>", "a  \nb  \nc"},
      {"nested lists indented under their item",
       "<ul><li>a<ul><li>b<ol><li>c</li><li>d</li></ol></li></ul></li><li>e</li></ul>",
       "- a\n  - b\n    1. c\n    2. d\n- e"},
      {"numbering from start, empty items dropped",
       "<ol start=\"9\"><li>x</li><li> </li><li>y</li></ol>", "9. x\n10. y"},
      {"item of several paragraphs", "<ol><li><p>a</p><p>b</p><ul><li>c</li></ul></li></ol>",
       "1. a\n\n   b\n   - c"},
      {"pipe table with header row",
       "<table><tr><td>Nom</td><td>Ville</td></tr><tr><td>A|B</td><td colspan=\"2\">x</td></tr>"
       "</table>",
       "| Nom | Ville |  |\n| --- | --- | --- |\n| A\\|B | x |  |"},
      {"cell blocks on one line",
       "<table><tbody><tr><td><p>a</p><p>b<br>c</p><ul><li>d</li></ul></td></tr></tbody></table>",
       "| a b c - d |\n| --- |"},
      {"table inside a cell gives its text",
       "<table><tr><td>x<table><tr><td>y</td><td>z</td></tr></table></td></tr></table>",
       "| x y z |\n| --- |"},
      {"table without text dropped", "<p>a</p><table><tr><td> </td></tr></table><p>b</p>",
       "a\n\nb"},
      {"hidden elements dropped",
       "<html><head><title>t</title><style>p{}</style></head><body><script>x()</script>"
       "<p>a</p></body></html>",
       "a"},
      {"nothing at all", "  \n ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(html_to_markdown(c.html), c.markdown);
  }
}

}  // namespace
}  // namespace vardelin::docx
