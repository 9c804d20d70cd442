#pragma once

// The engine's own words, shared by its modules and by the applications that read its answers:
// the kinds of value that become tags, the statuses of a piece, the export reference, and the
// ids of pieces and of folders of copies (a folder connected for agents has an id of another
// form, DOSSIER_ID_PREFIX in the agent catalogue).
//
//   std::string label = std::string(vardelin::KIND_NAMES[vardelin::EMAIL]) + "_1";
//   if (status == vardelin::status::APPROVED) { ... }
//   std::string marker = vardelin::export_marker(export_id);  // "[DOSSIER_<id>]"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vardelin {

// The kinds of value, in the order of the redactor's passes and of its counts.
enum Kind : uint8_t {
  VARDELIN,
  ORGANISATION,
  ADRESSE,
  CONFIDENTIEL,
  TELEPHONE,
  IDENTIFIANT,
  DATE,
  EMAIL,
  IBAN,
  KIND_COUNT
};

// Each kind's name: the word of its tags ("[EMAIL_3]") and of the counts.
inline constexpr std::array<std::string_view, KIND_COUNT> KIND_NAMES = {
    "VARDELIN",    "ORGANISATION", "ADRESSE", "CONFIDENTIEL", "TELEPHONE",
    "IDENTIFIANT", "DATE",         "EMAIL",   "IBAN"};

// The kinds a user's rules may use, in the order the messages list them.
inline constexpr std::span<const std::string_view> RULE_KINDS(KIND_NAMES.data(), 4);

// The kinds the local model may return: the rule kinds and four more (IBANs are the engine's
// own to find).
inline constexpr std::span<const std::string_view> MODEL_KINDS(KIND_NAMES.data(), 8);

// True when `kind` is one of RULE_KINDS, or of MODEL_KINDS.
bool is_rule_kind(std::string_view kind);
bool is_model_kind(std::string_view kind);

// The statuses of a piece in a session state. Every prepared piece has one of the first four;
// a folder not prepared yet lists its files as PENDING.
namespace status {
inline constexpr std::string_view REVIEW_REQUIRED = "review_required";
inline constexpr std::string_view APPROVED = "approved";
inline constexpr std::string_view STALE = "stale";
inline constexpr std::string_view EXCLUDED = "excluded";
inline constexpr std::string_view PENDING = "pending";
}  // namespace status

// The statuses that a state counts, in the order of its "counts".
inline constexpr std::array<std::string_view, 4> COUNTED_STATUSES = {
    status::REVIEW_REQUIRED, status::APPROVED, status::STALE, status::EXCLUDED};

// The word of the export reference, "[DOSSIER_" 32 lower-case hex digits "]", which an
// assistant keeps at the top of its answer. Damaged forms of it are refused like damaged tags.
inline constexpr std::string_view EXPORT_WORD = "DOSSIER";

// The export reference of the export `export_id`.
std::string export_marker(std::string_view export_id);

// A piece's id in a workspace state: "piece-" and at least four digits ("piece-0007").
inline constexpr std::string_view PIECE_ID_PREFIX = "piece-";
// The folder of copies of one source folder in an export: "dossier-0012".
inline constexpr std::string_view COPY_FOLDER_ID_PREFIX = "dossier-";

}  // namespace vardelin
