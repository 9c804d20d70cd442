#include "storage/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>
#include <utility>

#include "common/errors.h"
#include "common/json.h"
#include "common/random.h"
#include "common/utf8.h"
#include "storage/fd.h"

namespace vardelin {
namespace {

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

void list_folder(const fs::path& folder, const std::string& prefix, Inventory& out) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    throw WorkspaceError(std::string(CANNOT_LIST));
  }
  // The kind comes with the name on most file systems; the others need a stat of their own.
  std::vector<std::pair<std::string, unsigned char>> names;
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") {
      names.emplace_back(std::move(name), entry->d_type);
    }
  }
  const bool failed = errno != 0;
  ::closedir(dir);
  if (failed) {
    throw WorkspaceError(std::string(CANNOT_LIST));
  }
  std::sort(names.begin(), names.end());
  for (auto& [name, type] : names) {
    const fs::path full = folder / name;
    const std::string relative = prefix.empty() ? name : prefix + "/" + name;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat(full.c_str(), &st) != 0) {
        // Gone between listing and lookup: it is no longer part of the folder.
        continue;
      }
      type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    if (type == DT_LNK) {
      out.emplace_back(relative, EntryKind::symlink);
    } else if (type == DT_DIR) {
      list_folder(full, relative, out);
    } else {
      out.emplace_back(relative, EntryKind::file);
    }
  }
}

}  // namespace

bool is_disk_full(const std::system_error& e) {
  const std::error_code& code = e.code();
  const bool posix =
      code.category() == std::generic_category() || code.category() == std::system_category();
  return posix && (code.value() == ENOSPC || code.value() == EDQUOT || code.value() == EFBIG);
}

void atomic_write(const fs::path& target, std::string_view bytes, Durability durability) {
  StagedFile(target, bytes, durability).commit();
}

namespace {

// The names this engine gives its temporary files (".vardelin-" and 8 characters of
// random_name) and staging folders (".vardelin-export-" and mkdtemp's 6): nothing else is
// ever removed from a folder that a user chose.
bool is_leftover(const std::string& name, bool is_folder) {
  const auto tail_is = [&](std::string_view prefix, size_t length, std::string_view alphabet) {
    return name.size() == prefix.size() + length && name.starts_with(prefix) &&
           name.find_first_not_of(alphabet, prefix.size()) == std::string::npos;
  };
  constexpr std::string_view RANDOM = "abcdefghijklmnopqrstuvwxyz0123456789_";
  constexpr std::string_view MKDTEMP =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  return is_folder ? tail_is(".vardelin-export-", 6, MKDTEMP) : tail_is(".vardelin-", 8, RANDOM);
}

}  // namespace

void remove_leftovers(const fs::path& folder) {
  std::error_code ec;
  std::vector<fs::path> leftovers;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    const auto status = it->symlink_status(type_ec);
    if (!type_ec && (fs::is_regular_file(status) || fs::is_directory(status)) &&
        is_leftover(it->path().filename().string(), fs::is_directory(status))) {
      leftovers.push_back(it->path());
    }
  }
  for (const auto& path : leftovers) {
    fs::remove_all(path, ec);
  }
}

void sync_path(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd || ::fsync(fd.get()) != 0) {
    throw_errno("sync " + path.string());
  }
}

StagedFile::StagedFile(const fs::path& target, std::string_view bytes, Durability durability)
    : m_target(target), m_durability(durability) {
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    m_temp = folder / (".vardelin-" + random_name(8));
    fd = ::open(m_temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && (errno != EEXIST || attempt > 100)) {
      throw_errno("create " + m_temp.string());
    }
  }
  UniqueFd file(fd);
  try {
    write_all(file.get(), bytes);
    if (durability == Durability::durable && ::fsync(file.get()) != 0) {
      throw_errno("sync " + m_temp.string());
    }
    if (file.close() != 0) {
      throw_errno("close " + m_temp.string());
    }
  } catch (...) {
    ::unlink(m_temp.c_str());
    throw;
  }
}

StagedFile::~StagedFile() {
  if (!m_temp.empty()) {
    ::unlink(m_temp.c_str());
  }
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : m_target(std::move(other.m_target)),
      m_temp(std::exchange(other.m_temp, fs::path())),
      m_durability(other.m_durability) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    if (!m_temp.empty()) {
      ::unlink(m_temp.c_str());
    }
    m_target = std::move(other.m_target);
    m_temp = std::exchange(other.m_temp, fs::path());
    m_durability = other.m_durability;
  }
  return *this;
}

