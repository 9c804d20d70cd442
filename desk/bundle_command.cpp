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

std::string BundleSteps::text() const {
  std::string out = "Intégrations écrites dans : " + output.string() + "\n";
  out += "Pont lancé par les hôtes : " + shell_quoted(launcher) + " --agent-client --connection " +
         shell_quoted(connection) + "\n";
  for (const std::string& paragraph : hosts) {
    out += "\n" + paragraph;
  }
  out += "\nLe détail est dans " + (output / "LIRE-MOI.txt").string() + ".\n";
  return out;
}

BundleSteps write_bundles(const EngineRequest& engine, const fs::path& engine_path,
                          const std::string& folder, const fs::path& connection) {
  Json launcher = Json::array();
  // Hosts start the bridge from anywhere: both paths must be absolute.
  launcher.push_back(absolute_path(engine_path).lexically_normal().string());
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
  return steps;
}

int write_agent_bundles(Desk& desk, const std::string& folder, const fs::path& connection) {
  const BundleSteps steps = write_bundles(
      [&desk](const std::string& method, const Json& params) { return desk.call(method, params); },
      desk.engine(), folder, connection);
  std::fputs(steps.text().c_str(), desk.console().out);
  return 0;
}

}  // namespace vardelin::desk
