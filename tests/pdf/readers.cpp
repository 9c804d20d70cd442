/*
 * Provides gtest helpers that read back generated PDFs with independent readers and report what
 * each reader sees. Poppler and qpdf command-line tools run through run_command, which merges
 * stderr into the captured output; checked() turns a nonzero exit into a non-fatal test failure
 * but still hands back the output. MuPDF is driven in process through a new context per call, and
 * its warnings and errors are collected as text. Raw PDF bytes can also be scanned for string
 * literals, and page renders or extracted images are parsed from PNM files written next to the
 * PDF. find_terms builds a Resolver that marks the earliest non-overlapping matches of fixed
 * terms.
 */
#include "pdf/readers.h"

#include <gtest/gtest.h>
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <regex>
#include <stdexcept>

#include "testing/temp_dir.h"

namespace vardelin::pdf::testing {

namespace {

// Wraps the path in single quotes for the shell, turning each embedded quote into '\'' (close,
// escaped quote, reopen), so a'b becomes 'a'\''b'.
std::string quoted(const std::filesystem::path& path) {
  std::string out = "'";
  for (char c : path.string()) {
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

// The failure is non-fatal, so the caller still gets the output and the test goes on to report
// later mismatches too.
std::string checked(const std::string& command) {
  const CommandResult result = run_command(command);
  if (result.status != 0) {
    ADD_FAILURE() << command << " exited with " << result.status << ": " << result.output;
  }
  return result.output;
}

// Reads the first name="…" attribute; std::stod stops at the closing quote, so xMin="12.5" gives
// 12.5, and a missing attribute gives 0.
double attribute(const std::string& tag, const std::string& name) {
  const auto at = tag.find(name + "=\"");
  return at == std::string::npos ? 0 : std::stod(tag.substr(at + name.size() + 2));
}

// &amp; is replaced last so that an escaped entity such as &amp;lt; becomes the text &lt; rather
// than <.
std::string unescape_html(std::string text) {
  for (const auto& [entity, plain] : {std::pair<std::string, std::string>{"&lt;", "<"},
                                      {"&gt;", ">"},
                                      {"&quot;", "\""},
                                      {"&apos;", "'"},
                                      {"&#39;", "'"},
                                      {"&amp;", "&"}}) {
    // Searching resumes one past the replacement's start, so text just inserted is not decoded a
    // second time.
    for (auto at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1)) {
      text.replace(at, entity.size(), plain);
    }
  }
  return text;
}

}  // namespace

// When popen fails, the result comes back as default-constructed, with empty output.
CommandResult run_command(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    return result;
  }
  char chunk[4096];
  size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
    result.output.append(chunk, got);
  }
  const int status = ::pclose(pipe);
  // A child that did not exit normally, for example one killed by a signal, gets status -1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string fixture(const std::string& name) {
  return vardelin::testing::read_file(std::filesystem::path(VARDELIN_SOURCE_DIR) / "tests" / "pdf" /
                                      "fixtures" / name);
}

std::string poppler_text(const std::filesystem::path& pdf) {
  // The trailing "-" makes pdftotext write to stdout, which run_command captures.
  return checked("pdftotext -enc UTF-8 " + quoted(pdf) + " -");
}

std::string poppler_raw_text(const std::filesystem::path& pdf) {
  return checked("pdftotext -raw -enc UTF-8 " + quoted(pdf) + " -");
}

namespace {

// UTF-8 encoder: 0xE9 takes the two-byte branch and becomes C3 A9, and 0x1F600 takes the four-byte
// branch.
void append_code_point(std::string& out, unsigned c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Bytes that start with the FE FF mark are read as UTF-16BE, and an odd trailing byte is dropped.
// Any other bytes map one to one onto code points 0–255.
std::string decode_string(const std::string& bytes) {
  std::string out;
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFE &&
      static_cast<unsigned char>(bytes[1]) == 0xFF) {
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
      unsigned c =
          (static_cast<unsigned char>(bytes[i]) << 8) | static_cast<unsigned char>(bytes[i + 1]);
      // A high surrogate followed by at least two more bytes is joined with them: D83D DE00 gives
      // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      if (c >= 0xD800 && c < 0xDC00 && i + 3 < bytes.size()) {
        const unsigned low = (static_cast<unsigned char>(bytes[i + 2]) << 8) |
                             static_cast<unsigned char>(bytes[i + 3]);
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
      append_code_point(out, c);
    }
    return out;
  }
  for (unsigned char c : bytes) {
    append_code_point(out, c);
  }
  return out;
}

