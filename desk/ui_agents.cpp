/*
 * Connects the page's agent requests to the engine and to a single AgentServer that can be
 * switched on and off. handle looks the method up in a table, then answers from local state,
 * forwards a request to the engine through m_engine, or writes the bundles. serve starts or stops
 * the server under m_switch, while m_mutex guards the server pointer and the recent-call log.
 * record fills that log from the server's log callback. Each switch and each call is printed to
 * the terminal and published to the pages as an event.
 */
#include "desk/ui_agents.h"

#include <ctime>
#include <map>
#include <utility>

#include "desk/errors.h"
#include "storage/files.h"

namespace vardelin::desk {
namespace {

// The calls a page finds when it opens; later ones reach it as events.
constexpr size_t KEPT_CALLS = 50;

// The page's requests, each carried out here.
enum class Request { state, serve, connect, disconnect, bundle };

// Built once on first use; handles and handle both read this table, so they always agree on the
// same set of methods.
const std::map<std::string, Request>& requests() {
  static const std::map<std::string, Request> table = {
      {"agents", Request::state},          {"agents_switch", Request::serve},
      {"agent_connect", Request::connect}, {"agent_disconnect", Request::disconnect},
      {"agent_bundle", Request::bundle},
  };
  return table;
}

// A text parameter of the page's request; `missing` is said when it is absent or empty.
std::string text_param(const Json& params, const char* name, const char* missing) {
  const auto member = params.find(name);
  // A member that is present but not a string, or an empty string, is refused with the same
  // message as a missing one.
  if (member == params.end() || !member->is_string() ||
      member->get_ref<const std::string&>().empty()) {
    throw EngineRefusal(missing);
  }
  return member->get<std::string>();
}

// Local wall time as "HH:MM:SS" (8 characters plus the terminator, within 16). localtime_r fills
// this function's own struct rather than a shared static one.
std::string clock_time() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

}  // namespace

UiAgents::UiAgents(EngineRequest engine, UiAgentsSettings settings, Publish publish, Print print)
    : m_engine(std::move(engine)),
      m_settings(std::move(settings)),
      m_publish(std::move(publish)),
      m_print(std::move(print)) {
  // Made absolute once here, so serving() and the start message always report a full path.
  m_settings.server.connection = absolute_path(m_settings.server.connection);
  // A missing turn gets a fresh one, which is then shared with nothing.
  if (!m_settings.server.engine_turn) {
    m_settings.server.engine_turn = std::make_shared<EngineTurn>();
  }
}

UiAgents::~UiAgents() {
  // Does nothing when not serving, because serve returns early when the state already matches.
  serve(false);
}

bool UiAgents::handles(const std::string& method) {
  return requests().count(method) != 0;
}

Json UiAgents::handle(const std::string& method, const Json& params) {
  // at throws for an unknown method, so callers check handles first; the return after the switch
  // is not reached for any method in the table.
  switch (requests().at(method)) {
    case Request::state:
      return state();
    case Request::serve: {
      const auto enabled = params.find("enabled");
      // Only a JSON boolean is accepted; for example, the string "true" is refused.
      if (enabled == params.end() || !enabled->is_boolean()) {
        throw EngineRefusal("Indiquez s’il faut servir les agents.");
      }
      serve(enabled->get<bool>());
      return serving();
    }
    case Request::connect: {
      Json request = Json::object();
      request["source"] = text_param(params, "source", "Indiquez le dossier à connecter.");
      request["output"] = text_param(params, "output", "Indiquez le dossier des copies.");
      const Json connected = m_engine("agent_register", request);
      Json answer = state();
      // The new folder's id is added to the refreshed state, or "" when the engine's answer has no
      // "id".
      answer["connected"] = connected.value("id", "");
      return answer;
    }
    case Request::disconnect: {
      Json request = Json::object();
      request["dossier_id"] =
          text_param(params, "dossier_id", "Indiquez le dossier à déconnecter.");
      m_engine("agent_revoke", request);
      return state();
    }
    case Request::bundle: {
      const std::string folder =
          text_param(params, "output", "Indiquez le nouveau dossier des intégrations.");
      const BundleSteps steps = write_bundles(m_engine, m_settings.engine, m_settings.private_root,
                                              folder, m_settings.server.connection);
      Json answer = Json::object();
      answer["output"] = steps.output.string();
      answer["steps"] = steps.text();
      return answer;
    }
  }
  return Json::object();
}

void UiAgents::serve(bool on) {
  // m_switch makes whole switches run one at a time, so two concurrent serve(true) calls cannot
  // both see no server and start two. m_mutex is held only briefly, so serving() and record() are
  // never blocked behind a start or a stop.
  std::lock_guard<std::mutex> one_switch(m_switch);
  std::shared_ptr<AgentServer> server;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    server = m_server;
  }
  // Asking for the current state returns at once; the repeated serve(false) at shutdown relies on
  // this.
  if (on == (server != nullptr)) {
    return;
  }
  if (!on) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // Cleared first, so serving() already reports stopped while stop() is still running.
      m_server.reset();
    }
    // Outside the lock: the call still running logs itself as it ends.
    server->stop();
    m_print("Service des agents arrêté.");
    m_publish("agents", serving());
    return;
  }
  // The tool-call lambda captures this copy of the engine by value. The log lambda captures this,
  // and the destructor stops the server before the object goes away.
  const EngineRequest engine = m_engine;
  server = std::make_shared<AgentServer>(
      [engine](const std::string& name, const Json& args) {
        Json params = Json::object();
        params["name"] = name;
        params["args"] = args;
        return engine("agent_call", params);
      },
      m_settings.server, [this](const AgentLogEntry& entry) { record(entry); });
  // m_server is set only after start returns. If start throws, m_server stays null and nothing is
  // printed or published.
  server->start();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_server = server;
  }
  m_print("Vardelin sert les agents sur " + server->url() +
          ". Descripteur de connexion : " + m_settings.server.connection.string());
  m_publish("agents", serving());
}

Json UiAgents::serving() {
  std::lock_guard<std::mutex> lock(m_mutex);
  Json out = Json::object();
  out["serving"] = m_server != nullptr;
  out["url"] = m_server ? m_server->url() : "";
  out["connection"] = m_settings.server.connection.string();
  out["calls"] = Json::array();
  // The calls are copied under the lock, so the answer is a snapshot that record cannot change
  // halfway.
  for (const Json& call : m_calls) {
    out["calls"].push_back(call);
  }
  return out;
}

Json UiAgents::state() {
  Json out = serving();
  // The engine is asked on every call; when its answer has no "dossiers" member, an empty array is
  // used.
  out["dossiers"] = m_engine("agent_state", Json::object()).value("dossiers", Json::array());
  return out;
}

void UiAgents::record(const AgentLogEntry& entry) {
  Json call = entry.to_json();
  call["time"] = clock_time();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back(call);
    // At most 50 calls are kept: when the 51st arrives, the oldest is dropped, leaving calls 2 to
    // 51.
    if (m_calls.size() > KEPT_CALLS) {
      m_calls.pop_front();
    }
  }
  // Printing and publishing happen outside the lock, so a slow terminal or page does not hold up
  // serving().
  m_print(entry.line());
  m_publish("agent_call", call);
}

}  // namespace vardelin::desk
