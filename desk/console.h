#pragma once

// Where one command of vardelin-desk reads and writes, and the folder its relative paths start
// from: this process's own streams, or those that another vardelin-desk handed over the command
// channel (desk/channel.h).
//
//   const Console& console = desk.console();
//   std::fprintf(console.out, "Export créé : %s\n", console.path(p.positional[1]).c_str());

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <string>

namespace vardelin::desk {

struct Console {
  FILE* out = stdout;
  FILE* err = stderr;
  // The input for "-"; -1: this process's own, through std::cin, which the shell reads too.
  int in = -1;
  // The folder that the command's relative paths start from; empty: this process's.
  std::filesystem::path cwd;
  // The width of the output asked by the one who runs the command; 0: this process's.
  size_t columns = 0;
  // Set once the one who runs the command has gone: no further request is sent for it.
  const std::atomic<bool>* abandoned = nullptr;

  // A path of the command line as this process must name it.
  std::string path(const std::string& given) const;
  // The whole content of a file, or of the input for "-"; throws DeskError naming `what`.
  std::string read(const std::string& path, const std::string& what) const;
  // Whether the error stream is a terminal (a progress bar is then drawn).
  bool err_is_terminal() const;
  // The width of the output: the terminal's, else $COLUMNS, else 100.
  size_t width() const;
  bool gone() const { return abandoned != nullptr && abandoned->load(); }
};

// This process's own standard streams and folder.
const Console& process_console();

}  // namespace vardelin::desk