// Returns -1 for anything that is not a hex digit, which lets the caller detect text that cannot
// be a hex string.
int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

}  // namespace

// Scans the whole file byte by byte, stream contents included, and returns every literal (…) and
// hex <…> string in file order, decoded to UTF-8.
std::vector<std::string> decoded_strings(const std::string& file) {
  std::vector<std::string> strings;
  for (size_t at = 0; at < file.size(); ++at) {
    if (file[at] == '(') {
      std::string bytes;
      // Balanced parentheses may appear unescaped inside a literal string, so only the close that
      // brings depth back to zero ends it.
      int depth = 1;
      size_t i = at + 1;
      for (; i < file.size() && depth > 0; ++i) {
        const char c = file[i];
        if (c == '\\' && i + 1 < file.size()) {
          const char e = file[++i];
          // An octal escape takes up to three digits, so \101 gives 'A'; masking with 0xFF keeps
          // \777 to one byte.
          if (e >= '0' && e <= '7') {
            int value = e - '0';
            for (int k = 0;
                 k < 2 && i + 1 < file.size() && file[i + 1] >= '0' && file[i + 1] <= '7'; ++k) {
              value = value * 8 + (file[++i] - '0');
            }
            bytes += static_cast<char>(value & 0xFF);
          } else if (e == 'n') {
            bytes += '\n';
          } else if (e == 'r') {
            bytes += '\r';
          } else if (e == 't') {
            bytes += '\t';
          } else if (e == 'b') {
            bytes += '\b';
          } else if (e == 'f') {
            bytes += '\f';
          } else if (e != '\n' && e != '\r') {
            bytes += e;
          }
          continue;
        }
        if (c == '(') {
          ++depth;
        } else if (c == ')' && --depth == 0) {
          break;
        }
        bytes += c;
      }
      strings.push_back(decode_string(bytes));
      // The outer loop's ++at then moves past the closing ')'; for an unterminated string, i is at
      // the end of the file.
      at = i;
    } else if (file[at] == '<' && at + 1 < file.size() && file[at + 1] != '<') {
      std::string bytes;
      int high = -1;
      size_t i = at + 1;
      bool valid = true;
      for (; i < file.size() && file[i] != '>'; ++i) {
        const int v = hex_value(file[i]);
        if (v < 0) {
          // Whitespace inside a hex string is ignored. Any other character means this '<' does not
          // open a hex string, so nothing is recorded and the scan continues from the next byte.
          if (!std::isspace(static_cast<unsigned char>(file[i]))) {
            valid = false;
            break;
          }
          continue;
        }
        if (high < 0) {
          high = v;
        } else {
          bytes += static_cast<char>(high * 16 + v);
          high = -1;
        }
      }
      if (valid) {
        // An odd number of digits pads the last one with 0, so <ABC> gives the bytes AB C0.
        if (high >= 0) {
          bytes += static_cast<char>(high * 16);
        }
        strings.push_back(decode_string(bytes));
        at = i;
      }
    } else if (file[at] == '<') {
      // Steps onto the second '<' of "<<" so that the loop's increment skips it and it is never
      // taken as a hex string start.
      ++at;
    }
  }
  return strings;
}

