/*
 * Keeps a cheap proof that a file is unchanged since its last verified read, using an inotify
 * watch on its parent folder (on Linux) and a comparison of lstat fields. begin_verification
 * clears trust and records the status before the caller reads; end_verification sets trust only
 * when no relevant event arrived and the status still matches; unchanged() then drains events and
 * checks the status again on each call. Without a working watch, drain reports a change and
 * end_verification never sets trust, so every check falls back to hashing.
 */
#include "workspace/state_watch.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#ifdef __linux__
#include <sys/inotify.h>
#endif

namespace vardelin {
namespace {

// A replacement by rename changes the inode, and an in-place write changes the size or times; the
// times are compared down to the nanosecond.
bool same_stamp(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mode == b.st_mode && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

StateWatch::StateWatch(const std::filesystem::path& file) : m_file(file) {
#ifdef __linux__
  // Non-blocking, so drain's read loop ends with EAGAIN once the queue is empty instead of
  // waiting.
  m_fd = UniqueFd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (m_fd) {
    const uint32_t mask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                          IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;
    // The folder is watched rather than the file, so a replacement by rename (IN_MOVED_TO,
    // IN_CREATE) is seen too. When the watch cannot be added, the descriptor is dropped and
    // nothing is ever trusted.
    if (inotify_add_watch(m_fd.get(), file.parent_path().c_str(), mask) < 0) {
      m_fd.reset();
    }
  }
#endif
}

StateWatch::~StateWatch() = default;

bool StateWatch::stat_file(struct stat& st) const {
  // lstat, so a link put in place of the file is compared by its own status.
  return ::lstat(m_file.c_str(), &st) == 0;
}

bool StateWatch::drain() {
#ifdef __linux__
  if (!m_fd) {
    return true;
  }
  const std::string name = m_file.filename().string();
  bool relevant = false;
  alignas(struct inotify_event) char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(m_fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      // An interrupted read is retried; any error other than an empty queue counts as a possible
      // change.
      if (errno == EINTR) {
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        relevant = true;
      }
      break;
    }
    if (n == 0) {
      break;
    }
    for (ssize_t off = 0; off < n;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + off);
      // An event with no name concerns the watched folder itself, and an overflow may have lost
      // events; both count as changes.
      const bool self_or_overflow = event->len == 0 || (event->mask & IN_Q_OVERFLOW) != 0;
      if (self_or_overflow || std::strcmp(event->name, name.c_str()) == 0) {
        relevant = true;
      }
      if ((event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
        // The watched folder is gone or moved: nothing can be proven from now on.
        m_fd.reset();
        return true;
      }
      // Each event is its fixed header followed by `len` bytes of name.
      off += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
    }
  }
  return relevant;
#else
  return true;
#endif
}

bool StateWatch::unchanged() {
  // Draining first lets an event since the last call revoke trust even when the status happens to
  // match.
  if (drain()) {
    m_trusted = false;
  }
  if (!m_trusted) {
    return false;
  }
  struct stat now {};
  if (!stat_file(now) || !same_stamp(now, m_stamp)) {
    m_trusted = false;
  }
  return m_trusted;
}

void StateWatch::begin_verification() {
  // Discards earlier events, such as those of this process's own write, and clears trust so that a
  // read that throws or a digest mismatch leaves the file untrusted.
  drain();
  m_trusted = false;
  m_have_before = stat_file(m_before);
}

void StateWatch::end_verification() {
  struct stat after {};
  // An event during the read, or a different status, means the bytes read may be older.
  const bool changed = drain();
  // Trust needs a working watch, a status taken before the read, no event since then, and the same
  // status after.
  if (m_fd && m_have_before && !changed && stat_file(after) && same_stamp(after, m_before)) {
    m_stamp = after;
    m_trusted = true;
  }
}

}  // namespace vardelin
