#pragma once

// The desktop application's loopback endpoint for the agent bridge: it listens on 127.0.0.1,
// writes the connection descriptor, checks the token of every request, passes each tool call to
// the engine one at a time, and answers long calls with an operation to follow.
//
//   vardelin::desk::AgentServer server(call, {.connection = path}, log);
//   server.start();          // the descriptor now names the endpoint and its token
//   ...                      // until Ctrl-C
//   server.stop();           // the descriptor is removed

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/json.h"
#include "desk/engine_turn.h"
#include "desk/loopback_http.h"

namespace vardelin::desk {

// Carries one tool call to the engine as "agent_call" and returns its result; throws
// EngineRefusal with the engine's message, or DeskError when the engine is gone.
using AgentCall = std::function<Json(const std::string& name, const Json& args)>;

// One entry of the endpoint's log: a call (tool, dossier id or "—", duration, outcome), or a
// request refused before it reached the engine (only `outcome`). Never arguments or texts.
struct AgentLogEntry {
  std::string tool;
  std::string dossier;
  long long ms = 0;
  std::string outcome;

  // As `agent serve` prints it.
  std::string line() const;
  // As the review desk's page shows it: {"tool", "dossier", "ms", "outcome"}.
  Json to_json() const;
};

// Receives one entry per request.
using AgentLog = std::function<void(const AgentLogEntry& entry)>;

// Where the descriptor goes, and when a call turns into an operation to follow.
struct AgentServerOptions {
  std::filesystem::path connection;
  // A call that has not finished by then is answered "processing" and goes on.
  std::chrono::milliseconds processing_after{3000};
  int retry_after_seconds = 2;
  // What a connection may take of the endpoint, whoever opens it.
  LoopbackLimits limits;
  // Held around every engine request. A server that shares its engine with another one (the
  // review desk's page) shares its turns with it, so that their requests never interleave on
  // the engine's link; null: turns of its own.
  std::shared_ptr<EngineTurn> engine_turn;
};

class AgentServer {
 public:
  AgentServer(AgentCall call, AgentServerOptions options, AgentLog log);
  // Stops serving and removes the descriptor.
  ~AgentServer();
  AgentServer(const AgentServer&) = delete;
  AgentServer& operator=(const AgentServer&) = delete;

  // Listens on 127.0.0.1 at a free port, then writes the descriptor (mode 0600, replaced
  // atomically). Throws DeskError when either fails.
  void start();
  // Stops listening, lets the call in progress finish, and removes the descriptor when it is
  // still the one this server wrote.
  void stop();

  // The port listened on, once started.
  int port() const { return m_port; }
  // The endpoint's address as the descriptor gives it.
  std::string url() const;

 private:
  struct Outcome {
    bool ok = false;
    Json result;
    std::string error;
  };
  struct Job {
    std::string name;
    Json args;
    std::promise<Outcome> done;
  };

  // Refuses a request that is not the bridge's, before its body is read.
  std::optional<HttpResponse> admit(const HttpHead& head);
  // Answers one admitted request from its body, and logs it.
  HttpResponse handle(const std::string& body);
  // The body of the HTTP answer to one authorised request, and the outcome word for the log.
  std::pair<Json, std::string> answer(const std::string& name, const Json& args);
  Json operation_status(const Json& args, std::string& outcome);
  // Whether a request of this server, or of another that shares the engine, holds the engine.
  bool engine_busy();
  std::shared_future<Outcome> submit(const std::string& name, const Json& args);
  void run_engine();

  AgentCall m_call;
  AgentServerOptions m_options;
  AgentLog m_log;
  std::string m_authorization;
  std::string m_host;
  std::string m_descriptor;
  int m_port = 0;
  std::unique_ptr<LoopbackServer> m_server;
  std::thread m_listener;
  std::thread m_engine;

  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<std::shared_ptr<Job>> m_jobs;
  bool m_stopping = false;
  bool m_busy = false;
  std::optional<Json> m_last_status;
  std::map<std::string, std::shared_future<Outcome>> m_operations;
};

// Serves until SIGINT or SIGTERM, printing the log lines on standard output. Returns 0.
int serve_until_signal(AgentServer& server);

}  // namespace vardelin::desk
