// The model's answer to an inference event, validated and resolved against a fixed text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/errors.h"
#include "common/json.h"
#include "redaction/redactor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string reply(reinterpret_cast<const char*>(data), size);
  const vardelin::Detector detector = [&](const std::string&) {
    try {
      return vardelin::parse_json(reply);
    } catch (const vardelin::InvalidValue&) {
      throw vardelin::DetectionError("La détection locale a échoué. Réessayez le traitement.");
    }
  };
  try {
    vardelin::Redactor redactor(vardelin::Json::object(), vardelin::Json::object(), detector);
    const std::u32string text =
        U"Madame Claire Martin, 12 rue des Lilas, claire.martin@exemple.fr, 06 12 34 56 78.";
    redactor.observe(text);
    redactor.redact(text);
  } catch (const vardelin::DetectionError&) {
  } catch (const vardelin::InvalidValue&) {
  }
  return 0;
}
