/*
 * Converts a parsed workspace state document to the typed WorkspaceState and back, then encodes it
 * to bytes. read_state checks the schema and the required members, reads each file entry through
 * read_entry, and moves every member into its typed field, or into `other` when its type or name
 * does not fit; state_json rebuilds the document the same way in reverse. encoded_state does not
 * copy the large label tables: LentTables moves them into the document while it is encoded and
 * returns them to the state even when encoding throws. in_key_order sorts objects and files so
 * that a state kept in memory matches the one that reading back its written file would give.
 */
#include "workspace/state.h"

#include <algorithm>
#include <array>
#include <climits>

#include "common/errors.h"
#include "redaction/redactor.h"
#include "storage/digest.h"
#include "storage/files.h"
#include "vocabulary/vocabulary.h"

namespace vardelin {
namespace {

// The refusal for a document that lacks a required member or holds one with the wrong type.
constexpr std::string_view INCOMPLETE = "Espace de travail incomplet.";

// status_word indexes this array by the enum's value, so the entries must stay in the enum's
// declaration order: review_required is 0, approved 1, stale 2, excluded 3.
constexpr std::array<std::pair<PieceStatus, std::string_view>, 4> STATUS_WORDS = {{
    {PieceStatus::review_required, status::REVIEW_REQUIRED},
    {PieceStatus::approved, status::APPROVED},
    {PieceStatus::stale, status::STALE},
    {PieceStatus::excluded, status::EXCLUDED},
}};

// Moves a text value into `to`; false when it holds another type.
bool take_text(Json& value, std::optional<std::string>& to) {
  // A value of another type is left untouched, so the caller can still move it into `other` as
  // read.
  if (!value.is_string()) {
    return false;
  }
  to = std::move(value.get_ref<std::string&>());
  return true;
}

// Only a present member is written, so a member absent from the state stays absent from the
// document instead of becoming null.
void put(Json& document, const char* key, const std::optional<std::string>& value) {
  if (value) {
    document[key] = *value;
  }
}

void put(Json& document, const char* key, const std::optional<Json>& value) {
  if (value) {
    document[key] = *value;
  }
}

// A member lands in `other` only when its typed field stayed empty, so for a state built by
// read_state these keys do not overwrite members written before.
void put_other(Json& document, const Json& other) {
  for (const auto& [key, value] : other.items()) {
    document[key] = value;
  }
}

// The text members of an entry, by name.
using TextMember = std::optional<std::string> FileEntry::*;
// The JSON names of the optional text members of an entry. Reading, writing, entry_member and
// entry_text all use this one table, so a text member is added here once.
constexpr std::array<std::pair<std::string_view, TextMember>, 7> ENTRY_TEXTS = {{
    {"kind", &FileEntry::kind},
    {"revision", &FileEntry::revision},
    {"source_hash", &FileEntry::source_hash},
    {"output_hash", &FileEntry::output_hash},
    {"output", &FileEntry::output},
    {"copy", &FileEntry::copy},
    {"reason", &FileEntry::reason},
}};

// A linear search over the seven names; nullptr for any other key, which callers take as "not a
// text member".
TextMember text_member(std::string_view key) {
  for (const auto& [name, member] : ENTRY_TEXTS) {
    if (name == key) {
      return member;
    }
  }
  return nullptr;
}

// Consumes `document`: its values are moved into the entry. A non-object, or a missing or non-text
// id or status, refuses the whole state with INCOMPLETE.
FileEntry read_entry(Json& document) {
  if (!document.is_object()) {
    refuse(INCOMPLETE);
  }
  const auto id = document.find("id");
  const auto word = document.find("status");
  // Both members are checked as strings here because the loop below reads them with get_ref
  // without checking again.
  if (id == document.end() || !id->is_string() || word == document.end() || !word->is_string()) {
    refuse(INCOMPLETE);
  }
  FileEntry entry;
  for (auto& [key, value] : document.items()) {
    bool typed = true;
    if (key == "id") {
      entry.id = std::move(value.get_ref<std::string&>());
    } else if (key == "status") {
      // A word that is no status, such as "pending", leaves status empty and typed false, so the
      // word is kept in other["status"] and written back as read.
      entry.status = status_of_word(value.get_ref<const std::string&>());
      typed = entry.status.has_value();
    } else if (key == "detections") {
      // Detections are taken whatever their type; no type check applies to them.
      entry.detections = std::move(value);
    } else if (const TextMember member = text_member(key)) {
      typed = take_text(value, entry.*member);
    } else {
      typed = false;
    }
    // Each member that did not fit its typed field is kept under its own name with its value as
    // read.
    if (!typed) {
      entry.other[key] = std::move(value);
    }
  }
  return entry;
}

// Reverses read_entry: id is always written, status only when typed (otherwise `other` holds the
// word), then each present text member, detections and `other`.
Json entry_json(const FileEntry& entry) {
  Json document = Json::object();
  document["id"] = entry.id;
  if (entry.status) {
    document["status"] = status_word(*entry.status);
  }
  for (const auto& [name, member] : ENTRY_TEXTS) {
    // The name is a string_view, which need not be null-terminated, so it goes through a
    // std::string to get a C string for put.
    put(document, std::string(name).c_str(), entry.*member);
  }
  put(document, "detections", entry.detections);
  put_other(document, entry.other);
  return document;
}

}  // namespace

// A direct lookup by the enum's value, relying on STATUS_WORDS following the enum's order.
std::string_view status_word(PieceStatus status) {
  return STATUS_WORDS[static_cast<size_t>(status)].second;
}

// Compares the word with the four status words; any other word, the empty one included, gives
// nothing.
std::optional<PieceStatus> status_of_word(std::string_view word) {
  for (const auto& [status, name] : STATUS_WORDS) {
    if (name == word) {
      return status;
    }
  }
  return std::nullopt;
}

// Looks in the typed fields first, then in `other`. For a status stored as an unknown word the
// typed field is empty, so the search falls through to other["status"] and returns the word as the
// document held it.
std::optional<Json> entry_member(const FileEntry& entry, std::string_view key) {
  if (key == "id") {
    return Json(entry.id);
  }
  if (key == "status" && entry.status) {
    return Json(status_word(*entry.status));
  }
  if (key == "detections" && entry.detections) {
    return entry.detections;
  }
  if (const TextMember member = text_member(key); member && entry.*member) {
    return Json(*(entry.*member));
  }
  const auto it = entry.other.find(key);
  return it == entry.other.end() ? std::nullopt : std::optional<Json>(*it);
}

// A text member's name appears in `other` only when take_text failed on it, meaning the document
// held it with another type, so that case throws InvalidValue naming the member. An absent member
// gives the empty string.
std::string entry_text(const FileEntry& entry, TextMember member) {
  for (const auto& [name, candidate] : ENTRY_TEXTS) {
    if (candidate == member && entry.other.contains(name)) {
      throw InvalidValue(std::string(name) + " is not a text");
    }
  }
  return (entry.*member).value_or(std::string());
}

// Nothing when the detector member is absent, null, or an empty text; otherwise its identifier.
std::optional<std::string> WorkspaceState::model() const {
  if (detector && *detector && !(*detector)->empty()) {
    return **detector;
  }
  return std::nullopt;
}

// Takes the document by value and moves its members out. The schema must be a number equal to
// SCHEMA_VERSION before anything else is read.
WorkspaceState read_state(Json document) {
  const auto schema = document.is_object() ? document.find("schema") : document.end();
  if (!document.is_object() || schema == document.end() || !schema->is_number() ||
      *schema != SCHEMA_VERSION) {
    refuse("Version d’espace de travail incompatible.");
  }
  // Presence is checked for all eight members; the types of only four of them are checked just
  // below.
  for (const char* key :
       {"policy_hash", "source", "folders", "engine", "next_id", "files", "rules", "aliases"}) {
    if (!document.contains(key)) {
      refuse(INCOMPLETE);
    }
  }
  // A document that names its pieces or tables with the wrong types cannot be served safely.
  if (!document["files"].is_object() || !document["source"].is_string() ||
      !document["aliases"].is_object() || !document["folders"].is_object()) {
    refuse(INCOMPLETE);
  }
  WorkspaceState state;
  // Files are read first and apart, in the document's order; the main loop below skips the "files"
  // member.
  state.files.reserve(document["files"].size());
  for (auto& [relative, entry] : document["files"].items()) {
    // read_entry refuses on a malformed entry, so one bad entry refuses the whole state.
    state.files.emplace_back(relative, read_entry(entry));
  }
  for (auto& [key, value] : document.items()) {
    bool typed = true;
    if (key == "schema") {
      state.schema = std::move(value);
    } else if (key == "engine") {
      typed = take_text(value, state.engine);
    } else if (key == "source") {
      // The type check above guarantees a string here, so get_ref cannot throw.
      state.source = std::move(value.get_ref<std::string&>());
    } else if (key == "rules") {
      state.rules = std::move(value);
    } else if (key == "policy_hash") {
      typed = take_text(value, state.policy_hash);
    } else if (key == "aliases") {
      state.aliases = std::move(value);
    } else if (key == "originals") {
      state.originals = std::move(value);
    } else if (key == "archived_originals") {
      state.archived_originals = std::move(value);
    } else if (key == "files") {
      // Read above, entry by entry.
    } else if (key == "folders") {
      state.folders = std::move(value);
    } else if (key == "next_id") {
      // An unsigned number beyond the signed range would not be written back as it was read.
      typed = value.is_number_integer() &&
              (!value.is_number_unsigned() || value.get<unsigned long long>() <= LLONG_MAX);
      if (typed) {
        // The range check above makes this conversion exact. For example, 9223372036854775808 read
        // as unsigned exceeds LLONG_MAX, so it stays in `other` and is written back as the same
        // number.
        state.next_id = value.get<long long>();
      }
    } else if (key == "detector") {
      // A null detector makes the outer optional hold an empty inner one, so state_json writes
      // null again; a text becomes the identifier; any other type goes to `other` and the detector
      // stays absent.
      if (value.is_null()) {
        state.detector.emplace();
      } else {
        std::optional<std::string> id;
        typed = take_text(value, id);
        if (typed) {
          state.detector = std::move(id);
        }
      }
    } else {
      typed = false;
    }
    if (!typed) {
      state.other[key] = std::move(value);
    }
  }
  return state;
}

// Builds an object keyed by relative path, with each entry written by entry_json.
Json files_json(const std::vector<std::pair<std::string, FileEntry>>& files) {
  Json document = Json::object();
  for (const auto& [relative, entry] : files) {
    document[relative] = entry_json(entry);
  }
  return document;
}

// The members that read_state requires are always written; the optional ones only when present;
// `other` comes last and supplies every member whose typed field is empty.
Json state_json(const WorkspaceState& state) {
  Json document = Json::object();
  document["schema"] = state.schema;
  put(document, "engine", state.engine);
  document["source"] = state.source;
  document["rules"] = state.rules;
  put(document, "policy_hash", state.policy_hash);
  document["aliases"] = state.aliases;
  put(document, "originals", state.originals);
  put(document, "archived_originals", state.archived_originals);
  document["files"] = files_json(state.files);
  document["folders"] = state.folders;
  // An absent next_id means the document held it with an unfit type, and `other` writes it back.
  if (state.next_id) {
    document["next_id"] = *state.next_id;
  }
  if (state.detector) {
    // Keeps the three cases apart: an absent detector writes nothing, an empty inner optional
    // writes null, and an identifier writes the text.
    document["detector"] = *state.detector ? Json(**state.detector) : Json(nullptr);
  }
  put_other(document, state.other);
  return document;
}

namespace {

// The tables of labels, taken out of a state and put back when it goes, whatever happens.
class LentTables {
 public:
  // Swaps the state's tables for empty ones, so that state_json, called next, copies only the
  // empty placeholders. The destructor returns the tables whether or not the encoding succeeds.
  explicit LentTables(WorkspaceState& state)
      : m_state(state),
        m_aliases(std::exchange(state.aliases, Json::object())),
        m_originals(std::exchange(state.originals, std::nullopt)),
        m_archived(std::exchange(state.archived_originals, std::nullopt)) {}
  // Restores the tables held here, which are whole again only if take_back ran after lend.
  ~LentTables() {
    m_state.aliases = std::move(m_aliases);
    m_state.originals = std::move(m_originals);
    m_state.archived_originals = std::move(m_archived);
  }
  LentTables(const LentTables&) = delete;
  LentTables& operator=(const LentTables&) = delete;

