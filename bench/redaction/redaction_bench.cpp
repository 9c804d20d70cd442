// Throughput of span resolution and restoration on large generated French texts.
//
//   redact/10, redact/1000, redact/10000: a 10 MB text rich in names, e-mail addresses,
//   telephone numbers and IBANs, with that many rule values (people and organisations).
//   restore: a 10 MiB text holding 100,000 tags.
//
// Rates are in MB/s (10^6 bytes of UTF-8 input per second).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/utf8.h"
#include "redaction/redactor.h"
#include "restoration/restore.h"

namespace vardelin {
namespace {

// Target sizes of the generated inputs: the redaction text in decimal bytes, the restoration text
// in binary mebibytes with a fixed number of tags spread through it.
constexpr size_t TEXT_BYTES = 10'000'000;
constexpr size_t RESTORE_BYTES = 10 * 1024 * 1024;
constexpr size_t RESTORE_TAGS = 100'000;
// rules_with reads pool[i] for every i below its count, so no benchmark argument may exceed this
// pool size.
constexpr size_t NAME_POOL = 10'000;

// Accented letters make the text multi-byte UTF-8; "François", "Gérard" and "Noël" appear in both
// lists.
const std::vector<std::string> FIRST_NAMES = {
    "Jean",   "Marie",  "Élodie",  "Pierre", "Claire",   "Luc",   "Anne",    "Hélène", "Jacques",
    "Sophie", "Michel", "Aurélie", "Paul",   "Céline",   "Louis", "Camille", "Benoît", "Amélie",
    "Henri",  "Chloé",  "Gérard",  "Agnès",  "François", "Inès",  "Noël",    "Zoé",    "Loïc",
};
const std::vector<std::string> LAST_NAMES = {
    "Dupont",  "Martin",   "Bernard",   "Lefèvre",  "Moreau",  "Girard",  "Fournier", "Mercier",
    "Lambert", "Bonnet",   "François",  "Rousseau", "Blanc",   "Guérin",  "Muller",   "Henry",
    "Roussel", "Nicolas",  "Perrin",    "Morin",    "Mathieu", "Clément", "Gauthier", "Dumont",
    "Lopez",   "Fontaine", "Chevalier", "Robin",    "Masson",  "Sanchez", "Gérard",   "Noël",
};
const std::vector<std::string> WORDS = {
    "le",          "la",        "les",     "des",      "un",      "une",     "et",       "à",
    "dans",        "pour",      "avec",    "sur",      "dossier", "contrat", "réunion",  "société",
    "rendez-vous", "signé",     "après",   "avant",    "été",     "envoyé",  "courrier", "accord",
    "paiement",    "facture",   "demande", "réponse",  "très",    "déjà",    "où",       "écrit",
    "appeler",     "téléphone", "compte",  "bancaire", "projet",  "équipe",  "prévu",    "voir",
};

// The pool of distinct people's and organisations' names; rules take the first N.
std::vector<std::string> name_pool() {
  std::vector<std::string> pool;
  pool.reserve(NAME_POOL);
  // With 27 first and 32 last names there are 864 plain combinations: i = 0 gives "Jean Dupont", i
  // = 27 gives "Jean Martin", and i = 864 starts round 1 with "Jean Dupont-1". The pool of 10,000
  // reaches round 11.
  for (size_t i = 0; pool.size() < NAME_POOL; ++i) {
    const std::string& first = FIRST_NAMES[i % FIRST_NAMES.size()];
    const std::string& last = LAST_NAMES[(i / FIRST_NAMES.size()) % LAST_NAMES.size()];
    const size_t round = i / (FIRST_NAMES.size() * LAST_NAMES.size());
    // Past the plain combinations, a numbered suffix keeps every name distinct.
    pool.push_back(round == 0 ? first + " " + last
                              : first + " " + last + "-" + std::to_string(round));
  }
  return pool;
}

std::string digits(std::mt19937& random, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    // One decimal digit per draw.
    out += static_cast<char>('0' + random() % 10);
  }
  return out;
}

// About one sensitive value every ten words.
const std::u32string& redact_text() {
  // Built once on first call with fixed seed 42, so every benchmark argument and every run sees
  // the same text, and generation happens before any timed loop.
  static const std::u32string text = [] {
    const std::vector<std::string> pool = name_pool();
    std::mt19937 random(42);
    std::string out;
    out.reserve(TEXT_BYTES + 200);
    // Size is checked only between segments of nine words, one value and a separator, so the text
    // overshoots slightly, which the 200-byte reserve covers.
    while (out.size() < TEXT_BYTES) {
      for (int w = 0; w < 9; ++w) {
        out += WORDS[random() % WORDS.size()];
        out += ' ';
      }
      // Three in ten segments use one of the first 20 pool names, which are rule values whenever
      // the rule count is at least 20. Two in ten draw from the whole pool, so a larger rule set
      // matches more of them.
      switch (random() % 10) {
        case 0:
        case 1:
        case 2:
          out += pool[random() % 20];  // names every rule set holds
          break;
        case 3:
        case 4:
          out += pool[random() % pool.size()];
          break;
        case 5:
          out += "M. " + LAST_NAMES[random() % LAST_NAMES.size()];
          break;
        case 6:
          out += "jean." + std::to_string(random() % 5000) + "@exemple.fr";
          break;
        case 7:
          out += random() % 2 == 0 ? "06 " + digits(random, 2) + " " + digits(random, 2) + " " +
                                         digits(random, 2) + " " + digits(random, 2)
                                   : "+33 7" + digits(random, 8);
          break;
        case 8:
          out += "FR76 " + digits(random, 4) + " " + digits(random, 4) + " " + digits(random, 4) +
                 " " + digits(random, 4) + " " + digits(random, 4) + " " + digits(random, 3);
          break;
        default:
          out += "Société Générale";
          break;
      }
      // One separator in four ends a sentence and a line.
      out += random() % 4 == 0 ? ".\n" : ", ";
    }
    // The redactor works on code points, so the bytes are decoded once here rather than in the
    // timed loop.
    return decode_utf8(out);
  }();
  return text;
}

// Each of the first `count` pool names becomes its own entity; every fifth (i % 5 == 4) is an
// organisation, so count 10 gives organisations at indexes 4 and 9.
Json rules_with(size_t count) {
  const std::vector<std::string> pool = name_pool();
  Json people = Json::array();
  for (size_t i = 0; i < count; ++i) {
    Json entity = Json::object();
    entity["kind"] = i % 5 == 4 ? "ORGANISATION" : "VARDELIN";
    entity["values"] = Json::array({pool[i]});
    people.push_back(std::move(entity));
  }
  Json rules = Json::object();
  rules["entities"] = std::move(people);
  return rules;
}

size_t utf8_size(std::u32string_view text) {
  // Re-encodes so that the MB/s figure counts UTF-8 bytes, not code points.
  return encode_utf8(text).size();
}

// Each iteration redacts the text with a new Redactor (built outside the timing), as one
// preparation run does: every label is created during the timed call.
void BM_Redact(benchmark::State& state) {
  const std::u32string& text = redact_text();
  const size_t bytes = utf8_size(text);
  const Json rules = rules_with(static_cast<size_t>(state.range(0)));
  size_t spans = 0;
  size_t aliases = 0;
  for (auto _ : state) {
    // Construction is excluded here and timed on its own by BM_BuildRedactor.
    state.PauseTiming();
    auto redactor = std::make_unique<Redactor>(rules);
    state.ResumeTiming();
    Redaction r = redactor->redact(text);
    benchmark::DoNotOptimize(r.text.data());
    // Counting the spans and aliases and freeing the redactor and result all happen while paused,
    // so only redact() is timed.
    state.PauseTiming();
    spans = 0;
    for (const auto& [kind, count] : r.counts.items()) {
      // Sums the per-kind counts; the values are overwritten each iteration, so the counters show
      // the last one.
      spans += count.get<size_t>();
    }
    aliases = redactor->aliases_json().size();
    redactor.reset();
    r = Redaction();
    state.ResumeTiming();
  }
  // The byte count is per iteration: the library multiplies it by the iterations and divides by
  // time, and kIs1000 keeps the prefix decimal to match MB.
  state.counters["MB/s"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kIsIterationInvariantRate,
                         benchmark::Counter::OneK::kIs1000);
  state.counters["spans"] = static_cast<double>(spans);
  state.counters["aliases"] = static_cast<double>(aliases);
}
BENCHMARK(BM_Redact)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BuildRedactor(benchmark::State& state) {
  const Json rules = rules_with(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    Redactor redactor(rules);
    benchmark::DoNotOptimize(&redactor);
  }
}
BENCHMARK(BM_BuildRedactor)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

struct RestoreInput {
  std::string text;
  Json originals = Json::object();
};

const RestoreInput& restore_input() {
  static const RestoreInput input = [] {
    const std::vector<std::string> pool = name_pool();
    RestoreInput in;
    // Labels VARDELIN_1 to VARDELIN_5000 map to pool[i], since i % 10,000 equals i here.
    constexpr size_t LABELS = 5000;
    for (size_t i = 1; i <= LABELS; ++i) {
      in.originals["VARDELIN_" + std::to_string(i)] = pool[i % pool.size()];
    }
    std::mt19937 random(7);
    // The leading bracketed line has no entry in originals.
    std::string out = "[DOSSIER_0123456789abcdef0123456789abcdef]\n";
    out.reserve(RESTORE_BYTES + 100);
    // Words between tags so that the tags are spread evenly over the whole text.
    const size_t per_tag = RESTORE_BYTES / RESTORE_TAGS;
    size_t tags = 0;
    while (tags < RESTORE_TAGS) {
      // Words fill to at least 72 bytes beyond the last tag, and the 32 bytes held back cover the
      // word overshoot and the tag of at most 16 bytes, so each step stays near 104 bytes.
      const size_t target = out.size() + per_tag - 32;
      while (out.size() < target) {
        out += WORDS[random() % WORDS.size()];
        out += ' ';
      }
      out += "[VARDELIN_" + std::to_string(1 + random() % LABELS) + "] ";
      ++tags;
    }
    // Padding can only lengthen the text, so an overshoot aborts rather than give a wrong size.
    if (out.size() > RESTORE_BYTES) {
      std::abort();
    }
    while (out.size() < RESTORE_BYTES) {
      // Pads to the exact size, with a space at every offset divisible by 8.
      out += out.size() % 8 == 0 ? ' ' : 'x';
    }
    in.text = std::move(out);
    return in;
  }();
  return input;
}

void BM_Restore(benchmark::State& state) {
  const RestoreInput& input = restore_input();
  const size_t bytes = input.text.size();
  size_t replaced = 0;
  for (auto _ : state) {
    Restored r = restore_text(input.text, input.originals);
    benchmark::DoNotOptimize(r.text.data());
    // Reported as the "tags" counter from the last iteration.
    replaced = r.replacements;
  }
  state.counters["MB/s"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kIsIterationInvariantRate,
                         benchmark::Counter::OneK::kIs1000);
  state.counters["tags"] = static_cast<double>(replaced);
}
BENCHMARK(BM_Restore)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vardelin

int main(int argc, char** argv) {
  // Consumes the library's own flags; anything left over is reported and ends the run with status
  // 1.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  // Printed after all benchmarks to state what the figures exclude.
  std::printf(
      "leaves out: in-process on texts already in memory, no file read or written, no engine "
      "start, no JSON gateway, no desk; restoration's labels come ready, not from an export's "
      "snapshot\n");
  benchmark::Shutdown();
  return 0;
}