void StagedFile::commit() {
  if (::rename(m_temp.c_str(), m_target.c_str()) != 0) {
    const int error = errno;
    ::unlink(m_temp.c_str());
    m_temp.clear();
    errno = error;
    throw_errno("rename " + m_target.string());
  }
  m_temp.clear();
  if (m_durability == Durability::durable) {
    // The rename itself reaches stable storage only with its folder.
    sync_path(m_target.parent_path().empty() ? fs::path(".") : m_target.parent_path());
  }
}

namespace {

constexpr int READ_FLAGS = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// openat2(2) refusing a link in any component of the path (ELOOP), in one system call.
// Resolving each component by hand costs a readlink and a stat per folder of the path, which
// checking every piece of a dossier pays thousands of times.
int openat2_without_links(const fs::path& path, int flags) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
}

// Kernels before 5.6, or a sandbox that forbids the call.
bool openat2_unavailable() {
  return errno == ENOSYS || errno == EPERM;
}

// Opens an absolute, normal path for reading with no link in any of its components; the
// result is that of open(2), with ELOOP for a link.
int open_without_links(const fs::path& path) {
  const int fd = openat2_without_links(path, READ_FLAGS);
  if (fd >= 0 || !openat2_unavailable()) {
    return fd;
  }
  if (is_link(path) || path != resolve_path(path)) {
    errno = ELOOP;
    return -1;
  }
  return ::open(path.c_str(), READ_FLAGS);
}

// read_regular's refusals of the path itself, before anything is opened.
void check_path_within(const fs::path& path, const fs::path& root) {
  // A relative path, or one with "." or "..", is not the path that the checks below read.
  if (!path.is_absolute() || path.lexically_normal() != path || path == root ||
      !is_within(path, root)) {
    throw WorkspaceError(std::string(LINK_REFUSED));
  }
}

// read_regular's refusals of what the path names.
void check_regular(const struct stat& st, size_t max_bytes) {
  if (!S_ISREG(st.st_mode)) {
    throw WorkspaceError(std::string(NOT_REGULAR));
  }
  if (static_cast<size_t>(st.st_size) > max_bytes) {
    throw WorkspaceError(std::string(TOO_LARGE));
  }
}

// Opens a regular file strictly inside `root` for reading, with read_regular's refusals.
UniqueFd open_regular(const fs::path& path, const fs::path& root, size_t max_bytes,
                      struct stat& st) {
  check_path_within(path, root);
  UniqueFd file(open_without_links(path));
  if (file.get() < 0) {
    if (errno == ELOOP) {
      throw WorkspaceError(std::string(LINK_REFUSED));
    }
    throw_errno("open " + path.string());
  }
  if (::fstat(file.get(), &st) != 0) {
    throw_errno("stat " + path.string());
  }
  check_regular(st, max_bytes);
  return file;
}

std::string read_whole(const UniqueFd& file, const fs::path& path, size_t max_bytes,
                       size_t expected) {
  std::string bytes;
  // Room behind the bytes, so that a state file is parsed where it lies.
  bytes.reserve(expected + 1 + JSON_READ_AHEAD);
  bytes.resize(expected + 1);
  size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) {
      if (bytes.size() > max_bytes) {
        throw WorkspaceError(std::string(TOO_LARGE));
      }
      bytes.resize(std::min(bytes.size() * 2, max_bytes + 1));
    }
    const ssize_t n = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw_errno("read " + path.string());
    }
    if (n == 0) {
      break;
    }
    filled += static_cast<size_t>(n);
    if (filled > max_bytes) {
      throw WorkspaceError(std::string(TOO_LARGE));
    }
  }
  bytes.resize(filled);
  return bytes;
}

FileStamp stamp_of(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
          static_cast<uint64_t>(st.st_size),
          st.st_mtim.tv_sec * int64_t{1000000000} + st.st_mtim.tv_nsec,
          st.st_ctim.tv_sec * int64_t{1000000000} + st.st_ctim.tv_nsec};
}

}  // namespace

std::string read_regular(const fs::path& path, const fs::path& root, size_t max_bytes) {
  struct stat st {};
  const UniqueFd file = open_regular(path, root, max_bytes, st);
  return read_whole(file, path, max_bytes, static_cast<size_t>(st.st_size));
}

StampedRead read_regular_stamped(const fs::path& path, const fs::path& root, size_t max_bytes) {
  struct stat before {};
  const UniqueFd file = open_regular(path, root, max_bytes, before);
  StampedRead out;
  out.bytes = read_whole(file, path, max_bytes, static_cast<size_t>(before.st_size));
  struct stat after {};
  if (::fstat(file.get(), &after) == 0 && stamp_of(after) == stamp_of(before) &&
      out.bytes.size() == static_cast<size_t>(after.st_size)) {
    out.stamp = stamp_of(after);
  }
  return out;
}

