#pragma once

// A file descriptor owned by one object, and the loop that writes a buffer whole.
//
//   vardelin::UniqueFd file(::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
//   vardelin::write_all(file.get(), bytes);  // throws std::system_error
//   if (file.close() != 0) { ... }

#include <string_view>

namespace vardelin {

class UniqueFd {
 public:
  // Holds no descriptor.
  UniqueFd() = default;
  // Takes ownership of `fd` (a negative value means none).
  explicit UniqueFd(int fd) : m_fd(fd) {}
  // Closes the descriptor, if any.
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  // The descriptor, or -1.
  int get() const { return m_fd; }
  // True when a descriptor is held.
  explicit operator bool() const { return m_fd >= 0; }
  // Gives up ownership and returns the descriptor.
  int release();
  // Closes the descriptor now, ignoring the result.
  void reset();
  // Closes the descriptor now and returns close()'s result, so that a failure that a
  // deferred close would hide (a full disk on some file systems) can be reported.
  int close();

 private:
  int m_fd = -1;
};

// Writes every byte, retrying short writes and interruptions; throws std::system_error.
void write_all(int fd, std::string_view bytes);

}  // namespace vardelin
