/*
 * Runs a program with pipes on its three standard streams, and keeps in the parent the write end
 * of input and the read ends of output and error. `read_line` buffers output and serves it line by
 * line, with a 60 second limit on each wait. `wait` closes input, drains standard error into
 * `m_stderr`, then reaps the child. The destructor kills a child that is still running, and
 * `run_program` chains these steps for one-shot runs.
 */
#include "testing/engine_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace vardelin::testing {
namespace {

// Sets the descriptor to -1 so that closing it again does nothing; wait and the destructor both
// rely on this.
void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Reads until end of file or an error other than an interrupted call.
std::string read_all(int fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  return out;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args) {
  ::signal(SIGPIPE, SIG_IGN);
  int in[2];
  int out[2];
  int err[2];
  // O_CLOEXEC keeps these pipe ends out of any program started later; dup2 clears the flag on
  // descriptors 0 to 2 so the child keeps them.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  m_pid = ::fork();
  if (m_pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // argv[0] is the program path, followed by the arguments and a null terminator.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) {
      argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The parent closed the child's ends first, so the end of output arrives when the child and its
  // descendants close theirs.
  m_in = in[1];
  m_out = out[0];
  m_err = err[0];
}

// The child is killed before waiting so the destructor never blocks on a live process; wait() then
// sets m_pid to -1.
ChildProcess::~ChildProcess() {
  if (m_pid > 0) {
    ::kill(m_pid, SIGKILL);
    wait();
  }
  close_fd(m_in);
  close_fd(m_out);
  close_fd(m_err);
}

void ChildProcess::write(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // Loops over partial writes until every byte is written.
    const ssize_t n = ::write(m_in, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw std::runtime_error("write to child failed");
    }
    done += static_cast<size_t>(n);
  }
}

std::optional<std::string> ChildProcess::read_line() {
  for (;;) {
    // Buffered lines are served before reading more. The line feed is removed and a carriage
    // return is kept.
    const size_t newline = m_buffer.find('\n');
    if (newline != std::string::npos) {
      std::string line = m_buffer.substr(0, newline);
      m_buffer.erase(0, newline + 1);
      return line;
    }
    if (m_out < 0) {
      return std::nullopt;
    }
    pollfd p{m_out, POLLIN, 0};
    // Both a timeout and a poll error fail the test and end the output.
    if (::poll(&p, 1, 60000) <= 0) {
      ADD_FAILURE() << "no output from the child within 60 seconds";
      return std::nullopt;
    }
    char buffer[65536];
    const ssize_t n = ::read(m_out, buffer, sizeof buffer);
    // At end of output, unterminated bytes left in the buffer come back as the last line.
    if (n <= 0) {
      if (n < 0 && errno == EINTR) {
        continue;
      }
      close_fd(m_out);
      if (m_buffer.empty()) {
        return std::nullopt;
      }
      std::string rest = std::move(m_buffer);
      m_buffer.clear();
      return rest;
    }
    m_buffer.append(buffer, static_cast<size_t>(n));
  }
}

Json ChildProcess::read_json() {
  const auto line = read_line();
  if (!line) {
    ADD_FAILURE() << "expected a line from the child";
    return nullptr;
  }
  return parse_json(*line);
}

void ChildProcess::close_input() {
  close_fd(m_in);
}

void ChildProcess::close_output() {
  close_fd(m_out);
}

int ChildProcess::wait() {
  if (m_pid <= 0) {
    return -1;
  }
  // Closing input lets a child that waits on it end. Reading standard error to its end before
  // waitpid lets a child blocked on a full error pipe finish.
  close_fd(m_in);
  if (m_err >= 0) {
    m_stderr += read_all(m_err);
    close_fd(m_err);
  }
  int status = 0;
  while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
  }
  m_pid = -1;
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  // A child ended by a signal reports 128 plus its number, so SIGKILL gives 137.
  return 128 + WTERMSIG(status);
}

std::string built_program(const std::string& relative) {
  return std::string(VARDELIN_BINARY_DIR) + "/" + relative;
}

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::string& input) {
  ChildProcess child(program, args);
  if (!input.empty()) {
    child.write(input);
  }
  child.close_input();
  RunResult result;
  // Output is read to its end before waiting. Lines are joined with "\n", so a last line without a
  // line feed gains one.
  while (auto line = child.read_line()) {
    result.out += *line + "\n";
  }
  result.status = child.wait();
  result.err = child.error_output();
  return result;
}

}  // namespace vardelin::testing
