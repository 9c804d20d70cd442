// Converts one Word file to Markdown several times and prints the median time.
//
//   docx_bench long.docx 20
//   -> "to_markdown: 41.2 ms (median of 20), 612345 characters", then what it leaves out

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/errors.h"
#include "docx/docx.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE.docx [RUNS]\n", argv[0]);
    return 2;
  }
  // The file is read whole before any timing, so each run times only the conversion of bytes
  // already in memory; a path that cannot be opened gives an empty string.
  std::ifstream in(argv[1], std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A count below one, or one that is not a number (atoi gives 0), becomes one run, so times is
  // never empty and the median index below stays valid.
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
  std::vector<double> times;
  std::size_t length = 0;
  try {
    for (int i = 0; i < runs; ++i) {
      const auto start = std::chrono::steady_clock::now();
      length = vardelin::docx::to_markdown(bytes).size();
      const std::chrono::duration<double, std::milli> elapsed =
          std::chrono::steady_clock::now() - start;
      times.push_back(elapsed.count());
    }
  } catch (const vardelin::DocxError& e) {
    std::fprintf(stderr, "excluded: %s\n", e.what());
    return 1;
  }
  // After sorting, index size/2 is the median for an odd count and the upper middle value for an
  // even one: with 20 runs it is times[10], the eleventh fastest.
  std::sort(times.begin(), times.end());
  std::printf("to_markdown: %.1f ms (median of %d), %zu characters\n", times[times.size() / 2],
              runs, length);
  std::printf(
      "leaves out: in-process conversion of one file already in memory, no detection, no "
      "engine start, no JSON gateway, no desk\n");
  return 0;
}
