// JSON objects of many members, as in state files and session states (labels, aliases): parse,
// write and key look-up, with nlohmann::ordered_json (which searches keys one by one) beside
// vardelin::Json (the same objects with their keys indexed).
//
//   parse/<type>/<members>, dump/<type>/<members>: one object of that many members.
//   find/<type>/<members>: look-ups of 1,000 keys spread over the object; rates are per look-up.
//   write/<layout>/<members>: our own writer (vardelin::Json only).
//   small_objects/<type>/<members>: a list of 10,000 objects of a few members each.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/json.h"

namespace vardelin {
namespace {

constexpr size_t LOOKUPS = 1000;

std::string label(size_t i) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "PERSONNE_%06zu", i);
  return buffer;
}

// {"PERSONNE_000000": "Jean Dupont 0", ...}
std::string object_text(size_t members) {
  std::string text = "{";
  for (size_t i = 0; i < members; ++i) {
    text += (i == 0 ? "\"" : ", \"") + label(i) + "\": \"Jean Dupont " + std::to_string(i) + "\"";
  }
  return text + "}";
}

// A list of 10,000 objects of `members` members each.
std::string small_objects_text(size_t members) {
  std::string text = "[";
  for (size_t i = 0; i < 10'000; ++i) {
    text += (i == 0 ? "{" : ", {");
    for (size_t m = 0; m < members; ++m) {
      text += (m == 0 ? "\"" : ", \"") + label(m) + "\": " + std::to_string(i);
    }
    text += "}";
  }
  return text + "]";
}

// Parses the text that `make_text` writes for the benchmark's argument.
template <class J, std::string (*make_text)(size_t)>
void BM_Parse(benchmark::State& state) {
  const std::string text = make_text(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    J value = J::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

template <class J>
void BM_Dump(benchmark::State& state) {
  const J value = J::parse(object_text(static_cast<size_t>(state.range(0))));
  for (auto _ : state) {
    std::string text = value.dump();
    benchmark::DoNotOptimize(text);
  }
}

template <class J>
void BM_Find(benchmark::State& state) {
  const auto members = static_cast<size_t>(state.range(0));
  const J value = J::parse(object_text(members));
  std::vector<std::string> keys;
  for (size_t i = 0; i < LOOKUPS; ++i) {
    keys.push_back(label(i * members / LOOKUPS));
  }
  for (auto _ : state) {
    for (const auto& key : keys) {
      auto found = value.find(key);
      benchmark::DoNotOptimize(found);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys.size()));
}

void BM_Write(benchmark::State& state, JsonLayout layout) {
  const Json value = parse_json(object_text(static_cast<size_t>(state.range(0))));
  for (auto _ : state) {
    std::string text = write_json(value, layout);
    benchmark::DoNotOptimize(text);
  }
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(1'000)->Arg(10'000)->Arg(30'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
}

void member_counts(benchmark::internal::Benchmark* b) {
  b->Arg(4)->Arg(8)->Arg(16)->Arg(32)->Arg(64)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Parse<nlohmann::ordered_json, object_text>)->Name("parse/ordered_json")->Apply(sizes);
BENCHMARK(BM_Parse<Json, object_text>)->Name("parse/vardelin")->Apply(sizes);
BENCHMARK(BM_Dump<nlohmann::ordered_json>)->Name("dump/ordered_json")->Apply(sizes);
BENCHMARK(BM_Dump<Json>)->Name("dump/vardelin")->Apply(sizes);
BENCHMARK(BM_Find<nlohmann::ordered_json>)->Name("find/ordered_json")->Apply(sizes);
BENCHMARK(BM_Find<Json>)->Name("find/vardelin")->Apply(sizes);
BENCHMARK_CAPTURE(BM_Write, canonical, JsonLayout::canonical)
    ->Name("write/canonical")
    ->Apply(sizes);
BENCHMARK_CAPTURE(BM_Write, wire, JsonLayout::wire)->Name("write/wire")->Apply(sizes);
// Below, at and above the member count from which keys are indexed.
BENCHMARK(BM_Parse<nlohmann::ordered_json, small_objects_text>)
    ->Name("small_objects/ordered_json")
    ->Apply(member_counts);
BENCHMARK(BM_Parse<Json, small_objects_text>)->Name("small_objects/vardelin")->Apply(member_counts);

}  // namespace
}  // namespace vardelin

BENCHMARK_MAIN();
