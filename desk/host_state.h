#pragma once

// What the agent hosts keep on disk about Vardelin's plugin, read as the hosts wrote it: Codex
// its plugins and the trust of their hooks in "config.toml" under its home folder, Claude Code
// its installed and enabled plugins under ~/.claude and its trusted folders in ~/.claude.json.
//
//   HostState codex = codex_state(codex_home);
//   if (codex.plugin == PluginState::enabled && !codex.hook_trusted) { ... }

#include <filesystem>
#include <string>

namespace vardelin::desk {

enum class HostPresence { absent, present };
enum class PluginState { absent, disabled, enabled };

struct HostState {
  HostPresence host = HostPresence::absent;
  PluginState plugin = PluginState::absent;
  // The plugin's id as the host names it ("vardelin@vardelin-local").
  std::string plugin_id;
  // Codex: its hook has a trusted hash and is not disabled. Claude Code: the folder is trusted,
  // so that the plugin's hooks run there.
  bool hook_trusted = false;
  // A file that the host wrote but that could not be read; empty when all were read.
  std::string unreadable;
};

// Codex under `codex_home` ($CODEX_HOME, else ~/.codex).
HostState codex_state(const std::filesystem::path& codex_home);

// Claude Code under `home`, for sessions opened in `folder`.
HostState claude_state(const std::filesystem::path& home, const std::filesystem::path& folder);

}  // namespace vardelin::desk
