// Measures an agent's reading tool call on an unchanged, already published dossier against a
// desktop preparation of the same dossier without a model, and counts what the model is asked.
//
//   agent_bench [files=2000] [total_mb=100]
//
// Once the dossier is proved unchanged since its last preparation, a reading call goes straight
// to its publication, whose files are proved by their stamps: the target is at most 0.1 times
// the preparation, with no inference at all. bench/agent/reading_calls.py times the same as whole
// processes. The parts printed at the end are those of the whole road, which a change takes.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/detection_cache.h"
#include "agent/library.h"
#include "storage/digest.h"
#include "storage/files.h"
#include "workspace/workspace.h"

namespace fs = std::filesystem;
using vardelin::Json;

namespace {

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

std::string generate_text(std::mt19937& rng, size_t bytes) {
  static const char* const WORDS[] = {"le",    "dossier", "contrat", "signé",      "à",
                                      "Paris", "avec",    "la",      "société",    "pour",
                                      "le",    "compte",  "de",      "rendez-vous"};
  std::string out;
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

// The local model's stand-in: the people's names that occur in the text. It counts how often
// each text is asked.
struct Model {
  std::map<std::string, int> asked;
  size_t calls = 0;

  Json operator()(const std::string& text) {
    ++calls;
    ++asked[text];
    Json entities = Json::array();
    for (const char* first : FIRST) {
      for (const char* last : LAST) {
        const std::string name = std::string(first) + " " + last;
        if (text.find(name) != std::string::npos) {
          entities.push_back(Json{{"kind", "VARDELIN"}, {"value", name}});
        }
      }
    }
    return entities;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const size_t files = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000;
  const size_t total_mb = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100;

  const fs::path root =
      fs::temp_directory_path() / ("vardelin-agent-bench-" + std::to_string(::getpid()));
  const fs::path source = root / "source";
  std::mt19937 rng(42);
  const size_t per_file = total_mb * 1024 * 1024 / files;
  for (size_t i = 0; i < files; ++i) {
    write_file(source / ("d" + std::to_string(i % 20)) / ("f" + std::to_string(i) + ".txt"),
               generate_text(rng, per_file));
  }

  Model model;
  std::filesystem::create_directories(root / "private");
  vardelin::AgentLibrary library(
      vardelin::PrivateRoot(root / "private"),
      [&model](const std::string& text) { return model(text); },
      std::string(vardelin::DETECTOR_ID));
  const Json id =
      library.register_folder(Json(source.string()), Json((root / "copies").string()))["id"];
  const Json open = {{"dossier_id", id}};

  ::sync();
  auto start = std::chrono::steady_clock::now();
  const Json first = library.call("vardelin_open_dossier", open);
  const double publish = seconds_since(start);
  size_t repeated = 0;
  for (const auto& [text, count] : model.asked) {
    repeated += count > 1 ? 1 : 0;
  }
  std::printf(
      "first publication: %.2f s, %zu inference calls for %zu distinct texts, %zu texts "
      "asked more than once (target 0)\n",
      publish, model.calls, model.asked.size(), repeated);

  // The first publication wrote the cache; the next preparation finds its own state again and
  // leaves the proof, once the files it read are old enough for their stamps to prove them.
  for (int i = 0; i < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    library.call("vardelin_open_dossier", open);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  const Json read = {{"dossier_id", id}, {"file_id", first["files"][0]["id"]}};
  std::vector<double> reads;
  std::vector<double> prepares;
  for (int run = 1; run <= REPETITIONS; ++run) {
    // The desktop preparation without a model, in a fresh workspace each time.
    const fs::path work = root / "private" / ("desktop-" + std::to_string(run));
    ::sync();
    start = std::chrono::steady_clock::now();
    vardelin::Workspace::prepare(source, work, Json::object(), {}, {}, std::nullopt);
    prepares.push_back(seconds_since(start));

    const size_t calls_before = model.calls;
    ::sync();
    start = std::chrono::steady_clock::now();
    const Json piece = library.call("vardelin_read_piece", read);
    reads.push_back(seconds_since(start));
    if (piece["return_marker"] != first["return_marker"]) {
      std::printf("the unchanged dossier was published anew\n");
      return 1;
    }
    std::printf(
        "run %d: reading call %.3f s (%zu inference calls), desktop preparation %.2f s, "
        "ratio %.2f\n",
        run, reads.back(), model.calls - calls_before, prepares.back(),
        reads.back() / prepares.back());
  }
  // Where a reading call's time goes: the agent workspace's preparation with the cached
  // model (its answers read ahead, as a call reads them), the same with the model answering
  // from memory on the run's own thread, and the re-hashing of the publication.
  const fs::path agent_work = root / "private" / ("agent-" + id.get<std::string>());
  const fs::path cache = root / "agent-library" / "detections" / id.get<std::string>();
  const vardelin::Detector cached =
      vardelin::caching_detector([&model](const std::string& text) { return model(text); },
                                 std::string(vardelin::DETECTOR_ID), cache, root / "agent-library");
  ::sync();
  start = std::chrono::steady_clock::now();
  vardelin::Workspace::prepare(
      source, agent_work, Json::object(), {}, cached, std::string(vardelin::DETECTOR_ID),
      vardelin::stored_answers(std::string(vardelin::DETECTOR_ID), cache, root / "agent-library"));
  const double with_cache = seconds_since(start);
  ::sync();
  start = std::chrono::steady_clock::now();
  vardelin::Workspace::prepare(
      source, agent_work, Json::object(), {},
      [&model](const std::string& text) { return model(text); },
      std::string(vardelin::DETECTOR_ID));
  const double with_memory = seconds_since(start);
  const fs::path folder(first["folder"].get<std::string>());
  start = std::chrono::steady_clock::now();
  for (const auto& [relative, kind] : vardelin::inventory(folder)) {
    volatile size_t sink =
        vardelin::digest(vardelin::read_regular(folder / relative, root / "copies")).size();
    (void)sink;
  }
  const double rehash = seconds_since(start);
  std::printf(
      "parts: agent preparation with the cached model %.2f s, with the model in memory "
      "%.2f s; re-hashing the publication %.2f s\n",
      with_cache, with_memory, rehash);

  const double reading = median(reads);
  const double preparation = median(prepares);
  std::printf(
      "reading call on an unchanged published dossier: %zu files, %zu MB: median %.2f s; "
      "desktop preparation without a model: median %.2f s; ratio %.3f (target <= 0.1)\n",
      files, total_mb, reading, preparation, reading / preparation);
  std::printf(
      "leaves out: in-process library calls, no bridge, no MCP exchange, no engine start, no "
      "desk; a model that answers from memory; about 1,100 distinct values (48 names, 1,000 "
      "e-mail addresses, 90 telephone numbers)\n");
  fs::remove_all(root);
  return 0;
}