namespace {

// Both MuPDF callbacks append to the std::string passed as the user pointer, one prefixed line per
// message.
void collect_message(void* into, const char* message) {
  *static_cast<std::string*>(into) += std::string("mupdf: ") + message + "\n";
}

// What a fresh MuPDF context makes of a PDF with every layer shown and nothing clipped: the text
// of every page (pages separated by form feeds), its warnings and errors, a repair, and whether
// it could read the document at all.
struct MupdfReading {
  std::string text;
  std::string complaints;
  bool read = false;
};

// A new context per call keeps the callbacks and their messages bound to this one document.
MupdfReading read_with_mupdf(const std::string& pdf_bytes) {
  fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
  MupdfReading reading;
  fz_set_warning_callback(ctx, collect_message, &reading.complaints);
  fz_set_error_callback(ctx, collect_message, &reading.complaints);
  fz_buffer* buffer = nullptr;
  fz_stream* stream = nullptr;
  fz_document* doc = nullptr;
  fz_page* page = nullptr;
  fz_stext_page* stext = nullptr;
  fz_device* device = nullptr;
  fz_buffer* out = nullptr;
  // fz_try is built on setjmp, so locals assigned inside it must be marked with fz_var for
  // fz_always and fz_catch to see their current values.
  fz_var(buffer);
  fz_var(stream);
  fz_var(doc);
  fz_var(page);
  fz_var(stext);
  fz_var(device);
  fz_var(out);
  fz_try(ctx) {
    fz_register_document_handlers(ctx);
    buffer = fz_new_buffer_from_copied_data(
        ctx, reinterpret_cast<const unsigned char*>(pdf_bytes.data()), pdf_bytes.size());
    stream = fz_open_buffer(ctx, buffer);
    doc = fz_open_document_with_stream(ctx, "application/pdf", stream);
    pdf_document* pdf = pdf_document_from_fz_document(ctx, doc);
    // Turning every optional-content layer on makes text in hidden layers appear in the extracted
    // text as well.
    for (int i = 0, n = pdf_count_layers(ctx, pdf); i < n; ++i) {
      pdf_enable_layer(ctx, pdf, i, 1);
    }
    out = fz_new_buffer(ctx, 1024);
    for (int number = 0, pages = fz_count_pages(ctx, doc); number < pages; ++number) {
      page = fz_load_page(ctx, doc, number);
      // An infinite rectangle means no text is cut away at the page bounds.
      stext = fz_new_stext_page(ctx, fz_infinite_rect);
      device = fz_new_stext_device(ctx, stext, nullptr);
      fz_run_page(ctx, page, device, fz_identity, nullptr);
      fz_close_device(ctx, device);
      for (fz_stext_block* block = stext->first_block; block; block = block->next) {
        // Image blocks carry no characters and are skipped.
        if (block->type != FZ_STEXT_BLOCK_TEXT)
          continue;
        for (fz_stext_line* line = block->u.t.first_line; line; line = line->next) {
          for (fz_stext_char* ch = line->first_char; ch; ch = ch->next) {
            fz_append_rune(ctx, out, ch->c);
          }
          fz_append_byte(ctx, out, '\n');
        }
      }
      fz_append_byte(ctx, out, '\f');
      fz_drop_device(ctx, device);
      // Each object is nulled right after it is dropped, so fz_always, which drops whatever is
      // still held, never releases it a second time.
      device = nullptr;
      fz_drop_stext_page(ctx, stext);
      stext = nullptr;
      fz_drop_page(ctx, page);
      page = nullptr;
    }
    if (pdf_was_repaired(ctx, pdf)) {
      reading.complaints += "mupdf: repaired\n";
    }
    reading.read = true;
  }
  fz_always(ctx) {
    fz_drop_device(ctx, device);
    fz_drop_stext_page(ctx, stext);
    fz_drop_page(ctx, page);
    fz_drop_document(ctx, doc);
    fz_drop_stream(ctx, stream);
    fz_drop_buffer(ctx, buffer);
  }
  fz_catch(ctx) {
    reading.complaints += "mupdf: cannot read the document\n";
  }
  // out is released outside fz_always, so text from pages read before a failure is still returned
  // alongside the read == false flag.
  if (out != nullptr) {
    unsigned char* data = nullptr;
    const size_t length = fz_buffer_storage(ctx, out, &data);
    reading.text.assign(reinterpret_cast<const char*>(data), length);
    fz_drop_buffer(ctx, out);
  }
  fz_drop_context(ctx);
  return reading;
}

}  // namespace

