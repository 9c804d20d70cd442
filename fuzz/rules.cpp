// The rules object of a request, validated and used for one redaction.
#include "redaction/rules.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/errors.h"
#include "common/json.h"
#include "redaction/redactor.h"

// Any bytes are parsed as JSON, checked as rules, and rules that pass redact one fixed French
// sentence.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    const vardelin::Json rules =
        vardelin::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
    // Validation comes first, so the Redactor is only built from rules that validate_rules
    // accepted.
    vardelin::validate_rules(rules);
    vardelin::Redactor redactor(rules);
    redactor.redact(U"Jean Dupont, IBAN FR76 3000 6000 0112 3456 7890 189, le 3 mars 2024.");
  } catch (const vardelin::InvalidValue&) {
  }
  return 0;
}
