// A PDF's text extracted.
#include "pdf/pdf.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Documents that need the whole content work bound are refused the same way at a fraction
  // of it; at the full bound such inputs take all the run's time.
  vardelin::pdf::testing::limit_content_work(size_t{4} << 20);
  try {
    vardelin::pdf::extract_text(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const vardelin::InvalidValue&) {
  }
  return 0;
}
