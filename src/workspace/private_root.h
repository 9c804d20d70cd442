#pragma once

// The private root: where every workspace lives (one per source folder, one per agent
// dossier), where export snapshots are found again, and where a saved file must never go.
//
//   vardelin::PrivateRoot root("/home/me/.local/share/vardelin");
//   fs::path work = root.workspace_of(source);
//   for (const auto& file : root.find_snapshots(export_id)) { Json s = root.read_snapshot(file); }

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace vardelin {

namespace fs = std::filesystem;

class PrivateRoot {
 public:
  // The root made absolute with links resolved; it is not created here.
  explicit PrivateRoot(const fs::path& path);
  // The same, once the root folder is made (private to its user) when it is missing; throws
  // std::system_error. The engine that serves the root starts with it.
  static PrivateRoot created(const fs::path& path);

  const fs::path& path() const { return m_path; }

  // The desktop workspace folder of a source folder (absolute, links resolved): the first 24
  // hex digits of the digest of its path.
  fs::path workspace_of(const fs::path& source) const;
  // The agent workspace folder of a dossier: "agent-" followed by the dossier id.
  fs::path agent_workspace(std::string_view dossier_id) const;
  // The agent library's folder: "agent-library" beside the root.
  fs::path agent_library() const { return m_path.parent_path() / "agent-library"; }
  // Every folder directly under the root (links to folders followed, dot names included), in
  // path order: desktop and agent workspaces alike. Throws std::system_error.
  std::vector<fs::path> workspaces() const;

  // The snapshot files named by `export_id` in the "exports" folder of every workspace.
  std::vector<fs::path> find_snapshots(const std::string& export_id) const;
  // A snapshot file read with the guarded read (the root as containing folder) and parsed.
  // Throws the guarded read's WorkspaceError, JsonError, or std::system_error.
  Json read_snapshot(const fs::path& file) const;

  // The folders where a saved result must never go: the root, then the export folder named by
  // every snapshot, links resolved. A file of an "exports" folder that cannot be read or is no
  // snapshot is passed over: it cannot serve a restoration, and it must not block every save.
  std::vector<fs::path> forbidden_places() const;

 private:
  fs::path m_path;
};

// The snapshot file of an export in a workspace: "exports" / export id ".json".
fs::path snapshot_path(const fs::path& workspace, const std::string& export_id);

// Writes an export's private snapshot into the workspace's "exports" folder (created 0700 when
// missing; refused when it is a link). Its "originals" are the members of the object `table`
// whose places are marked in `chosen` (one mark per member), written from where they lie.
// Returns the file written.
fs::path write_snapshot(const fs::path& workspace, const std::string& export_id,
                        const std::string& name, const fs::path& export_dir, const Json& table,
                        const std::vector<bool>& chosen);

// The snapshot's "originals" when it belongs to `export_id` and maps whole tag labels to texts;
// throws InvalidValue when a member is missing and WorkspaceError "La correspondance privée est
// invalide." when a member is wrong.
const Json& checked_originals(const Json& snapshot, const std::string& export_id);

// Creates a new file with mode 0600 and writes `bytes` whole. Returns false, writing nothing,
// when the name is already taken (or is a link). A failed write removes the file that this call
// created and throws std::system_error.
bool create_private_file(const fs::path& path, std::string_view bytes);

}  // namespace vardelin
