#include "desk/ui_server.h"

#include <httplib.h>
#include <openssl/crypto.h>
#include <sys/socket.h>

#include <chrono>
#include <map>
#include <utility>

#include "common/errors.h"
#include "common/random.h"
#include "desk/errors.h"

namespace vardelin::desk {
namespace {

constexpr const char* COOKIE_NAME = "vardelin_desk";
constexpr size_t KEPT_EVENTS = 64;
constexpr size_t MAX_BODY_BYTES = 64 * 1024 * 1024;

// Only the page's own files, no framing, no other site reached.
constexpr const char* CONTENT_SECURITY_POLICY =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; form-action 'none'; base-uri 'none'; frame-ancestors 'none'";

constexpr const char* REFUSED =
    "Accès refusé : ouvrez l’adresse complète affichée par vardelin-desk ui.";
constexpr const char* FOREIGN_ORIGIN =
    "Accès refusé : cette demande ne vient pas de la page du poste de relecture.";
constexpr const char* UNKNOWN_REQUEST = "Demande inconnue du poste de relecture.";
constexpr const char* UNREADABLE_REQUEST = "Demande illisible : un objet JSON est attendu.";

// What the page may ask, and whether it reaches the engine. The agents' tool calls never come
// from the page. Switching the agents' endpoint does not take the engine: stopping it waits for
// its engine request, which may be waiting for the engine.
enum class Engine { held, free };

const std::map<std::string, Engine>& page_methods() {
  static const std::map<std::string, Engine> methods = {
      {"open", Engine::held},
      {"state", Engine::held},
      {"prepare", Engine::held},
      {"preview", Engine::held},
      {"render_page", Engine::held},
      {"approve", Engine::held},
      {"approve_many", Engine::held},
      {"add_term", Engine::held},
      {"rename_alias", Engine::held},
      {"merge_aliases", Engine::held},
      {"clear_archived_originals", Engine::held},
      {"export", Engine::held},
      {"restore_preview", Engine::held},
      {"restore_save", Engine::held},
      {"desk", Engine::held},
      {"use_model", Engine::held},
      {"agents", Engine::held},
      {"agents_switch", Engine::free},
      {"agent_connect", Engine::held},
      {"agent_disconnect", Engine::held},
      {"agent_bundle", Engine::held},
  };
  return methods;
}

bool same_secret(const std::string& given, const std::string& expected) {
  return given.size() == expected.size() &&
         CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

// The value of one cookie in a Cookie header, or "".
std::string cookie_value(const std::string& header, const std::string& name) {
  size_t at = 0;
  while (at < header.size()) {
    size_t end = header.find(';', at);
    if (end == std::string::npos) {
      end = header.size();
    }
    std::string pair = header.substr(at, end - at);
    const size_t first = pair.find_first_not_of(' ');
    pair = first == std::string::npos ? "" : pair.substr(first);
    if (pair.size() > name.size() && pair.compare(0, name.size(), name) == 0 &&
        pair[name.size()] == '=') {
      return pair.substr(name.size() + 1);
    }
    at = end + 1;
  }
  return "";
}

void refuse(httplib::Response& res, int status, const std::string& message) {
  Json body = Json::object();
  body["error"] = message;
  res.status = status;
  res.set_content(write_json(body, JsonLayout::wire), "application/json; charset=utf-8");
}

}  // namespace

UiServer::UiServer(UiCall call, std::vector<UiAsset> assets, UiServerOptions options)
    : m_call(std::move(call)), m_assets(std::move(assets)), m_options(std::move(options)) {
  if (!m_options.engine_turn) {
    m_options.engine_turn = std::make_shared<EngineTurn>();
  }
}

UiServer::~UiServer() {
  stop();
}

std::string UiServer::address() const {
  return "http://127.0.0.1:" + std::to_string(m_port) + "/session?secret=" + m_secret;
}

bool UiServer::host_allowed(const std::string& host) const {
  const std::string port = ":" + std::to_string(m_port);
  return host == "127.0.0.1" + port || host == "localhost" + port;
}

void UiServer::start() {
  m_secret = random_hex(32);
  m_cookie = random_hex(32);
  m_server = std::make_unique<httplib::Server>();
  m_server->set_payload_max_length(MAX_BODY_BYTES);
  // Not the library's default, which adds SO_REUSEPORT: with it a second server could take the
  // same port and share this one's connections.
  m_server->set_socket_options([](int sock) {
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  route();
  if (m_options.port == 0) {
    m_port = m_server->bind_to_any_port("127.0.0.1");
  } else {
    m_port = m_server->bind_to_port("127.0.0.1", m_options.port) ? m_options.port : -1;
  }
  if (m_port <= 0) {
    m_server.reset();
    throw DeskError(
        "Impossible d’écouter sur 127.0.0.1" +
        (m_options.port == 0 ? std::string() : " au port " + std::to_string(m_options.port)) +
        " : le port est peut-être déjà pris.");
  }
  m_thread = std::thread([this] { m_server->listen_after_bind(); });
  // The library's stop() does nothing to a server that has not begun to listen, whose loop
  // would then never end.
  while (!m_server->is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void UiServer::stop() {
  {
    std::lock_guard<std::mutex> lock(m_events_mutex);
    m_stopping = true;
  }
  m_events_ready.notify_all();
  if (m_server) {
    m_server->stop();
  }
  if (m_thread.joinable()) {
    m_thread.join();
  }
}

void UiServer::publish(const std::string& event, const Json& payload) {
  {
    std::lock_guard<std::mutex> lock(m_events_mutex);
    m_events.push_back({m_next_event++, "event: " + event + "\ndata: " +
                                            write_json(payload, JsonLayout::wire) + "\n\n"});
    if (m_events.size() > KEPT_EVENTS) {
      m_events.erase(m_events.begin());
    }
  }
  m_events_ready.notify_all();
}

void UiServer::route() {
  httplib::Server& s = *m_server;

  // Every request is judged here, before any route sees it.
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Content-Security-Policy", CONTENT_SECURITY_POLICY);
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Cache-Control", "no-store");
    if (!host_allowed(req.get_header_value("Host"))) {
      refuse(res, 403, REFUSED);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method != "GET" && req.method != "HEAD") {
      // Only the page's own scripts send these: a form of another site cannot set this Origin.
      const std::string origin = req.get_header_value("Origin");
      if (origin != "http://" + req.get_header_value("Host")) {
        refuse(res, 403, FOREIGN_ORIGIN);
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    if (req.path == "/session") {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    if (!same_secret(cookie_value(req.get_header_value("Cookie"), COOKIE_NAME), m_cookie)) {
      refuse(res, 403, REFUSED);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  // The secret address trades the secret for the cookie, then leaves the secret out of the
  // address bar and the history. The page goes on by itself rather than by a redirect: a
  // redirect would keep the site that sent the browser here (a file, a mail) as the initiator,
  // and the browser would then hold back a SameSite=Strict cookie.
  s.Get("/session", [this](const httplib::Request& req, httplib::Response& res) {
    if (!same_secret(req.get_param_value("secret"), m_secret)) {
      refuse(res, 403, REFUSED);
      return;
    }
    res.set_header("Set-Cookie", std::string(COOKIE_NAME) + "=" + m_cookie +
                                     "; HttpOnly; SameSite=Strict; Path=/");
    res.set_content(
        "<!doctype html><html lang=\"fr\"><meta charset=\"utf-8\">"
        "<meta http-equiv=\"refresh\" content=\"0;url=/\"><title>Vardelin</title>"
        "<p><a href=\"/\">Ouvrir le poste de relecture</a></p></html>",
        "text/html; charset=utf-8");
  });

  for (const UiAsset& asset : m_assets) {
    s.Get(asset.path, [&asset](const httplib::Request&, httplib::Response& res) {
      res.set_content(asset.bytes.data(), asset.bytes.size(), asset.content_type.c_str());
    });
  }

  s.Post("/api/call", [this](const httplib::Request& req, httplib::Response& res) {
    Json request;
    try {
      request = parse_json(req.body);
    } catch (const InvalidValue&) {
      refuse(res, 400, UNREADABLE_REQUEST);
      return;
    }
    if (!request.is_object() || !request.contains("method") || !request["method"].is_string()) {
      refuse(res, 400, UNREADABLE_REQUEST);
      return;
    }
    const std::string method = request["method"].get<std::string>();
    const auto known = page_methods().find(method);
    if (known == page_methods().end()) {
      refuse(res, 404, UNKNOWN_REQUEST);
      return;
    }
    const Json params = request.contains("params") ? request["params"] : Json::object();
    if (!params.is_object()) {
      refuse(res, 400, UNREADABLE_REQUEST);
      return;
    }
    Json body = Json::object();
    try {
      std::unique_lock<EngineTurn> engine(*m_options.engine_turn, std::defer_lock);
      if (known->second == Engine::held) {
        engine.lock();
      }
      const auto started = std::chrono::steady_clock::now();
      body["result"] = m_call(method, params, [this](const Json& p) { publish("progress", p); });
      body["engine_ms"] =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
              .count();
    } catch (const EngineRefusal& e) {
      refuse(res, 422, e.what());
      return;
    } catch (const DeskError& e) {
      refuse(res, 500, e.what());
      return;
    }
    res.set_content(write_json(body, JsonLayout::wire), "application/json; charset=utf-8");
  });

  // Server-sent events: each page hears the events published after it connected.
  s.Get("/api/events", [this](const httplib::Request&, httplib::Response& res) {
    uint64_t seen = 0;
    {
      std::lock_guard<std::mutex> lock(m_events_mutex);
      seen = m_next_event - 1;
    }
    res.set_chunked_content_provider(
        "text/event-stream", [this, seen](size_t, httplib::DataSink& sink) mutable {
          std::string out;
          {
            std::unique_lock<std::mutex> lock(m_events_mutex);
            m_events_ready.wait_for(lock, std::chrono::seconds(15), [&] {
              return m_stopping || (!m_events.empty() && m_events.back().sequence > seen);
            });
            if (m_stopping) {
              return false;
            }
            for (const Event& e : m_events) {
              if (e.sequence > seen) {
                out += e.text;
                seen = e.sequence;
              }
            }
          }
          // A comment keeps the stream alive and tells a closed page apart.
          if (out.empty()) {
            out = ": \n\n";
          }
          return sink.write(out.data(), out.size());
        });
  });
}

}  // namespace vardelin::desk
