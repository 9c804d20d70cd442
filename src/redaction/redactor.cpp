#include "redaction/redactor.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/errors.h"
#include "common/large_text.h"
#include "common/unicode.h"
#include "common/utf8.h"
#include "redaction/canonical_pool.h"
#include "redaction/label_numbers.h"
#include "redaction/literal_matcher.h"
#include "redaction/model_answer.h"
#include "redaction/patterns.h"

namespace vardelin {
namespace {

struct U32Hash {
  size_t operator()(const std::u32string& s) const {
    return std::hash<std::u32string_view>()(std::u32string_view(s));
  }
};

constexpr uint32_t NO_LABEL = UINT32_MAX;
constexpr size_t NOWHERE = std::u32string_view::npos;

// A candidate span; `canonical` indexes the resolution's pool of canonical values.
struct Match {
  size_t start;
  size_t end;
  Kind kind;
  uint32_t canonical;
};

// Gives each person name the canonical `rewrite` makes of it, each distinct name rewritten once.
template <typename Rewrite>
void rewrite_person_names(std::vector<Match>& matches, Rewrite rewrite) {
  std::unordered_map<uint32_t, uint32_t> done;
  for (Match& m : matches) {
    if (m.kind != VARDELIN) {
      continue;
    }
    auto found = done.find(m.canonical);
    if (found == done.end()) {
      found = done.emplace(m.canonical, rewrite(m.canonical)).first;
    }
    m.canonical = found->second;
  }
}

// Replacements and counts of a text already in NFC.
struct Outcome {
  std::vector<Replacement> replacements;
  Json counts = Json::object();
};

}  // namespace

// What the rules and the built-in detectors find in one NFC text, before the model and before
// any label: the explicit matches and the built-in ones, kept apart so that the model's matches
// can go between them.
struct Candidates::Impl {
  explicit Impl(const std::vector<std::u32string>& fixed) : pool(fixed) {}
  std::u32string owned;
  std::u32string_view text;
  // The encoding of `text`, when the caller had it.
  std::optional<std::string> utf8;
  CanonicalPool pool;
  std::vector<Match> explicit_matches;
  std::vector<Match> builtin_matches;
  // What the pre-pass saw the model answer, and that answer found in the text ahead of its
  // turn (none when it was not valid for the text).
  ModelPairs observed;
  std::optional<ModelAnswer> prepared;
  // Set when the answer was recalled ahead: `prepared` is then that answer, or none when it was
  // not valid for the text.
  bool recalled = false;
};

struct Redactor::Impl {
  // Every label met, with where its real text stands in `originals` (NO_ORIGINAL: none yet).
  struct Label {
    std::string name;
    uint32_t original;
  };
  static constexpr uint32_t NO_ORIGINAL = UINT32_MAX;
  // Deques keep their elements in place, so the indexes can refer to the stored texts.
  std::deque<Label> labels;
  std::unordered_map<std::string_view, uint32_t> label_ids;
  // Alias table in insertion order (key -> label id), with an index by key.
  std::deque<std::pair<std::string, uint32_t>> aliases;
  std::unordered_map<std::string_view, uint32_t> alias_index;
  // Largest number among the labels of each kind asked so far ("" when there is none).
  std::unordered_map<std::string, std::string> largest;
  // Originals table in insertion order: label id -> real text.
  std::vector<std::pair<uint32_t, std::string>> originals;
  // Room to build alias keys without allocating for each lookup.
  std::string key_buffer;
  Detector detector;
  Recall recall;
  // Known people's names, and for each word the longer names that begin or end with it.
  struct Names {
    size_t count = 0;
    std::u32string first;
  };
  std::unordered_set<std::u32string, U32Hash> person_names;
  std::unordered_map<std::u32string, Names, U32Hash> names_by_word;
  // Alias key -> preferred form (the entity's first value as written).
  std::unordered_map<std::string, std::string> preferred;
  // Per entity: kind and canonical value; per explicit pattern: its entity.
  std::vector<Kind> entity_kind;
  std::vector<std::u32string> entity_canonical;
  std::vector<uint32_t> pattern_entity;
  std::unique_ptr<LiteralMatcher> explicit_matcher;

