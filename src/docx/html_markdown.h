#pragma once

// The HTML-to-Markdown converter.
//
//   std::string md = html_to_markdown("<h2>Titre</h2><p><strong>jean_dupont</strong></p>");
//   // "## Titre\n\njean_dupont"
//
// Headings are written in ATX style; the elements of STRIPPED_TAGS (and every other inline
// element) keep their text and lose their markup; underscores, asterisks and every other
// character of the text are written as they are, except "|" inside a table cell. Paragraphs are
// separated by a blank line, a line break ends a line with two spaces, list items start with "- "
// or "1. " and nested items are indented under their parent, tables become pipe tables whose
// first row is the header. Whitespace collapses as a browser would show it.

#include <string>
#include <string_view>

namespace vardelin::docx {

// The Markdown text of an HTML document or fragment, without leading or trailing blank lines.
std::string html_to_markdown(std::string_view html);

}  // namespace vardelin::docx
