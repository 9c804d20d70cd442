#pragma once

// Runs vardelin-desk, which runs the real engine, on a folder of the test's own.

#include <filesystem>
#include <string>
#include <vector>

#include "testing/engine_process.h"
#include "testing/temp_dir.h"

namespace vardelin::testing {

inline const std::string DETECTION_FAILED =
    "La détection locale a échoué. Réessayez le traitement.";
inline const std::string EXPORT_AFTER_FAILURE =
    "Le traitement a échoué. Relancez la détection avant d’exporter.";
inline const std::string EXPORT_BLOCKED =
    "Export bloqué : préparer et valider toutes les pièces prises en charge.";
inline const std::string DAMAGED_TAG =
    "Une balise semble modifiée ou incomplète. Conservez les crochets, les majuscules et le "
    "caractère _.";

class DeskTest : public TempDir {
 protected:
  std::filesystem::path private_root() const { return root() / "prive"; }
  std::filesystem::path source_dir() const { return std::filesystem::path(VARDELIN_SOURCE_DIR); }

  // Runs vardelin-desk with the test's private root and, when set, the gazetteer.
  RunResult desk(const std::vector<std::string>& args, const std::string& input = "") const {
    std::vector<std::string> all = {"--private-root", private_root().string()};
    if (!gazetteer.empty()) {
      all.push_back("--gazetteer");
      all.push_back(gazetteer.string());
    }
    all.insert(all.end(), args.begin(), args.end());
    return run_program(built_program("vardelin-desk"), all, input);
  }

  // Runs vardelin-desk and expects success.
  RunResult ok(const std::vector<std::string>& args, const std::string& input = "") const {
    RunResult r = desk(args, input);
    EXPECT_EQ(r.status, 0) << r.err;
    return r;
  }

  // The export reference written in an export folder's report.
  static std::string marker_of(const std::filesystem::path& export_dir) {
    return parse_json(read_file(export_dir / "index.json"))["return_marker"].get<std::string>();
  }

  std::filesystem::path gazetteer;
};

}  // namespace vardelin::testing
