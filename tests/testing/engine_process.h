#pragma once

// Runs a real executable with pipes on its standard streams, as the desktop application
// runs the engine.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace vardelin::testing {

class ChildProcess {
 public:
  // Starts `program` with `args`; standard input, output and error are pipes.
  ChildProcess(const std::string& program, const std::vector<std::string>& args);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Writes raw bytes to the child's standard input.
  void write(const std::string& bytes);
  // Writes one line (a line feed is added).
  void send(const std::string& line) { write(line + "\n"); }
  // Writes a JSON value as one line.
  void send(const Json& request) { send(write_json(request, JsonLayout::wire)); }
  // The next line of standard output, or nothing at its end (waits at most 60 seconds).
  std::optional<std::string> read_line();
  // The next line parsed as JSON; fails the test when there is none.
  Json read_json();
  // Closes standard input (end of input for the child).
  void close_input();
  // Closes the read end of standard output (the application went away).
  void close_output();
  // Waits for the end of the child; returns its exit status (or 128 + signal).
  int wait();
  // The child's process id (to send it a signal).
  pid_t pid() const { return m_pid; }
  // Everything the child wrote to standard error (after wait()).
  const std::string& error_output() const { return m_stderr; }

 private:
  pid_t m_pid = -1;
  int m_in = -1;
  int m_out = -1;
  int m_err = -1;
  std::string m_buffer;
  std::string m_stderr;
};

// Path of a built executable of the project (relative to the build folder).
std::string built_program(const std::string& relative);

// Runs a program to completion with the given input; returns its exit status and output.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::string& input = "");

}  // namespace vardelin::testing
