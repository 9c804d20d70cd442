#pragma once

// What the local model answers for a text, judged as the engine judges it: the shape of the
// answer, its values decoded, and every value standing in the text exactly as given.

#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "redaction/literal_matcher.h"
#include "redaction/redactor.h"
#include "vocabulary/vocabulary.h"

namespace vardelin {

// One record of a validated model answer.
struct Record {
  Kind kind;
  std::u32string value;
};

// A validated model answer and where its values stand in the text.
struct ModelAnswer {
  std::vector<Record> records;
  // The matches of each record's value (pattern index = record index).
  std::vector<LiteralMatcher::Hit> hits;
};

// Throws the DetectionError of an answer that the engine refuses.
[[noreturn]] void invalid_answer();

// The kind of that name, which the caller has checked.
Kind kind_named(std::string_view name);

// The (kind, value) pairs of a raw model answer, as given; any other shape is invalid.
ModelPairs answer_pairs(const Json& answer);

// The records of an answer's pairs; a value that is not UTF-8 or holds only whitespace is
// invalid.
std::vector<Record> decoded_records(const ModelPairs& pairs);

// The records with their matches in the text; every value must stand in the text exactly as
// given.
ModelAnswer matched_answer(std::vector<Record> records, std::u32string_view nfc_text);

// Throws unless the pairs make a valid answer for the text (NFC, UTF-8), as the main pass
// would judge them.
void check_answer(const ModelPairs& pairs, std::string_view nfc_utf8);

}  // namespace vardelin
