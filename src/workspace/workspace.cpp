/*
 * Implements Workspace: loading and guarding a workspace's state file, checking that each piece's
 * source and review copy still match their recorded digests, and answering status, review and
 * approval requests. Each of these goes through assert_current, which compares the state file's
 * digest with the one loaded or last saved, unless StateWatch proves the file unchanged. A piece
 * check first runs proven_without_reading (exclusion, engine, rules, copy name, then the
 * PieceChecks stamp cache) and otherwise reads and digests both files with read_piece and
 * accept_piece, recording stamps for next time. Approvals change entry statuses and then save,
 * which re-encodes the state and writes it atomically.
 */
#include "workspace/workspace.h"

#include <set>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "common/errors.h"
#include "common/prefetch.h"
#include "common/utf8.h"
#include "redaction/rules.h"
#include "storage/digest.h"
#include "storage/files.h"
#include "storage/stamps.h"
#include "vocabulary/vocabulary.h"
#include "workspace/formats.h"
#include "workspace/piece_checks.h"
#include "workspace/policy.h"
#include "workspace/state_watch.h"

namespace vardelin {
namespace {

constexpr std::string_view PIECE_MISSING = "Pièce absente ou modifiée : relancer prepare.";
constexpr std::string_view UNKNOWN_PIECE = "Identifiant de pièce inconnu.";
constexpr std::string_view REVISION_MISMATCH = "La révision ne correspond pas à la copie relue.";
// Pieces read and hashed ahead while a status settles the ones before them.
constexpr size_t READ_AHEAD = 6;

// Returns a reference to a static empty string, so callers avoid a copy; the reference is valid as
// long as the optional is.
const std::string& text_or_empty(const std::optional<std::string>& text) {
  static const std::string EMPTY;
  return text ? *text : EMPTY;
}

}  // namespace

// Keeps a name a direct child of its folder: for example "../state.json" is refused for its slash,
// and ".." on its own.
bool is_plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// A link at the given path is refused before resolve_path follows it. The state file is read
// within MAX_STATE_BYTES and its digest kept for assert_current.
Workspace::Workspace(const fs::path& given) {
  const fs::path absolute = absolute_path(given);
  if (is_link(absolute)) {
    refuse("Un espace de travail ne peut pas être un lien symbolique.");
  }
  m_path = resolve_path(absolute);
  std::string bytes;
  try {
    bytes = read_regular(state_path(), m_path, MAX_STATE_BYTES);
  } catch (const WorkspaceError&) {
    throw;
  } catch (const std::system_error&) {
    refuse("Espace de travail absent ou illisible.");
  }
  // The digest is taken before parse_json_freeing consumes the bytes.
  m_state_hash = digest(bytes);
  Json document;
  try {
    document = parse_json_freeing(std::move(bytes));
  } catch (const InvalidValue&) {
    refuse("Espace de travail absent ou illisible.");
  }
  m_state = read_state(std::move(document));
  watch_state();
}

// For a state already read, `state_hash` must be the digest of the bytes it came from, or the
// first assert_current refuses.
Workspace::Workspace(fs::path path, WorkspaceState state, std::string state_hash)
    : m_path(std::move(path)), m_state(std::move(state)), m_state_hash(std::move(state_hash)) {
  watch_state();
}

// Sets up what depends on the loaded state: the source path, the state watch, and PieceChecks with
// the devices of the source and review folders that fine_time_device reports.
void Workspace::watch_state() {
  m_source = fs::path(m_state.source);
  m_watch = std::make_unique<StateWatch>(state_path());
  std::vector<uint64_t> fine_devices;
  for (const fs::path& folder : {m_source, m_path / "review"}) {
    if (const auto device = fine_time_device(folder)) {
      fine_devices.push_back(*device);
    }
  }
  m_checks = std::make_unique<PieceChecks>(m_path / "checks.json", std::move(fine_devices));
}

Workspace::~Workspace() = default;

// A link at the path, or any entry named state.json inside, even a dangling link, counts as
// existing.
bool Workspace::exists(const fs::path& path) {
  std::error_code ec;
  const fs::path absolute = absolute_path(path);
  return is_link(absolute) || fs::exists(fs::symlink_status(absolute / "state.json", ec));
}

// On a digest mismatch it refuses with STATE_CHANGED before end_verification, so the watch stays
// untrusted and the next call hashes again.
void Workspace::assert_current() {
  if (m_watch->unchanged()) {
    return;
  }
  m_watch->begin_verification();
  const std::string bytes = read_regular(state_path(), m_path, MAX_STATE_BYTES);
  if (digest(bytes) != m_state_hash) {
    refuse(STATE_CHANGED);
  }
  m_watch->end_verification();
}

// The guard runs before writing, so a state changed by another process is refused rather than
// overwritten; afterwards the digest is that of the bytes written, and the watch is invalidated
// because this write changed the file's status.
void Workspace::save() {
  assert_current();
  const std::string bytes = encoded_state(m_state);
  remove_leftovers(m_path);
  atomic_write(state_path(), bytes, Durability::durable);
  m_state_hash = digest(bytes);
  m_watch->invalidate();
}

// A linear search in file order, so with duplicate ids the first entry wins; an unknown id
// refuses.
size_t Workspace::piece_index(const std::string& id) const {
  for (size_t i = 0; i < m_state.files.size(); ++i) {
    if (m_state.files[i].second.id == id) {
      return i;
    }
  }
  refuse(UNKNOWN_PIECE);
}

// The pointer refers into m_state.files and stays valid only while that vector is not changed.
std::pair<std::string, const FileEntry*> Workspace::entry_of(const std::string& id) const {
  const auto& [relative, entry] = m_state.files[piece_index(id)];
  return {relative, &entry};
}

// The policy digest is computed once and cached for the object's lifetime.
bool Workspace::policy_current() {
  if (!m_policy_current) {
    m_policy_current =
        policy_hash(m_state.rules, m_state.model()) == text_or_empty(m_state.policy_hash);
  }
  return *m_policy_current;
}

struct Workspace::PieceStamps {
  StampReader sources;
  StampReader copies;
};

// With no stamps, proven_without_reading returns false, so check_piece always reads and returns
// the copy's bytes, and dereferencing its result is sound.
std::string Workspace::check(const std::string& relative, const FileEntry& entry) {
  assert_current();
  return *check_piece(relative, entry, nullptr);
}

struct Workspace::PieceRead {
  bool readable = false;
  bool matching = false;
  StampedRead source;
  StampedRead copy;
  int64_t began = 0;
};

// The refusals come in order: excluded piece, other engine, changed rules, copy name not plain.
// Then, with stamps, it asks PieceChecks whether the recorded digests still hold for the current
// stamps of the source and copy.
bool Workspace::proven_without_reading(const std::string& relative, const FileEntry& entry,
                                       PieceStamps* trust) {
  if (entry.status == PieceStatus::excluded) {
    refuse("Cette pièce est exclue du traitement.");
  }
  if (m_state.engine != ENGINE_VERSION) {
    refuse("Le moteur a changé : relancer prepare.");
  }
  if (!policy_current()) {
    refuse("Les règles ont changé : relancer prepare.");
  }
  const std::string& copy = text_or_empty(entry.copy);
  // A copy name comes back from a file on disk: it must stay a plain name inside "review".
  if (!is_plain_name(copy)) {
    refuse(PIECE_MISSING);
  }
  if (trust == nullptr) {
    return false;
  }
  try {
    return m_checks->proven(
        relative, text_or_empty(entry.source_hash), text_or_empty(entry.output_hash),
        trust->sources.stamp(m_source / relative), trust->copies.stamp(m_path / "review" / copy));
  } catch (const WorkspaceError&) {
  } catch (const std::system_error&) {
  }
  // Reached only when taking a stamp or the proof threw.
  refuse(PIECE_MISSING);
}

// Refuses nothing: it reports readable and matching for accept_piece to judge, and keeps the time
// the read began for PieceChecks::record.
Workspace::PieceRead Workspace::read_piece(const std::string& relative,
                                           const FileEntry& entry) const {
  PieceRead read;
  read.began = now_ns();
  const std::string& source_hash = text_or_empty(entry.source_hash);
  bool source_known = false;
  // A source that this process's preparation has just read and digested is known by its
  // stamp; any doubt reads it again below, with that road's refusals.
  if (const FileStamp* remembered = m_checks->remembered_source(relative, source_hash)) {
    try {
      // A source is taken as known only when its current stamp equals the remembered one; any
      // error leaves it unknown and it is read in full.
      source_known = StampReader(m_source).stamp(m_source / relative) == *remembered;
      if (source_known) {
        read.source.stamp = *remembered;
      }
    } catch (const WorkspaceError&) {
    } catch (const std::system_error&) {
    }
  }
  try {
    if (!source_known) {
      read.source = read_regular_stamped(m_source / relative, m_source);
    }
    read.copy = read_regular_stamped(m_path / "review" / text_or_empty(entry.copy), m_path);
    read.readable = true;
  } catch (const WorkspaceError&) {
    return read;
  } catch (const std::system_error&) {
    return read;
  }
  // A known source is not digested again; the copy is always digested.
  read.matching = (source_known || digest(read.source.bytes) == source_hash) &&
                  digest(read.copy.bytes) == text_or_empty(entry.output_hash);
  return read;
}

// Refuses an unreadable or mismatched piece; records the stamps only when both reads produced one,
// and returns the copy's bytes.
std::string Workspace::accept_piece(const std::string& relative, const FileEntry& entry,
                                    PieceRead read) {
  if (!read.readable) {
    refuse(PIECE_MISSING);
  }
  if (!read.matching) {
    refuse("Pièce modifiée depuis son traitement : relancer prepare.");
  }
  if (read.source.stamp && read.copy.stamp) {
    m_checks->record(relative, text_or_empty(entry.source_hash), text_or_empty(entry.output_hash),
                     *read.source.stamp, *read.copy.stamp, read.began);
  }
  return std::move(read.copy.bytes);
}

std::optional<std::string> Workspace::check_piece(const std::string& relative,
                                                  const FileEntry& entry, PieceStamps* trust) {
  if (proven_without_reading(relative, entry, trust)) {
    return std::nullopt;
  }
  return accept_piece(relative, entry, read_piece(relative, entry));
}

// Returns one slot per input piece, nothing meaning accepted. Cheap proofs come first; only the
// unproven pieces are read, in the same order as `unproven`, which take() relies on. PieceChecks
// is saved once at the end.
std::vector<std::optional<std::string>> Workspace::check_pieces(
    const std::vector<PieceRef>& pieces) {
  std::vector<std::optional<std::string>> refusals(pieces.size());
  PieceStamps stamps{StampReader(m_source), StampReader(m_path)};
  std::vector<size_t> unproven;
  for (size_t i = 0; i < pieces.size(); ++i) {
    try {
      if (!proven_without_reading(*pieces[i].relative, *pieces[i].entry, &stamps)) {
        unproven.push_back(i);
      }
    } catch (const WorkspaceError& e) {
      refusals[i] = e.what();
    }
  }
  {
    // The block ends the prefetcher before the checks are saved; reads run up to READ_AHEAD pieces
    // ahead of the one being accepted.
    Prefetcher<PieceRead> ahead(
        unproven.size(),
        [&](size_t i) {
          const PieceRef& piece = pieces[unproven[i]];
          return read_piece(*piece.relative, *piece.entry);
        },
        READ_AHEAD);
    for (const size_t i : unproven) {
      try {
        accept_piece(*pieces[i].relative, *pieces[i].entry, ahead.take());
      } catch (const WorkspaceError& e) {
        refusals[i] = e.what();
      }
    }
  }
  m_checks->save();
  return refusals;
}

// Refused pieces are reported as stale in the result only; the state keeps its stored statuses and
// nothing is written.
Json Workspace::status() {
  assert_current();
  Json files = Json::array();
  std::set<std::string> known;
  // The guard above holds for the whole pass, which writes nothing.
  std::vector<PieceRef> checked;
  std::vector<size_t> checked_index;
  for (auto& [relative, entry] : m_state.files) {
    known.insert(relative);
    Json pub = Json::object();
    for (const char* key : {"id", "status", "revision", "output", "detections", "reason"}) {
      if (auto member = entry_member(entry, key)) {
        pub[key] = std::move(*member);
      }
    }
    // Excluded pieces are not checked, because proven_without_reading would refuse them.
    if (entry.status != PieceStatus::excluded) {
      checked.push_back({&relative, &entry});
      checked_index.push_back(files.size());
    }
    files.push_back(std::move(pub));
  }
  const auto refusals = check_pieces(checked);
  for (size_t i = 0; i < checked.size(); ++i) {
    if (refusals[i]) {
      files[checked_index[i]]["status"] = status::STALE;
    }
  }
  Json counts = Json::object();
  for (std::string_view s : COUNTED_STATUSES) {
    counts[s] = 0;
  }
  for (const Json& pub : files) {
    const std::string& status = pub["status"].get_ref<const std::string&>();
    // Statuses outside COUNTED_STATUSES, such as an unknown word kept as read, are not counted.
    if (counts.contains(status)) {
      counts[status] = counts[status].get<int>() + 1;
    }
  }
  bool inventory_changed = false;
  std::error_code ec;
  // A missing source folder is reported as a changed inventory rather than as an error.
  if (!fs::is_directory(m_source, ec)) {
    inventory_changed = true;
  } else {
    try {
      std::set<std::string> listed;
      for (const auto& [relative, kind] : inventory(m_source)) {
        listed.insert(relative);
      }
      // Only the sets of relative paths are compared; a renamed file shows as one missing and one
      // new, so the inventory counts as changed.
      inventory_changed = listed != known;
    } catch (const WorkspaceError&) {
      inventory_changed = true;
    } catch (const std::system_error&) {
      inventory_changed = true;
    }
  }
  Json result = Json::object();
  result["engine"] = std::string(ENGINE_VERSION);
  result["inventory_changed"] = inventory_changed;
  result["counts"] = std::move(counts);
  result["files"] = std::move(files);
  return result;
}

// Decodes the copy with the format of the entry's kind and returns it as UTF-8.
std::string Workspace::copy_text(const FileEntry& entry, const std::string& bytes) const {
  return encode_utf8(format_of_kind(text_or_empty(entry.kind)).copy_text(bytes));
}

Json Workspace::review(const std::string& id) {
  const auto [relative, entry] = entry_of(id);
  const std::string bytes = check(relative, *entry);
  Json result = Json::object();
  result["id"] = id;
  // A missing revision is given as null. The status comes through entry_member, so a word that is
  // no status is returned as stored.
  result["revision"] = entry_member(*entry, "revision").value_or(Json(nullptr));
  result["status"] = *entry_member(*entry, "status");
  result["text"] = copy_text(*entry, bytes);
  return result;
}

Json Workspace::approve(const std::string& id, const std::string& revision) {
  auto& [relative, entry] = m_state.files[piece_index(id)];
  // The piece is checked before the revision is compared, so a changed piece is refused as such
  // first.
  check(relative, entry);
  if (text_or_empty(entry.revision) != revision) {
    refuse(REVISION_MISMATCH);
  }
  entry.status = PieceStatus::approved;
  save();
  Json result = Json::object();
  result["id"] = id;
  result["revision"] = revision;
  result["status"] = status::APPROVED;
  return result;
}

std::vector<Refusal> Workspace::approve_many(const std::vector<Approval>& pieces) {
  // The guard, once for all pieces: it fails for every piece that it would reach, and the
  // session state that follows would fail on it too.
  assert_current();
  std::unordered_map<std::string, PieceRef> by_id;
  for (auto& [relative, entry] : m_state.files) {
    // emplace keeps the first entry for a duplicate id, as piece_index does.
    by_id.emplace(entry.id, PieceRef{&relative, &entry});
  }
  std::vector<std::optional<std::string>> refusals(pieces.size());
  std::vector<PieceRef> found;
  std::vector<size_t> found_index;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const auto it = by_id.find(pieces[i].id);
    if (it == by_id.end()) {
      refusals[i] = std::string(UNKNOWN_PIECE);
    } else {
      found.push_back(it->second);
      found_index.push_back(i);
    }
  }
  const auto checks = check_pieces(found);
  std::vector<FileEntry*> approved;
  for (size_t k = 0; k < found.size(); ++k) {
    const size_t i = found_index[k];
    if (checks[k]) {
      refusals[i] = checks[k];
    } else if (text_or_empty(found[k].entry->revision) != pieces[i].revision) {
      refusals[i] = std::string(REVISION_MISMATCH);
    } else {
      approved.push_back(found[k].entry);
    }
  }
  // The state is saved only when at least one piece was approved; refusals are returned in input
  // order.
  if (!approved.empty()) {
    for (FileEntry* entry : approved) {
      entry->status = PieceStatus::approved;
    }
    save();
  }
  std::vector<Refusal> refused;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (refusals[i]) {
      refused.push_back({pieces[i].id, std::move(*refusals[i])});
    }
  }
  return refused;
}

