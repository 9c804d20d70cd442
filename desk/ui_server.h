#pragma once

// The review desk's web server: the page and its engine requests, on 127.0.0.1 only, for the one
// browser that opened the address with the secret this server printed.
//
//   UiServer server(call, pages, {.port = 0});
//   server.start();            // listens; server.address() holds the secret
//   ...                        // until Ctrl-C
//   server.stop();
//
// Every request must name the loopback address and this port in Host (a page of another site
// whose name was made to point here cannot reach it), carry the session cookie (which only the
// secret address gives), and when it changes something, come from this server's own page
// (Origin). A refused request gets 403 before anything of it reaches the engine.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/json.h"
#include "desk/engine_turn.h"

namespace httplib {
class Server;
}

namespace vardelin::desk {

// Runs one engine request for the page; `progress` receives the engine's progress events.
// Throws EngineRefusal (its message goes to the page) or DeskError.
using UiCall = std::function<Json(const std::string& method, const Json& params,
                                  const std::function<void(const Json&)>& progress)>;

// One file of the page, served at `path`.
struct UiAsset {
  std::string path;
  std::string content_type;
  std::string_view bytes;
};

struct UiServerOptions {
  // 0: a free port.
  int port = 0;
  // Held around every page request that reaches the engine; shared with the agents' endpoint
  // when it serves the same engine, so that their requests never interleave on its link. Null:
  // turns of its own.
  std::shared_ptr<EngineTurn> engine_turn;
};

class UiServer {
 public:
  UiServer(UiCall call, std::vector<UiAsset> assets, UiServerOptions options);
  ~UiServer();
  UiServer(const UiServer&) = delete;
  UiServer& operator=(const UiServer&) = delete;

  // Listens on 127.0.0.1 and serves on a thread of its own; throws DeskError when the port
  // cannot be had.
  void start();
  // Ends the event streams, then stops listening.
  void stop();

  int port() const { return m_port; }
  // The address that opens the page: it holds the secret, so it is shown to the user only.
  std::string address() const;

  // Sends an event to every page that follows the event stream.
  void publish(const std::string& event, const Json& payload);

 private:
  struct Event {
    uint64_t sequence;
    std::string text;
  };

  void route();
  bool host_allowed(const std::string& host) const;

  UiCall m_call;
  std::vector<UiAsset> m_assets;
  UiServerOptions m_options;
  std::string m_secret;
  std::string m_cookie;
  int m_port = 0;
  std::unique_ptr<httplib::Server> m_server;
  std::thread m_thread;

  std::mutex m_events_mutex;
  std::condition_variable m_events_ready;
  std::vector<Event> m_events;
  uint64_t m_next_event = 1;
  bool m_stopping = false;
};

}  // namespace vardelin::desk
