#include "desk/host_state.h"

#include <toml++/toml.h>

#include <optional>
#include <system_error>

#include "common/errors.h"
#include "common/json.h"
#include "storage/files.h"

namespace vardelin::desk {
namespace {

namespace fs = std::filesystem;

constexpr const char* PLUGIN_NAME = "vardelin";
// Host files are small; a larger one is not what the host wrote.
constexpr size_t MAX_HOST_FILE_BYTES = size_t{8} << 20;

// The bytes of a host's file, or nothing when it does not exist; `unreadable` names it when it
// exists but cannot be read.
std::optional<std::string> read_host_file(const fs::path& path, std::string& unreadable) {
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    return std::nullopt;
  }
  try {
    // Hosts' homes may be links: read where the file really is.
    const fs::path real = resolve_path(path);
    return read_regular(real, real.parent_path(), MAX_HOST_FILE_BYTES);
  } catch (const std::exception&) {
    unreadable = path.string();
    return std::nullopt;
  }
}

std::optional<Json> read_host_json(const fs::path& path, std::string& unreadable) {
  const auto bytes = read_host_file(path, unreadable);
  if (!bytes) {
    return std::nullopt;
  }
  try {
    return parse_json(*bytes);
  } catch (const InvalidValue&) {
    unreadable = path.string();
    return std::nullopt;
  }
}

// The member `key` of an object, or null: host files are read as found, whatever their shape.
Json member(const Json& object, const std::string& key) {
  if (!object.is_object()) {
    return nullptr;
  }
  const auto found = object.find(key);
  return found == object.end() ? Json(nullptr) : *found;
}

bool flag(const Json& object, const std::string& key) {
  const Json value = member(object, key);
  return value.is_boolean() && value.get<bool>();
}

bool is_vardelin_id(const std::string& id) {
  return id.starts_with(std::string(PLUGIN_NAME) + "@");
}

}  // namespace

HostState codex_state(const fs::path& codex_home) {
  HostState state;
  std::error_code ec;
  if (!fs::is_directory(codex_home, ec)) {
    return state;
  }
  state.host = HostPresence::present;
  const auto config = read_host_file(codex_home / "config.toml", state.unreadable);
  if (!config) {
    return state;
  }
  toml::table config_table;
  try {
    config_table = toml::parse(*config);
  } catch (const toml::parse_error&) {
    state.unreadable = (codex_home / "config.toml").string();
    return state;
  }
  if (const toml::table* plugins = config_table["plugins"].as_table()) {
    for (const auto& [id, plugin] : *plugins) {
      if (is_vardelin_id(std::string(id.str())) && plugin.is_table()) {
        state.plugin_id = id.str();
        state.plugin = (*plugin.as_table())["enabled"].value_or(true) ? PluginState::enabled
                                                                      : PluginState::disabled;
      }
    }
  }
  if (state.plugin == PluginState::absent) {
    return state;
  }
  // The hook's key: the plugin's id, then where the hook is declared and its place there.
  const std::string hook_key = state.plugin_id + ":hooks/hooks.json:pre_tool_use:";
  if (const toml::table* hooks = config_table["hooks"]["state"].as_table()) {
    for (const auto& [key, hook] : *hooks) {
      if (!key.str().starts_with(hook_key) || !hook.is_table()) {
        continue;
      }
      const toml::table& members = *hook.as_table();
      const std::string hash = members["trusted_hash"].value_or(std::string());
      state.hook_trusted = !hash.empty() && members["enabled"].value_or(true);
    }
  }
  return state;
}

HostState claude_state(const fs::path& home, const fs::path& folder) {
  HostState state;
  std::error_code ec;
  const fs::path claude_dir = home / ".claude";
  const fs::path claude_json = home / ".claude.json";
  if (!fs::is_directory(claude_dir, ec) && !fs::exists(claude_json, ec)) {
    return state;
  }
  state.host = HostPresence::present;
  if (const auto installed =
          read_host_json(claude_dir / "plugins" / "installed_plugins.json", state.unreadable)) {
    const Json plugins = member(*installed, "plugins");
    for (auto it = plugins.begin(); plugins.is_object() && it != plugins.end(); ++it) {
      if (is_vardelin_id(it.key()) && it.value().is_array() && !it.value().empty()) {
        state.plugin_id = it.key();
        state.plugin = PluginState::disabled;
      }
    }
  }
  if (state.plugin != PluginState::absent) {
    if (const auto settings = read_host_json(claude_dir / "settings.json", state.unreadable)) {
      if (flag(member(*settings, "enabledPlugins"), state.plugin_id)) {
        state.plugin = PluginState::enabled;
      }
    }
  }
  // A folder is trusted when it, or a folder above it, was accepted in the trust dialog.
  if (const auto config = read_host_json(claude_json, state.unreadable)) {
    const Json projects = member(*config, "projects");
    for (fs::path at = folder; projects.is_object(); at = at.parent_path()) {
      if (flag(member(projects, at.string()), "hasTrustDialogAccepted")) {
        state.hook_trusted = true;
        break;
      }
      if (at == at.parent_path()) {
        break;
      }
    }
  }
  return state;
}

}  // namespace vardelin::desk
