// A Word document converted to Markdown.
#include "docx/docx.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/errors.h"

// Any bytes are taken as a Word document and converted, and the Markdown is discarded.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Only InvalidValue, the refusal, is caught.
  try {
    vardelin::docx::to_markdown(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const vardelin::InvalidValue&) {
  }
  return 0;
}
