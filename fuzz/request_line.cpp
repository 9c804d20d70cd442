// A gateway request line: the strict JSON parse, which must agree with nlohmann's own parser
// (parse_json takes a faster road), the parse that keeps only some members, and the raw id that
// the response echoes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/errors.h"
#include "common/json.h"
#include "common/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  if (!vardelin::is_valid_utf8(line)) {
    return 0;
  }
  std::optional<vardelin::Json> reference;
  try {
    reference = vardelin::Json::parse(line);
  } catch (const nlohmann::json::exception&) {
  }
  try {
    const vardelin::Json request = vardelin::parse_json(line);
    // Accepted by both, with the same value.
    if (!reference || request.dump() != reference->dump() || request != *reference) {
      __builtin_trap();
    }
    // Keeping some members gives the same members as the whole parse.
    const vardelin::Json kept = vardelin::parse_json_members(line, {"id", "method"});
    if (request.is_object()) {
      vardelin::Json expected = vardelin::Json::object();
      for (const auto& [key, value] : request.items()) {
        if (key == "id" || key == "method") {
          expected[key] = value;
        }
      }
      if (kept.dump() != expected.dump()) {
        __builtin_trap();
      }
    } else if (kept.dump() != request.dump()) {
      __builtin_trap();
    }
    if (request.is_object() && request.contains("id")) {
      const auto raw = vardelin::raw_member(line, "id");
      // The raw text of the id must be the id itself.
      if (!raw || vardelin::parse_json(*raw) != request["id"]) {
        __builtin_trap();
      }
    }
  } catch (const vardelin::InvalidValue&) {
    // Refused: nlohmann refuses it too, unless only the depth bound did.
    if (reference && line.find_first_of("[{") == std::string_view::npos) {
      __builtin_trap();
    }
  }
  return 0;
}
