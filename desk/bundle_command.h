#pragma once

// `vardelin-desk agent bundle DOSSIER` and the review desk's page: asks the engine for the
// integration bundles of this installation and tells what to do next for each agent host.
//
//   return write_agent_bundles(desk, "Vardelin-integrations", connection);
//   BundleSteps steps = write_bundles(engine, desk.engine(), desk.private_root(), folder,
//   connection);

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/json.h"
#include "desk/desk.h"

namespace vardelin::desk {

// Sends one request to the engine and returns its result; throws EngineRefusal or DeskError.
using EngineRequest = std::function<Json(const std::string& method, const Json& params)>;

// The bundles once written: where, the bridge's command as the hosts start it, and each host's
// steps from the bundle's read-me, in its words.
struct BundleSteps {
  std::filesystem::path output;
  std::string launcher;
  std::string connection;
  std::vector<std::string> hosts;
  // Where the engine keeps its private space, links resolved: the agent library is beside it.
  std::filesystem::path private_root;

  // All of it, as `agent bundle` prints it.
  std::string text() const;
};

// Writes the bundles into `folder` (new) for the engine at `engine_path` serving `private_root`,
// started in bridge mode with the descriptor `connection`, and reads back each host's steps.
// Throws EngineRefusal with the engine's message.
BundleSteps write_bundles(const EngineRequest& engine, const std::filesystem::path& engine_path,
                          const std::filesystem::path& private_root, const std::string& folder,
                          const std::filesystem::path& connection);

// Writes the bundles for the engine that `desk` runs and prints the steps.
int write_agent_bundles(Desk& desk, const std::string& folder,
                        const std::filesystem::path& connection);

}  // namespace vardelin::desk