  // The label id of a key, recording a real text for a label without one: the preferred form
  // of the key, or else `original()`, which is only called then.
  template <class Original>
  uint32_t alias(std::string_view kind, const std::string& key, bool with_original,
                 Original&& original);
  // True when `alias` would record a real text for this key.
  bool needs_original(const std::string& key);
  // The key "KIND:value" of a value in UTF-8 or in code points, built in key_buffer.
  const std::string& key_of(std::string_view kind, std::string_view value);
  const std::string& key_of(std::string_view kind, std::u32string_view value);
  uint32_t label_id(const std::string& name);
  // Positions in `aliases` and in `originals` in the order of their keys, sorted once for the
  // state's bytes and its tables as long as no entry is added.
  const std::vector<uint32_t>& alias_order() const;
  const std::vector<uint32_t>& original_order() const;
  mutable std::optional<std::vector<uint32_t>> sorted_aliases;
  mutable std::optional<std::vector<uint32_t>> sorted_originals;
  const std::string& next_number(const std::string& kind);
  void record_label(const std::string& key, uint32_t label);
  void record_original(uint32_t label, std::string text);
  // Asks the model about a text in NFC (`utf8`: its encoding, when the caller has it). An
  // answer equal to what the pre-pass saw takes what `ahead` found for it.
  ModelAnswer detect(std::u32string_view nfc_text, std::optional<std::string_view> utf8,
                     Candidates::Impl* ahead = nullptr);
  // Records the people's names of a pre-pass answer.
  void observe_names(const ModelPairs& pairs);
  void add_person(std::u32string name);
  std::u32string merged_name(std::u32string name) const;
  // Reads only what construction set up, so it may run on another thread during the run.
  std::unique_ptr<Candidates::Impl> gather(std::u32string_view text) const;
  // The model's answer for gathered candidates, found ahead of the labelling: recalled, or the
  // pre-pass's answer in case the model gives it again.
  void prepare_answer(Candidates::Impl& candidates, std::optional<Observation> observed) const;
  // Labels the gathered candidates with the model's answer, in named phases: every match in
  // order, people's names merged, overlaps resolved, where people first stand, the labels.
  Outcome finish(Candidates::Impl& candidates);
  Outcome resolve(std::u32string_view text) { return finish(*gather(text)); }
  std::vector<Match> ordered_matches(Candidates::Impl& candidates);
  void merge_person_names(std::vector<Match>& matches, CanonicalPool& pool);
  static std::vector<Match> without_overlaps(std::vector<Match> matches,
                                             Candidates::Impl& candidates);
  const std::string& key_for(const Match& m, const CanonicalPool& pool);
  std::unordered_map<uint32_t, size_t> first_occurrences(const std::vector<Match>& kept,
                                                         const Candidates::Impl& candidates);
  Outcome labelled(const std::vector<Match>& kept, const Candidates::Impl& candidates,
                   const std::unordered_map<uint32_t, size_t>& first_occurrence);
};

const std::string& Redactor::Impl::key_of(std::string_view kind, std::string_view value) {
  key_buffer.assign(kind).append(1, ':').append(value);
  return key_buffer;
}

const std::string& Redactor::Impl::key_of(std::string_view kind, std::u32string_view value) {
  key_buffer.assign(kind).append(1, ':');
  append_utf8(key_buffer, value);
  return key_buffer;
}

uint32_t Redactor::Impl::label_id(const std::string& name) {
  const auto found = label_ids.find(name);
  if (found != label_ids.end()) {
    return found->second;
  }
  const auto id = static_cast<uint32_t>(labels.size());
  labels.push_back({name, NO_ORIGINAL});
  label_ids.emplace(labels.back().name, id);
  return id;
}

const std::string& Redactor::Impl::next_number(const std::string& kind) {
  auto found = largest.find(kind);
  if (found == largest.end()) {
    std::string best;
    for (const auto& [key, label] : aliases) {
      const auto number = label_number(labels[label].name, kind);
      if (number && (best.empty() || decimal_less(best, *number))) {
        best = *number;
      }
    }
    found = largest.emplace(kind, std::move(best)).first;
  }
  return found->second;
}

void Redactor::Impl::record_label(const std::string& key, uint32_t label) {
  if (alias_index.contains(key)) {
    return;
  }
  aliases.emplace_back(key, label);
  alias_index.emplace(aliases.back().first, label);
  sorted_aliases.reset();
  for (auto& [kind, best] : largest) {
    const auto number = label_number(labels[label].name, kind);
    if (number && (best.empty() || decimal_less(best, *number))) {
      best = *number;
    }
  }
}

void Redactor::Impl::record_original(uint32_t label, std::string text) {
  labels[label].original = static_cast<uint32_t>(originals.size());
  originals.emplace_back(label, std::move(text));
  sorted_originals.reset();
}

template <class Original>
uint32_t Redactor::Impl::alias(std::string_view kind, const std::string& key, bool with_original,
                               Original&& original) {
  uint32_t label;
  const auto found = alias_index.find(key);
  if (found != alias_index.end()) {
    label = found->second;
  } else {
    const std::string kind_text(kind);
    const std::string& best = next_number(kind_text);
    label = label_id(kind_text + "_" + (best.empty() ? std::string("1") : decimal_successor(best)));
    record_label(key, label);
  }
  if (with_original && labels[label].original == NO_ORIGINAL) {
    const auto form = preferred.find(key);
    record_original(label, form != preferred.end() ? form->second : original());
  }
  return label;
}

bool Redactor::Impl::needs_original(const std::string& key) {
  if (preferred.contains(key)) {
    return false;
  }
  const auto found = alias_index.find(key);
  return found == alias_index.end() || labels[found->second].original == NO_ORIGINAL;
}

ModelAnswer Redactor::Impl::detect(std::u32string_view nfc_text,
                                   std::optional<std::string_view> utf8, Candidates::Impl* ahead) {
  if (ahead != nullptr && ahead->recalled) {
    if (!ahead->prepared) {
      invalid_answer();
    }
    return std::move(*ahead->prepared);
  }
  const Json answer = detector(utf8 ? std::string(*utf8) : encode_utf8(nfc_text));
  auto pairs = answer_pairs(answer);
  if (ahead != nullptr && ahead->prepared && pairs == ahead->observed) {
    return std::move(*ahead->prepared);
  }
  return matched_answer(decoded_records(pairs), nfc_text);
}

void Redactor::Impl::observe_names(const ModelPairs& pairs) {
  for (const auto& [kind, value] : pairs) {
    if (kind == KIND_NAMES[VARDELIN]) {
      add_person(strip_civility(normalize(decode_utf8(value))));
    }
  }
}

void Redactor::Impl::add_person(std::u32string name) {
  const size_t first_space = name.find(U' ');
  if (first_space != std::u32string::npos && !person_names.contains(name)) {
    const std::u32string first_word = name.substr(0, first_space);
    const std::u32string last_word = name.substr(name.rfind(U' ') + 1);
    for (const std::u32string* word : {&first_word, &last_word}) {
      if (word == &last_word && last_word == first_word) {
        break;
      }
      Names& names = names_by_word[*word];
      if (names.count++ == 0) {
        names.first = name;
      }
    }
  }
  person_names.insert(std::move(name));
}

// A short name known as the first or last word of exactly one full name becomes that name.
std::u32string Redactor::Impl::merged_name(std::u32string name) const {
  if (name.find(U' ') != std::u32string::npos) {
    return name;
  }
  const auto found = names_by_word.find(name);
  if (found != names_by_word.end() && found->second.count == 1) {
    return found->second.first;
  }
  return name;
}

std::unique_ptr<Candidates::Impl> Redactor::Impl::gather(std::u32string_view text) const {
  const auto slice = [text](size_t start, size_t end) { return text.substr(start, end - start); };
  auto candidates = std::make_unique<Candidates::Impl>(entity_canonical);
  candidates->text = text;
  CanonicalPool& pool = candidates->pool;
  const std::vector<LiteralMatcher::Hit> explicit_hits = explicit_matcher->find_all(text);
  candidates->explicit_matches.reserve(explicit_hits.size());
  for (const auto& hit : explicit_hits) {
    const uint32_t entity = pattern_entity[hit.pattern];
    candidates->explicit_matches.push_back({hit.start, hit.end, entity_kind[entity], entity});
  }
  std::vector<Match>& matches = candidates->builtin_matches;
  for (const auto& m : find_tag_shaped(text)) {
    matches.push_back(
        {m.start, m.end, CONFIDENTIEL, pool.intern(normalize(slice(m.start, m.end)))});
  }
  for (const auto& m : find_emails(text)) {
    matches.push_back({m.start, m.end, EMAIL, pool.intern(normalize(slice(m.start, m.end)))});
  }
  for (const auto& m : find_phones(text)) {
    matches.push_back(
        {m.start, m.end, TELEPHONE, pool.intern(phone_canonical(slice(m.start, m.end)))});
  }
  for (const auto& m : find_ibans(text)) {
    matches.push_back({m.start, m.end, IBAN, pool.intern(iban_canonical(slice(m.start, m.end)))});
  }
  return candidates;
}

void Redactor::Impl::prepare_answer(Candidates::Impl& candidates,
                                    std::optional<Observation> observed) const {
  if (!detector) {
    return;
  }
  const std::u32string_view text = candidates.text;
  if (recall) {
    if (std::optional<Json> answer =
            recall(candidates.utf8 ? *candidates.utf8 : encode_utf8(text))) {
      candidates.recalled = true;
      try {
        candidates.prepared = matched_answer(decoded_records(answer_pairs(*answer)), text);
      } catch (const DetectionError&) {
        // Refused in its turn, as the detector's answer would be.
      }
      return;
    }
  }
  if (observed) {
    candidates.observed = std::move(observed->m_records);
    try {
      candidates.prepared = matched_answer(decoded_records(candidates.observed), text);
    } catch (const DetectionError&) {
      // Not valid for this text: the main pass judges the answer that it receives.
    }
  }
}

Outcome Redactor::Impl::finish(Candidates::Impl& candidates) {
  std::vector<Match> matches = ordered_matches(candidates);
  if (detector) {
    merge_person_names(matches, candidates.pool);
  }
  const std::vector<Match> kept = without_overlaps(std::move(matches), candidates);
  return labelled(kept, candidates, first_occurrences(kept, candidates));
}

std::vector<Match> Redactor::Impl::ordered_matches(Candidates::Impl& candidates) {
  CanonicalPool& pool = candidates.pool;
  // Sources in their order: the rules, the model, then the built-in detectors.
  std::vector<Match> matches = std::move(candidates.explicit_matches);
  if (detector) {
    const ModelAnswer answer = detect(candidates.text, candidates.utf8, &candidates);
    std::vector<uint32_t> canonical;
    canonical.reserve(answer.records.size());
    for (const Record& record : answer.records) {
      canonical.push_back(pool.intern(normalize(record.value)));
    }
    for (const auto& hit : answer.hits) {
      matches.push_back(
          {hit.start, hit.end, answer.records[hit.pattern].kind, canonical[hit.pattern]});
    }
  }
  matches.insert(matches.end(), candidates.builtin_matches.begin(),
                 candidates.builtin_matches.end());
  // Earlier start first, then longer first; ties keep the order of the sources.
  std::stable_sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) {
    if (a.start != b.start) {
      return a.start < b.start;
    }
    return a.end - a.start > b.end - b.start;
  });
  return matches;
}

