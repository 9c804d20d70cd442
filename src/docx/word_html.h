#pragma once

// The Word-to-HTML converter of the document body.
//
//   std::string html = word_to_html(bytes);  // throws WordHtmlError
//
// Paragraphs, headings (Title, heading 1 to 6, outline levels), nested lists, tables, runs
// (strong, em, u), hyperlinks, line breaks and images (a bare <img>) become HTML. Text of
// content controls, smart tags, inserted revisions, fields' results and text boxes comes out;
// deleted revisions and field instructions do not; one branch of each alternate-content block
// is read. Headers, footers, comments and notes are not part of the body.

#include <stdexcept>
#include <string>
#include <string_view>

namespace vardelin::docx {

// A failed body conversion; not_zip() tells whether the bytes were no ZIP archive at all.
class WordHtmlError : public std::runtime_error {
 public:
  WordHtmlError(bool not_zip, const std::string& what);
  // True when the bytes are not a ZIP archive.
  bool not_zip() const { return m_not_zip; }

 private:
  bool m_not_zip;
};

class InflateBudget;

// The HTML of the body of a Word file; throws WordHtmlError. Its reads charge `budget` when
// given.
std::string word_to_html(std::string_view docx_bytes, InflateBudget* budget = nullptr);

}  // namespace vardelin::docx
