#pragma once

// The engine's command line: the bridge switch, then the gateway options.
//
//   std::string out, err;
//   const vardelin::CommandLine cli = vardelin::parse_command_line(args, out, err);
//   // write `out` and `err` to the standard streams, then:
//   if (cli.exit_status) return *cli.exit_status;
//   if (cli.bridge_args) return vardelin::bridge_main(*cli.bridge_args);

#include <optional>
#include <string>
#include <vector>

namespace vardelin {

struct CommandLine {
  // Set when --agent-client stood anywhere: the remaining arguments, in order, for the bridge.
  std::optional<std::vector<std::string>> bridge_args;
  std::string private_root;
  bool automatic = false;
  // Set when the process must end at once with this status (help printed, or a usage error).
  std::optional<int> exit_status;
};

// Parses the arguments (without the program name). Writes the help text to `out` and usage
// errors to `err`; never reads standard input.
CommandLine parse_command_line(const std::vector<std::string>& args, std::string& out,
                               std::string& err);

}  // namespace vardelin
