#pragma once

// The page's side of the review desk's server, for tests: the cookie that the secret address
// gives, its requests, and one event of its stream.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/json.h"
#include "desk/ui_server.h"

namespace vardelin::desk {

// The session cookie, as "name=value", that the server's secret address gives.
inline std::string page_login(const UiServer& server) {
  httplib::Client client("127.0.0.1", server.port());
  const std::string address = server.address();
  const auto res = client.Get(address.substr(address.find("/session")).c_str());
  EXPECT_TRUE(res);
  if (!res) {
    return "";
  }
  EXPECT_EQ(res->status, 200);
  const std::string set = res->get_header_value("Set-Cookie");
  return set.substr(0, set.find(';'));
}

// One POST on /api/call with exactly these headers.
inline httplib::Result page_post(const UiServer& server, const httplib::Headers& headers,
                                 const std::string& body) {
  httplib::Client client("127.0.0.1", server.port());
  client.set_read_timeout(30, 0);
  return client.Post("/api/call", headers, body, "application/json");
}

// Follows the event stream, from its construction, until the first event of a kind.
class PageEvents {
 public:
  PageEvents(const UiServer& server, const std::string& cookie, std::string event)
      : m_event("event: " + std::move(event)) {
    m_thread = std::thread([this, port = server.port(), cookie] {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(10, 0);
      client.Get("/api/events", {{"Cookie", cookie}}, [&](const char* data, size_t size) {
        m_received.append(data, size);
        const size_t at = m_received.find(m_event);
        return at == std::string::npos || m_received.find("\n\n", at) == std::string::npos;
      });
    });
    // Events sent before the stream is followed are not replayed.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ~PageEvents() {
    if (m_thread.joinable()) {
      m_thread.join();
    }
  }
  PageEvents(const PageEvents&) = delete;
  PageEvents& operator=(const PageEvents&) = delete;

  // Waits for the event and returns its payload (null when it never came), and everything the
  // stream carried until then.
  Json payload() {
    m_thread.join();
    const std::string head = m_event + "\ndata: ";
    const size_t at = m_received.find(head);
    EXPECT_NE(at, std::string::npos) << m_received;
    if (at == std::string::npos) {
      return Json();
    }
    const size_t end = m_received.find("\n\n", at);
    return parse_json(m_received.substr(at + head.size(), end - at - head.size()));
  }
  const std::string& received() const { return m_received; }

 private:
  std::string m_event;
  std::string m_received;
  std::thread m_thread;
};

}  // namespace vardelin::desk
