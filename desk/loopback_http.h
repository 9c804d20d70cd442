#pragma once

// A small HTTP/1.1 server on 127.0.0.1 for the bridge's endpoint, built so that whoever else
// connects cannot keep its user waiting: one thread watches every connection with deadlines
// for the request's head and body, the number of open connections is bounded (a new one pushes
// out the oldest that has not finished its head), the head is judged before any byte of the
// body is read, and every answer closes its connection.
//
//   LoopbackServer server(admit, handle, LoopbackLimits{});
//   int port = server.bind();   // 127.0.0.1, a free port
//   std::thread loop([&] { server.run(); });
//   ...
//   server.stop();  loop.join();

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "storage/fd.h"

namespace vardelin::desk {

// The request line and headers; header names are in lower case.
struct HttpHead {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;

  // The value of the header, or nothing when absent.
  std::optional<std::string> header(const std::string& lower_name) const;
};

// Every answer carries a JSON body.
struct HttpResponse {
  int status = 200;
  std::string body;
};

struct LoopbackLimits {
  std::chrono::milliseconds head_time{5000};    // from the connection to the end of the head
  std::chrono::milliseconds body_time{30000};   // from the end of the head to the end of the body
  std::chrono::milliseconds write_time{30000};  // to write the answer
  size_t max_head_bytes = 16384;
  size_t max_body_bytes = 64 * 1024 * 1024;
  size_t max_connections = 64;
  size_t workers = 8;
};

class LoopbackServer {
 public:
  // Judges a head before its body is read: a response refuses the request, nothing lets it on.
  using Admit = std::function<std::optional<HttpResponse>(const HttpHead&)>;
  // Answers an admitted request from its body; runs on a worker thread.
  using Handle = std::function<HttpResponse(std::string body)>;

  LoopbackServer(Admit admit, Handle handle, LoopbackLimits limits);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Listens on 127.0.0.1 at a free port and returns it; throws std::system_error.
  int bind();
  // Serves until stop(); call once, after bind().
  void run();
  // Makes run() return, after the requests being handled have been answered or dropped.
  void stop();

 private:
  enum class Stage { head, body, handling, writing };
  struct Connection {
    UniqueFd fd;
    Stage stage = Stage::head;
    std::chrono::steady_clock::time_point opened;
    std::chrono::steady_clock::time_point deadline;
    std::string in;
    size_t body_length = 0;
    std::string out;
    size_t written = 0;
  };
  struct Done {
    unsigned long long id;
    HttpResponse response;
  };

  void accept_some();
  // Reads what is there; false when the connection must go.
  bool read_from(Connection& c, unsigned long long id);
  bool write_to(Connection& c);
  // Ends the head stage once the head is whole; false when the connection must go.
  bool on_head(Connection& c, unsigned long long id);
  void answer(Connection& c, const HttpResponse& response);
  void hand_over(Connection& c, unsigned long long id);
  void take_done();
  void work();
  // Drops the oldest connection still sending its head; false when there is none.
  bool drop_oldest_head();

  Admit m_admit;
  Handle m_handle;
  LoopbackLimits m_limits;
  UniqueFd m_listener;
  UniqueFd m_wake_read;
  UniqueFd m_wake_write;
  std::map<unsigned long long, Connection> m_connections;
  unsigned long long m_next_id = 0;

  std::mutex m_mutex;
  std::condition_variable m_jobs_ready;
  std::deque<std::pair<unsigned long long, std::string>> m_jobs;
  std::vector<Done> m_done;
  bool m_stopping = false;
  std::vector<std::thread> m_workers;
};

}  // namespace vardelin::desk
