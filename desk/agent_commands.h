#pragma once

// The `agent` commands of `vardelin-desk`: the folders that the user authorises for AI agents,
// and the agents' tool calls passed to the engine as the desktop application passes them.
//
//   int status =
//       vardelin::desk::run_agent({"call", "vardelin_status"}, console, make_desk, settings);

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "desk/desk.h"

namespace vardelin::desk {

// Runs `agent SUBCOMMAND ...` (the words after "agent") for `console`. `desk` is asked for the
// engine session only once the command line is understood, so help and usage errors start no
// engine; a subcommand that needs no engine (doctor) is given the settings instead. Throws
// UsageError for a command line that cannot be understood.
int run_agent(const std::vector<std::string>& words, const Console& console,
              const std::function<Desk&()>& desk, const Settings& settings);

// Whether `agent WORDS...` names a subcommand that starts no engine (doctor): it runs where it is
// typed, even while another vardelin-desk holds the private root.
bool agent_runs_alone(const std::vector<std::string>& words);

// The help text of `agent`.
std::string agent_usage();

// Turns `NAME=VALUE` words into the arguments of a tool call; a value "@FILE" is the content of
// that file ("@-" the console's input). Throws UsageError or DeskError.
Json tool_arguments(const std::vector<std::string>& words, const Console& console);

// The descriptor that the endpoint writes and that the bundles name: `connection` when given,
// else connection.json beside the private root, in the folder that also holds the engine's agent
// library (the root's links resolved, and a trailing slash does not make the root its own
// parent).
std::filesystem::path connection_of(const std::filesystem::path& private_root,
                                    const std::optional<std::string>& connection);

// A whole number of milliseconds, at most a day (--processing-after); throws UsageError.
std::chrono::milliseconds milliseconds_of(const std::string& text);

}  // namespace vardelin::desk
