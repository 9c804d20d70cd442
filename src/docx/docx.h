#pragma once

// Word documents become Markdown text: the body through HTML, then the text of the headers and
// footers, footnotes and endnotes.
//
//   try {
//     std::u32string text = vardelin::docx::to_markdown(bytes);
//   } catch (const vardelin::DocxError& e) {
//     exclude(piece, e.what());  // "docx_protege", "docx_illisible", ...
//   }

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/errors.h"

namespace vardelin::docx {

// Fewest letters (general category L) the whole text may hold.
inline constexpr std::size_t MIN_ALPHA_CHARS = 20;

// HTML elements whose markup the Markdown step drops while keeping their text.
inline constexpr std::array<std::string_view, 7> STRIPPED_TAGS = {"strong", "em", "b",  "i",
                                                                  "u",      "a",  "img"};

// The eight bytes that begin an OLE compound file (a password-protected Word document).
inline constexpr std::string_view OLE_SIGNATURE = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";

// The main namespace of WordprocessingML.
inline constexpr std::string_view WORD_NAMESPACE =
    "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

// The separator between the parts of the text.
inline constexpr std::u32string_view SECTION_BREAK = U"\n\n";

// Largest uncompressed size of one package part that is inflated; a larger part is unreadable.
// It keeps a small archive that inflates to gigabytes (a decompression bomb) from exhausting
// memory while leaving room for documents of thousands of pages.
inline constexpr std::size_t MAX_PART_BYTES = 32u << 20;

// Largest uncompressed size of all the parts of one document that are inflated, together: a
// package of many parts each under MAX_PART_BYTES is refused once their sum passes it. Text
// drawn from it is held several times over (tree, UTF-8, code points, redaction): at 64 MiB two
// large headers took some 600 MB.
inline constexpr std::size_t MAX_DOCUMENT_BYTES = 32u << 20;

// Most markup ("<" characters) all those parts may hold together. A parsed tree costs a hundred
// bytes and more per element whatever the element's size, so bytes alone do not bound it: 16 MiB
// of empty elements take over half a gigabyte. This keeps the tree, the text drawn from it and
// its redaction under 500 MB while leaving room for documents of a thousand pages and more.
inline constexpr std::size_t MAX_DOCUMENT_MARKUP = 2'000'000;

// Exclusion reason codes carried as the message of DocxError.
inline constexpr std::string_view REASON_UNAVAILABLE = "support_docx_indisponible";
inline constexpr std::string_view REASON_PROTECTED = "docx_protege";
inline constexpr std::string_view REASON_UNREADABLE = "docx_illisible";
inline constexpr std::string_view REASON_NO_TEXT = "docx_sans_texte";

// The Markdown text of a Word file: body, then headers/footers, footnotes, endnotes. Throws
// DocxError.
std::u32string to_markdown(std::string_view docx_bytes);

// The bytes inflated from the package by the calling thread's last to_markdown.
std::size_t last_inflated_bytes();

}  // namespace vardelin::docx
