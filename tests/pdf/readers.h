#pragma once

// Readers that are not MuPDF (poppler-utils, qpdf), to check what a redacted file really
// holds, and a fake resolver that stands in for the Redactor.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "pdf/pdf.h"

namespace vardelin::pdf::testing {

// Exit status and standard output (with standard error) of a shell command.
struct CommandResult {
  int status = -1;
  std::string output;
};

// Runs a command through the shell.
CommandResult run_command(const std::string& command);

// Bytes of a file under tests/pdf/fixtures/.
std::string fixture(const std::string& name);

// Text of a PDF as poppler's pdftotext reads it (pages separated by form feeds).
std::string poppler_text(const std::filesystem::path& pdf);

// The whole file after qpdf has decompressed every stream and written it object by object.
std::string qpdf_expanded(const std::filesystem::path& pdf);

// Text of a PDF as pdftotext -raw reads it (content-stream order).
std::string poppler_raw_text(const std::filesystem::path& pdf);

// Every literal and hex string of a PDF file's bytes (octal and other escapes undone), decoded
// as UTF-16 when it starts with a byte-order mark and as Latin-1 otherwise, in UTF-8.
std::vector<std::string> decoded_strings(const std::string& file);

// Text of every page as a fresh MuPDF context reads it with every layer shown and nothing
// clipped, pages separated by form feeds.
std::string mupdf_all_layers_text(const std::string& pdf_bytes);

// What three readers complain of in a PDF, one line each; empty when MuPDF opens it without
// repair and loads and reads every page without a warning, `qpdf --check` passes without a
// warning, and poppler's pdfinfo and pdftotext read it without an error.
std::string reader_complaints(const std::filesystem::path& pdf);

// One word as poppler sees it, in the displayed page's space (points, y downwards).
struct PopplerWord {
  std::string text;
  int page = 0;
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// Every word of the document with its box, from pdftotext -bbox.
std::vector<PopplerWord> poppler_words(const std::filesystem::path& pdf);

// A page rendered by poppler at 72 dpi in grey levels, one pixel per point.
struct GrayPage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
  // Share of the pixels in [x0, x1) x [y0, y1) darker than mid-grey.
  double dark_share(double x0, double y0, double x1, double y1) const;
};

// Renders one page (from 1) with pdftoppm.
GrayPage render_page(const std::filesystem::path& pdf, int page);

// The pixels of every image that poppler finds in the document, as grey levels.
std::vector<std::string> poppler_images(const std::filesystem::path& pdf);

// One text to find and the span it gives: kind and label.
struct Term {
  std::u32string text;
  std::string kind;
  std::string label;
};

// A resolver that replaces every occurrence of the terms (first term wins on overlap) and
// counts the kinds in order of first occurrence; `calls` counts its calls.
Resolver find_terms(std::vector<Term> terms, int* calls = nullptr);

}  // namespace vardelin::pdf::testing
