#pragma once

// The Redactor: one per preparation run. It resolves texts into labelled spans from the
// user's rules, the local model and the built-in detectors, and gives every distinct value
// one stable label across all pieces of the run.
//
//   vardelin::Redactor redactor(rules, stored_aliases, detector);
//   redactor.observe(text_a);                  // pre-pass, with a model only
//   auto [copy, counts] = redactor.redact(text_a);
//   store(redactor.aliases_json(), redactor.originals_json());

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "redaction/rules.h"

namespace vardelin {

// The local model: given a text in NFC (UTF-8), returns its raw answer (expected to be a list
// of {kind, value} records). Throws DetectionError when the model fails.
using Detector = std::function<Json(const std::string& nfc_text)>;

// Answers that the model gave before and that its detector keeps: the stored answer for a text
// in NFC (UTF-8), or nothing when none is kept. Unlike the detector, it may be called from any
// thread: a preparation asks it ahead, on its loading thread, and only texts that it never saw
// go to the model on the run's own thread. Throws what reading a stored answer throws.
using Recall = std::function<std::optional<Json>(const std::string& nfc_text)>;

// The identifier of the application's local model, recorded with every preparation that used it
// and part of the key of every cached answer.
inline constexpr std::string_view DETECTOR_ID = "privacy-7ffa9a04-q4+ner-263e82c0-q8:spans-v1";

// Result of resolve: the NFC text, replacements in increasing order, and counts
// (an insertion-ordered object kind -> number of spans, in order of first occurrence).
struct Resolution {
  std::u32string text;
  std::vector<Replacement> replacements;
  Json counts = Json::object();
};

// Result of redact: the pseudonymised text (NFC) and the counts.
struct Redaction {
  std::u32string text;
  Json counts = Json::object();
};

// Result of redact_utf8: the pseudonymised text (NFC) encoded as UTF-8, and the counts.
struct EncodedRedaction {
  std::string text;
  Json counts = Json::object();
};

class Redactor;

// The (kind, value) pairs of a model's answer, as given.
using ModelPairs = std::vector<std::pair<std::string, std::string>>;

// What the model answered for a text in the pre-pass, as (kind, value) pairs. Given back to
// gather with the piece's text in the main pass, it lets the model's values be found ahead of
// their turn: the model is still asked again, and what was found is used only when it answers
// the same.
class Observation {
 private:
  friend class Redactor;
  ModelPairs m_records;
};

// A text made ready for the pre-pass, on any thread: its NFC form as the model receives it and,
// when the answer could be recalled, that answer already checked against the text.
class Sighting {
 private:
  friend class Redactor;
  std::string m_model_text;  // empty once the answer is recalled
  std::optional<Observation> m_recalled;
  bool m_recalled_invalid = false;
};

// The spans of one text that the rules and the built-in detectors find, gathered before the
// model and before any label. Gathering reads nothing that a run changes, so a preparation can
// gather the next pieces on another thread while it labels the current one. Valid as long as
// the Redactor that gathered it.
class Candidates {
 public:
  ~Candidates();
  Candidates(Candidates&&) noexcept;
  Candidates& operator=(Candidates&&) noexcept;

 private:
  friend class Redactor;
  struct Impl;
  explicit Candidates(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

class Redactor {
 public:
  // Validates the rules (throws ValidationError) and copies the given tables.
  // `aliases` is an object key -> label (insertion order kept), `originals` label -> text.
  explicit Redactor(const Json& rules, const Json& aliases = Json::object(), Detector detector = {},
                    const Json& originals = Json::object());
  ~Redactor();
  Redactor(Redactor&&) noexcept;
  Redactor& operator=(Redactor&&) noexcept;

  // Pre-pass: records the people's names that the model finds; no label. `utf8`, when given,
  // is the text's own encoding, sent to the model instead of encoding the text again. Throws
  // DetectionError.
  Observation observe(std::u32string_view text,
                      std::optional<std::string_view> utf8 = std::nullopt);
  // observe for a text given only as valid UTF-8 (no byte-order mark).
  Observation observe_utf8(std::string_view utf8);
  // observe in two halves: sight() makes a text ready (in NFC, its answer recalled and checked
  // when the detector keeps it) and may run on another thread; observe() then asks the model if
  // need be and records the names, in order. Valid UTF-8 without byte-order mark is decoded only
  // when it may not be in NFC.
  Sighting sight(std::u32string text, std::optional<std::string> utf8 = std::nullopt) const;
  Sighting sight_utf8(std::string utf8) const;
  Observation observe(Sighting sighting);
  // Lets the run recall kept answers ahead instead of asking the detector (see Recall).
  void recall_from(Recall recall);
  // Resolves a text into labelled spans. Throws DetectionError.
  Resolution resolve(std::u32string_view text);
  // resolve, then splice the tags into the NFC text. Throws DetectionError.
  Redaction redact(std::u32string_view text);
  // The first half of redact; safe to call from another thread while the run goes on (but not
  // while this object is moved or destroyed). A text already in NFC is kept, not copied. `utf8`,
  // when given, is the text's own encoding: if the text is in NFC, redact_utf8 cuts the copy from
  // it instead of encoding the text again. `observed`, when given, is what the pre-pass saw the
  // model answer for this piece.
  Candidates gather(std::u32string text, std::optional<std::string> utf8 = std::nullopt,
                    std::optional<Observation> observed = std::nullopt) const;
  // The second half: the model's matches, names, overlaps and labels, then the splicing,
  // straight into UTF-8. redact_utf8(gather(text)).text equals encode_utf8(redact(text).text).
  // Throws DetectionError.
  EncodedRedaction redact_utf8(Candidates&& candidates);
  // The label for a kind and canonical value, recording `original` for a new label.
  std::string alias(std::string_view kind, std::string_view value,
                    const std::optional<std::string>& original = std::nullopt);

  // The alias table (key -> label, insertion order) and originals table (label -> text).
  Json aliases_json() const;
  Json originals_json() const;
  // Both tables written into `out` as canonical JSON objects at depth `level`, byte for byte as
  // write_json_at of aliases_json() and originals_json() writes them, without building either:
  // a large dossier holds hundreds of thousands of labels.
  void write_aliases(std::string& out, size_t level) const;
  void write_originals(std::string& out, size_t level) const;
  // True when `label` is in originals_json().
  bool has_original(std::string_view label) const;
  // Both tables as aliases_json() and originals_json() hold them, their members in key order
  // (as a canonical file holds them), taken out of the redactor: its texts are moved, and what
  // it holds besides is freed first. The redactor is then empty and may only be destroyed.
  std::pair<Json, Json> take_tables() &&;
  bool has_detector() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace vardelin
