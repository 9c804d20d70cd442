#pragma once

// Workspace: the private state of one source folder ("state.json", "review", "exports").
// Every write is guarded by the digest of "state.json" as this object last read or wrote it.
//
//   auto ws = vardelin::Workspace::prepare(source, work, rules, progress, detector, id);
//   Json status = ws->status();
//   ws->approve("piece-0001", revision);
//   Json report = ws->export_copies(output, std::nullopt, vardelin::Publication::reviewed);

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "redaction/redactor.h"
#include "workspace/state.h"

namespace vardelin {

namespace fs = std::filesystem;

// Receives one progress object per piece of a preparation.
using ProgressCallback = std::function<void(const Json& progress)>;

// Which pieces an export publishes: approved ones only, or also those awaiting review.
enum class Publication { reviewed, automatic };

// A piece to approve: its id and the revision that the user reviewed.
struct Approval {
  std::string id;
  std::string revision;
};

// A piece that approve_many left as it was, with the message that approve gives for it.
struct Refusal {
  std::string id;
  std::string message;
};

inline constexpr std::string_view STATE_CHANGED =
    "L’espace a été actualisé par une autre opération. Recharger avant de continuer.";

class StateWatch;
class PieceChecks;

class Workspace {
 public:
  // Loads the workspace folder; throws WorkspaceError with the loading refusals.
  explicit Workspace(const fs::path& path);

  // True when `path` holds a prepared workspace to load: a "state.json" (or a link in its
  // place or in the folder's, which loading refuses). A folder without one is a dossier whose
  // first preparation never finished: it is not prepared yet.
  static bool exists(const fs::path& path);
  ~Workspace();
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  // Prepares `source` into the workspace at `path` and returns it freshly loaded. `rules` null
  // means the stored rules. `recall`, with a detector that keeps its answers, lets the run read
  // them ahead (see Recall). Throws WorkspaceError, ValidationError or DetectionError; until the
  // whole run has succeeded, it only stages copies under temporary names, removed on failure.
  // `loaded`, when given, holds the caller's workspace at `path`, if any: while its state is
  // current, the run takes it as the previous one rather than load that state a second time,
  // and lets it go once the new state is written; a failure before leaves it to the caller.
  static std::unique_ptr<Workspace> prepare(const fs::path& source, const fs::path& path,
                                            const Json& rules, const ProgressCallback& progress,
                                            const Detector& detector,
                                            const std::optional<std::string>& detector_id,
                                            const Recall& recall = {},
                                            std::unique_ptr<Workspace>* loaded = nullptr);

  // Public status: engine, inventory_changed, counts, files.
  Json status();
  // One piece's review copy text with id, revision and status.
  Json review(const std::string& id);
  // review, and beside it the piece's relative path ("name") and its source's text
  // ("original"); refuses a source changed since its preparation.
  Json review_with_original(const std::string& id);
  // The bytes of a piece's review copy, or of its source, with the piece's `kind` (empty for a
  // text piece); checked as for review_with_original.
  struct PieceFile {
    std::string kind;
    std::string bytes;
  };
  PieceFile piece_file(const std::string& id, bool original);
  // Approves a piece at its current revision.
  Json approve(const std::string& id, const std::string& revision);
  // Approves every piece that passes the checks of approve, writing the state once when any
  // did; returns the others in the given order. The guard runs once, first: its refusal
  // approves nothing.
  std::vector<Refusal> approve_many(const std::vector<Approval>& pieces);

  // Gives a label a name chosen by the user; returns {"alias": new label}.
  Json rename_alias(const std::string& alias, const std::string& name);
  // The real texts of the labels: the archived ones, overlaid by those of the last preparation.
  Json known_originals() const;
  // Makes the source label point to the target label; returns {"alias": target}.
  Json merge_aliases(const std::string& source, const std::string& target);
  // Forgets the archived values of people; returns {"cleared": true}.
  Json clear_archived_originals();

  // Publishes the copies into the new folder `output`; returns the report.
  // `output` must also be apart from every folder of `private_places` (the private root and
  // the agent library's folder, which a later save must never write into).
  Json export_copies(const fs::path& output, const std::optional<fs::path>& destination,
                     Publication mode, const std::vector<fs::path>& private_places = {});

  const fs::path& path() const { return m_path; }
  const WorkspaceState& state() const { return m_state; }
  const fs::path& source() const { return m_source; }

 private:
  // Tests reach the guard through it.
  friend struct WorkspaceTestAccess;

  // The workspace at `path` (absolute, links resolved) whose "state.json" was just written with
  // bytes whose digest is `state_hash`, from `state` as reading them back would give it.
  Workspace(fs::path path, WorkspaceState state, std::string state_hash);
  // What loading sets up once the state is known.
  void watch_state();

  // Refuses when "state.json" no longer holds the bytes this object last read or wrote.
  void assert_current();
  // Guarded write of the whole state document.
  void save();
  // The relative path and file entry of a piece id; refuses an unknown id.
  std::pair<std::string, const FileEntry*> entry_of(const std::string& id) const;
  // A piece's source bytes, refused when they changed since its preparation.
  std::string checked_source(const std::string& relative, const FileEntry& entry);
  // Verifies one piece against its source and review copy; returns the copy's bytes.
  std::string check(const std::string& relative, const FileEntry& entry);
  fs::path state_path() const { return m_path / "state.json"; }
  // The position in the state's files of a piece id; refuses an unknown id.
  size_t piece_index(const std::string& id) const;
  bool policy_current();
  std::string copy_text(const FileEntry& entry, const std::string& bytes) const;
  // The stamp readers of a pass over many pieces.
  struct PieceStamps;
  // What reading a piece's source and copy showed.
  struct PieceRead;
  // _check without the guard (the caller ran it). With `trust`, an earlier proof of the piece
  // stands while its files keep their stamps, and no bytes are returned.
  std::optional<std::string> check_piece(const std::string& relative, const FileEntry& entry,
                                         PieceStamps* trust);
  // The refusals that need no file, then the proof of the stamps: true when the piece stands
  // without reading its files.
  bool proven_without_reading(const std::string& relative, const FileEntry& entry,
                              PieceStamps* trust);
  // Reads and hashes both files; changes nothing, so several pieces may be read at once.
  PieceRead read_piece(const std::string& relative, const FileEntry& entry) const;
  // Refuses a piece whose files could not be read or differ; records the proof of the others.
  std::string accept_piece(const std::string& relative, const FileEntry& entry, PieceRead read);
  // One piece of check_pieces: its relative path and file entry.
  struct PieceRef {
    const std::string* relative;
    FileEntry* entry;
  };
  // check_piece for many pieces under the caller's guard: the refusal of each, or nothing when
  // it stands. Pieces that their stamps prove are settled first; the others are read and hashed
  // ahead, on two threads. Failures other than refusals reach the caller.
  std::vector<std::optional<std::string>> check_pieces(const std::vector<PieceRef>& pieces);

  fs::path m_path;
  WorkspaceState m_state;
  std::string m_state_hash;
  fs::path m_source;
  std::optional<bool> m_policy_current;
  std::unique_ptr<StateWatch> m_watch;
  std::unique_ptr<PieceChecks> m_checks;
};

// True when a name stored in the state is one plain file name (no folder, no "." or "..").
bool is_plain_name(const std::string& name);

}  // namespace vardelin
