/*
 * Runs the loopback endpoint for agent tool calls. A listener thread first admits each request by
 * its path, method, host, absent origin and bearer token, then passes the body to handle. handle
 * parses the tool name and arguments and asks answer for the reply. answer either serves operation
 * status itself, reuses the last status result while the engine is busy, or queues a Job for the
 * single engine thread, which runs calls one at a time under the shared engine turn. A call that
 * is still running after processing_after is kept in m_operations under a random id and is polled
 * later through operation status.
 */
#include "desk/agent_server.h"

#include <openssl/crypto.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <system_error>

#include "agent_catalog/catalog.h"
#include "common/errors.h"
#include "common/random.h"
#include "desk/errors.h"
#include "storage/files.h"

namespace vardelin::desk {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* UNKNOWN_OPERATION = "Opération inconnue ou expirée.";

// The dossier id of a call, for the log, only when it has the form of one: an agent could put
// anything in that argument, and the log must never show a text.
std::string logged_dossier(const Json& args) {
  const auto member = args.find(std::string(DOSSIER_ARG));
  if (member == args.end() || !member->is_string() ||
      !is_dossier_id(member->get_ref<const std::string&>())) {
    return "—";
  }
  return member->get<std::string>();
}

// With the default retry of 2 this gives
// {"status":"processing","operation_id":id,"retry_after_seconds":2}, wrapped by with_result.
Json processing(const std::string& id, int retry_after_seconds) {
  Json result = Json::object();
  result["status"] = "processing";
  result["operation_id"] = id;
  result["retry_after_seconds"] = retry_after_seconds;
  return result;
}

Json with_result(Json result) {
  Json body = Json::object();
  body["result"] = std::move(result);
  return body;
}

Json with_error(const std::string& message) {
  Json body = Json::object();
  body["error"] = message;
  return body;
}

// A request turned away before it reached the engine, as the log shows it.
AgentLogEntry refused_request(const std::string& why) {
  AgentLogEntry entry;
  entry.outcome = "requête refusée : " + why;
  return entry;
}

HttpResponse refusal(int status, const std::string& message) {
  return {status, write_json(with_error(message), JsonLayout::wire)};
}

}  // namespace

std::string AgentLogEntry::line() const {
  if (tool.empty()) {
    return outcome;
  }
  return tool + " " + dossier + " " + std::to_string(ms) + " ms " + outcome;
}

Json AgentLogEntry::to_json() const {
  Json entry = Json::object();
  entry["tool"] = tool;
  entry["dossier"] = dossier;
  entry["ms"] = ms;
  entry["outcome"] = outcome;
  return entry;
}

AgentServer::AgentServer(AgentCall call, AgentServerOptions options, AgentLog log)
    : m_call(std::move(call)), m_options(std::move(options)), m_log(std::move(log)) {
  // Made absolute once, so that start and stop name the same file even if the current directory
  // changes later.
  m_options.connection = absolute_path(m_options.connection);
  // engine_busy and run_engine dereference the turn unconditionally, so a server with no shared
  // turn gets one of its own.
  if (!m_options.engine_turn) {
    m_options.engine_turn = std::make_shared<EngineTurn>();
  }
}

AgentServer::~AgentServer() {
  stop();
}

std::string AgentServer::url() const {
  return "http://127.0.0.1:" + std::to_string(m_port) + "/agent";
}

std::optional<HttpResponse> AgentServer::admit(const HttpHead& head) {
  // Path and method refusals are not logged; host, origin and token refusals are.
  if (head.target != "/agent") {
    return refusal(404, "Adresse inconnue.");
  }
  if (head.method != "POST") {
    return refusal(405, "Méthode non admise.");
  }
  // Any web page can send requests to a loopback port: only the bridge, which names this
  // address exactly and is no page, has business here.
  if (head.header("host") != m_host || head.header("origin")) {
    m_log(refused_request("adresse ou origine non locale"));
    return refusal(403, "Requête non locale refusée.");
  }
  const std::string given = head.header("authorization").value_or("");
  // Compared in constant time: the length is no secret, the token's digits are.
  if (given.size() != m_authorization.size() ||
      CRYPTO_memcmp(given.data(), m_authorization.data(), m_authorization.size()) != 0) {
    m_log(refused_request("jeton absent ou invalide"));
    return refusal(401, "Jeton absent ou invalide.");
  }
  return std::nullopt;
}

