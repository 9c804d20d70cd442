#pragma once

// Lines read from a file descriptor, as the gateway reads its requests and the stand-in reads
// the engine's answers.
//
//   vardelin::LineReader in(STDIN_FILENO);
//   while (auto line = in.next()) { handle(*line); }

#include <optional>
#include <string>

namespace vardelin {

class LineReader {
 public:
  // Reads `fd`, which the caller keeps open and owns. A line longer than `max_line` bytes is
  // skipped without being kept in memory.
  explicit LineReader(int fd, size_t max_line = std::string::npos)
      : m_fd(fd), m_max_line(max_line) {}
  // The next line without its line feed, or nothing at end of input (a last line without a
  // line feed is still a line). A read error counts as end of input. A line over the limit
  // comes back empty, with too_long() true until the next call. A long line keeps
  // JSON_READ_AHEAD bytes of spare capacity, so that parse_json reads it where it lies.
  std::optional<std::string> next();
  // True when the line that next() returned last was over the limit.
  bool too_long() const { return m_too_long; }

 private:
  // The held bytes from m_pos to `end`, the line that ends there.
  std::string take(size_t end);

  int m_fd;
  size_t m_max_line;
  bool m_too_long = false;
  bool m_skipping = false;  // inside a line over the limit, whose bytes are dropped
  std::string m_buffer;
  size_t m_pos = 0;
  bool m_eof = false;
};

}  // namespace vardelin
