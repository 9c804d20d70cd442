// vardelin-desk: a command-line stand-in for the desktop application that drives
// vardelin-engine over its line protocol.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "common/heap_pages.h"
#include "desk/commands.h"

namespace {

// The folder of this executable, where the engine is looked for by default.
std::filesystem::path program_dir(const char* argv0) {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    return self.parent_path();
  }
  return std::filesystem::absolute(argv0, ec).parent_path();
}

}  // namespace

int main(int argc, char** argv) {
  vardelin::restart_with_huge_heap_pages(argv);
  // A vanished engine must show as a failed write, not end this program by a signal.
  ::signal(SIGPIPE, SIG_IGN);
  try {
    return vardelin::desk::run_desk(std::vector<std::string>(argv + 1, argv + argc),
                                    program_dir(argv[0]));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vardelin-desk : échec inattendu : %s\n", e.what());
    return 1;
  }
}