HttpResponse AgentServer::handle(const std::string& request) {
  const auto started = Clock::now();
  std::string name;
  Json args = Json::object();
  try {
    const Json body = parse_json(request);
    if (!body.is_object() || !body.contains("name") || !body["name"].is_string()) {
      throw JsonError("no tool name");
    }
    name = body["name"].get<std::string>();
    // Without "args" the call gets an empty object.
    if (body.contains("args")) {
      args = body["args"];
    }
  } catch (const InvalidValue&) {
    m_log(refused_request("illisible"));
    return refusal(400, "Requête illisible.");
  }
  // The duration includes waiting for the engine, capped near processing_after when the answer is
  // "processing".
  auto [body, outcome] = answer(name, args);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  m_log({name, logged_dossier(args), ms, outcome});
  // Every request that gets this far is answered 200; an engine refusal travels in the body's
  // "error".
  return {200, write_json(body, JsonLayout::wire)};
}

void AgentServer::start() {
  // A new token on each start, so a token from an earlier descriptor no longer matches.
  const std::string token = random_hex(32);
  m_authorization = "Bearer " + token;
  m_server = std::make_unique<LoopbackServer>([this](const HttpHead& head) { return admit(head); },
                                              [this](std::string body) { return handle(body); },
                                              m_options.limits);
  try {
    m_port = m_server->bind();
  } catch (const std::system_error&) {
    // Dropped so that stop finds no server to stop.
    m_server.reset();
    throw DeskError("Impossible d’écouter sur l’adresse locale 127.0.0.1.");
  }
  // Set before the threads start, so admit never compares against an empty host.
  m_host = "127.0.0.1:" + std::to_string(m_port);
  m_engine = std::thread([this] { run_engine(); });
  m_listener = std::thread([this] { m_server->run(); });

  Json descriptor = Json::object();
  descriptor["url"] = url();
  descriptor["token"] = token;
  // Kept byte for byte so that stop can tell whether the file on disk is still this server's.
  m_descriptor = write_json(descriptor, JsonLayout::canonical);
  try {
    atomic_write(m_options.connection, m_descriptor);
  } catch (const std::exception&) {
    // stop joins both threads and removes the file only if it holds exactly this descriptor.
    stop();
    throw DeskError("Impossible d’écrire le descripteur de connexion : " +
                    m_options.connection.string());
  }
}

void AgentServer::stop() {
  // The listener is stopped and joined first, so no new job can be submitted while the engine
  // thread drains the queue.
  if (m_server) {
    m_server->stop();
  }
  if (m_listener.joinable()) {
    m_listener.join();
  }
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Set under the mutex so that the engine thread's wait cannot miss the notify that follows.
    m_stopping = true;
  }
  m_wake.notify_all();
  if (m_engine.joinable()) {
    m_engine.join();
  }
  if (!m_descriptor.empty()) {
    // Another server may have written its own descriptor at this path since: leave that one.
    try {
      if (read_regular(m_options.connection, m_options.connection.parent_path()) == m_descriptor) {
        std::filesystem::remove(m_options.connection);
      }
    } catch (const std::exception&) {
      // Gone or replaced: nothing of ours to remove.
    }
    // Cleared so that a second stop, such as the destructor's after an explicit stop, leaves the
    // path alone.
    m_descriptor.clear();
  }
}

std::shared_future<AgentServer::Outcome> AgentServer::submit(const std::string& name,
                                                             const Json& args) {
  auto job = std::make_shared<Job>();
  job->name = name;
  job->args = args;
  // Shared so that both answer and m_operations can wait on the same result.
  std::shared_future<Outcome> done = job->done.get_future().share();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_jobs.push_back(std::move(job));
  }
  m_wake.notify_one();
  return done;
}

