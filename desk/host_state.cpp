#include "desk/host_state.h"

#include <optional>
#include <sstream>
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

std::string trimmed(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) {
    return {};
  }
  return text.substr(begin, text.find_last_not_of(" \t\r") - begin + 1);
}

// One quoted TOML string at `at` (which holds the opening quote); `at` ends past the closing one.
std::string quoted_part(const std::string& text, size_t& at) {
  const char quote = text[at++];
  std::string out;
  while (at < text.size() && text[at] != quote) {
    if (quote == '"' && text[at] == '\\' && at + 1 < text.size()) {
      ++at;
    }
    out += text[at++];
  }
  ++at;
  return out;
}

// The parts of a dotted TOML key: bare parts trimmed, quoted parts unquoted.
std::vector<std::string> key_parts(const std::string& key) {
  std::vector<std::string> parts;
  std::string bare;
  bool quoted = false;
  for (size_t at = 0; at < key.size();) {
    const char c = key[at];
    if (c == '"' || c == '\'') {
      parts.push_back(quoted_part(key, at));
      quoted = true;
    } else if (c == '.') {
      if (!quoted) {
        parts.push_back(trimmed(bare));
      }
      bare.clear();
      quoted = false;
      ++at;
    } else {
      bare += c;
      ++at;
    }
  }
  if (!quoted) {
    parts.push_back(trimmed(bare));
  }
  return parts;
}

std::string toml_value(const std::string& text) {
  std::string value = trimmed(text);
  if (!value.empty() && (value[0] == '"' || value[0] == '\'')) {
    size_t at = 0;
    return quoted_part(value, at);
  }
  const size_t comment = value.find('#');
  return trimmed(comment == std::string::npos ? value : value.substr(0, comment));
}

// Where the key of a "key = value" line ends: the first '=' outside quotes.
size_t key_end(const std::string& line) {
  char quote = 0;
  for (size_t at = 0; at < line.size(); ++at) {
    const char c = line[at];
    if (quote != 0) {
      if (c == '\\' && quote == '"') {
        ++at;
      } else if (c == quote) {
        quote = 0;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '=') {
      return at;
    }
  }
  return std::string::npos;
}

}  // namespace

TomlTables toml_tables(const std::string& text) {
  TomlTables tables;
  std::optional<std::vector<std::string>> current = std::vector<std::string>{};
  std::istringstream in(text);
  for (std::string raw; std::getline(in, raw);) {
    const std::string line = trimmed(raw);
    if (line.empty() || line[0] == '#') {
      continue;
    }
    if (line.starts_with("[[")) {
      // Arrays of tables hold nothing that is read here.
      current.reset();
    } else if (line[0] == '[') {
      const size_t end = line.rfind(']');
      current = key_parts(line.substr(1, end == std::string::npos ? std::string::npos : end - 1));
      tables[*current];
    } else if (current) {
      const size_t eq = key_end(line);
      if (eq == std::string::npos) {
        continue;
      }
      std::vector<std::string> name = *current;
      const std::vector<std::string> key = key_parts(line.substr(0, eq));
      // A dotted key belongs to the table that its leading parts name.
      name.insert(name.end(), key.begin(), key.end() - 1);
      tables[name][key.back()] = toml_value(line.substr(eq + 1));
    }
  }
  return tables;
}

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
  const TomlTables tables = toml_tables(*config);
  for (const auto& [name, members] : tables) {
    if (name.size() == 2 && name[0] == "plugins" && is_vardelin_id(name[1])) {
      state.plugin_id = name[1];
      const auto enabled = members.find("enabled");
      state.plugin = enabled != members.end() && enabled->second == "false" ? PluginState::disabled
                                                                            : PluginState::enabled;
    }
  }
  if (state.plugin == PluginState::absent) {
    return state;
  }
  // The hook's key: the plugin's id, then where the hook is declared and its place there.
  const std::string hook_key = state.plugin_id + ":hooks/hooks.json:pre_tool_use:";
  for (const auto& [name, members] : tables) {
    if (name.size() == 3 && name[0] == "hooks" && name[1] == "state" &&
        name[2].starts_with(hook_key)) {
      const auto hash = members.find("trusted_hash");
      const auto enabled = members.find("enabled");
      state.hook_trusted = hash != members.end() && !hash->second.empty() &&
                           (enabled == members.end() || enabled->second != "false");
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