void Redactor::Impl::merge_person_names(std::vector<Match>& matches, CanonicalPool& pool) {
  rewrite_person_names(matches, [&](uint32_t name) {
    const uint32_t stripped = pool.intern(strip_civility(pool.get(name)));
    add_person(pool.get(stripped));
    return stripped;
  });
  // Every name of this text is known before any is merged.
  rewrite_person_names(matches,
                       [&](uint32_t name) { return pool.intern(merged_name(pool.get(name))); });
}

std::vector<Match> Redactor::Impl::without_overlaps(std::vector<Match> matches,
                                                    Candidates::Impl& candidates) {
  // A match reaching past the last kept span turns it into one confidential span.
  constexpr uint32_t MERGED = UINT32_MAX;
  std::vector<Match> kept;
  kept.reserve(matches.size());
  for (const Match& m : matches) {
    if (!kept.empty() && m.start < kept.back().end) {
      if (m.end > kept.back().end) {
        kept.back() = {kept.back().start, m.end, CONFIDENTIEL, MERGED};
      }
      continue;
    }
    kept.push_back(m);
  }
  for (Match& m : kept) {
    if (m.canonical == MERGED) {
      m.canonical =
          candidates.pool.intern(normalize(candidates.text.substr(m.start, m.end - m.start)));
    }
  }
  return kept;
}

