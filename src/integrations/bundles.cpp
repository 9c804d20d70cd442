/*
 * create_bundles checks that the output is a new folder under an existing parent and that the
 * launcher is a non-empty list of single-line texts. It then makes the folder with mode 0700 and
 * appends "--connection" and the connection to the launcher. From that one command it writes: a
 * plugin for two hosts with the same layout (manifest, MCP server declaration, hook declaration,
 * skill), a marketplace file, a zip of the Cowork plugin folder, a Hermes plugin and a readme.
 * Every file goes through BundleWriter, relative to the new folder. The zip is written only after
 * the Cowork folder is complete.
 */
#include "integrations/bundles.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "agent_catalog/catalog.h"
#include "common/errors.h"
#include "common/version.h"
#include "integrations/command_line.h"
#include "integrations/texts.h"
#include "integrations/zip_writer.h"
#include "storage/digest.h"
#include "storage/files.h"

namespace vardelin {
namespace {

namespace fs = std::filesystem;

using Command = std::vector<std::string>;

// Writes one file of the bundle: a text as its bytes, any other value as canonical JSON. The
// file's own folder is made private; folders above it keep the default mode.
class BundleWriter {
 public:
  explicit BundleWriter(fs::path folder) : m_folder(std::move(folder)) {}

  void write(const std::string& relative, const Json& content) const {
    const fs::path target = m_folder / relative;
    // Made for each file, so nested paths such as "skills/dossiers-vardelin/" exist before the
    // atomic write.
    make_private_dir(target.parent_path());
    atomic_write(target,
                 content.is_string() ? content.get_ref<const std::string&>() : encoded(content));
  }

