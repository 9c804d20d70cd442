#pragma once

// Safe file access for private storage: atomic whole-file writes, the guarded read, the
// folder inventory, and path helpers.
//
//   vardelin::atomic_write(work / "state.json", encoded(state));
//   std::string bytes = vardelin::read_regular(source / rel, source);  // may throw WorkspaceError

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "storage/fd.h"

namespace vardelin {

namespace fs = std::filesystem;

inline constexpr size_t MAX_FILE_BYTES = 10485760;
// What the engine reads of a file that it wrote itself and that grows with the dossier
// ("state.json"): the 10 MiB bound is for what a user or an assistant hands in.
inline constexpr size_t MAX_STATE_BYTES = size_t{1} << 30;
inline constexpr int SCHEMA_VERSION = 1;

inline constexpr std::string_view LINK_REFUSED = "Accès à un lien ou à un chemin extérieur refusé.";
inline constexpr std::string_view NOT_REGULAR = "Ce fichier n’est pas un fichier ordinaire.";
inline constexpr std::string_view TOO_LARGE =
    "Fichier trop volumineux pour cette version (10 Mio maximum).";
inline constexpr std::string_view CANNOT_LIST = "Impossible de parcourir le dossier source.";
inline constexpr std::string_view DISK_FULL =
    "Le disque ou le dossier est plein : rien n’a été enregistré. Libérez de la place puis "
    "réessayez.";

// True when a write failed for want of room: a full disk, a full quota, or a file-size limit.
bool is_disk_full(const std::system_error& e);

// A regular entry, a link, or an entry whose path is not valid UTF-8: such a path is given in a
// readable form (U+FFFD for each stray byte, made unique) and never names the file to open.
enum class EntryKind { file, symlink, invalid_name };

// Relative path ("/" separators) and kind, in ascending code-point order of the paths.
using Inventory = std::vector<std::pair<std::string, EntryKind>>;

// Whether a written file must survive a power cut once the write returns: what cannot be made
// again (the state, snapshots, the registry, saved results) is flushed to stable storage before
// its rename and its folder after it; copies that a preparation or an export can make again are
// not.
enum class Durability { relaxed, durable };

// Writes the bytes whole through a ".vardelin-" temporary file and a rename; mode 0600.
// Throws std::system_error; no temporary file is left behind.
void atomic_write(const fs::path& target, std::string_view bytes,
                  Durability durability = Durability::relaxed);

// Removes what an interrupted write left in `folder`: ".vardelin-" temporary files and
// ".vardelin-export-" staging folders (never following a link). Called before writing there
// again, so a kill or a full disk never leaves them for good.
void remove_leftovers(const fs::path& folder);

// Flushes a file or folder, opened read-only, to stable storage; throws std::system_error.
void sync_path(const fs::path& path);

// The first half of atomic_write, so that writing several files can run ahead of the renames
// that give them their names: the bytes written whole under a ".vardelin-" temporary name next
// to the target, mode 0600. commit() renames the file over its target; a file not committed
// is removed when this object goes.
class StagedFile {
 public:
  // Throws std::system_error, leaving no temporary file.
  StagedFile(const fs::path& target, std::string_view bytes,
             Durability durability = Durability::relaxed);
  ~StagedFile();
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // Throws std::system_error, removing the temporary file.
  void commit();

 private:
  fs::path m_target;
  fs::path m_temp;  // empty once committed or moved from
  Durability m_durability;
};

// The bytes of a regular file strictly inside `root` (resolved), at most `max_bytes`.
// Throws WorkspaceError for a link, an outside path, a special file or an oversized file;
// std::system_error when the file cannot be opened or read.
std::string read_regular(const fs::path& path, const fs::path& root,
                         size_t max_bytes = MAX_FILE_BYTES);

// What the system shows of a regular file's identity and last change. Rewriting a file, even to
// the same size, or renaming another over it gives another stamp, except within the clock tick
// of the change: a stamp proves nothing until it is older than the time stamps' granularity.
struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The bytes read_regular reads, and the file's stamp when it did not change during the read.
struct StampedRead {
  std::string bytes;
  std::optional<FileStamp> stamp;
};
StampedRead read_regular_stamped(const fs::path& path, const fs::path& root,
                                 size_t max_bytes = MAX_FILE_BYTES);

// Stamps of the files that read_regular would read inside one root, with the same refusals,
// without reading them. The folder of the last file is kept open (reached without following a
// link), so that files of one folder cost one system call each: keep an object for one pass
// over many files, not longer, as a folder renamed meanwhile would still be the one looked in.
class StampReader {
 public:
  explicit StampReader(fs::path root) : m_root(std::move(root)) {}
  FileStamp stamp(const fs::path& path, size_t max_bytes = MAX_FILE_BYTES);

 private:
  fs::path m_root;
  fs::path m_folder;
  UniqueFd m_folder_fd;
};

// The device of the folder when its file system keeps file times to the kernel's clock tick
// (ext4, XFS, Btrfs, tmpfs, F2FS); nothing for any other or when the folder cannot be reached.
std::optional<uint64_t> fine_time_device(const fs::path& folder);

// True when the two absolute, resolved paths are equal or one lies inside the other.
bool overlap(const fs::path& a, const fs::path& b);

// True when `ancestor` is `path` or one of its ancestors, component by component.
bool is_within(const fs::path& path, const fs::path& ancestor);

// Lists a source folder without following links; throws WorkspaceError CANNOT_LIST.
Inventory inventory(const fs::path& folder);

// The path made absolute (from the working directory) without resolving links.
fs::path absolute_path(const fs::path& path);

// The path made absolute with every link resolved; parts that do not exist stay as written.
fs::path resolve_path(const fs::path& path);

// True when the path itself (its last component) is a symbolic link, dangling or not.
bool is_link(const fs::path& path);

// Creates a folder with mode 0700 unless it exists; missing parents get the default mode.
void make_private_dir(const fs::path& path);

// The extension of the last component in lower case, dot included; empty when it has none
// (no dot, a leading dot only, or a final dot).
std::string extension_of(std::string_view name);

}  // namespace vardelin