std::string Workspace::checked_source(const std::string& relative, const FileEntry& entry) {
  // The guarded read, then a comparison with the recorded digest; entry_text throws InvalidValue
  // when that digest is held with another type.
  std::string bytes = read_regular(m_source / relative, m_source);
  if (digest(bytes) != entry_text(entry, &FileEntry::source_hash)) {
    refuse("La pièce a changé. Actualisez le dossier.");
  }
  return bytes;
}

Workspace::PieceFile Workspace::piece_file(const std::string& id, bool original) {
  const auto [relative, entry] = entry_of(id);
  // The check runs the guard and verifies the copy even when the original is asked for; the
  // original is then read and checked on its own.
  std::string copy = check(relative, *entry);
  return {entry_text(*entry, &FileEntry::kind), original ? checked_source(relative, *entry) : copy};
}

Json Workspace::review_with_original(const std::string& id) {
  // review runs the guard and checks the copy; the source is read again here and checked against
  // its digest before it is decoded.
  Json result = review(id);
  const auto [relative, entry] = entry_of(id);
  const std::string bytes = checked_source(relative, *entry);
  result["name"] = relative;
  result["original"] =
      encode_utf8(format_of_kind(entry_text(*entry, &FileEntry::kind)).source_text(bytes));
  return result;
}

}  // namespace vardelin