const std::string& Redactor::Impl::key_for(const Match& m, const CanonicalPool& pool) {
  return key_of(KIND_NAMES[m.kind], pool.get(m.canonical));
}

std::unordered_map<uint32_t, size_t> Redactor::Impl::first_occurrences(
    const std::vector<Match>& kept, const Candidates::Impl& candidates) {
  // The real text of a person is the first occurrence of its canonical value in the text. It
  // is only looked for when it will be recorded (no preferred form, no real text yet), and all
  // such values are searched together in one pass.
  const CanonicalPool& pool = candidates.pool;
  std::unordered_map<uint32_t, size_t> first_occurrence;
  std::vector<uint32_t> searched;
  for (const Match& m : kept) {
    if (m.kind != VARDELIN || first_occurrence.contains(m.canonical)) {
      continue;
    }
    first_occurrence.emplace(m.canonical, NOWHERE);
    if (needs_original(key_for(m, pool))) {
      searched.push_back(m.canonical);
    }
  }
  if (!searched.empty()) {
    std::vector<std::u32string> names;
    names.reserve(searched.size());
    for (uint32_t id : searched) {
      names.push_back(pool.get(id));
    }
    const std::vector<size_t> first = LiteralMatcher(names).first_matches(candidates.text);
    for (size_t k = 0; k < searched.size(); ++k) {
      first_occurrence[searched[k]] = first[k];
    }
  }
  return first_occurrence;
}

