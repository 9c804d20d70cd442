#pragma once

// The formats of pieces, in one table: which source files a preparation handles, and for each
// how the piece is read and converted to text, how its review copy is made, and how the source
// and the copy are shown as text.
//
//   const PieceFormat* format = format_of_name("a/Notes.TXT", false);  // the ".txt" row
//   std::u32string original = format->source_text(bytes);              // throws DecodeError
//   std::u32string shown = format_of_kind(entry_kind).copy_text(copy_bytes);

#include <string>
#include <string_view>

namespace vardelin {

// How a piece's review copy is made from its source.
enum class CopyMaking {
  pseudonymised_text,  // the source text with its spans replaced, encoded as UTF-8
  redacted_pdf,        // the source PDF with the words under each span removed
};

struct PieceFormat {
  std::string_view extension;  // of the source file: lower case, dot included
  std::string_view kind;       // the file entry's `kind`; empty for a text piece
  bool needs_model;            // handled only when a local model is in use
  bool plain_text;             // the bytes are the text: UTF-8, and no control characters
  CopyMaking copy_making;
  std::string_view copy_extension;  // of the review copy's name
  // The text of the source bytes before pseudonymisation: what the model's pre-pass sees and
  // what a preview shows as the original. Throws DecodeError, PdfError or DocxError.
  std::u32string (*source_text)(std::string_view bytes);
  // The text of a review copy as a review shows it. Throws DecodeError or PdfError.
  std::u32string (*copy_text)(std::string_view bytes);
};

// The format of a source file by its name's extension, in any case; null when a preparation
// does not handle it: no extension or an unknown one, or a format that needs a model while
// `model` is false.
const PieceFormat* format_of_name(std::string_view name, bool model);

// The format of a prepared piece by its file entry's `kind`; an entry without a kind that
// names a converted format is a text piece.
const PieceFormat& format_of_kind(std::string_view kind);

}  // namespace vardelin
