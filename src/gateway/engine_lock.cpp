#include "gateway/engine_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <string>
#include <system_error>

#include "common/errors.h"
#include "storage/files.h"

namespace vardelin {

EngineLock::EngineLock(const std::filesystem::path& private_root) {
  const std::filesystem::path path = private_root / ENGINE_LOCK_NAME;
  // Close-on-exec, so that nothing the engine might start keeps the lock after it.
  m_fd = UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!m_fd) {
    throw std::system_error(errno, std::generic_category(), "open " + path.string());
  }
  if (::flock(m_fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      throw WorkspaceError(std::string(ENGINE_BUSY));
    }
    throw std::system_error(errno, std::generic_category(), "lock " + path.string());
  }
}

void end_with_parent() {
#ifdef __linux__
  const pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // A parent gone before the request was made sends no signal.
  if (::getppid() != parent) {
    ::_exit(1);
  }
#endif
}

}  // namespace vardelin