  // Moves the tables into the document, and back; `labels` false leaves out the aliases and
  // originals, which another holds.
  void lend(Json& document, bool labels) {
    // Replaces the empty copy that state_json wrote with the real table, moved and not copied.
    if (labels) {
      document["aliases"] = std::move(m_aliases);
      lend_one(document, "originals", m_originals);
    }
    // The archived originals are lent in both cases, because a redactor supplies only aliases and
    // originals.
    lend_one(document, "archived_originals", m_archived);
  }
  void take_back(Json& document, bool labels) {
    if (labels) {
      m_aliases = std::move(document["aliases"]);
      take_back_one(document, "originals", m_originals);
    }
    take_back_one(document, "archived_originals", m_archived);
  }

 private:
  // An absent table is neither lent nor taken back, so absent originals stay absent in the
  // document.
  static void lend_one(Json& document, const char* key, std::optional<Json>& table) {
    if (table) {
      document[key] = std::move(*table);
    }
  }
  static void take_back_one(Json& document, const char* key, std::optional<Json>& table) {
    if (table) {
      *table = std::move(document[key]);
    }
  }

  WorkspaceState& m_state;
  Json m_aliases;
  std::optional<Json> m_originals;
  std::optional<Json> m_archived;
};

// encoded(document), the members "aliases" and "originals" written from the redactor's tables.
std::string encoded_with_tables(const Json& document, const Redactor& tables) {
  std::string out;
  CanonicalObject object(out, 0);
  for (const auto* member : members_in_key_order(document)) {
    object.key(member->first);
    if (member->first == "aliases") {
      tables.write_aliases(out, object.value_level());
    } else if (member->first == "originals") {
      tables.write_originals(out, object.value_level());
    } else {
      write_json_at(out, member->second, JsonLayout::canonical, object.value_level());
    }
  }
  object.close();
  return out;
}

// A null `tables` means the state's own aliases and originals are encoded; otherwise the
// redactor's tables stand in for them.
std::string encoded_state(WorkspaceState& state, const Redactor* tables) {
  const bool own_tables = tables == nullptr;
  LentTables lent(state);
  Json document = state_json(state);
  lent.lend(document, own_tables);
  std::string bytes;
  try {
    if (own_tables) {
      bytes = encoded(document);
    } else {
      // These placeholders put both keys at their key-order places, so encoded_with_tables writes
      // the redactor's tables there even when the state had no originals.
      document["aliases"] = nullptr;
      document["originals"] = nullptr;
      bytes = encoded_with_tables(document, *tables);
    }
  } catch (...) {
    // The tables must be moved back before rethrowing; otherwise the destructor would restore
    // moved-from values into the state.
    lent.take_back(document, own_tables);
    throw;
  }
  lent.take_back(document, own_tables);
  return bytes;
}

// A value whose objects, at every depth, hold their members in key order.
void sort_members(Json& value) {
  // Arrays keep the order of their elements; only the objects inside them are sorted.
  if (value.is_array()) {
    for (Json& element : value) {
      sort_members(element);
    }
    return;
  }
  if (!value.is_object()) {
    return;
  }
  auto& object = value.get_ref<Json::object_t&>();
  const auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
  // Checking first avoids rebuilding an object that is already ordered, such as a large label
  // table, while still visiting its members.
  if (std::is_sorted(object.begin(), object.end(), by_key)) {
    // Mostly so: a table of labels is not built again.
    for (auto& [key, member] : object) {
      sort_members(member);
    }
    return;
  }
  // The members are moved out, sorted, and inserted into a fresh object; the rebuild relies on the
  // object keeping insertion order.
  std::vector<std::pair<std::string, Json>> members;
  members.reserve(object.size());
  for (auto& [key, member] : object) {
    sort_members(member);
    members.emplace_back(key, std::move(member));
  }
  std::sort(members.begin(), members.end(), by_key);
  Json sorted = Json::object();
  for (auto& [key, member] : members) {
    // The keys come from one object, so they are distinct and no emplace is dropped.
    sorted.get_ref<Json::object_t&>().emplace(std::move(key), std::move(member));
  }
  value = std::move(sorted);
}

}  // namespace

std::string encoded_state(WorkspaceState& state) {
  return encoded_state(state, nullptr);
}

std::string encoded_state(WorkspaceState& state, const Redactor& tables) {
  return encoded_state(state, &tables);
}

// Sorts the same objects that read_state fills, and the files by relative path, so the state
// equals what reading back its written file gives.
void in_key_order(WorkspaceState& state) {
  sort_members(state.rules);
  sort_members(state.aliases);
  for (std::optional<Json>* table : {&state.originals, &state.archived_originals}) {
    if (*table) {
      sort_members(**table);
    }
  }
  std::sort(state.files.begin(), state.files.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [relative, entry] : state.files) {
    if (entry.detections) {
      sort_members(*entry.detections);
    }
    sort_members(entry.other);
  }
  sort_members(state.folders);
  sort_members(state.other);
}

}  // namespace vardelin
