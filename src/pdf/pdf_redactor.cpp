/*
 * Adapts a Redactor to redact's Resolver form, so the Redactor's own resolve finds the spans to
 * replace.
 */
#include "pdf/pdf.h"

namespace vardelin::pdf {

PdfRedaction redact(std::string_view pdf_bytes, Redactor& redactor) {
  // Capturing by reference is enough: the lambda is called only while this redact call runs.
  return redact(pdf_bytes,
                [&redactor](std::u32string_view text) { return redactor.resolve(text); });
}

}  // namespace vardelin::pdf
