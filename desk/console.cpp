#include "desk/console.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <vector>

#include "desk/desk.h"
#include "desk/errors.h"

namespace vardelin::desk {
namespace {

constexpr size_t BLOCK = size_t{1} << 16;

// All of `in`, read in large blocks straight into the result, which is given room for
// `expected` bytes at once (a file's size) rather than grown by doubling.
std::string read_all(std::istream& in, size_t expected = 0) {
  std::string bytes;
  bytes.reserve(expected);
  std::vector<char> block(BLOCK);
  while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
    bytes.append(block.data(), static_cast<size_t>(in.gcount()));
  }
  return bytes;
}

// All of the input `fd` of `console`; stops as soon as the one who handed it over has gone,
// rather than go on reading a terminal that is now theirs again.
std::string read_fd(const Console& console, int fd, const std::string& what) {
  std::string bytes;
  std::vector<char> block(BLOCK);
  const auto stop_if_gone = [&console] {
    if (console.gone()) {
      throw DeskError("Lecture abandonnée : le vardelin-desk qui l’a demandée s’est arrêté.");
    }
  };
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    stop_if_gone();
    if (::poll(&ready, 1, 100) == 0) {
      continue;
    }
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n == 0) {
      // The watcher marks the client gone before it turns `fd` into /dev/null, whose end of
      // input this may be.
      stop_if_gone();
      return bytes;
    }
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw DeskError("Impossible de lire " + what + " : -");
    }
    bytes.append(block.data(), static_cast<size_t>(n));
  }
}

}  // namespace

std::string Console::path(const std::string& given) const {
  if (cwd.empty() || given.empty() || given.front() == '/') {
    return given;
  }
  return (cwd / given).string();
}

std::string Console::read(const std::string& path, const std::string& what) const {
  if (path == "-") {
    return in < 0 ? read_all(std::cin) : read_fd(*this, in, what);
  }
  std::ifstream file(this->path(path), std::ios::binary);
  if (!file) {
    throw DeskError("Impossible de lire " + what + " : " + path);
  }
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(this->path(path), ec);
  std::string bytes = read_all(file, ec ? 0 : static_cast<size_t>(size));
  if (file.bad()) {
    throw DeskError("Impossible de lire " + what + " : " + path);
  }
  return bytes;
}

bool Console::err_is_terminal() const {
  return ::isatty(::fileno(err)) == 1;
}

size_t Console::width() const {
  if (columns > 0) {
    return columns;
  }
  if (const size_t terminal = terminal_columns(::fileno(out))) {
    return terminal;
  }
  if (const char* variable = std::getenv("COLUMNS")) {
    const long n = std::strtol(variable, nullptr, 10);
    if (n > 0) {
      return static_cast<size_t>(n);
    }
  }
  return 100;
}

const Console& process_console() {
  static const Console console;
  return console;
}

}  // namespace vardelin::desk
