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

}  // namespace

int write_agent_bundles(Desk& desk, const std::string& folder, const fs::path& connection) {
  Json launcher = Json::array();
  // Hosts start the bridge from anywhere: both paths must be absolute.
  launcher.push_back(absolute_path(desk.engine()).lexically_normal().string());
  launcher.push_back("--agent-client");
  Json params = Json::object();
  params["output"] = folder;
  params["launcher"] = launcher;
  params["connection"] = absolute_path(connection).lexically_normal().string();
  const Json result = desk.call("agent_bundle", params);
  FILE* out = desk.console().out;
  const fs::path output = text_of(result, "output");
  std::fprintf(out, "Intégrations écrites dans : %s\n", output.c_str());
  std::fprintf(out, "Pont lancé par les hôtes : %s --agent-client --connection %s\n",
               shell_quoted(launcher[0].get<std::string>()).c_str(),
               shell_quoted(params["connection"].get<std::string>()).c_str());
  // The guarded read refuses links on the way (/tmp on macOS): read where the folder really is.
  const fs::path real = resolve_path(output);
  const std::string readme = read_regular(real / "LIRE-MOI.txt", real);
  for (const std::string& paragraph : host_paragraphs(readme)) {
    std::fprintf(out, "\n%s", paragraph.c_str());
  }
  std::fprintf(out, "\nLe détail est dans %s.\n", (output / "LIRE-MOI.txt").c_str());
  return 0;
}

}  // namespace vardelin::desk