Outcome Redactor::Impl::labelled(const std::vector<Match>& kept, const Candidates::Impl& candidates,
                                 const std::unordered_map<uint32_t, size_t>& first_occurrence) {
  const std::u32string_view text = candidates.text;
  const CanonicalPool& pool = candidates.pool;
  Outcome outcome;
  std::array<size_t, KIND_COUNT> counts{};
  std::vector<Kind> count_order;
  // The label of each canonical value met, for the first kind it was met with; a value met with
  // several kinds keeps the others in a map.
  std::vector<uint32_t> label_by_value(pool.size(), NO_LABEL);
  std::vector<Kind> kind_by_value(pool.size(), KIND_COUNT);
  std::unordered_map<uint64_t, uint32_t> label_of;
  const auto cached_label = [&](const Match& m) -> uint32_t* {
    if (kind_by_value[m.canonical] == KIND_COUNT) {
      kind_by_value[m.canonical] = m.kind;
    }
    if (kind_by_value[m.canonical] == m.kind) {
      return &label_by_value[m.canonical];
    }
    return &label_of.emplace((uint64_t{m.canonical} << 8) | m.kind, NO_LABEL).first->second;
  };
  outcome.replacements.reserve(kept.size());
  for (const Match& m : kept) {
    uint32_t* label = cached_label(m);
    if (*label == NO_LABEL) {
      const auto real_text = [&] {
        if (m.kind == VARDELIN) {
          const size_t first = first_occurrence.at(m.canonical);
          if (first != NOWHERE) {
            return encode_utf8(text.substr(first, pool.get(m.canonical).size()));
          }
        }
        return encode_utf8(text.substr(m.start, m.end - m.start));
      };
      *label = alias(KIND_NAMES[m.kind], key_for(m, pool), true, real_text);
    }
    outcome.replacements.push_back({m.start, m.end, labels[*label].name});
    if (counts[m.kind]++ == 0) {
      count_order.push_back(m.kind);
    }
  }
  for (Kind k : count_order) {
    outcome.counts[std::string(KIND_NAMES[k])] = counts[k];
  }
  return outcome;
}

