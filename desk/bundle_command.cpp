#include "desk/bundle_command.h"

#include <cstdio>
#include <sstream>
#include <vector>

#include "desk/show.h"
#include "storage/files.h"

namespace vardelin::desk {
namespace {

namespace fs = std::filesystem;

// The read-me's paragraphs (separated by empty lines) that open with one of the hosts.
std::vector<std::string> host_paragraphs(const std::string& readme) {
  std::vector<std::string> paragraphs;
  std::istringstream in(readme);
  std::string paragraph;
  const auto keep = [&]() {
    for (const char* host : {"COWORK :", "CODEX :", "HERMES :"}) {
      if (paragraph.starts_with(host)) {
        paragraphs.push_back(paragraph);
      }
    }
    paragraph.clear();
  };
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) {
      keep();
    } else {
      paragraph += line + "\n";
    }
  }
  keep();
  return paragraphs;
}

// What the read-me leaves to the user, printed after its paragraph for the same host: the
// Cowork folder is also Claude Code's plugin, and Codex runs a plugin's hooks only once trusted.
std::string claude_code_steps(const fs::path& output) {
  return "\nCLAUDE CODE : le même plugin, chargé pour une session :\n"
         "claude --plugin-dir " +
         shell_quoted((output / "cowork" / "vardelin").string()) +
         "\n"
         "Acceptez la confiance du dossier de travail si Claude Code la demande au démarrage.\n"
         "Dans la session, /mcp montre le serveur plugin:vardelin:vardelin et ses sept outils ;\n"
         "/hooks n’est qu’une liste en lecture seule : le hook PreToolUse de Vardelin doit y "
         "figurer,\nil n’y a rien à approuver.\n";
}

constexpr const char* CODEX_TRUST =
    "Attention : tant que vous ne leur avez pas fait confiance, Codex ne lance pas les hooks du\n"
    "plugin, et son propre shell lit alors les originaux sans aucune garde. Codex ne demande\n"
    "cette confiance que dans une session interactive : lancez codex dans un terminal et, à\n"
    "l’écran « Hooks need review », choisissez « Trust all and continue » (ou /hooks, puis\n"
    "« Review hook trust »). codex exec ne la demande jamais : ne l’utilisez qu’après. Codex la\n"
    "redemande quand les hooks changent.\n";

}  // namespace

std::string BundleSteps::text() const {
  std::string out = "Intégrations écrites dans : " + output.string() + "\n";
  out += "Pont lancé par les hôtes : " + shell_quoted(launcher) + " --agent-client --connection " +
         shell_quoted(connection) + "\n";
  for (const std::string& paragraph : hosts) {
    out += "\n" + paragraph;
    if (paragraph.starts_with("COWORK :")) {
      out += claude_code_steps(output);
    } else if (paragraph.starts_with("CODEX :")) {
      out += CODEX_TRUST;
    }
  }
  out +=
      "\nÀ savoir :\n"
      "- Les agents voient le chemin absolu du dossier de copies de chaque dossier connecté\n"
      "  (vardelin_open_dossier le leur donne) : choisissez pour agent connect un dossier de\n"
      "  copies dont le chemin ne dit rien de privé.\n"
      "- Descripteur de connexion : " +
      connection +
      "\n"
      "- Bibliothèque des agents (dossiers connectés, résultats rétablis) : " +
      (private_root.parent_path() / "agent-library").string() +
      "\n"
      "  à côté de l’espace privé " +
      private_root.string() + "\n";
  out += "\nLe détail est dans " + (output / "LIRE-MOI.txt").string() + ".\n";
  return out;
}

BundleSteps write_bundles(const EngineRequest& engine, const fs::path& engine_path,
                          const fs::path& private_root, const std::string& folder,
                          const fs::path& connection) {
  Json launcher = Json::array();
  // Hosts start the bridge from anywhere and keep its path: the engine's real file, with no link
  // or relative step that could lead elsewhere later.
  launcher.push_back(resolve_path(engine_path).string());
  launcher.push_back("--agent-client");
  Json params = Json::object();
  params["output"] = folder;
  params["launcher"] = launcher;
  params["connection"] = absolute_path(connection).lexically_normal().string();
  const Json result = engine("agent_bundle", params);
  BundleSteps steps;
  steps.output = text_of(result, "output");
  steps.launcher = launcher[0].get<std::string>();
  steps.connection = params["connection"].get<std::string>();
  // The guarded read refuses links on the way (/tmp on macOS): read where the folder really is.
  const fs::path real = resolve_path(steps.output);
  steps.hosts = host_paragraphs(read_regular(real / "LIRE-MOI.txt", real));
  // The engine keeps the agent library beside the private root, links resolved.
  steps.private_root = resolve_path(private_root);
  return steps;
}

int write_agent_bundles(Desk& desk, const std::string& folder, const fs::path& connection) {
  const BundleSteps steps = write_bundles(
      [&desk](const std::string& method, const Json& params) { return desk.call(method, params); },
      desk.engine(), desk.private_root(), folder, connection);
  std::fputs(steps.text().c_str(), desk.console().out);
  return 0;
}

}  // namespace vardelin::desk