FileStamp StampReader::stamp(const fs::path& path, size_t max_bytes) {
  const std::string refused(LINK_REFUSED);
  const fs::path folder = path.parent_path();
  const bool same_folder = m_folder_fd && folder == m_folder;
  if (same_folder) {
    // The folder was checked with the first of its files: only the name can lead elsewhere.
    if (path.filename() == "." || path.filename() == "..") {
      throw WorkspaceError(refused);
    }
  } else {
    check_path_within(path, m_root);
  }
  if (!path.has_filename()) {
    throw WorkspaceError(refused);
  }
  if (!same_folder) {
    m_folder.clear();
    m_folder_fd.reset();
    const int fd = openat2_without_links(folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      if (openat2_unavailable()) {
        // Without openat2, each file is opened on its own, as read_regular does.
        struct stat st {};
        open_regular(path, m_root, max_bytes, st);
        return stamp_of(st);
      }
      if (errno == ELOOP) {
        throw WorkspaceError(refused);
      }
      throw_errno("open " + folder.string());
    }
    m_folder_fd = UniqueFd(fd);
    m_folder = folder;
  }
  struct stat st {};
  if (::fstatat(m_folder_fd.get(), path.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    throw_errno("stat " + path.string());
  }
  if (S_ISLNK(st.st_mode)) {
    throw WorkspaceError(refused);
  }
  check_regular(st, max_bytes);
  return stamp_of(st);
}

bool is_within(const fs::path& path, const fs::path& ancestor) {
  auto p = path.begin();
  for (auto a = ancestor.begin(); a != ancestor.end(); ++a, ++p) {
    // A trailing separator shows up as an empty last component; it names the same folder.
    if (a->empty() && std::next(a) == ancestor.end()) {
      break;
    }
    if (p == path.end() || *p != *a) {
      return false;
    }
  }
  return true;
}

bool overlap(const fs::path& a, const fs::path& b) {
  return is_within(a, b) || is_within(b, a);
}

std::optional<uint64_t> fine_time_device(const fs::path& folder) {
  // Local file systems whose times come from the kernel's clock with nanoseconds. Network and
  // user-space file systems keep what their server keeps, and FAT two seconds.
  static constexpr unsigned long FINE[] = {EXT4_SUPER_MAGIC, XFS_SUPER_MAGIC, BTRFS_SUPER_MAGIC,
                                           TMPFS_MAGIC, F2FS_SUPER_MAGIC};
  struct statfs fs_info {};
  struct stat info {};
  if (::statfs(folder.c_str(), &fs_info) != 0 || ::stat(folder.c_str(), &info) != 0 ||
      std::find(std::begin(FINE), std::end(FINE), static_cast<unsigned long>(fs_info.f_type)) ==
          std::end(FINE)) {
    return std::nullopt;
  }
  return static_cast<uint64_t>(info.st_dev);
}

Inventory inventory(const fs::path& folder) {
  Inventory out;
  list_folder(folder, "", out);
  // Names that are not UTF-8 never leave this function as raw bytes: nothing invalid may
  // reach a response line or a stored state.
  std::set<std::string> taken;
  for (const auto& entry : out) {
    taken.insert(entry.first);
  }
  for (auto& [relative, kind] : out) {
    if (is_valid_utf8(relative)) {
      continue;
    }
    const std::string readable = valid_utf8(relative);
    std::string name = readable;
    for (int n = 2; taken.contains(name); ++n) {
      name = readable + " (" + std::to_string(n) + ")";
    }
    taken.insert(name);
    relative = std::move(name);
    kind = EntryKind::invalid_name;
  }
  std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  return out;
}

fs::path absolute_path(const fs::path& path) {
  return path.is_absolute() ? path : fs::current_path() / path;
}

fs::path resolve_path(const fs::path& path) {
  fs::path resolved = fs::weakly_canonical(absolute_path(path));
  // weakly_canonical keeps a trailing separator; a folder path is compared without it.
  if (resolved.has_relative_path() && !resolved.has_filename()) {
    resolved = resolved.parent_path();
  }
  return resolved;
}

bool is_link(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

void make_private_dir(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    return;
  }
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path());
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    throw_errno("mkdir " + path.string());
  }
}

std::string extension_of(std::string_view name) {
  const size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) {
    return {};
  }
  std::string ext(name.substr(dot));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return ext;
}

}  // namespace vardelin