 private:
  fs::path m_folder;
};

Json manifest(bool with_interface) {
  Json m = Json::object();
  m["name"] = "vardelin";
  m["version"] = std::string(PRODUCT_VERSION);
  m["description"] = "Dossiers pseudonymisés automatiquement sur cet ordinateur.";
  m["author"] = Json{{"name", "Vardelin"}};
  m["skills"] = "./skills/";
  m["mcpServers"] = "./.mcp.json";
  // Only the CODEX host passes true here.
  if (with_interface) {
    Json interface = Json::object();
    interface["displayName"] = "Vardelin";
    interface["shortDescription"] = "Travaillez sur vos dossiers avec des balises confidentielles.";
    interface["longDescription"] =
        "Vardelin prépare localement les copies des dossiers connectés et rétablit les identités "
        "dans un résultat privé.";
    interface["developerName"] = "Vardelin";
    interface["category"] = "Productivity";
    interface["capabilities"] = Json::array();
    interface["defaultPrompt"] = "Ouvre mes dossiers Vardelin.";
    m["interface"] = std::move(interface);
  }
  return m;
}

Json mcp_declaration(const Command& bridge) {
  Json server = Json::object();
  // The launcher's first element is the program, and the rest become its arguments. ["engine",
  // "--agent-client"] gives command "engine" and args ["--agent-client", "--connection", c].
  // checked_launcher guarantees the list is not empty.
  server["command"] = bridge.front();
  server["args"] = Json(Command(bridge.begin() + 1, bridge.end()));
  Json servers = Json::object();
  servers["vardelin"] = std::move(server);
  Json declaration = Json::object();
  declaration["mcpServers"] = std::move(servers);
  return declaration;
}

Json hook_declaration(const Command& hook) {
  Json command = Json::object();
  command["type"] = "command";
  // The hook is a single command-line text, quoted for HOST_PLATFORM, with a timeout of 10.
  command["command"] = quote_command_line(hook, HOST_PLATFORM);
  command["timeout"] = 10;
  Json entry = Json::object();
  // Every tool call of the host goes through the guard.
  entry["matcher"] = ".*";
  entry["hooks"] = Json::array({std::move(command)});
  Json hooks = Json::object();
  hooks["PreToolUse"] = Json::array({std::move(entry)});
  Json declaration = Json::object();
  declaration["hooks"] = std::move(hooks);
  return declaration;
}

Json marketplace() {
  Json plugin = Json::object();
  plugin["name"] = "vardelin";
  plugin["source"] = Json{{"source", "local"}, {"path", "./plugins/vardelin"}};
  plugin["policy"] = Json{{"installation", "AVAILABLE"}, {"authentication", "ON_INSTALL"}};
  plugin["category"] = "Productivity";
  Json m = Json::object();
  m["name"] = "vardelin-local";
  m["interface"] = Json{{"displayName", "Vardelin local"}};
  m["plugins"] = Json::array({std::move(plugin)});
  return m;
}

// One host's plugin folder: where it goes, where its manifest goes, which hook adapter it names.
struct HostPlugin {
  const char* base;
  const char* manifest_folder;
  const char* hook_adapter;
  bool interface;  // only Codex shows the "interface" member
};

// Paths are relative to the output folder. The last field decides whether the manifest carries
// "interface".
constexpr HostPlugin CODEX = {"codex/plugins/vardelin/", ".codex-plugin", "codex", true};
constexpr HostPlugin COWORK = {"cowork/vardelin/", ".claude-plugin", "claude", false};

void write_host_plugin(const BundleWriter& writer, const HostPlugin& host, const Command& bridge) {
  const std::string base = host.base;
  writer.write(base + host.manifest_folder + "/plugin.json", manifest(host.interface));
  writer.write(base + ".mcp.json", mcp_declaration(bridge));
  // The hook runs the same launcher with "--hook" and the host's adapter added, e.g. "…
  // --connection c --hook codex".
  Command hook = bridge;
  hook.push_back("--hook");
  hook.push_back(host.hook_adapter);
  writer.write(base + "hooks/hooks.json", hook_declaration(hook));
  writer.write(base + "skills/dossiers-vardelin/SKILL.md", std::string(SKILL));
}

void write_hermes_plugin(const BundleWriter& writer, const Command& bridge) {
  writer.write("hermes/vardelin/plugin.yaml", hermes_manifest());
  writer.write("hermes/vardelin/__init__.py", std::string(HERMES_PLUGIN));
  Json config = Json::object();
  config["launcher"] = Json(bridge);
  config["tools"] = tool_definitions();
  writer.write("hermes/vardelin/bridge.json", config);
  writer.write("hermes/vardelin/skills/dossiers-vardelin/SKILL.md", std::string(SKILL));
}

fs::path checked_output(const Json& output) {
  if (!output.is_string()) {
    throw InvalidValue("output is not a text");
  }
  fs::path path = absolute_path(output.get<std::string>());
  // "new/" names the folder "new".
  if (path.has_relative_path() && !path.has_filename()) {
    path = path.parent_path();
  }
  struct stat st {};
  // lstat does not follow links, so any entry already at the path, a link included, counts as
  // present.
  const bool present = ::lstat(path.c_str(), &st) == 0;
  std::error_code ec;
  // The target must not exist, and its parent must be an existing directory. Either failure gives
  // NEW_FOLDER_REQUIRED.
  if (present || !fs::is_directory(path.parent_path(), ec)) {
    throw WorkspaceError(std::string(NEW_FOLDER_REQUIRED));
  }
  return path;
}

Command checked_launcher(const Json& launcher) {
  if (!launcher.is_array() || launcher.empty()) {
    throw WorkspaceError(std::string(INVALID_LAUNCHER));
  }
  Command command;
  for (const Json& element : launcher) {
    // Any element that is not a text or contains a line feed refuses the whole launcher with
    // INVALID_LAUNCHER.
    if (!element.is_string() ||
        element.get_ref<const std::string&>().find('\n') != std::string::npos) {
      throw WorkspaceError(std::string(INVALID_LAUNCHER));
    }
    command.push_back(element.get<std::string>());
  }
  return command;
}

}  // namespace

Json create_bundles(const Json& output, const Json& launcher, const Json& connection) {
  const fs::path folder = checked_output(output);
  Command bridge = checked_launcher(launcher);
  if (!connection.is_string()) {
    throw InvalidValue("connection is not a text");
  }
  // mkdir fails if the folder has appeared since checked_output, and that is reported as a
  // system_error with errno. Files are written only inside a folder this call created.
  if (::mkdir(folder.c_str(), 0700) != 0) {
    throw std::system_error(errno, std::generic_category(), "mkdir " + folder.string());
  }
  // Appended after the checks, so the MCP declarations, the hooks and Hermes's launcher all carry
  // the connection.
  bridge.push_back("--connection");
  bridge.push_back(connection.get<std::string>());

  const BundleWriter writer(folder);
  write_host_plugin(writer, CODEX, bridge);
  write_host_plugin(writer, COWORK, bridge);
  writer.write("codex/.agents/plugins/marketplace.json", marketplace());
  // Archives the Cowork plugin folder that write_host_plugin has just written.
  write_folder_archive(folder / "cowork" / "vardelin", folder / "Vardelin-Cowork.zip");
  write_hermes_plugin(writer, bridge);
  writer.write("LIRE-MOI.txt", readme_text(folder / "codex"));

  Json result = Json::object();
  result["output"] = folder.string();
  result["adapters"] = Json::array({"cowork", "codex", "hermes"});
  return result;
}

}  // namespace vardelin
