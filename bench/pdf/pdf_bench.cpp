// Redaction of a generated 200-page letter, next to MuPDF's own command-line tool doing the
// floor of the same work on the same file in the same run: `mutool convert -F text` (reading
// every word) plus `mutool clean -gggg -z` (saving anew, garbage collected and compressed).
//
//   pdf_bench [--benchmark_...]    prints each time and the ratio redact / floor

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "common/errors.h"
#include "pdf/pdf.h"

namespace {

constexpr int PAGES = 200;
constexpr int LINES_PER_PAGE = 46;

// The PDF file of these objects (numbered from 1), with its cross-reference table; `root` is
// the catalogue's number.
std::string pdf_file(const std::vector<std::string>& objects, size_t root) {
  std::string out = "%PDF-1.7\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t offset : offsets) {
    char entry[32];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
    out += entry;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root " +
         std::to_string(root) + " 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// A plain PDF of PAGES pages of Helvetica text; every page names two people three times.
std::string make_document() {
  std::vector<std::string> objects;
  objects.push_back(
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  const int pages_object = 2;
  objects.push_back("");  // the page tree, written once the kids are known
  std::string kids;
  for (int page = 0; page < PAGES; ++page) {
    std::string content;
    for (int line = 0; line < LINES_PER_PAGE; ++line) {
      std::string text = "Ligne " + std::to_string(line + 1) + " de la page " +
                         std::to_string(page + 1) + " : le dossier est suivi avec attention";
      if (line % 15 == 3) {
        text = "Le dossier de Jean Dupont, suivi par Claire Martin, avance bien (ligne " +
               std::to_string(line + 1) + ").";
      }
      content +=
          "BT /F1 10 Tf 56 " + std::to_string(790 - 16 * line) + " Td (" + text + ") Tj ET\n";
    }
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                      "\nendstream");
    const int content_object = static_cast<int>(objects.size());
    objects.push_back(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 842] /Resources << /Font"
        " << /F1 1 0 R >> >> /Contents " +
        std::to_string(content_object) + " 0 R >>");
    kids += std::to_string(objects.size()) + " 0 R ";
  }
  objects[pages_object - 1] =
      "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(PAGES) + " >>";
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  const size_t root = objects.size();

  return pdf_file(objects, root);
}

const std::string& document() {
  static const std::string bytes = make_document();
  return bytes;
}

// Replaces the two names wherever they occur, as the Redactor would.
vardelin::Resolution resolve_names(std::u32string_view text) {
  vardelin::Resolution resolution;
  resolution.text = std::u32string(text);
  const std::pair<std::u32string_view, const char*> names[] = {{U"Jean Dupont", "VARDELIN_1"},
                                                               {U"Claire Martin", "VARDELIN_2"}};
  std::map<size_t, vardelin::Replacement> spans;
  for (const auto& [name, label] : names) {
    for (size_t at = text.find(name); at != std::u32string_view::npos;
         at = text.find(name, at + 1)) {
      spans[at] = vardelin::Replacement{at, at + name.size(), label};
    }
  }
  for (const auto& [at, span] : spans) {
    resolution.replacements.push_back(span);
  }
  resolution.counts["VARDELIN"] = spans.size();
  return resolution;
}

std::filesystem::path work_folder() {
  static const std::filesystem::path folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "pdf-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::abort();
    }
    std::ofstream(std::filesystem::path(pattern) / "input.pdf", std::ios::binary) << document();
    return std::filesystem::path(pattern);
  }();
  return folder;
}