Redactor::Redactor(const Json& rules, const Json& aliases, Detector detector, const Json& originals)
    : m_impl(std::make_unique<Impl>()) {
  validate_rules(rules);
  Impl& impl = *m_impl;
  if (!aliases.is_object() || !originals.is_object()) {
    throw InvalidValue("alias and originals tables must be objects");
  }
  for (const auto& [key, label] : aliases.items()) {
    if (!label.is_string()) {
      throw InvalidValue("alias labels must be texts");
    }
    impl.record_label(key, impl.label_id(label.get_ref<const std::string&>()));
  }
  for (const auto& [label, text] : originals.items()) {
    if (!text.is_string()) {
      throw InvalidValue("original values must be texts");
    }
    impl.record_original(impl.label_id(label), text.get<std::string>());
  }
  impl.detector = std::move(detector);

  std::vector<std::u32string> patterns;
  if (rules.contains("entities")) {
    for (const Json& entity : rules["entities"]) {
      const std::string& kind = entity["kind"].get_ref<const std::string&>();
      const Json& values = entity["values"];
      const std::string& first = values.front().get_ref<const std::string&>();
      const auto entity_index = static_cast<uint32_t>(impl.entity_kind.size());
      impl.entity_kind.push_back(kind_named(kind));
      impl.entity_canonical.push_back(normalize(decode_utf8(first)));
      impl.preferred.emplace(kind + ":" + encode_utf8(impl.entity_canonical.back()), first);
      for (const Json& value : values) {
        patterns.push_back(nfc(decode_utf8(value.get_ref<const std::string&>())));
        impl.pattern_entity.push_back(entity_index);
      }
    }
  }
  impl.explicit_matcher = std::make_unique<LiteralMatcher>(patterns);
}

Redactor::~Redactor() = default;
Redactor::Redactor(Redactor&&) noexcept = default;
Redactor& Redactor::operator=(Redactor&&) noexcept = default;

Sighting Redactor::sight(std::u32string text, std::optional<std::string> utf8) const {
  Sighting sighting;
  if (!m_impl->detector) {
    return sighting;
  }
  if (!(utf8 && below_combining(*utf8)) && !is_nfc(text)) {
    utf8 = encode_utf8(nfc(text));
  } else if (!utf8) {
    utf8 = encode_utf8(text);
  }
  sighting.m_model_text = std::move(*utf8);
  if (m_impl->recall) {
    if (std::optional<Json> answer = m_impl->recall(sighting.m_model_text)) {
      try {
        Observation seen;
        seen.m_records = answer_pairs(*answer);
        check_answer(seen.m_records, sighting.m_model_text);
        sighting.m_recalled = std::move(seen);
      } catch (const DetectionError&) {
        sighting.m_recalled_invalid = true;  // refused in its turn
      }
      sighting.m_model_text = std::string();
    }
  }
  return sighting;
}

