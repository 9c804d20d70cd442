/*
 * Checks a kind name against the first four or first eight entries of KIND_NAMES, and builds the
 * bracketed export reference from EXPORT_WORD and an export id.
 */
#include "vocabulary/vocabulary.h"

#include <algorithm>

namespace vardelin {

bool is_rule_kind(std::string_view kind) {
  return std::find(RULE_KINDS.begin(), RULE_KINDS.end(), kind) != RULE_KINDS.end();
}

bool is_model_kind(std::string_view kind) {
  return std::find(MODEL_KINDS.begin(), MODEL_KINDS.end(), kind) != MODEL_KINDS.end();
}

// The id is appended as given, without any check of its form: "ab12" gives "[DOSSIER_ab12]".
std::string export_marker(std::string_view export_id) {
  std::string marker = "[";
  marker += EXPORT_WORD;
  marker += "_";
  marker += export_id;
  marker += "]";
  return marker;
}

}  // namespace vardelin
