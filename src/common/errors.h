#pragma once

// The engine's error kinds. Every refusal shown to a user is a WorkspaceError; the other
// invalid-value kinds are turned into a generic message at the gateway.
//
//   try { ... } catch (const vardelin::WorkspaceError& e) { show(e.what()); }
//   catch (const vardelin::InvalidValue&) { show(generic); }

#include <stdexcept>
#include <string>
#include <string_view>

namespace vardelin {

// Base of every "bad value" failure: malformed input, refused operations, bad documents.
class InvalidValue : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A refusal carrying one French message meant for the user, shown unchanged.
class WorkspaceError : public InvalidValue {
 public:
  using InvalidValue::InvalidValue;
};

// Refuses the operation with its message for the user.
[[noreturn]] inline void refuse(std::string_view message) {
  throw WorkspaceError(std::string(message));
}

// A plain validation failure (rules, restoration text) with a French message.
class ValidationError : public InvalidValue {
 public:
  using InvalidValue::InvalidValue;
};

// Malformed JSON text, or JSON nested too deeply to handle.
class JsonError : public InvalidValue {
 public:
  using InvalidValue::InvalidValue;
};

// Bytes that are not valid UTF-8, or code points that cannot be encoded.
class DecodeError : public InvalidValue {
 public:
  using InvalidValue::InvalidValue;
};

// A document that cannot be handled; reason() is the piece's exclusion reason code (also its
// message).
class DocumentError : public InvalidValue {
 public:
  explicit DocumentError(const std::string& reason) : InvalidValue(reason), m_reason(reason) {}
  const std::string& reason() const { return m_reason; }

 private:
  std::string m_reason;
};

// A PDF that cannot be handled.
class PdfError : public DocumentError {
 public:
  using DocumentError::DocumentError;
};

// A Word document that cannot be handled.
class DocxError : public DocumentError {
 public:
  using DocumentError::DocumentError;
};

// A failure of the local detection model; it ends the whole preparation.
class DetectionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace vardelin
