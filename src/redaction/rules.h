#pragma once

// The rules object and its validation, the comparison key of a value, civility removal, label
// suffixes, splicing of tags into a text and the suggestions of duplicate people's labels. The
// kinds of value are the engine's vocabulary (vocabulary/vocabulary.h).
//
//   vardelin::validate_rules(rules);                       // throws ValidationError
//   std::u32string key = vardelin::normalize(U"ÉLODIE");   // U"élodie"
//   std::string suffix = vardelin::normalize_label("Jean-Pierre");  // "JEAN_PIERRE"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "vocabulary/vocabulary.h"

namespace vardelin {

// The version of the rules engine, recorded in workspace states and preparation policies.
inline constexpr std::string_view ENGINE_VERSION = "rules-v3";

// One span to replace: [start, end) in code points of the NFC text, and its label.
struct Replacement {
  size_t start = 0;
  size_t end = 0;
  std::string label;
  bool operator==(const Replacement&) const = default;
};

// The comparison key of a value: NFC, then full case folding (ÉLODIE -> élodie, Straße ->
// strasse). The result need not be in NFC.
std::u32string normalize(std::u32string_view text);

// normalize over UTF-8; throws DecodeError when the bytes are not UTF-8.
std::string normalize(std::string_view utf8);

// Removes one leading French civility ("mme", "m.", "maître"...) followed by whitespace from an
// already normalised name; returns the text unchanged when there is none.
std::u32string strip_civility(std::u32string_view name);

// strip_civility over UTF-8; throws DecodeError when the bytes are not UTF-8.
std::string strip_civility(std::string_view utf8);

// Turns a user's label text into a label suffix made of A-Z, 0-9 and single inner underscores
// (Société Générale -> SOCIETE_GENERALE); may be empty.
std::string normalize_label(std::u32string_view text);

// normalize_label over UTF-8; throws DecodeError when the bytes are not UTF-8.
std::string normalize_label(std::string_view utf8);

// Returns the rules unchanged when they are valid; throws ValidationError with the first
// failing check's message otherwise.
const Json& validate_rules(const Json& rules);

// The text with each [start, end) range replaced by "[label]"; the ranges are in increasing
// order and do not overlap. Throws std::out_of_range when a range lies outside the text.
std::u32string apply_replacements(std::u32string_view text,
                                  const std::vector<Replacement>& replacements);

// apply_replacements encoded as UTF-8, in one pass. Also throws DecodeError for a code point
// that UTF-8 cannot carry.
std::string apply_replacements_utf8(std::u32string_view text,
                                    const std::vector<Replacement>& replacements);

// The same, cut from `utf8`, the text's own encoding, rather than encoding the text again.
// Also throws std::invalid_argument when `utf8` is not as long as that encoding.
std::string apply_replacements_utf8(std::u32string_view text, std::string_view utf8,
                                    const std::vector<Replacement>& replacements);

// Suggestions of people's labels that name the same person: for each one-word name (label
// "VARDELIN_..." -> real text in `originals`) with exactly one longer name containing it as its
// first or last word, an object {"short": label, "full": label}. Returns a JSON array.
Json suggest_duplicates(const Json& originals);

}  // namespace vardelin
