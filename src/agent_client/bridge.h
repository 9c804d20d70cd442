#pragma once

// The bridge's command line: serve MCP on the standard streams, or decide once as a
// pre-tool-use hook.
//
//   // vardelin-engine --agent-client --connection FILE [--hook codex|claude|hermes]
//   return vardelin::run_bridge({"--connection", "c.json"}, std::cin, std::cout, std::cerr);

#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace vardelin {

// The bridge's arguments when "--agent-client" stands anywhere among the engine's arguments:
// all of them but every "--agent-client", in their order. Nothing when it is absent.
std::optional<std::vector<std::string>> bridge_arguments(const std::vector<std::string>& args);

// Runs the bridge with its arguments (those of the engine without --agent-client) and returns
// the exit status: 0 at the end of MCP input, the hook's code (0 or 2), or 2 for a usage error.
int run_bridge(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
               std::ostream& err);

// run_bridge on the process's standard streams.
int bridge_main(const std::vector<std::string>& args);

}  // namespace vardelin
