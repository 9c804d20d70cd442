// An assistant's text: the export reference and the strict restoration of its tags.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/errors.h"
#include "common/json.h"
#include "restoration/restore.h"

// Each input is scanned for the export reference and then restored against three fixed originals,
// and both results are discarded.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The third value holds "$1" and a backslash, characters that are special in regex replacement
  // strings.
  const vardelin::Json originals = {{"VARDELIN_1", "Jean Dupont"},
                                    {"EMAIL_1", "jean@exemple.fr"},
                                    {"ORGANISATION_12", "Société $1 \\n"}};
  // An InvalidValue from either call ends the run normally, and a refusal by export_reference
  // skips restore_text.
  try {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    vardelin::export_reference(text);
    vardelin::restore_text(text, originals);
  } catch (const vardelin::InvalidValue&) {
  }
  return 0;
}
