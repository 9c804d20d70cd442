/*
 * Manages a private root directory that holds one workspace folder per source, plus named agent
 * workspaces, each keeping JSON snapshots under an "exports" folder keyed by export id. Workspace
 * names come from the first 24 characters of a digest of the source path. Snapshots are written
 * canonically, holding only the chosen members of a table, and are read back through read_regular
 * with the root passed in. checked_originals validates a parsed snapshot before its originals are
 * used. forbidden_places gathers the root and every export folder recorded in readable snapshots.
 */
#include "workspace/private_root.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "common/errors.h"
#include "common/utf8.h"
#include "restoration/restore.h"
#include "storage/digest.h"
#include "storage/fd.h"
#include "storage/files.h"

namespace vardelin {
namespace {

constexpr std::string_view SNAPSHOT_INVALID = "La correspondance privée est invalide.";

// The label is wrapped in brackets and must match tag_pattern from first to last character, so a
// label with any text around a tag fails.
bool is_whole_tag(const std::string& label) {
  const std::u32string tag = U"[" + decode_utf8(label) + U"]";
  const auto m = tag_pattern().search(tag);
  return m && m->start == 0 && m->end == tag.size();
}

// symlink_status does not follow links, so a dangling link still counts as present; a failed
// lookup counts as absent.
bool exists_or_link(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

PrivateRoot::PrivateRoot(const fs::path& path) : m_path(resolve_path(path)) {}

PrivateRoot PrivateRoot::created(const fs::path& path) {
  make_private_dir(path);
  return PrivateRoot(path);
}

fs::path PrivateRoot::workspace_of(const fs::path& source) const {
  // The same source string always maps to the same folder.
  return m_path / digest(source.string()).substr(0, 24);
}

fs::path PrivateRoot::agent_workspace(std::string_view dossier_id) const {
  return m_path / ("agent-" + std::string(dossier_id));
}

std::vector<fs::path> PrivateRoot::workspaces() const {
  std::vector<fs::path> out;
  std::error_code ec;
  // Listing stops at the first iteration error, which is then thrown; an entry whose type cannot
  // be read is skipped.
  for (fs::directory_iterator it(m_path, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (fs::is_directory(it->path(), type_ec)) {
      out.push_back(it->path());
    }
  }
  if (ec) {
    throw std::system_error(ec, "list " + m_path.string());
  }
  // Sorted so callers see a stable order.
  std::sort(out.begin(), out.end());
  return out;
}

// Each workspace yields at most one candidate, so several results mean the export id exists in
// several workspaces.
std::vector<fs::path> PrivateRoot::find_snapshots(const std::string& export_id) const {
  std::vector<fs::path> found;
  for (const auto& folder : workspaces()) {
    fs::path candidate = snapshot_path(folder, export_id);
    if (exists_or_link(candidate)) {
      found.push_back(std::move(candidate));
    }
  }
  return found;
}

Json PrivateRoot::read_snapshot(const fs::path& file) const {
  return parse_json(read_regular(file, m_path));
}

std::vector<fs::path> PrivateRoot::forbidden_places() const {
  // The root itself is always forbidden, whatever the snapshots hold.
  std::vector<fs::path> forbidden = {m_path};
  for (const auto& folder : workspaces()) {
    const fs::path exports = folder / "exports";
    std::error_code ec;
    if (!fs::is_directory(exports, ec)) {
      continue;
    }
    std::vector<fs::path> snapshots;
    // Unlike workspaces(), this iterator throws on error.
    for (const auto& entry : fs::directory_iterator(exports)) {
      if (entry.path().filename().string().ends_with(".json")) {
        snapshots.push_back(entry.path());
      }
    }
    std::sort(snapshots.begin(), snapshots.end());
    for (const auto& path : snapshots) {
      Json snapshot;
      try {
        // Only the folder is needed: the table of real values is checked, never built.
        snapshot = parse_json_members(read_regular(path, m_path), {"export_dir"});
      } catch (const InvalidValue&) {
        // A malformed or unreadable snapshot is skipped so that one bad file does not block the
        // whole list.
        continue;
      } catch (const std::system_error&) {
        continue;
      }
      if (snapshot.is_object() && snapshot.contains("export_dir") &&
          snapshot["export_dir"].is_string()) {
        forbidden.push_back(resolve_path(snapshot["export_dir"].get<std::string>()));
      }
    }
  }
  return forbidden;
}

fs::path snapshot_path(const fs::path& workspace, const std::string& export_id) {
  return workspace / "exports" / (export_id + ".json");
}

fs::path write_snapshot(const fs::path& workspace, const std::string& export_id,
                        const std::string& name, const fs::path& export_dir, const Json& table,
                        const std::vector<bool>& chosen) {
  const fs::path exports = workspace / "exports";
  // Checked before creation so the directory is never made through a link.
  if (is_link(exports)) {
    throw WorkspaceError("Le répertoire privé des correspondances ne peut pas être un lien.");
  }
  make_private_dir(exports);
  remove_leftovers(exports);
  // Canonical JSON written member by member, keys in their order: the real values are not
  // copied into a document first.
  const auto& members = table.get_ref<const Json::object_t&>();
  std::string bytes;
  CanonicalObject snapshot(bytes, 0);
  snapshot.key("export_dir");
  write_json_string(bytes, export_dir.string());
  snapshot.key("export_id");
  write_json_string(bytes, export_id);
  snapshot.key("name");
  write_json_string(bytes, name);
  snapshot.key("originals");
  // Nested at the snapshot's value level so indentation follows the outer object.
  CanonicalObject originals(bytes, snapshot.value_level());
  for (const auto* member : members_in_key_order(table)) {
    // chosen is indexed by storage position, not key order: it needs one flag per member, and the
    // member in the third slot reads chosen[2].
    if (chosen[static_cast<size_t>(member - &*members.begin())]) {
      originals.key(member->first);
      write_json_at(bytes, member->second, JsonLayout::canonical, originals.value_level());
    }
  }
  originals.close();
  snapshot.close();
  fs::path file = snapshot_path(workspace, export_id);
  atomic_write(file, bytes, Durability::durable);
  return file;
}

// Missing members raise InvalidValue; a wrong export id, non-object originals, a non-string value
// or a label that is not a whole tag raise WorkspaceError.
const Json& checked_originals(const Json& snapshot, const std::string& export_id) {
  if (!snapshot.is_object() || !snapshot.contains("originals") || !snapshot.contains("export_id") ||
      !snapshot.contains("name")) {
    throw InvalidValue("snapshot without its members");
  }
  const Json& originals = snapshot["originals"];
  bool valid = snapshot["export_id"] == export_id && originals.is_object();
  if (valid) {
    for (const auto& [label, value] : originals.items()) {
      // Once valid is false, the remaining checks are short-circuited.
      valid = valid && value.is_string() && is_whole_tag(label);
    }
  }
  if (!valid) {
    throw WorkspaceError(std::string(SNAPSHOT_INVALID));
  }
  return originals;
}

bool create_private_file(const fs::path& path, std::string_view bytes) {
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) {
    // An existing name is reported as false rather than thrown, so the caller can try another
    // name.
    if (errno == EEXIST) {
      return false;
    }
    throw std::system_error(errno, std::generic_category(), "create " + path.string());
  }
  // The file was created exclusively just now, so it is ours to remove: an incomplete file
  // left in place would make every later save under this name refused.
  try {
    write_all(file.get(), bytes);
    if (::fsync(file.get()) != 0 || file.close() != 0) {
      throw std::system_error(errno, std::generic_category(), "write " + path.string());
    }
  } catch (...) {
    ::unlink(path.c_str());
    throw;
  }
  // The parent directory is synced so the new entry itself is durable.
  sync_path(path.parent_path());
  return true;
}

}  // namespace vardelin