// A document MuPDF cannot read only marks the test as failed; any partial text is still returned.
std::string mupdf_all_layers_text(const std::string& pdf_bytes) {
  MupdfReading reading = read_with_mupdf(pdf_bytes);
  if (!reading.read) {
    ADD_FAILURE() << "MuPDF could not read the document";
  }
  return std::move(reading.text);
}

// An empty result means no reader objected. MuPDF messages, including a repair, are always added;
// qpdf output is added on a nonzero exit or a WARNING; Poppler output is added on a nonzero exit
// or an "Error" line.
std::string reader_complaints(const std::filesystem::path& pdf) {
  std::string complaints = read_with_mupdf(vardelin::testing::read_file(pdf)).complaints;
  const CommandResult qpdf = run_command("qpdf --check " + quoted(pdf));
  if (qpdf.status != 0 || qpdf.output.find("WARNING") != std::string::npos) {
    complaints += "qpdf: " + qpdf.output;
  }
  for (const std::string command : {"pdfinfo ", "pdftotext -enc UTF-8 "}) {
    const CommandResult poppler =
        run_command(command + quoted(pdf) + (command == "pdfinfo " ? "" : " /dev/null"));
    if (poppler.status != 0 || poppler.output.find("Error") != std::string::npos) {
      complaints += command + poppler.output;
    }
  }
  return complaints;
}

std::string qpdf_expanded(const std::filesystem::path& pdf) {
  // The expanded copy is written beside the PDF as <stem>.qdf, replacing any earlier copy.
  const auto out = pdf.parent_path() / (pdf.stem().string() + ".qdf");
  // qpdf exits with 3 for warnings; the file is still written.
  const CommandResult result = run_command(
      "qpdf --qdf --object-streams=disable --decode-level=all " + quoted(pdf) + " " + quoted(out));
  EXPECT_TRUE(result.status == 0 || result.status == 3) << result.output;
  return vardelin::testing::read_file(out);
}

std::vector<PopplerWord> poppler_words(const std::filesystem::path& pdf) {
  const std::string html = checked("pdftotext -enc UTF-8 -bbox " + quoted(pdf) + " -");
  std::vector<PopplerWord> words;
  // Words get the number of page tags seen before them, so those on the first page get 1.
  int page = 0;
  // Group 1 matches a page tag, group 2 a word's attributes, and group 3 its escaped text.
  static const std::regex item(R"((<page [^>]*>)|<word ([^>]*)>([^<]*)</word>)");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), item); it != std::sregex_iterator();
       ++it) {
    const std::smatch& m = *it;
    if (m[1].matched) {
      ++page;
      continue;
    }
    const std::string attrs = m[2];
    words.push_back(PopplerWord{unescape_html(m[3]), page, attribute(attrs, "xMin"),
                                attribute(attrs, "yMin"), attribute(attrs, "xMax"),
                                attribute(attrs, "yMax")});
  }
  return words;
}

double GrayPage::dark_share(double x0, double y0, double x1, double y1) const {
  const int left = std::clamp(static_cast<int>(x0 + 0.5), 0, width);
  const int right = std::clamp(static_cast<int>(x1 + 0.5), 0, width);
  const int top = std::clamp(static_cast<int>(y0 + 0.5), 0, height);
  const int bottom = std::clamp(static_cast<int>(y1 + 0.5), 0, height);
  int dark = 0;
  int all = 0;
  for (int y = top; y < bottom; ++y) {
    for (int x = left; x < right; ++x) {
      ++all;
      dark += pixels[static_cast<size_t>(y * width + x)] < 128 ? 1 : 0;
    }
  }
  return all == 0 ? 0 : static_cast<double>(dark) / all;
}

