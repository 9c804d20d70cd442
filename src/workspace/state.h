#pragma once

// The state document of a workspace ("state.json") as typed members, with the one function
// that reads it and the one that writes it back.
//
//   WorkspaceState state = read_state(parse_json(bytes));  // throws WorkspaceError
//   std::string bytes = encoded_state(state);  // encoded(state_json(state)), without copies
//
// A document edited by hand may hold a member of another type than the engine writes, or a
// member of another name: loading has always accepted them, and a document written back keeps
// them. Such members stay in `other`, as read, and the typed member is then absent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"

namespace vardelin {

class Redactor;

// The status of a piece, as its file entry stores it (stale is derived, never stored, but a
// document that says it is read as it says).
enum class PieceStatus : uint8_t { review_required, approved, stale, excluded };

std::string_view status_word(PieceStatus status);
// Nothing for a word that is no status.
std::optional<PieceStatus> status_of_word(std::string_view word);

// One piece of `files`.
struct FileEntry {
  std::string id;
  // Nothing when the document holds a word that is no status; `other` keeps it.
  std::optional<PieceStatus> status;
  std::optional<std::string> kind;
  std::optional<std::string> revision;
  std::optional<std::string> source_hash;
  std::optional<std::string> output_hash;
  std::optional<std::string> output;
  std::optional<std::string> copy;
  std::optional<std::string> reason;
  // Kind of value -> number of spans replaced, as the redactor counts them.
  std::optional<Json> detections;
  Json other = Json::object();
};

// The member `key` of an entry as the document holds it; nothing when it is absent.
std::optional<Json> entry_member(const FileEntry& entry, std::string_view key);

// A text member of an entry (&FileEntry::kind, ...), empty when absent. Throws InvalidValue when
// the document holds it with another type: a path or kind to work with cannot be made of it.
std::string entry_text(const FileEntry& entry, std::optional<std::string> FileEntry::*member);

struct WorkspaceState {
  // The number as read: SCHEMA_VERSION.
  Json schema;
  std::optional<std::string> engine;
  std::string source;
  Json rules = Json::object();
  std::optional<std::string> policy_hash;
  // Alias key -> label, the redactor's table.
  Json aliases = Json::object();
  // Label -> real text; absent in documents of older engines.
  std::optional<Json> originals;
  std::optional<Json> archived_originals;
  // Relative path -> entry, in the document's order (the inventory's).
  std::vector<std::pair<std::string, FileEntry>> files;
  // Directory prefix -> folder id.
  Json folders = Json::object();
  std::optional<long long> next_id;
  // Absent, null (no model was used) or the detector identifier.
  std::optional<std::optional<std::string>> detector;
  Json other = Json::object();

  // The identifier of the model that the preparation used, when it used one.
  std::optional<std::string> model() const;
};

// The state of a parsed "state.json"; refuses with loading's messages a document that the
// workspace cannot serve.
WorkspaceState read_state(Json document);

// The document of a state, for `encoded`.
Json state_json(const WorkspaceState& state);

// The bytes of the state's file, encoded(state_json(state)), without a copy of its tables of
// labels: a large dossier holds hundreds of thousands, and every save writes them. The tables
// are lent to the document while it is encoded, and the state holds them again on return.
std::string encoded_state(WorkspaceState& state);
// The bytes of the state's file when its tables `aliases` and `originals` are the redactor's,
// byte for byte encoded_state of the state holding aliases_json() and originals_json(), written
// straight from the redactor's tables (the state's own are not read).
std::string encoded_state(WorkspaceState& state, const Redactor& tables);
// Puts the members of the state's objects in key order, and its files by relative path, as
// reading back the file written of it gives them: a state handed on without being read again
// must be the one that would have been read.
void in_key_order(WorkspaceState& state);
Json files_json(const std::vector<std::pair<std::string, FileEntry>>& files);

}  // namespace vardelin
