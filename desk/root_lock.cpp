#include "desk/root_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "storage/fd.h"
#include "storage/files.h"

namespace vardelin::desk {

bool root_lock_held(const std::filesystem::path& private_root) {
  const UniqueFd fd(
      ::open((private_root / ROOT_LOCK_NAME).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  // Taken for a moment only, and let go when closed.
  return fd.get() >= 0 && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

RootLock::RootLock(const std::filesystem::path& private_root) {
  try {
    make_private_dir(private_root);
  } catch (const std::exception&) {
    throw DeskError("Impossible de créer l’espace privé : " + private_root.string());
  }
  const std::filesystem::path path = private_root / ROOT_LOCK_NAME;
  // Close-on-exec: the engine must not keep the lock alive after this program has gone.
  m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (m_fd < 0) {
    throw DeskError("Impossible de verrouiller l’espace privé : " + path.string());
  }
  if (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(m_fd);
    m_fd = -1;
    if (error == EWOULDBLOCK) {
      throw RootBusy();
    }
    throw DeskError("Impossible de verrouiller l’espace privé : " + path.string());
  }
}

RootLock::~RootLock() {
  if (m_fd >= 0) {
    ::close(m_fd);
  }
}

}  // namespace vardelin::desk
