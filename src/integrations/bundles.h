#pragma once

// The integration bundles that connect agent hosts to the bridge: a Codex plugin with its local
// marketplace, a Cowork plugin (also a local Claude Code plugin, as a folder and as a ZIP
// archive) and a Hermes plugin, with a read-me. They start the engine installed on this
// computer with this computer's connection descriptor, and hold no token and no document.
//
//   vardelin::Json result = vardelin::create_bundles(
//       "/home/me/Vardelin-integrations", {"/opt/vardelin/vardelin-engine", "--agent-client"},
//       "/home/me/.local/share/vardelin/connection.json");
//   // {"output": "/home/me/Vardelin-integrations", "adapters": ["cowork", "codex", "hermes"]}

#include <string_view>

#include "common/json.h"

namespace vardelin {

inline constexpr std::string_view NEW_FOLDER_REQUIRED =
    "Choisissez un nouveau dossier pour les intégrations.";
inline constexpr std::string_view INVALID_LAUNCHER = "Chemin du moteur invalide.";

// Writes the bundles into the new folder `output` (a path text) and returns {"output": its
// absolute path, links not resolved, "adapters": [...]}. `launcher` is the command that starts
// the engine in bridge mode (a list of texts); `connection` the descriptor's path text, written
// unchanged. Throws WorkspaceError NEW_FOLDER_REQUIRED when the output exists, is a link or has
// no parent folder, INVALID_LAUNCHER for a launcher that is not a non-empty list of texts
// without line feeds, InvalidValue when output or connection is not a text, and
// std::system_error when writing fails (the folder then stays, partly written).
Json create_bundles(const Json& output, const Json& launcher, const Json& connection);

}  // namespace vardelin
