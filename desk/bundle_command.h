#pragma once

// `vardelin-desk agent bundle DOSSIER`: asks the engine for the integration bundles of this
// installation and shows what to do next for each agent host.
//
//   return write_agent_bundles(desk, "Vardelin-integrations", connection);

#include <filesystem>
#include <string>

#include "desk/desk.h"

namespace vardelin::desk {

// Writes the bundles into `folder` (new) for the engine that `desk` runs, started in bridge mode
// with the descriptor `connection`, then prints each host's steps from the bundle's read-me.
// Throws EngineRefusal with the engine's message.
int write_agent_bundles(Desk& desk, const std::string& folder,
                        const std::filesystem::path& connection);

}  // namespace vardelin::desk
