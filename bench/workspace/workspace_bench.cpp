// Measures preparation, without and with a model, against the floor of the same I/O work, and
// status on a large dossier.
//
//   workspace_bench [files=2000] [total_mb=100] [rule_values=1000] [status_pieces=10000]
//
// The floor is what any preparation must do at least: read every source file, hash it, hash
// a copy of the same size and write that copy whole. The model is a stand-in that answers at
// once with the same detections whatever the text, so that the figure is the engine's own
// work around the model: the pre-pass, and every text handed over twice.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "storage/digest.h"
#include "storage/files.h"
#include "workspace/workspace.h"

namespace fs = std::filesystem;
using vardelin::Json;

namespace {

// User and system time of the whole process, all threads.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

constexpr int REPETITIONS = 5;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

const char* const FIRST[] = {"Jean", "Marie", "Élodie", "François", "Zoé", "Paul", "Anaïs", "Hugo"};
const char* const LAST[] = {"Dupont", "Martin", "Lefèvre", "Moreau", "Garnier", "Rousseau"};

// Every text names the person whom the stand-in model always finds.
constexpr const char* MODEL_PERSON = "Jean Dupont";

std::string generate_text(std::mt19937& rng, size_t bytes) {
  static const char* const WORDS[] = {"le",    "dossier", "contrat", "signé",      "à",
                                      "Paris", "avec",    "la",      "société",    "pour",
                                      "le",    "compte",  "de",      "rendez-vous"};
  std::string out = std::string(MODEL_PERSON) + ", ";
  while (out.size() < bytes) {
    switch (rng() % 12) {
      case 0:
        out += std::string(FIRST[rng() % 8]) + " " + LAST[rng() % 6];
        break;
      case 1:
        out += "contact" + std::to_string(rng() % 1000) + "@exemple.fr";
        break;
      case 2:
        out += "06 " + std::to_string(10 + rng() % 90) + " 34 56 78";
        break;
      case 3:
        out += "FR76 3000 6000 0112 3456 7890 189";
        break;
      default:
        for (int i = 0; i < 8; ++i) {
          out += WORDS[rng() % 14];
          out += ' ';
        }
        out += ".\n";
    }
    out += ' ';
  }
  return out;
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

Json rules_with(size_t values) {
  Json entities = Json::array();
  for (size_t i = 0; i < values; ++i) {
    const std::string value = i < 48 ? std::string(FIRST[i % 8]) + " " + LAST[i / 8]
                                     : "Terme confidentiel " + std::to_string(i);
    entities.push_back(Json{{"kind", i < 48 ? "VARDELIN" : "CONFIDENTIEL"}, {"values", {value}}});
  }
  return Json{{"entities", entities}};
}

}  // namespace

int main(int argc, char** argv) {
  const size_t files = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000;
  const size_t total_mb = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100;
  const size_t rule_values = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 1000;
  const size_t status_pieces = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 10000;

  const fs::path root =
      fs::temp_directory_path() / ("vardelin-bench-" + std::to_string(::getpid()));
  fs::create_directories(root);
  std::mt19937 rng(42);
  const size_t per_file = total_mb * 1024 * 1024 / files;
  for (size_t i = 0; i < files; ++i) {
    write_file(
        root / "source" / ("d" + std::to_string(i % 20)) / ("f" + std::to_string(i) + ".txt"),
        generate_text(rng, per_file));
  }

  // The floor and the preparation alternate, each in fresh folders, and the medians are
  // compared: on a shared machine one pair of runs can be off by a third either way.
  const Json rules = rules_with(rule_values);
  const vardelin::Detector model = [](const std::string&) {
    return Json::array({Json{{"kind", "VARDELIN"}, {"value", MODEL_PERSON}}});
  };
  const std::optional<std::string> model_id = "bench-model";
  std::vector<double> floors;
  std::vector<double> prepares;
  std::vector<double> model_prepares;
  for (int run = 1; run <= REPETITIONS; ++run) {
    // Floor: read, hash, hash an equal-sized copy, write it.
    const fs::path floor_dir = root / "floor";
    fs::create_directories(floor_dir);
    // Each timed part starts with no write-back of the previous one still going on.
    ::sync();
    auto start = std::chrono::steady_clock::now();
    size_t n = 0;
    for (const auto& [relative, kind] : vardelin::inventory(root / "source")) {
      const std::string bytes = vardelin::read_regular(root / "source" / relative, root / "source");
      std::string copy = bytes;
      copy[0] = '#';
      volatile size_t sink = vardelin::digest(bytes).size() + vardelin::digest(copy).size();
      (void)sink;
      vardelin::atomic_write(floor_dir / ("p" + std::to_string(n++)), copy);
    }
    floors.push_back(seconds_since(start));
    fs::remove_all(floor_dir);

    ::sync();
    start = std::chrono::steady_clock::now();
    const double cpu_before = cpu_seconds();
    vardelin::Workspace::prepare(root / "source", root / "work", rules, {}, {}, std::nullopt);
    prepares.push_back(seconds_since(start));
    const double cpu = cpu_seconds() - cpu_before;
    fs::remove_all(root / "work");
    std::printf("run %d: prepare %.2f s (%.2f s of processor time), floor %.2f s, ratio %.2f\n",
                run, prepares.back(), cpu, floors.back(), prepares.back() / floors.back());

    ::sync();
    start = std::chrono::steady_clock::now();
    const double model_cpu_before = cpu_seconds();
    vardelin::Workspace::prepare(root / "source", root / "work", rules, {}, model, model_id);
    model_prepares.push_back(seconds_since(start));
    const double model_cpu = cpu_seconds() - model_cpu_before;
    fs::remove_all(root / "work");
    std::printf("run %d: prepare with a model %.2f s (%.2f s of processor time), ratio %.2f\n", run,
                model_prepares.back(), model_cpu, model_prepares.back() / floors.back());
  }
  const double floor = median(floors);
  const double prepare = median(prepares);
  const double model_prepare = median(model_prepares);
  std::printf(
      "prepare: %zu files, %zu MB, %zu rule values: median %.2f s (%.1f MB/s); median "
      "floor %.2f s; ratio %.2f (target <= 3)\n",
      files, total_mb, rule_values, prepare, total_mb / prepare, floor, prepare / floor);
  std::printf("prepare with a model: median %.2f s (%.1f MB/s); ratio %.2f\n", model_prepare,
              total_mb / model_prepare, model_prepare / floor);

  // Status of a large dossier of small pieces.
  for (size_t i = 0; i < status_pieces; ++i) {
    write_file(root / "many" / ("d" + std::to_string(i % 100)) / ("p" + std::to_string(i) + ".txt"),
               "Rendez-vous avec Jean Dupont au 06 12 34 56 78, pièce " + std::to_string(i) + ".");
  }
  auto big = vardelin::Workspace::prepare(root / "many", root / "many-work", Json::object(), {}, {},
                                          std::nullopt);
  for (int run = 1; run <= 2; ++run) {
    const auto start = std::chrono::steady_clock::now();
    const Json status = big->status();
    const double took = seconds_since(start);
    std::printf("status: %zu pieces, run %d: %.2f s (target < 2 s), %d review_required\n",
                status_pieces, run, took, status["counts"]["review_required"].get<int>());
  }
  std::printf(
      "leaves out: in-process, no engine start, no JSON gateway, no desk; a model that answers "
      "at once with one name; about 1,100 distinct values (48 names, 1,000 e-mail addresses, 90 "
      "telephone numbers, one IBAN); bench/e2e/run.sh times the desk's commands whole\n");
  fs::remove_all(root);
  return 0;
}
