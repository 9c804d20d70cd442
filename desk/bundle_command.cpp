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

int write_agent_bundles(Desk& desk, const std::string& folder, const fs::path& connection) {
  Json launcher = Json::array();
  // Hosts start the bridge from anywhere and keep its path: the engine's real file, with no link
  // or relative step that could lead elsewhere later.
  launcher.push_back(resolve_path(desk.engine()).string());
  launcher.push_back("--agent-client");
  Json params = Json::object();
  params["output"] = folder;
  params["launcher"] = launcher;
  params["connection"] = absolute_path(connection).lexically_normal().string();
  const Json result = desk.call("agent_bundle", params);
  const fs::path output = text_of(result, "output");
  std::printf("Intégrations écrites dans : %s\n", output.c_str());
  std::printf("Pont lancé par les hôtes : %s --agent-client --connection %s\n",
              shell_quoted(launcher[0].get<std::string>()).c_str(),
              shell_quoted(params["connection"].get<std::string>()).c_str());
  // The guarded read refuses links on the way (/tmp on macOS): read where the folder really is.
  const fs::path real = resolve_path(output);
  const std::string readme = read_regular(real / "LIRE-MOI.txt", real);
  for (const std::string& paragraph : host_paragraphs(readme)) {
    std::printf("\n%s", paragraph.c_str());
    if (paragraph.starts_with("COWORK :")) {
      std::fputs(claude_code_steps(output).c_str(), stdout);
    } else if (paragraph.starts_with("CODEX :")) {
      std::fputs(CODEX_TRUST, stdout);
    }
  }
  // The engine keeps the agent library beside the private root, links resolved.
  const fs::path root = resolve_path(desk.private_root());
  std::printf(
      "\nÀ savoir :\n"
      "- Les agents voient le chemin absolu du dossier de copies de chaque dossier connecté\n"
      "  (vardelin_open_dossier le leur donne) : choisissez pour agent connect un dossier de\n"
      "  copies dont le chemin ne dit rien de privé.\n"
      "- Descripteur de connexion : %s\n"
      "- Bibliothèque des agents (dossiers connectés, résultats rétablis) : %s\n"
      "  à côté de l’espace privé %s\n",
      params["connection"].get<std::string>().c_str(),
      (root.parent_path() / "agent-library").c_str(), root.c_str());
  std::printf("\nLe détail est dans %s.\n", (output / "LIRE-MOI.txt").c_str());
  return 0;
}

}  // namespace vardelin::desk
