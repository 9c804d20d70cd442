/*
 * Turns the engine's command line into one bridge run. parse_options reads --connection and
 * --hook; then run_bridge builds a LocalClient from the connection file and either answers a
 * single pre-tool-use hook from standard input or serves MCP on the streams until input ends. Both
 * paths send tool calls through that same client, the hook with PROBE_TIMEOUT and MCP with
 * CALL_TIMEOUT. Misuse writes a reason and the usage text to the error stream and returns 2; help
 * writes the usage text to the output and returns 0.
 */
#include "agent_client/bridge.h"

#include <algorithm>
#include <iostream>
#include <iterator>
#include <optional>

#include "agent_client/hook.h"
#include "agent_client/local_client.h"
#include "agent_client/mcp.h"
#include "common/errors.h"
#include "common/options.h"
#include "common/utf8.h"

namespace vardelin {
namespace {

constexpr const char* USAGE =
    "Usage : vardelin-engine --agent-client --connection FICHIER [--hook codex|claude|hermes]\n"
    "\n"
    "Pont local Vardelin pour agents.\n"
    "\n"
    "  --connection FICHIER  descripteur de connexion écrit par l’application (obligatoire)\n"
    "  --hook ADAPTATEUR     décide une fois, avant un outil, pour codex, claude ou hermes\n"
    "  -h, --help            affiche cette aide\n";

// The options, in the order of their indexes.
enum Option : size_t { CONNECTION, HOOK };

struct BridgeOptions {
  std::string connection;
  std::optional<HookAdapter> hook;
};

// Parses the options; on help or misuse writes the text and returns the exit status instead.
std::optional<int> parse_options(const std::vector<std::string>& args, BridgeOptions& options,
                                 std::ostream& out, std::ostream& err) {
  const ParsedOptions parsed = parse_long_options(
      "vardelin-engine", args, {{"connection", true}, {"hook", true}}, Operands::end_options);
  const EngineOptions read =
      read_engine_options(parsed, CONNECTION, "connection",
                          [&options](const OptionEvent& event) -> std::optional<std::string> {
                            if (event.index == CONNECTION) {
                              options.connection = event.value;
                            } else if (event.index == HOOK) {
                              options.hook = hook_adapter(event.value);
                              if (!options.hook) {
                                return "--hook attend codex, claude ou hermes.";
                              }
                            }
                            return std::nullopt;
                          });
  switch (read.outcome) {
    case EngineOptions::Outcome::read:
      return std::nullopt;
    case EngineOptions::Outcome::help:
      out << USAGE;
      return 0;
    case EngineOptions::Outcome::refused:
      err << "vardelin-engine : " << read.why << "\n" << USAGE;
      return 2;
  }
  // Reached only for an outcome outside the three handled enumerators.
  return std::nullopt;
}

int run_hook(HookAdapter adapter, const LocalClient& client, std::istream& in, std::ostream& out,
             std::ostream& err) {
  std::string input;
  // Reads one character past LIMIT, so an oversized input can be told apart from one of exactly
  // LIMIT; oversized input, invalid UTF-8, a leading byte order mark or JSON that fails to parse
  // all leave payload empty for hook_response to decide on.
  const size_t chars = read_characters(*in.rdbuf(), LIMIT + 1, ReadUntil::end_of_input, input);
  std::optional<Json> payload;
  if (chars <= LIMIT && is_valid_utf8(input) && !input.starts_with(BYTE_ORDER_MARK)) {
    try {
      payload = parse_json(input);
    } catch (const InvalidValue&) {
      payload.reset();
    }
  }
  const HookDecision decision =
      hook_response(adapter, payload, [&](const std::string& name, const Json& args) {
        return client.call(name, args, PROBE_TIMEOUT);
      });
  // The decision is written as one line and flushed before anything goes to the error stream.
  out << write_json(decision.decision, JsonLayout::wire) << '\n';
  out.flush();
  if (decision.exit_code == 2) {
    // Some hosts show agents this text and not the decision: when the application is closed, it
    // must say so, rather than send the agent to tools that cannot answer.
    err << (decision.reason == UNAVAILABLE ? UNAVAILABLE : HOOK_DENIED) << '\n';
    err.flush();
  }
  return decision.exit_code;
}

}  // namespace

std::optional<std::vector<std::string>> bridge_arguments(const std::vector<std::string>& args) {
  constexpr std::string_view SWITCH = "--agent-client";
  // For example, --connection c.json --agent-client gives --connection c.json; every occurrence of
  // the switch is dropped, not just the first.
  if (std::find(args.begin(), args.end(), SWITCH) == args.end()) {
    return std::nullopt;
  }
  std::vector<std::string> rest;
  std::copy_if(args.begin(), args.end(), std::back_inserter(rest),
               [&](const std::string& arg) { return arg != SWITCH; });
  return rest;
}

int run_bridge(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
               std::ostream& err) {
  BridgeOptions options;
  // A status here means help or misuse, already written out, and no client is built.
  if (const std::optional<int> status = parse_options(args, options, out, err)) {
    return *status;
  }
  const LocalClient client(options.connection);
  if (options.hook) {
    return run_hook(*options.hook, client, in, out, err);
  }
  return serve_mcp(
      [&](const std::string& name, const Json& arguments) {
        return client.call(name, arguments, CALL_TIMEOUT);
      },
      in, out);
}

int bridge_main(const std::vector<std::string>& args) {
  // The bridge reads and writes the streams only through iostreams: let them buffer.
  std::ios::sync_with_stdio(false);
  return run_bridge(args, std::cin, std::cout, std::cerr);
}

}  // namespace vardelin