namespace {

// Parses a binary PGM (P5) or PPM (P6) image, keeping one channel of grey images.
GrayPage parse_pnm(const std::string& pnm) {
  GrayPage out;
  char kind = 0;
  int max_value = 0;
  int consumed = 0;
  // %n records the offset just after the max value, and the +1 below skips the single whitespace
  // byte that precedes the pixel data.
  if (std::sscanf(pnm.c_str(), "P%c %d %d %d%n", &kind, &out.width, &out.height, &max_value,
                  &consumed) != 4 ||
      (kind != '5' && kind != '6')) {
    ADD_FAILURE() << "not a binary PGM or PPM image";
    return out;
  }
  // Only the first of each RGB triple is kept.
  const size_t step = kind == '6' ? 3 : 1;
  for (size_t at = static_cast<size_t>(consumed) + 1; at < pnm.size(); at += step) {
    out.pixels.push_back(static_cast<std::uint8_t>(pnm[at]));
  }
  EXPECT_EQ(out.pixels.size(), static_cast<size_t>(out.width * out.height));
  return out;
}

}  // namespace

GrayPage render_page(const std::filesystem::path& pdf, int page) {
  // -singlefile makes pdftoppm write <base>.pgm with no page suffix; -gray gives a P5 image, and
  // 72 dpi makes one pixel per PDF point.
  const auto base = pdf.parent_path() / (pdf.stem().string() + "-page" + std::to_string(page));
  checked("pdftoppm -gray -r 72 -f " + std::to_string(page) + " -l " + std::to_string(page) +
          " -singlefile " + quoted(pdf) + " " + quoted(base));
  return parse_pnm(vardelin::testing::read_file(base.string() + ".pgm"));
}

std::vector<std::string> poppler_images(const std::filesystem::path& pdf) {
  const auto folder = pdf.parent_path() / (pdf.stem().string() + "-images");
  std::filesystem::create_directories(folder);
  checked("pdfimages " + quoted(pdf) + " " + quoted(folder / "image"));
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    files.push_back(entry.path());
  }
  // Directory order is unspecified, so sorting the paths makes the returned order repeatable.
  std::sort(files.begin(), files.end());
  std::vector<std::string> images;
  for (const auto& file : files) {
    const GrayPage image = parse_pnm(vardelin::testing::read_file(file));
    images.emplace_back(image.pixels.begin(), image.pixels.end());
  }
  return images;
}

// If calls is not null, it must outlive the returned Resolver, which increments it on every call.
Resolver find_terms(std::vector<Term> terms, int* calls) {
  return [terms = std::move(terms), calls](std::u32string_view text) {
    if (calls != nullptr) {
      ++*calls;
    }
    struct Found {
      Replacement span;
      std::string kind;
    };
    std::vector<Found> found;
    for (const Term& term : terms) {
      // Restarting one past each hit finds overlapping repeats too, so "aa" in "aaa" matches at 0
      // and 1; the later one is then dropped as overlapping.
      for (size_t at = text.find(term.text); at != std::u32string_view::npos;
           at = text.find(term.text, at + 1)) {
        found.push_back(Found{Replacement{at, at + term.text.size(), term.label}, term.kind});
      }
    }
    // The stable sort keeps term-list order among matches at the same start, so the term listed
    // first wins there.
    std::stable_sort(found.begin(), found.end(),
                     [](const Found& a, const Found& b) { return a.span.start < b.span.start; });
    Resolution resolution;
    resolution.text = std::u32string(text);
    // Kept matches are chosen greedily: in "abcd", with "abc" giving [0,3) and "bcd" giving [1,4),
    // the second starts before 3 and is skipped. The text itself is not altered.
    for (const Found& f : found) {
      if (!resolution.replacements.empty() && f.span.start < resolution.replacements.back().end) {
        continue;
      }
      resolution.replacements.push_back(f.span);
      // Only kept matches are counted per kind, and a kind seen for the first time starts from 0.
      resolution.counts[f.kind] = resolution.counts.value(f.kind, 0) + 1;
    }
    return resolution;
  };
}

}  // namespace vardelin::pdf::testing
