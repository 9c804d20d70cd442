#include "integrations/zip_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/c_handle.h"
#include "storage/fd.h"
#include "storage/files.h"

namespace vardelin {
namespace {

namespace fs = std::filesystem;

using Archive = CHandle<zip_t, zip_discard>;
using Source = CHandle<zip_source_t, zip_source_free>;

[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(std::make_error_code(std::errc::io_error), "zip: " + what);
}

struct Member {
  std::vector<std::string> components;
  fs::path path;
};

std::string member_name(const Member& m) {
  std::string name;
  for (const std::string& c : m.components) {
    name += (name.empty() ? "" : "/") + c;
  }
  return name;
}

std::vector<Member> regular_files(const fs::path& folder) {
  std::vector<Member> members;
  // The iterator does not follow links to folders; links to files are left out below.
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator();
       ++it) {
    if (!it->is_symlink() && it->is_regular_file()) {
      Member m;
      for (const fs::path& part : it->path().lexically_relative(folder)) {
        m.components.push_back(part.string());
      }
      m.path = it->path();
      members.push_back(std::move(m));
    }
  }
  // Component by component: "a/b" comes before "a-b/c" although '-' sorts before '/'.
  std::sort(members.begin(), members.end(),
            [](const Member& a, const Member& b) { return a.components < b.components; });
  return members;
}

// The archive built in memory, then written out in one piece.
std::string archive_bytes(const std::vector<Member>& members,
                          const std::vector<std::string>& contents) {
  zip_error_t error;
  zip_error_init(&error);
  const CHandle<zip_error_t, zip_error_fini> error_guard(&error);
  Source out(zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!out) {
    fail(zip_error_strerror(&error));
  }
  // Kept past zip_close, which would otherwise free it with the archive.
  zip_source_keep(out.get());
  Archive archive(zip_open_from_source(out.get(), ZIP_TRUNCATE, &error));
  if (!archive) {
    zip_source_free(out.get());  // undo the keep: the archive did not take it
    fail(zip_error_strerror(&error));
  }
  for (size_t i = 0; i < members.size(); ++i) {
    Source data(zip_source_buffer(archive.get(), contents[i].data(), contents[i].size(), 0));
    if (!data) {
      fail(zip_strerror(archive.get()));
    }
    const zip_int64_t index =
        zip_file_add(archive.get(), member_name(members[i]).c_str(), data.get(), ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      fail(zip_strerror(archive.get()));
    }
    static_cast<void>(data.release());  // the archive owns it now
    const auto at = static_cast<zip_uint64_t>(index);
    struct stat st {};
    if (::stat(members[i].path.c_str(), &st) != 0) {
      throw std::system_error(errno, std::generic_category(), "stat " + members[i].path.string());
    }
    if (zip_set_file_compression(archive.get(), at, ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_mtime(archive.get(), at, st.st_mtime, 0) != 0 ||
        zip_file_set_external_attributes(archive.get(), at, 0, ZIP_OPSYS_UNIX,
                                         (S_IFREG | (st.st_mode & 0777)) << 16) != 0) {
      fail(zip_strerror(archive.get()));
    }
  }
  if (zip_close(archive.get()) != 0) {
    fail(zip_strerror(archive.get()));
  }
  static_cast<void>(archive.release());

  if (zip_source_open(out.get()) != 0) {
    fail(zip_error_strerror(zip_source_error(out.get())));
  }
  const CHandle<zip_source_t, zip_source_close> opened(out.get());
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const zip_int64_t n = zip_source_read(out.get(), buffer, sizeof buffer);
    if (n < 0) {
      fail(zip_error_strerror(zip_source_error(out.get())));
    }
    if (n == 0) {
      break;
    }
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return bytes;
}

}  // namespace

void write_folder_archive(const fs::path& given, const fs::path& target) {
  // The guarded read refuses links on the way: a bundle asked for through a linked folder (as
  // /tmp is on macOS) is read where it really is.
  const fs::path folder = resolve_path(given);
  const std::vector<Member> members = regular_files(folder);
  std::vector<std::string> contents;
  contents.reserve(members.size());
  for (const Member& m : members) {
    contents.push_back(read_regular(m.path, folder));
  }
  const std::string bytes = archive_bytes(members, contents);
  UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    throw std::system_error(errno, std::generic_category(), "open " + target.string());
  }
  write_all(fd.get(), bytes);
  if (fd.close() != 0) {
    throw std::system_error(errno, std::generic_category(), "close " + target.string());
  }
}

}  // namespace vardelin
