#include "pdf/readers.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <stdexcept>

#include "testing/temp_dir.h"

namespace vardelin::pdf::testing {

namespace {

std::string quoted(const std::filesystem::path& path) {
  std::string out = "'";
  for (char c : path.string()) {
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

std::string checked(const std::string& command) {
  const CommandResult result = run_command(command);
  if (result.status != 0) {
    ADD_FAILURE() << command << " exited with " << result.status << ": " << result.output;
  }
  return result.output;
}

double attribute(const std::string& tag, const std::string& name) {
  const auto at = tag.find(name + "=\"");
  return at == std::string::npos ? 0 : std::stod(tag.substr(at + name.size() + 2));
}

std::string unescape_html(std::string text) {
  for (const auto& [entity, plain] : {std::pair<std::string, std::string>{"&lt;", "<"},
                                      {"&gt;", ">"},
                                      {"&quot;", "\""},
                                      {"&apos;", "'"},
                                      {"&#39;", "'"},
                                      {"&amp;", "&"}}) {
    for (auto at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1)) {
      text.replace(at, entity.size(), plain);
    }
  }
  return text;
}

}  // namespace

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
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string fixture(const std::string& name) {
  return vardelin::testing::read_file(std::filesystem::path(VARDELIN_SOURCE_DIR) / "tests" / "pdf" /
                                      "fixtures" / name);
}

std::string poppler_text(const std::filesystem::path& pdf) {
  return checked("pdftotext -enc UTF-8 " + quoted(pdf) + " -");
}

std::string qpdf_expanded(const std::filesystem::path& pdf) {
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
  int page = 0;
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
  if (std::sscanf(pnm.c_str(), "P%c %d %d %d%n", &kind, &out.width, &out.height, &max_value,
                  &consumed) != 4 ||
      (kind != '5' && kind != '6')) {
    ADD_FAILURE() << "not a binary PGM or PPM image";
    return out;
  }
  const size_t step = kind == '6' ? 3 : 1;
  for (size_t at = static_cast<size_t>(consumed) + 1; at < pnm.size(); at += step) {
    out.pixels.push_back(static_cast<std::uint8_t>(pnm[at]));
  }
  EXPECT_EQ(out.pixels.size(), static_cast<size_t>(out.width * out.height));
  return out;
}

}  // namespace

GrayPage render_page(const std::filesystem::path& pdf, int page) {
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
  std::sort(files.begin(), files.end());
  std::vector<std::string> images;
  for (const auto& file : files) {
    const GrayPage image = parse_pnm(vardelin::testing::read_file(file));
    images.emplace_back(image.pixels.begin(), image.pixels.end());
  }
  return images;
}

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
      for (size_t at = text.find(term.text); at != std::u32string_view::npos;
           at = text.find(term.text, at + 1)) {
        found.push_back(Found{Replacement{at, at + term.text.size(), term.label}, term.kind});
      }
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const Found& a, const Found& b) { return a.span.start < b.span.start; });
    Resolution resolution;
    resolution.text = std::u32string(text);
    for (const Found& f : found) {
      if (!resolution.replacements.empty() && f.span.start < resolution.replacements.back().end) {
        continue;
      }
      resolution.replacements.push_back(f.span);
      resolution.counts[f.kind] = resolution.counts.value(f.kind, 0) + 1;
    }
    return resolution;
  };
}

}  // namespace vardelin::pdf::testing
