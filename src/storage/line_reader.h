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
  // Reads `fd`, which the caller keeps open and owns.
  explicit LineReader(int fd) : m_fd(fd) {}
  // The next line without its line feed, or nothing at end of input (a last line without a
  // line feed is still a line). A read error counts as end of input.
  std::optional<std::string> next();

 private:
  int m_fd;
  std::string m_buffer;
  size_t m_pos = 0;
  bool m_eof = false;
};

}  // namespace vardelin
