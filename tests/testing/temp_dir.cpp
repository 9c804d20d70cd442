/*
 * Gives each GoogleTest test a private folder under the system temporary directory and removes it
 * afterwards, with small file helpers that report failures through the test.
 */
#include "testing/temp_dir.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vardelin::testing {

// mkdtemp replaces the X's and creates the folder; canonical resolves every link in the path, so
// it compares equal to paths that are resolved elsewhere.
void TempDir::SetUp() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vardelin-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  m_root = std::filesystem::canonical(pattern);
}

// Errors go into `ec` and are ignored, so teardown never throws.
void TempDir::TearDown() {
  std::error_code ec;
  // Tests may leave read-only folders behind; give the owner rights back before removal.
  for (auto it = std::filesystem::recursive_directory_iterator(m_root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Links are skipped because chmod follows them and would change their targets.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      ::chmod(it->path().c_str(), 0700);
    }
  }
  std::filesystem::remove_all(m_root, ec);
}

std::filesystem::path TempDir::write(const std::string& relative, std::string_view bytes) const {
  const auto path = m_root / relative;
  // Missing parent folders are created, and an existing file is truncated.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  // lstat describes a final link itself. A path that cannot be read gives 0, and the mask keeps
  // the permission, setuid, setgid and sticky bits.
  if (::lstat(path.c_str(), &st) != 0) {
    return 0;
  }
  return st.st_mode & 07777;
}

}  // namespace vardelin::testing
