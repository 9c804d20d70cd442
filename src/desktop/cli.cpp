/*
 * Turns the engine's arguments into a CommandLine. When the agent-client switch appears anywhere,
 * every other argument passes unparsed to the bridge. Otherwise getopt_long reads --private-root,
 * --automatic and --help. Errors append a French message and the usage to `err` with exit status
 * 2; help writes the usage to `out` with status 0.
 */
#include "desktop/cli.h"

#include <getopt.h>

#include "common/argv.h"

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

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& args, std::string& out,
                               std::string& err) {
  CommandLine cli;
  bool bridge = false;
  std::vector<std::string> rest;
  for (const auto& a : args) {
    // Matched as a whole argument in any position; it is dropped from what the bridge receives.
    if (a == AGENT_CLIENT_SWITCH) {
      bridge = true;
    } else {
      rest.push_back(a);
    }
  }
  if (bridge) {
    cli.bridge_args = std::move(rest);
    return cli;
  }

  ArgumentVector argv("vardelin-engine", args);

  static const option LONG_OPTIONS[] = {
      {"private-root", required_argument, nullptr, 'p'},
      {"automatic", no_argument, nullptr, 'a'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  // Sets status 2 and returns the CommandLine by value; each caller returns it at once, so parsing
  // stops at the first error.
  const auto usage_error = [&](const std::string& why) {
    err += "vardelin-engine : " + why + "\n" + USAGE;
    cli.exit_status = 2;
    return cli;
  };
  // getopt keeps global state; reset it so that parsing can run more than once (tests).
  optind = 0;
  // getopt prints nothing itself; errors come back as ':' or '?' and go through usage_error.
  opterr = 0;
  bool have_root = false;
  for (;;) {
    // The leading '+' stops at the first non-option, left at optind for the check below; the ':'
    // makes a missing value return ':' rather than '?'.
    const int c = getopt_long(argv.argc(), argv.data(), "+:h", LONG_OPTIONS, nullptr);
    if (c == -1) {
      break;
    }
    switch (c) {
      case 'p':
        cli.private_root = optarg;
        have_root = true;
        break;
      case 'a':
        cli.automatic = true;
        break;
      case 'h':
        out += USAGE;
        cli.exit_status = 0;
        return cli;
      case ':':
        return usage_error("valeur manquante pour une option.");
      default:
        return usage_error("option non reconnue.");
    }
  }
  // Example: "--private-root d extra" stops at "extra", reported as unrecognised.
  if (optind < argv.argc()) {
    return usage_error("argument non reconnu : " + argv[optind]);
  }
  // --automatic alone is refused: the root is required.
  if (!have_root) {
    return usage_error("--private-root est obligatoire.");
  }
  return cli;
}

}  // namespace vardelin
