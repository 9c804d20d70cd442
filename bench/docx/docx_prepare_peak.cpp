// Prepares a dossier holding one Word file, with a stand-in model, so that /usr/bin/time -v
// gives the peak memory of the whole road of one document: reading, conversion, the model's
// pre-pass, redaction and the review copy. bench/docx/memory.sh runs it.
//
//   docx_prepare_peak big.docx
//   -> "piece-0001: review_required" or "piece-0001: excluded (docx_illisible)"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "workspace/workspace.h"

namespace fs = std::filesystem;
using vardelin::Json;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE.docx\n", argv[0]);
    return 2;
  }
  const fs::path root =
      fs::temp_directory_path() / ("docx-prepare-peak-" + std::to_string(::getpid()));
  fs::create_directories(root / "source");
  fs::copy_file(argv[1], root / "source" / "document.docx");
  // The model finds nothing: what is measured is the engine's own work around it.
  const vardelin::Detector model = [](const std::string&) { return Json::array(); };
  int code = 0;
  try {
    const auto workspace = vardelin::Workspace::prepare(
        root / "source", root / "work", Json{{"entities", Json::array()}}, {}, model,
        std::optional<std::string>("bench-model"));
    const Json status = workspace->status();
    for (const Json& file : status["files"]) {
      std::printf("%s: %s", file["id"].get<std::string>().c_str(),
                  file["status"].get<std::string>().c_str());
      if (file.contains("reason")) {
        std::printf(" (%s)", file["reason"].get<std::string>().c_str());
      }
      std::printf("\n");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "preparation failed: %s\n", e.what());
    code = 1;
  }
  fs::remove_all(root);
  return code;
}
