// The commands that serve agents: the loopback endpoint through which the bridge reaches the
// engine.

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>

#include "desk/agent_server.h"
#include "desk/bundle_command.h"
#include "desk/command_table.h"
#include "desk/errors.h"
#include "desk/show.h"
#include "storage/files.h"

namespace vardelin::desk {
namespace {

namespace fs = std::filesystem;

void check_agent(const Parsed& p) {
  if (p.positional[0] == "serve" && p.positional.size() == 1) {
    return;
  }
  if (p.positional[0] == "bundle") {
    if (p.positional.size() != 2) {
      throw UsageError("indiquez le nouveau dossier des intégrations : agent bundle DOSSIER");
    }
    return;
  }
  if (p.positional[0] == "serve") {
    throw UsageError("agent serve ne prend pas d’autre argument");
  }
  throw UsageError("sous-commande inconnue : " + p.positional[0] + " (attendu : serve, bundle)");
}

// The descriptor that `agent serve` writes, and that the bundles name.
fs::path connection_of(Desk& desk, const Parsed& p) {
  return p.get("connection") ? fs::path(*p.get("connection"))
                             : absolute_path(desk.private_root()).parent_path() / "connection.json";
}

int cmd_agent(Desk& desk, const Parsed& p) {
  if (p.positional[0] == "bundle") {
    return write_agent_bundles(desk, p.positional[1], connection_of(desk, p));
  }
  AgentServerOptions options;
  options.connection = connection_of(desk, p);
  std::mutex log_mutex;
  AgentServer server(
      [&desk](const std::string& name, const Json& args) {
        Json params = Json::object();
        params["name"] = name;
        params["args"] = args;
        return desk.call("agent_call", params);
      },
      options,
      [&log_mutex](const std::string& line) {
        std::lock_guard<std::mutex> lock(log_mutex);
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
      });
  say("Descripteur de connexion : " + absolute_path(options.connection).string());
  return serve_until_signal(server);
}

}  // namespace

std::vector<Command> agent_commands() {
  return {
      {"agent",
       "agent serve [--connection FICHIER] | agent bundle DOSSIER [--connection FICHIER]",
       "sert les agents : le point d’accès local du pont vardelin-engine --agent-client, et les "
       "intégrations qui le lancent",
       "serve écoute sur 127.0.0.1 (port libre), écrit le descripteur de connexion (par défaut "
       "connection.json à côté de l’espace privé, mode 0600) et transmet au moteur chaque appel "
       "d’outil portant son jeton, un à la fois. Affiche une ligne par appel (outil, dossier, "
       "durée, issue) et s’arrête proprement sur Ctrl-C, en retirant le descripteur. Tant "
       "qu’il tourne, aucune autre commande vardelin-desk ne peut utiliser le même espace privé. "
       "bundle écrit dans DOSSIER, qui ne doit pas exister, les intégrations de cet ordinateur : "
       "un plugin Codex et sa place de marché locale, un plugin Cowork (aussi plugin Claude Code "
       "local, en dossier et en archive Vardelin-Cowork.zip), un plugin Hermes et LIRE-MOI.txt. "
       "Elles lancent ce moteur, par son chemin absolu, avec --agent-client et le descripteur "
       "que serve écrit (le même --connection). Affiche ensuite la marche à suivre pour chaque "
       "hôte.",
       {{"connection", true}},
       1,
       2,
       cmd_agent,
       check_agent},
  };
}

}  // namespace vardelin::desk
