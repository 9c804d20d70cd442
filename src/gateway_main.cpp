// vardelin-gateway: the desktop gateway, with the document code. vardelin-engine hands over to
// it with its own command line; started directly with --agent-client it is the bridge too.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "agent_client/bridge.h"
#include "common/heap_pages.h"
#include "gateway/cli.h"
#include "gateway/gateway.h"

int main(int argc, char** argv) {
  // A closed standard output must end the engine through a failed write, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  // A file-size limit must fail the write that reaches it, reported like a full disk, rather
  // than kill the engine in the middle of an operation.
  ::signal(SIGXFSZ, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string out;
  std::string err;
  const vardelin::CommandLine cli = vardelin::parse_command_line(args, out, err);
  std::fputs(out.c_str(), stdout);
  std::fputs(err.c_str(), stderr);
  if (cli.exit_status) {
    return *cli.exit_status;
  }
  if (cli.bridge_args) {
    return vardelin::bridge_main(*cli.bridge_args);
  }
  // The gateway handles whole dossiers; the bridge and the hook hold little and start often.
  vardelin::restart_with_huge_heap_pages(argv);
  try {
    // The gateway resolves the private root once, makes it under its lock, makes the agent
    // library's folder beside it and reads the registry, before the first request.
    vardelin::Gateway gateway(cli.private_root, cli.automatic, STDIN_FILENO, STDOUT_FILENO);
    return gateway.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vardelin-engine : démarrage impossible : %s\n", e.what());
    return 1;
  }
}
