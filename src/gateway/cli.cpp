/*
 * Turns the engine's arguments into a CommandLine. A bridge switch anywhere wins: the bridge's
 * arguments are returned at once and nothing else is set. Otherwise the two long gateway options
 * are parsed and recorded through a callback. Help and refusals become text in out or err plus an
 * exit status: 0 for help, 2 for a usage error.
 */
#include "gateway/cli.h"

#include "agent_client/bridge.h"
#include "common/options.h"

namespace vardelin {
namespace {

// Written to out alone for help, and after the reason on err for a usage error.
constexpr const char* USAGE =
    "Usage : vardelin-engine --private-root DOSSIER [--automatic]\n"
    "        vardelin-engine --agent-client [options du pont]\n"
    "\n"
    "Passerelle JSON (une requête par ligne sur l’entrée standard, une réponse par ligne\n"
    "sur la sortie standard) pour l’application de bureau Vardelin.\n"
    "\n"
    "  --private-root DOSSIER  dossier privé des espaces de travail (obligatoire)\n"
    "  --automatic             l’application répond aux demandes de détection locale\n"
    "  --agent-client          démarre le pont pour les agents (les autres options lui sont "
    "transmises)\n"
    "  -h, --help              affiche cette aide\n";

// The options, in the order of their indexes.
enum Option : size_t { PRIVATE_ROOT, AUTOMATIC };

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& args, std::string& out,
                               std::string& err) {
  CommandLine cli;
  // Checked before the gateway parser, so bridge options never reach it.
  cli.bridge_args = bridge_arguments(args);
  if (cli.bridge_args) {
    return cli;
  }

  const ParsedOptions parsed =
      parse_long_options("vardelin-engine", args, {{"private-root", true}, {"automatic", false}},
                         Operands::end_options);
  // The callback tells options apart by their index in the list above, which the Option enum
  // mirrors; it never returns a message.
  const EngineOptions read =
      read_engine_options(parsed, PRIVATE_ROOT, "private-root",
                          [&cli](const OptionEvent& event) -> std::optional<std::string> {
                            if (event.index == PRIVATE_ROOT) {
                              cli.private_root = event.value;
                            } else if (event.index == AUTOMATIC) {
                              cli.automatic = true;
                            }
                            return std::nullopt;
                          });
  // For read, exit_status stays unset, so the caller goes on to start the gateway.
  switch (read.outcome) {
    case EngineOptions::Outcome::read:
      break;
    case EngineOptions::Outcome::help:
      out += USAGE;
      cli.exit_status = 0;
      break;
    case EngineOptions::Outcome::refused:
      err += "vardelin-engine : " + read.why + "\n" + USAGE;
      cli.exit_status = 2;
      break;
  }
  return cli;
}

}  // namespace vardelin
