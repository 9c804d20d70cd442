/*
 * Carries out UniqueFd's ownership transfer and closing, plus a write loop that continues until
 * every byte is written.
 */
#include "storage/fd.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vardelin {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this guard, a self-move would close the descriptor and then take -1 from release().
  if (this != &other) {
    reset();
    m_fd = other.release();
  }
  return *this;
}

// Leaves -1 behind so the destructor closes nothing.
int UniqueFd::release() {
  const int fd = m_fd;
  m_fd = -1;
  return fd;
}

void UniqueFd::reset() {
  if (m_fd >= 0) {
    ::close(m_fd);
    m_fd = -1;
  }
}

int UniqueFd::close() {
  const int rc = ::close(m_fd);
  // Cleared whatever close returns, so the destructor never closes the number again.
  m_fd = -1;
  return rc;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw std::system_error(errno, std::generic_category(), "write");
    }
    // write may accept fewer bytes than asked, so the view advances by n and the loop writes the
    // rest.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace vardelin
