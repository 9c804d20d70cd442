#include "gateway/cli.h"

#include "agent_client/bridge.h"
#include "common/options.h"

namespace vardelin {
namespace {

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
  cli.bridge_args = bridge_arguments(args);
  if (cli.bridge_args) {
    return cli;
  }

  const ParsedOptions parsed =
      parse_long_options("vardelin-engine", args, {{"private-root", true}, {"automatic", false}},
                         Operands::end_options);
  const auto usage_error = [&](const std::string& why) {
    err += "vardelin-engine : " + why + "\n" + USAGE;
    cli.exit_status = 2;
    return cli;
  };
  bool have_root = false;
  for (const OptionEvent& event : parsed.events) {
    switch (event.kind) {
      case OptionEvent::Kind::option:
        if (event.index == PRIVATE_ROOT) {
          cli.private_root = event.value;
          have_root = true;
        } else if (event.index == AUTOMATIC) {
          cli.automatic = true;
        }
        break;
      case OptionEvent::Kind::help:
        out += USAGE;
        cli.exit_status = 0;
        return cli;
      case OptionEvent::Kind::missing_value:
        return usage_error("valeur manquante pour une option.");
      case OptionEvent::Kind::unknown:
        return usage_error("option non reconnue.");
    }
  }
  if (!parsed.operands.empty()) {
    return usage_error("argument non reconnu : " + parsed.operands.front());
  }
  if (!have_root) {
    return usage_error("--private-root est obligatoire.");
  }
  return cli;
}

}  // namespace vardelin
