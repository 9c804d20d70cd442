#pragma once

// The `agent` commands of `vardelin-desk`: the folders that the user authorises for AI agents,
// and the agents' tool calls passed to the engine as the desktop application passes them.
//
//   int status = vardelin::desk::run_agent({"call", "vardelin_status"}, make_engine_call);

#include <functional>
#include <string>
#include <vector>

#include "common/json.h"

namespace vardelin::desk {

// One request to the engine session: returns its result, throws EngineRefusal with the
// engine's message.
using EngineCall = std::function<Json(const std::string& method, const Json& params)>;

// Runs `agent SUBCOMMAND ...` (the words after "agent"). `engine` is asked for the session only
// once the command line is understood, so help and usage errors start no engine. Throws
// UsageError for a command line that cannot be understood.
int run_agent(const std::vector<std::string>& words, const std::function<EngineCall()>& engine);

// The help text of `agent`.
std::string agent_usage();

// Turns `NAME=VALUE` words into the arguments of a tool call; a value "@FILE" is the content of
// that file ("@-" standard input). Throws UsageError or DeskError.
Json tool_arguments(const std::vector<std::string>& words);

}  // namespace vardelin::desk
