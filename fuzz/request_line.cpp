// A gateway request line: the strict JSON parse and the raw id that the response echoes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/errors.h"
#include "common/json.h"
#include "common/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  if (!vardelin::is_valid_utf8(line)) {
    return 0;
  }
  try {
    const vardelin::Json request = vardelin::parse_json(line);
    if (request.is_object() && request.contains("id")) {
      const auto raw = vardelin::raw_member(line, "id");
      // The raw text of the id must be the id itself.
      if (!raw || vardelin::parse_json(*raw) != request["id"]) {
        __builtin_trap();
      }
    }
  } catch (const vardelin::InvalidValue&) {
  }
  return 0;
}
