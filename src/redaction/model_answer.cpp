#include "redaction/model_answer.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

#include "common/errors.h"
#include "common/unicode.h"
#include "common/utf8.h"

namespace vardelin {
namespace {

bool only_whitespace(std::u32string_view text) {
  return std::all_of(text.begin(), text.end(), [](char32_t c) { return is_whitespace(c); });
}

}  // namespace

void invalid_answer() {
  throw DetectionError("Réponse du modèle local invalide.");
}

Kind kind_named(std::string_view name) {
  for (size_t k = 0; k < KIND_COUNT; ++k) {
    if (KIND_NAMES[k] == name) {
      return static_cast<Kind>(k);
    }
  }
  throw std::logic_error("unknown kind");
}

ModelPairs answer_pairs(const Json& answer) {
  if (!answer.is_array()) {
    invalid_answer();
  }
  ModelPairs pairs;
  pairs.reserve(answer.size());
  for (const Json& record : answer) {
    if (!record.is_object()) {
      invalid_answer();
    }
    const auto kind = record.find("kind");
    const auto value = record.find("value");
    if (kind == record.end() || !kind->is_string() ||
        !is_model_kind(kind->get_ref<const std::string&>()) || value == record.end() ||
        !value->is_string()) {
      invalid_answer();
    }
    pairs.emplace_back(kind->get_ref<const std::string&>(), value->get_ref<const std::string&>());
  }
  return pairs;
}

std::vector<Record> decoded_records(const ModelPairs& pairs) {
  std::vector<Record> records;
  records.reserve(pairs.size());
  for (const auto& [kind, value] : pairs) {
    std::u32string text;
    try {
      text = decode_utf8(value);
    } catch (const DecodeError&) {
      invalid_answer();
    }
    if (only_whitespace(text)) {
      invalid_answer();
    }
    records.push_back({kind_named(kind), std::move(text)});
  }
  return records;
}

// One pass finds nearly all of them among the matches; only a value inside a word, or
// met in another case only, is searched for on its own.
ModelAnswer matched_answer(std::vector<Record> records, std::u32string_view nfc_text) {
  ModelAnswer out;
  out.records = std::move(records);
  std::vector<std::u32string> values;
  values.reserve(out.records.size());
  for (const Record& record : out.records) {
    values.push_back(record.value);
  }
  out.hits = LiteralMatcher(values).find_all(nfc_text);
  std::vector<bool> present(values.size(), false);
  for (const auto& hit : out.hits) {
    if (!present[hit.pattern] &&
        nfc_text.substr(hit.start, hit.end - hit.start) == values[hit.pattern]) {
      present[hit.pattern] = true;
    }
  }
  std::unordered_set<std::u32string_view> searched;
  for (size_t i = 0; i < values.size(); ++i) {
    if (!present[i] && searched.insert(values[i]).second &&
        nfc_text.find(values[i]) == std::u32string_view::npos) {
      invalid_answer();
    }
  }
  return out;
}

// Up to this many distinct values, each is looked for on its own: a search stops at the
// value's first occurrence, which a model's value has, so it rarely reads far. More values are
// looked for together in one pass over the text.
constexpr size_t FEW_VALUES = 64;

void check_answer(const ModelPairs& pairs, std::string_view nfc_utf8) {
  std::vector<Record> records = decoded_records(pairs);
  if (pairs.size() > FEW_VALUES) {
    matched_answer(std::move(records), decode_utf8(nfc_utf8));
    return;
  }
  // A valid UTF-8 value can only match at a character's first byte.
  std::unordered_set<std::string_view> searched;
  for (const auto& [kind, value] : pairs) {
    if (searched.insert(value).second && nfc_utf8.find(value) == std::string_view::npos) {
      invalid_answer();
    }
  }
}

}  // namespace vardelin