Sighting Redactor::sight_utf8(std::string utf8) const {
  if (!m_impl->detector || below_combining(utf8)) {
    return sight(std::u32string(), std::move(utf8));
  }
  std::u32string text = decode_utf8(utf8);
  return sight(std::move(text), std::move(utf8));
}

Observation Redactor::observe(Sighting sighting) {
  if (!m_impl->detector) {
    return {};
  }
  if (sighting.m_recalled_invalid) {
    invalid_answer();
  }
  Observation seen;
  if (sighting.m_recalled) {
    seen = std::move(*sighting.m_recalled);
  } else {
    seen.m_records = answer_pairs(m_impl->detector(sighting.m_model_text));
    check_answer(seen.m_records, sighting.m_model_text);
  }
  m_impl->observe_names(seen.m_records);
  return seen;
}

Observation Redactor::observe(std::u32string_view text, std::optional<std::string_view> utf8) {
  return observe(
      sight(std::u32string(text), utf8 ? std::optional<std::string>(*utf8) : std::nullopt));
}

Observation Redactor::observe_utf8(std::string_view utf8) {
  return observe(sight_utf8(std::string(utf8)));
}

void Redactor::recall_from(Recall recall) {
  m_impl->recall = std::move(recall);
}

Resolution Redactor::resolve(std::u32string_view text) {
  Resolution resolution;
  if (is_nfc(text)) {
    reserve_large(resolution.text, text.size());
    resolution.text.assign(text);
  } else {
    resolution.text = nfc(text);
  }
  Outcome outcome = m_impl->resolve(resolution.text);
  resolution.replacements = std::move(outcome.replacements);
  resolution.counts = std::move(outcome.counts);
  return resolution;
}

Redaction Redactor::redact(std::u32string_view text) {
  // A text already in NFC is resolved in place: no copy of a text that may be large.
  if (is_nfc(text)) {
    Outcome outcome = m_impl->resolve(text);
    return {apply_replacements(text, outcome.replacements), std::move(outcome.counts)};
  }
  const std::u32string composed = nfc(text);
  Outcome outcome = m_impl->resolve(composed);
  return {apply_replacements(composed, outcome.replacements), std::move(outcome.counts)};
}

