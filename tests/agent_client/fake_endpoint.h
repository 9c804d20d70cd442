#pragma once

// A loopback socket that stands for the desktop application's endpoint in tests: it can sit
// without accepting (to show that nobody connected), answer each request with fixed bytes,
// or accept and never answer.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vardelin::testing {

class FakeEndpoint {
 public:
  // Listens on 127.0.0.1 at a free port; accepts nothing until serve() is called.
  FakeEndpoint();
  ~FakeEndpoint();
  FakeEndpoint(const FakeEndpoint&) = delete;
  FakeEndpoint& operator=(const FakeEndpoint&) = delete;

  int port() const { return m_port; }

  // True when a connection is waiting to be accepted (someone connected, served or not).
  bool connection_pending() const;

  // Accepts connections in a thread; each request (headers and Content-Length body) gets the
  // bytes that `answer` returns, then the connection is closed. Empty bytes: never answer.
  void serve(std::function<std::string(const std::string& request)> answer);

  // Answers each request with these pieces, one after another, `gap` apart.
  void serve_in_pieces(std::vector<std::string> pieces, std::chrono::milliseconds gap);

  // Accepts connections and sends a 200 response whose body never ends, until the client
  // goes away.
  void serve_endless_body();

  // The requests received so far.
  std::vector<std::string> requests() const;

 private:
  void run(const std::function<void(int client)>& handle);

  int m_listener = -1;
  int m_port = 0;
  int m_stop[2] = {-1, -1};
  std::thread m_thread;
  mutable std::mutex m_mutex;
  std::vector<std::string> m_requests;
};

// A full HTTP/1.1 response with this status line and body.
std::string http_response(const std::string& status, const std::string& body);

}  // namespace vardelin::testing
