#include "storage/line_reader.h"

#include <unistd.h>

#include <cerrno>

#include "common/large_text.h"

namespace vardelin {

std::optional<std::string> LineReader::next() {
  m_too_long = false;
  // Bytes before `scan` hold no line feed: a long line is scanned once, not once per chunk.
  size_t scan = m_pos;
  for (;;) {
    const size_t newline = m_buffer.find('\n', scan);
    if (newline != std::string::npos) {
      const bool over = m_skipping || newline - m_pos > m_max_line;
      std::string line;
      if (!over) {
        reserve_large(line, newline - m_pos);
        line.append(m_buffer, m_pos, newline - m_pos);
      }
      m_pos = newline + 1;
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
        std::string line = m_buffer.substr(m_pos);
        m_pos = m_buffer.size();
        return line;
      }
      return std::nullopt;
    }
    // Keep the unread tail only, so a long session does not grow the buffer forever.
    m_buffer.erase(0, m_pos);
    scan -= m_pos;
    m_pos = 0;
    char chunk[65536];
    const ssize_t n = ::read(m_fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      m_eof = true;
    } else if (n == 0) {
      m_eof = true;
    } else {
      m_buffer.append(chunk, static_cast<size_t>(n));
    }
  }
}

}  // namespace vardelin
