#pragma once

// The agents in the review desk: the endpoint of `agent serve`, switched on and off from the
// page, the calls it serves shown live, the folders connected for agents and the bundles.
//
//   UiAgents agents(engine, settings, publish, print);
//   agents.serve(true);                                    // the endpoint and its descriptor
//   Json answer = agents.handle("agent_connect", params);  // a request of the page
//   agents.serve(false);                                   // the descriptor is removed

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/json.h"
#include "desk/agent_server.h"
#include "desk/bundle_command.h"

namespace vardelin::desk {

struct UiAgentsSettings {
  // The descriptor, when a call turns into an operation, and the engine's turns, shared with the
  // page's server.
  AgentServerOptions server;
  // The engine executable that the bundles start, and the private root it serves.
  std::filesystem::path engine;
  std::filesystem::path private_root;
};

class UiAgents {
 public:
  // Sends an event to the pages that follow the event stream.
  using Publish = std::function<void(const std::string& event, const Json& payload)>;
  // Shows a line to the user in the terminal.
  using Print = std::function<void(const std::string& line)>;

  // `engine` carries a request to the engine: the page's server holds the engine's turn around
  // `handle` (but for the switch, whose stop waits for the endpoint's own turn), the endpoint
  // around each tool call.
  UiAgents(EngineRequest engine, UiAgentsSettings settings, Publish publish, Print print);
  // Stops serving.
  ~UiAgents();
  UiAgents(const UiAgents&) = delete;
  UiAgents& operator=(const UiAgents&) = delete;

  // Whether the page's request `method` is one of the agents'.
  static bool handles(const std::string& method);
  // Answers one of them; throws EngineRefusal (shown on the page) or DeskError.
  Json handle(const std::string& method, const Json& params);

  // Starts or stops the endpoint; throws DeskError when it cannot listen or write its descriptor.
  void serve(bool on);

 private:
  // Whether it serves, where, and the last calls; nothing from the engine.
  Json serving();
  // serving(), and the connected folders as the engine lists them.
  Json state();
  void record(const AgentLogEntry& entry);

  EngineRequest m_engine;
  UiAgentsSettings m_settings;
  Publish m_publish;
  Print m_print;
  // One switch at a time.
  std::mutex m_switch;
  std::mutex m_mutex;
  std::shared_ptr<AgentServer> m_server;
  std::deque<Json> m_calls;
};

}  // namespace vardelin::desk