Candidates::Candidates(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
Candidates::~Candidates() = default;
Candidates::Candidates(Candidates&&) noexcept = default;
Candidates& Candidates::operator=(Candidates&&) noexcept = default;

Candidates Redactor::gather(std::u32string text, std::optional<std::string> utf8,
                            std::optional<Observation> observed) const {
  if (!(utf8 && below_combining(*utf8)) && !is_nfc(text)) {
    text = nfc(text);
    utf8.reset();
  }
  auto impl = m_impl->gather(text);
  impl->owned = std::move(text);
  impl->text = impl->owned;
  impl->utf8 = std::move(utf8);
  m_impl->prepare_answer(*impl, std::move(observed));
  return Candidates(std::move(impl));
}

EncodedRedaction Redactor::redact_utf8(Candidates&& candidates) {
  Candidates::Impl& impl = *candidates.m_impl;
  Outcome outcome = m_impl->finish(impl);
  std::string copy = impl.utf8
                         ? apply_replacements_utf8(impl.text, *impl.utf8, outcome.replacements)
                         : apply_replacements_utf8(impl.text, outcome.replacements);
  return {std::move(copy), std::move(outcome.counts)};
}

std::string Redactor::alias(std::string_view kind, std::string_view value,
                            const std::optional<std::string>& original) {
  const uint32_t label = m_impl->alias(kind, m_impl->key_of(kind, value), original.has_value(),
                                       [&original] { return *original; });
  return m_impl->labels[label].name;
}

Json Redactor::aliases_json() const {
  Json out = Json::object();
  auto& object = out.get_ref<Json::object_t&>();
  object.reserve(m_impl->aliases.size());
  for (const auto& [key, label] : m_impl->aliases) {
    object.emplace(key, Json(m_impl->labels[label].name));
  }
  return out;
}

Json Redactor::originals_json() const {
  Json out = Json::object();
  auto& object = out.get_ref<Json::object_t&>();
  object.reserve(m_impl->originals.size());
  for (const auto& [label, text] : m_impl->originals) {
    object.emplace(m_impl->labels[label].name, Json(text));
  }
  return out;
}

namespace {

// Positions 0 .. n - 1 in the order of the keys that `key_at` gives them, as the canonical
// layout sorts the members of an object.
template <class KeyAt>
std::vector<uint32_t> key_order(size_t n, KeyAt key_at) {
  std::vector<uint32_t> order(n);
  for (uint32_t i = 0; i < order.size(); ++i) {
    order[i] = i;
  }
  std::sort(order.begin(), order.end(),
            [&key_at](uint32_t a, uint32_t b) { return key_at(a) < key_at(b); });
  return order;
}

}  // namespace

const std::vector<uint32_t>& Redactor::Impl::alias_order() const {
  if (!sorted_aliases) {
    sorted_aliases = key_order(aliases.size(),
                               [this](uint32_t i) -> std::string_view { return aliases[i].first; });
  }
  return *sorted_aliases;
}

const std::vector<uint32_t>& Redactor::Impl::original_order() const {
  if (!sorted_originals) {
    sorted_originals = key_order(originals.size(), [this](uint32_t i) -> std::string_view {
      return labels[originals[i].first].name;
    });
  }
  return *sorted_originals;
}

void Redactor::write_aliases(std::string& out, size_t level) const {
  const Impl& impl = *m_impl;
  CanonicalObject object(out, level);
  for (const uint32_t i : impl.alias_order()) {
    object.key(impl.aliases[i].first);
    write_json_string(out, impl.labels[impl.aliases[i].second].name);
  }
  object.close();
}

void Redactor::write_originals(std::string& out, size_t level) const {
  const Impl& impl = *m_impl;
  CanonicalObject object(out, level);
  for (const uint32_t i : impl.original_order()) {
    const auto& [label, text] = impl.originals[i];
    object.key(impl.labels[label].name);
    write_json_string(out, text);
  }
  object.close();
}

bool Redactor::has_original(std::string_view label) const {
  const auto found = m_impl->label_ids.find(label);
  return found != m_impl->label_ids.end() &&
         m_impl->labels[found->second].original != Impl::NO_ORIGINAL;
}

std::pair<Json, Json> Redactor::take_tables() && {
  Impl& impl = *m_impl;
  impl.alias_order();
  impl.original_order();
  const std::vector<uint32_t> by_key = std::move(*impl.sorted_aliases);
  const std::vector<uint32_t> by_label = std::move(*impl.sorted_originals);
  // Everything but the tables' own entries goes first: the indexes, the names, the matchers.
  std::deque<Impl::Label> labels = std::move(impl.labels);
  std::deque<std::pair<std::string, uint32_t>> aliases = std::move(impl.aliases);
  std::vector<std::pair<uint32_t, std::string>> originals = std::move(impl.originals);
  m_impl.reset();

  Json originals_out = Json::object();
  auto& originals_object = originals_out.get_ref<Json::object_t&>();
  originals_object.reserve(originals.size());
  for (const uint32_t i : by_label) {
    auto& [label, text] = originals[i];
    originals_object.emplace(labels[label].name, Json(std::move(text)));
  }
  originals = {};
  Json aliases_out = Json::object();
  auto& aliases_object = aliases_out.get_ref<Json::object_t&>();
  aliases_object.reserve(aliases.size());
  for (const uint32_t i : by_key) {
    auto& [key, label] = aliases[i];
    aliases_object.emplace(std::move(key), Json(labels[label].name));
  }
  return {std::move(aliases_out), std::move(originals_out)};
}

bool Redactor::has_detector() const {
  return static_cast<bool>(m_impl->detector);
}

}  // namespace vardelin
