#include "storage/line_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/json.h"

namespace vardelin {
namespace {

// Bytes asked of one read.
constexpr size_t CHUNK = 65536;

}  // namespace

std::string LineReader::take(size_t end) {
  if (m_pos == 0 && end >= CHUNK) {
    // A long line is handed over in the buffer it was read into, spare capacity included, and
    // only what follows it is copied: no more than one read brought.
    std::string line = std::move(m_buffer);
    m_buffer.assign(line, std::min(end + 1, line.size()));
    line.resize(end);
    return line;
  }
  std::string line(m_buffer, m_pos, end - m_pos);
  m_pos = std::min(end + 1, m_buffer.size());
  return line;
}

std::optional<std::string> LineReader::next() {
  m_too_long = false;
  // Bytes before `scan` hold no line feed: a long line is scanned once, not once per chunk.
  size_t scan = m_pos;
  for (;;) {
    const size_t newline = m_buffer.find('\n', scan);
    if (newline != std::string::npos) {
      const bool over = m_skipping || newline - m_pos > m_max_line;
      std::string line;
      if (over) {
        m_pos = newline + 1;
      } else {
        line = take(newline);
      }
      m_skipping = false;
      m_too_long = over;
      return line;
    }
    scan = m_buffer.size();
    if (m_buffer.size() - m_pos > m_max_line) {
      // Drop what is held of a line that is already too long; remember it until its end.
      m_skipping = true;
      m_pos = m_buffer.size();
      scan = m_pos;
    }
    if (m_eof) {
      if (m_skipping) {
        m_skipping = false;
        m_too_long = true;
        return std::string();
      }
      if (m_pos < m_buffer.size()) {
        return take(m_buffer.size());
      }
      return std::nullopt;
    }
    // Keep the unread tail only, so a long session does not grow the buffer forever.
    m_buffer.erase(0, m_pos);
    scan -= m_pos;
    m_pos = 0;
    // Read straight into the buffer, which keeps JSON_READ_AHEAD bytes unused behind it.
    const size_t held = m_buffer.size();
    m_buffer.resize(held + CHUNK + JSON_READ_AHEAD);
    const ssize_t n = ::read(m_fd, m_buffer.data() + held, CHUNK);
    m_buffer.resize(held + static_cast<size_t>(n > 0 ? n : 0));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      m_eof = true;
    } else if (n == 0) {
      m_eof = true;
    }
  }
}

}  // namespace vardelin