void BM_Redact(benchmark::State& state) {
  for (auto _ : state) {
    vardelin::pdf::PdfRedaction result = vardelin::pdf::redact(document(), resolve_names);
    benchmark::DoNotOptimize(result.bytes.data());
  }
}
BENCHMARK(BM_Redact)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExtractText(benchmark::State& state) {
  for (auto _ : state) {
    std::u32string text = vardelin::pdf::extract_text(document());
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_ExtractText)->Unit(benchmark::kMillisecond)->UseRealTime();

// A one-page PDF whose content draws a form `uses` times; the form holds 2,000 paths, or, with
// `nested`, draws another form ten times, and so on five deep down to the paths.
std::string make_form_bomb(int uses, bool nested) {
  std::vector<std::string> objects;
  const auto stream = [](const std::string& dict, const std::string& data) {
    return "<< " + dict + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data +
           "\nendstream";
  };
  std::string paths;
  for (int i = 0; i < 2000; ++i) {
    paths += "10 10 m 20 20 l 30 10 l h f\n";
  }
  const std::string form = "/Type /XObject /Subtype /Form /BBox [0 0 612 792]";
  objects.push_back(stream(form, paths));  // 1
  for (int level = 0; level < (nested ? 5 : 0); ++level) {
    std::string calls;
    for (int i = 0; i < 10; ++i) {
      calls += "/X Do\n";
    }
    objects.push_back(stream(
        form + " /Resources << /XObject << /X " + std::to_string(objects.size()) + " 0 R >> >>",
        calls));
  }
  const size_t top = objects.size();
  std::string content;
  for (int i = 0; i < uses; ++i) {
    content += "/X1 Do\n";
  }
  objects.push_back(stream("", content));
  const size_t content_object = objects.size();
  objects.push_back("<< /Type /Pages /Kids [" + std::to_string(objects.size() + 2) +
                    " 0 R] /Count 1 >>");
  const size_t pages = objects.size();
  objects.push_back("<< /Type /Page /Parent " + std::to_string(pages) +
                    " 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /X1 " +
                    std::to_string(top) + " 0 R >> >> /Contents " + std::to_string(content_object) +
                    " 0 R >>");
  objects.push_back("<< /Type /Catalog /Pages " + std::to_string(pages) + " 0 R >>");
  return pdf_file(objects, objects.size());
}

// Graded form bombs, flat (a form drawn `uses` times) and nested (ten forms drawn ten times,
// five deep, `uses` times). Having no text, each is refused: for its work (unreadable = 1)
// before it runs, or else for its lack of text once read. The counters give MuPDF's peak for
// the document and the process's resident peak so far.
void BM_FormBomb(benchmark::State& state) {
  const std::string bomb = make_form_bomb(static_cast<int>(state.range(0)), state.range(1) != 0);
  bool unreadable = false;
  for (auto _ : state) {
    try {
      vardelin::pdf::PdfRedaction result = vardelin::pdf::redact(bomb, resolve_names);
      benchmark::DoNotOptimize(result.bytes.data());
    } catch (const vardelin::PdfError& e) {
      unreadable = e.what() == vardelin::pdf::REASON_UNREADABLE;
    }
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["unreadable"] = unreadable ? 1 : 0;
  state.counters["mupdf_peak_MiB"] =
      static_cast<double>(vardelin::pdf::last_peak_memory()) / (1 << 20);
  state.counters["rss_peak_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024;
}
BENCHMARK(BM_FormBomb)
    ->ArgsProduct({{10, 100, 1000, 10000, 200000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

void BM_MutoolFloor(benchmark::State& state) {
  const std::filesystem::path folder = work_folder();
  const std::string input = (folder / "input.pdf").string();
  const std::string command = "mutool convert -F text -o '" + (folder / "out.txt").string() +
                              "' '" + input + "' && mutool clean -gggg -z '" + input + "' '" +
                              (folder / "out.pdf").string() + "'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("mutool failed (is mupdf-tools installed?)");
      break;
    }
  }
}
BENCHMARK(BM_MutoolFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps each benchmark's mean real time, to print the ratio after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (!run.error_occurred && run.run_type == Run::RT_Iteration) {
        m_times[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
  }
  const std::map<std::string, double>& times() const { return m_times; }

 private:
  std::map<std::string, double> m_times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& times = reporter.times();
  if (times.count("BM_Redact") && times.count("BM_MutoolFloor")) {
    std::printf(
        "%d pages, %zu bytes: redact %.1f ms, mutool floor %.1f ms, ratio %.2f (target <= 2)\n",
        PAGES, document().size(), times.at("BM_Redact"), times.at("BM_MutoolFloor"),
        times.at("BM_Redact") / times.at("BM_MutoolFloor"));
  }
  std::printf(
      "leaves out: in-process on one generated PDF of Helvetica text (no images, no embedded "
      "fonts), no engine start, no JSON gateway, no desk, no dossier\n");
  std::filesystem::remove_all(work_folder());
  benchmark::Shutdown();
  return 0;
}
