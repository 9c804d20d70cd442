// vardelin-engine: the agent bridge with --agent-client, otherwise the desktop gateway.
//
// Agent hosts start the bridge before every tool call, so this program holds the bridge alone
// and loads none of the document code or its libraries. The gateway is vardelin-gateway, beside
// this program: it is executed in this process's place, with the same arguments.

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "agent_client/bridge.h"

namespace {

constexpr const char* GATEWAY = "vardelin-gateway";

// The gateway's path: beside this program's own file, wherever it was started from; empty when
// that file cannot be named.
std::string gateway_path() {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self);
  if (n <= 0 || static_cast<size_t>(n) == sizeof self) {
    return {};
  }
  const std::string path(self, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/') + 1) + GATEWAY;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (const auto bridge_args = vardelin::bridge_arguments(args)) {
    // A closed standard output must end the bridge through a failed write, not a signal.
    ::signal(SIGPIPE, SIG_IGN);
    return vardelin::bridge_main(*bridge_args);
  }
  const std::string gateway = gateway_path();
  if (!gateway.empty()) {
    ::execv(gateway.c_str(), argv);
  }
  std::fprintf(stderr,
               "vardelin-engine : démarrage impossible : %s est introuvable à côté du "
               "moteur.\n",
               GATEWAY);
  return 1;
}
