#pragma once

// Text extraction and true redaction of PDF files, on MuPDF. Both operations work on the
// bytes of a file in memory and open and close the document themselves.
//
//   std::u32string text = vardelin::pdf::extract_text(bytes);   // throws PdfError
//   auto [copy, counts] = vardelin::pdf::redact(bytes, redactor);
//   // copy: the same pages, every replaced word gone under a black box with its tag, and
//   // only what the pages show: no text outside the crop box, no hidden layer, no
//   // marked-content replacement text, no forms, links, annotations, actions, outline,
//   // structure tree, metadata, embedded files or catalogue entries of the producer's own.
//   // A copy from which a replaced value can still be read is refused (REASON_LEAK); one
//   // that does not open without repair, or that lost a word that is no value, is refused
//   // as unreadable.
//
// MuPDF's memory is counted per document and bounded (MAX_MUPDF_BYTES), and so is the work
// spent on page content (MAX_CONTENT_WORK, MAX_EXTRACTED_CHARS): past a bound the document is
// unreadable. The work is counted from the file alone, never timed, so that one file always
// gives the same copy, or the same refusal, on any machine.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "redaction/redactor.h"

namespace vardelin::pdf {

// Written after the words of each page: line feed, form feed, line feed.
inline constexpr std::u32string_view PAGE_BREAK = U"\n\f\n";
// Fewest letters that every page must hold for redact.
inline constexpr int MIN_ALPHA_CHARS_PER_PAGE = 20;
// The base-14 Helvetica font, in which tags are measured and written.
inline constexpr std::string_view LABEL_FONTNAME = "helv";
// First font size tried for a tag, in points.
inline constexpr double LABEL_MAX_FONTSIZE = 11;
// Smallest font size of a tag, in points.
inline constexpr double LABEL_MIN_FONTSIZE = 6;
// Points taken off a box's width before fitting its tag.
inline constexpr double LABEL_HORIZONTAL_PADDING = 2;

// Exclusion reason codes carried by PdfError.
inline constexpr std::string_view REASON_UNAVAILABLE = "support_pdf_indisponible";
inline constexpr std::string_view REASON_UNREADABLE = "pdf_illisible";
inline constexpr std::string_view REASON_PROTECTED = "pdf_protege";
inline constexpr std::string_view REASON_NO_TEXT = "pdf_sans_texte";
// redact only: the finished copy still lets a replaced value be read; it is not kept.
inline constexpr std::string_view REASON_LEAK = "pdf_fuite_detectee";

// Bounds on the work spent on one document; past any of them it is unreadable.
// Bytes MuPDF may hold at once.
inline constexpr size_t MAX_MUPDF_BYTES = size_t{448} << 20;
// Work of interpreting page content, all pages of one opened document together: each byte of
// content read at each use (a form drawn a thousand times counts a thousand times), each use
// of a form, pattern or glyph procedure (see content_work.h).
inline constexpr size_t MAX_CONTENT_WORK = size_t{128} << 20;
// Characters extracted, all pages together.
inline constexpr size_t MAX_EXTRACTED_CHARS = 8'000'000;

// Text of every page in NFC, words separated by single spaces, each page followed by
// PAGE_BREAK. Throws PdfError (unavailable, unreadable, protected).
std::u32string extract_text(std::string_view pdf_bytes);

// A redacted document and the counts of its resolution (kind -> spans replaced).
struct PdfRedaction {
  std::string bytes;
  Json counts = Json::object();
};

// Given the document's text (NFC), returns its replacements and counts; called once.
using Resolver = std::function<Resolution(std::u32string_view text)>;

// Redacts every span that `resolve` returns, keeps only what the pages show and checks the
// finished copy on its own. Throws PdfError (all five codes); an exception of `resolve`
// passes through unchanged.
PdfRedaction redact(std::string_view pdf_bytes, const Resolver& resolve);

// redact, resolving with the run's Redactor (its alias tables grow as for a text piece).
PdfRedaction redact(std::string_view pdf_bytes, Redactor& redactor);

// The most bytes MuPDF held at once during the calling thread's last extract_text or redact
// (the copy's check included).
size_t last_peak_memory();

namespace testing {
// Makes redact on this thread keep the replacement texts of marked content, so that a test
// can see the final check refuse the copy.
void keep_marked_content_text(bool keep);
// Replaces MAX_CONTENT_WORK for the documents that this thread opens; 0 restores it.
void limit_content_work(size_t work);
}  // namespace testing

}  // namespace vardelin::pdf
