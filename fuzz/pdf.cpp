// A PDF's text extracted.
#include "pdf/pdf.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    vardelin::pdf::extract_text(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const vardelin::InvalidValue&) {
  }
  return 0;
}
