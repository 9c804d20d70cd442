// The model's answer to an inference event, validated and resolved against a fixed text: in
// one step, and as a preparation does it (the pre-pass on the text's bytes, the model's values
// found ahead on the loading side), which must agree.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/errors.h"
#include "common/json.h"
#include "common/utf8.h"
#include "redaction/redactor.h"

namespace {

// The copy of the text, or nothing when the answer was refused.
template <class Run>
std::optional<std::string> outcome(Run&& run) {
  try {
    return run();
  } catch (const vardelin::DetectionError&) {
  } catch (const vardelin::InvalidValue&) {
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string reply(reinterpret_cast<const char*>(data), size);
  const vardelin::Detector detector = [&](const std::string&) {
    try {
      return vardelin::parse_json(reply);
    } catch (const vardelin::InvalidValue&) {
      throw vardelin::DetectionError("La détection locale a échoué. Réessayez le traitement.");
    }
  };
  const std::u32string text =
      U"Madame Claire Martin, 12 rue des Lilas, claire.martin@exemple.fr, 06 12 34 56 78.";
  const std::string utf8 = vardelin::encode_utf8(text);
  const auto one_step = outcome([&]() -> std::string {
    vardelin::Redactor redactor(vardelin::Json::object(), vardelin::Json::object(), detector);
    redactor.observe(text);
    return vardelin::encode_utf8(redactor.redact(text).text);
  });
  const auto ahead = outcome([&]() -> std::string {
    vardelin::Redactor redactor(vardelin::Json::object(), vardelin::Json::object(), detector);
    vardelin::Observation seen = redactor.observe_utf8(utf8);
    return redactor.redact_utf8(redactor.gather(text, utf8, std::move(seen))).text;
  });
  if (one_step != ahead) {
    __builtin_trap();
  }
  return 0;
}