void AgentServer::run_engine() {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      // Wakes on stop or on a job, but returns only once the queue is empty, so jobs queued before
      // stop still run and their futures are set.
      m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
      if (m_jobs.empty()) {
        return;
      }
      job = std::move(m_jobs.front());
      m_jobs.pop_front();
      // Busy from dequeue until the call ends, including the time spent waiting for the engine
      // turn.
      m_busy = true;
    }
    Outcome outcome;
    try {
      // The turn is held only around one call, so a server that shares it interleaves its requests
      // between calls, never within one.
      std::lock_guard<EngineTurn> engine(*m_options.engine_turn);
      outcome.result = m_call(job->name, job->args);
      outcome.ok = true;
    } catch (const std::exception& e) {
      outcome.error = e.what();
    }
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_busy = false;
      // Only successful status results are cached, for answer to reuse while the engine is busy.
      if (outcome.ok && job->name == tool(ToolId::status).name) {
        m_last_status = outcome.result;
      }
    }
    job->done.set_value(std::move(outcome));
  }
}

std::pair<Json, std::string> AgentServer::answer(const std::string& name, const Json& args) {
  std::string outcome;
  const Tool* row = find_tool(name);
  // Operation status is answered here without touching the engine.
  if (row != nullptr && row->answered_by == ToolAnswer::application) {
    Json body = operation_status(args, outcome);
    return {std::move(body), outcome};
  }
  if (row != nullptr && row->id == ToolId::status) {
    // A hook's readiness probe must not wait behind a long publication, nor behind the page.
    if (engine_busy()) {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_last_status) {
        return {with_result(*m_last_status), "ok (état récent)"};
      }
    }
  }
  std::shared_future<Outcome> done = submit(name, args);
  // With the default 3000 ms, a call that takes 5 s is answered "processing" after 3 s while the
  // job keeps running.
  if (done.wait_for(m_options.processing_after) != std::future_status::ready) {
    const std::string id = uuid4_hex();
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_operations[id] = done;
    }
    return {with_result(processing(id, m_options.retry_after_seconds)), "en cours"};
  }
  const Outcome& result = done.get();
  if (result.ok) {
    return {with_result(result.result), "ok"};
  }
  return {with_error(result.error), "refusé"};
}

bool AgentServer::engine_busy() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_busy) {
      return true;
    }
  }
  // If another server holding the same turn has it, try_to_lock fails and the engine counts as
  // busy; a lock that was taken is released on return.
  std::unique_lock<EngineTurn> engine(*m_options.engine_turn, std::try_to_lock);
  return !engine.owns_lock();
}

Json AgentServer::operation_status(const Json& args, std::string& outcome) {
  // Arguments that are not an object, or that lack a text operation_id, end up as an unknown
  // operation.
  const auto member = args.is_object() ? args.find("operation_id") : args.end();
  std::shared_future<Outcome> done;
  std::string id;
  if (args.is_object() && member != args.end() && member->is_string()) {
    id = member->get<std::string>();
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_operations.find(id);
    if (found != m_operations.end()) {
      done = found->second;
    }
  }
  if (!done.valid()) {
    outcome = "refusé";
    return with_error(UNKNOWN_OPERATION);
  }
  // A zero wait, so polling never blocks the listener.
  if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    outcome = "en cours";
    return with_result(processing(id, m_options.retry_after_seconds));
  }
  Json result = Json::object();
  if (done.get().ok) {
    result["status"] = "complete";
    result["result"] = done.get().result;
    outcome = "terminé";
  } else {
    // Only the word "failed" is returned; the engine's message is not included.
    result["status"] = "failed";
    outcome = "échec";
  }
  return with_result(std::move(result));
}

int serve_until_signal(AgentServer& server) {
  // Blocked before any thread starts, so that only the wait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Blocked before start creates threads, so those threads inherit the mask and sigwait alone
  // takes SIGINT and SIGTERM.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  server.start();
  std::printf("Vardelin sert les agents sur %s. Ctrl-C pour arrêter.\n", server.url().c_str());
  std::fflush(stdout);
  int received = 0;
  sigwait(&stop_signals, &received);
  server.stop();
  std::printf("Service des agents arrêté.\n");
  std::fflush(stdout);
  pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
  return 0;
}

}  // namespace vardelin::desk
