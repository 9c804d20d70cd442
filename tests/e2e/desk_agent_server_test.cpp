/*
 * End-to-end tests of the agent endpoint. AgentServer is started in a temporary root with
 * FakeEngine behind it, then driven through LocalClient, httplib and raw loopback sockets. The
 * tests check the descriptor file, the token and Host/Origin checks, time-outs and held
 * connections, what gets logged, and how long calls turn into operations that are followed by id.
 * The last two tests run the built vardelin-desk program as a child process to check its
 * private-root lock, its refusal output and its shutdown on SIGINT and SIGKILL.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent_client/local_client.h"
#include "common/errors.h"
#include "desk/agent_server.h"
#include "desk/errors.h"
#include "testing/engine_process.h"
#include "testing/temp_dir.h"

namespace vardelin::desk {
namespace {

namespace fs = std::filesystem;

// Stands for the engine: records the calls, refuses one dossier, and can hold a call until the
// test releases it.
class FakeEngine {
 public:
  // Records the call and counts it as running, then waits at the current gate if one is set.
  // Afterwards it throws the refusal for the one blocked dossier id or returns a status object.
  // The status probe never waits, so it stays answerable while a test holds the engine.
  Json call(const std::string& name, const Json& args) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_calls.push_back(name);
      // m_max_running keeps the highest number of calls that were inside call() at once; the
      // serialization test relies on it.
      m_max_running = std::max(m_max_running, ++m_running);
    }
    std::shared_future<void> gate;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // The gate is copied under the lock and then waited on outside it, so other calls can still
      // record themselves and release() can swap m_gate while this call is blocked.
      gate = m_gate;
    }
    if (name != "vardelin_status" && gate.valid()) {
      gate.wait();
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // The count goes down before the refusal is thrown, so a refused call leaves m_running
    // balanced.
    --m_running;
    if (args.value("dossier_id", "") == "dossier-000000000bad") {
      throw EngineRefusal("Dossier non autorisé. Connectez-le depuis Vardelin.");
    }
    return Json{{"status", name == "vardelin_status" ? "ready" : "done"}};
  }

  // Calls other than vardelin_status wait until release().
  void hold() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Each hold() gets a fresh promise, so hold/release cycles can repeat; every release() must
    // follow a hold(), because setting a promise twice throws.
    m_release = std::promise<void>();
    m_gate = m_release.get_future().share();
  }
  void release() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Setting the value wakes every call blocked on the shared gate; clearing m_gate makes later
    // calls run straight through.
    m_release.set_value();
    m_gate = {};
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
  }
  int max_running() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_max_running;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_calls;
  // Calls currently between entry and return, guarded by m_mutex.
  int m_running = 0;
  int m_max_running = 0;
  std::promise<void> m_release;
  std::shared_future<void> m_gate;
};

class AgentServerTest : public testing::TempDir {
 protected:
  // The descriptor lives in the per-test temporary root. The 200 ms threshold makes a held call
  // come back as "processing" quickly; the one-at-a-time test raises it instead.
  void SetUp() override {
    TempDir::SetUp();
    options.connection = root() / "connection.json";
    options.processing_after = std::chrono::milliseconds(200);
  }

  std::unique_ptr<AgentServer> start() {
    // Tool calls go to the fake engine. Log lines are appended under log_mutex because the server
    // may log from its own threads.
    auto server = std::make_unique<AgentServer>(
        [this](const std::string& name, const Json& args) { return engine.call(name, args); },
        options,
        [this](const AgentLogEntry& entry) {
          std::lock_guard<std::mutex> lock(log_mutex);
          log.push_back(entry.line());
        });
    server->start();
    return server;
  }

  Json call(const std::string& name, const Json& args = Json::object()) {
    // A new client per call re-reads the descriptor, so it always uses the current URL and token.
    return LocalClient(options.connection).call(name, args);
  }

  // Follows the operation `id` until it is no longer processing (5 s at most); its last status.
  Json follow(const Json& id) {
    Json status;
    // 500 polls 10 ms apart give the 5 s ceiling; if it is reached, the last "processing" status
    // is returned.
    for (int i = 0; i < 500; ++i) {
      status = call("vardelin_operation_status", {{"operation_id", id}});
      if (status["status"] != "processing") {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status;
  }

  FakeEngine engine;
  AgentServerOptions options;
  std::mutex log_mutex;
  std::vector<std::string> log;
};

TEST_F(AgentServerTest, WritesAPrivateDescriptorAndRemovesItWhenItStops) {
  auto server = start();
  // Only the owner may read or write the descriptor, since it holds the token.
  EXPECT_EQ(testing::mode_of(options.connection), 0600u);
  const Json descriptor = parse_json(testing::read_file(options.connection));
  EXPECT_EQ(descriptor["url"], "http://127.0.0.1:" + std::to_string(server->port()) + "/agent");
  const std::string token = descriptor["token"].get<std::string>();
  // 64 characters, all lowercase hex digits.
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  server->stop();
  EXPECT_FALSE(fs::exists(options.connection));

  // A second server draws a new token; a descriptor rewritten by someone else stays.
  auto second = start();
  EXPECT_NE(parse_json(testing::read_file(options.connection))["token"], token);
  // A descriptor with another token replaces the server's own, and stop() must then leave this
  // file in place.
  write("connection.json", R"({"url": "http://127.0.0.1:1/agent", "token": "x"})");
  second->stop();
  EXPECT_TRUE(fs::exists(options.connection));
}

TEST_F(AgentServerTest, RequestsWithoutItsTokenNeverReachTheEngine) {
  auto server = start();
  const std::string token = parse_json(testing::read_file(options.connection))["token"];
  httplib::Client client("127.0.0.1", server->port());
  const std::string body = R"({"name": "vardelin_status", "args": {}})";
  // An uppercased copy of the token, to show the comparison is case-sensitive.
  std::string upper = token;
  for (char& c : upper) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // Refused in turn: no header, an empty bearer, the token one character short, one character
  // long, uppercased, under the Basic scheme, and with no scheme at all.
  const std::vector<httplib::Headers> refused = {
      {},
      {{"Authorization", "Bearer"}},
      {{"Authorization", "Bearer " + token.substr(1)}},
      {{"Authorization", "Bearer " + token + "0"}},
      {{"Authorization", "Bearer " + upper}},
      {{"Authorization", "Basic " + token}},
      {{"Authorization", token}},
  };
  for (const auto& headers : refused) {
    SCOPED_TRACE(headers.empty() ? std::string("none") : headers.begin()->second);
    const auto response = client.Post("/agent", headers, body, "application/json");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 401);
  }
  EXPECT_TRUE(engine.calls().empty());
  // The log names the refusal and never the token.
  for (const auto& line : log) {
    // Checking only the first 16 characters also catches a log line that holds part of the token.
    EXPECT_EQ(line.find(token.substr(0, 16)), std::string::npos);
  }
  const auto accepted =
      client.Post("/agent", {{"Authorization", "Bearer " + token}}, body, "application/json");
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->status, 200);
  // The body is compared byte for byte, so this also pins the wire layout of the result.
  EXPECT_EQ(accepted->body, R"({"result": {"status": "ready"}})");
}

TEST_F(AgentServerTest, ARequestWithoutTheTokenIsRefusedBeforeItsBodyIsRead) {
  auto server = start();
  // A raw socket is used because an HTTP client would try to send the announced body.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(server->port()));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // A gigabyte announced and never sent: the answer must not wait for it.
  const std::string head =
      "POST /agent HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) +
      "\r\nContent-Length: 1000000000\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  // The 2 s receive time-out makes the test fail instead of hanging if the server waits for the
  // body.
  timeval wait{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char buffer[64] = {};
  // One byte is left free and the buffer starts zeroed, so it stays null-terminated for the string
  // compare.
  const ssize_t n = ::recv(fd, buffer, sizeof buffer - 1, 0);
  ::close(fd);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buffer).substr(0, 12), "HTTP/1.1 401");
  EXPECT_TRUE(engine.calls().empty());
}

// A connection of the test's own to the endpoint; -1 when it cannot be made.
int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends the bytes and returns everything the endpoint answers until it closes (or 10 s pass).
std::string exchange(int port, const std::string& bytes) {
  const int fd = connect_to(port);
  if (fd < 0) {
    return {};
  }
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  timeval wait{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string answer;
  char buffer[4096];
  // Reading stops when the server closes, on an error, or when the 10 s receive time-out expires.
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
    answer.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

TEST_F(AgentServerTest, OnlyTheBridgeOnTheLoopbackAddressIsServed) {
  auto server = start();
  const std::string token = parse_json(testing::read_file(options.connection))["token"];
  const std::string port = std::to_string(server->port());
  const std::string body = R"({"name": "vardelin_status", "args": {}})";
  // Each case's headers go before a valid Authorization header and a correct Content-Length, so
  // only the Host or Origin lines differ between cases.
  const auto request = [&](const std::string& headers) {
    return "POST /agent HTTP/1.1\r\n" + headers + "Authorization: Bearer " + token +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  struct Case {
    const char* name;
    std::string request;
    std::string status;
  };
  // Only the exact address with the server's own port is served. A host name, a missing or
  // different port, or a missing Host gets 403; duplicate Host headers get 400; any Origin,
  // including "null", gets 403; a chunked body gets 501.
  const std::vector<Case> cases = {
      {"the bridge", request("Host: 127.0.0.1:" + port + "\r\n"), "200"},
      {"a name for the host", request("Host: localhost:" + port + "\r\n"), "403"},
      {"another name", request("Host: vardelin.example:" + port + "\r\n"), "403"},
      {"no port", request("Host: 127.0.0.1\r\n"), "403"},
      {"another port", request("Host: 127.0.0.1:1\r\n"), "403"},
      {"no host", request(""), "403"},
      {"two hosts",
       request("Host: 127.0.0.1:" + port + "\r\nHost: vardelin.example:" + port + "\r\n"), "400"},
      {"a web page",
       request("Host: 127.0.0.1:" + port + "\r\nOrigin: https://vardelin.example\r\n"), "403"},
      {"a sandboxed page", request("Host: 127.0.0.1:" + port + "\r\nOrigin: null\r\n"), "403"},
      {"a chunked body",
       "POST /agent HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nAuthorization: Bearer " + token +
           "\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "501"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = exchange(server->port(), c.request);
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + c.status) << answer;
  }
  // Exactly one request, the first case, reaches the engine.
  EXPECT_EQ(engine.calls(), std::vector<std::string>{"vardelin_status"});
}

// Connections of the test's own that it keeps open while it calls the endpoint.
class HeldConnections {
 public:
  // The sender thread is stopped and joined before the descriptors are closed; otherwise it could
  // send on closed or reused descriptors.
  ~HeldConnections() {
    m_stop = true;
    if (m_sender.joinable()) {
      m_sender.join();
    }
    for (const int fd : m_fds) {
      ::close(fd);
    }
  }
  // Opened and left silent.
  void idle(int port, int count) {
    for (int i = 0; i < count; ++i) {
      const int fd = connect_to(port);
      // On failure ASSERT_GE returns from this function early, keeping the connections opened so
      // far.
      ASSERT_GE(fd, 0);
      m_fds.push_back(fd);
    }
  }
  // Each sends `head` and then one byte every 200 ms, for as long as it is held.
  void slow(int port, int count, const std::string& head) {
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
      const int fd = connect_to(port);
      ASSERT_GE(fd, 0);
      ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
      fds.push_back(fd);
      m_fds.push_back(fd);
    }
    // The thread captures its own copy of the list, so later idle() calls do not change what it
    // sends to.
    m_sender = std::thread([this, fds] {
      while (!m_stop) {
        for (const int fd : fds) {
          ::send(fd, "X", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
  }

 private:
  std::vector<int> m_fds;
  std::atomic<bool> m_stop{false};
  std::thread m_sender;
};

TEST_F(AgentServerTest, CallsAndTheProbeAreAnsweredWhileOthersHoldConnections) {
  auto server = start();
  const int port = server->port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  struct Case {
    const char* name;
    std::function<void(HeldConnections&)> hold;
  };
  const std::vector<Case> cases = {
      {"heads sent one byte at a time",
       [&](HeldConnections& h) { h.slow(port, 16, "POST /agent HTTP/1.1\r\n"); }},
      {"a thousand idle connections", [&](HeldConnections& h) { h.idle(port, 1000); }},
      {"large bodies without the token, sent slowly",
       [&](HeldConnections& h) {
         // 60 MB announced without the token: these must be refused without tying up the server
         // while the bytes trickle in.
         h.slow(port, 16, "POST /agent HTTP/1.1\r\n" + host + "Content-Length: 60000000\r\n\r\n");
       }},
      {"all at once",
       [&](HeldConnections& h) {
         h.slow(port, 16, "POST /agent HTTP/1.1\r\n");
         h.idle(port, 1000);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh set is held for each case and torn down at the end of the iteration, so the cases do
    // not add up.
    HeldConnections held;
    c.hold(held);
    // Within the bridge's own time-outs: three seconds for the probe, ten for a tool call.
    Json probe;
    EXPECT_NO_THROW(probe = LocalClient(options.connection)
                                .call("vardelin_status", Json::object(), std::chrono::seconds(3)));
    EXPECT_EQ(probe["status"], "ready");
    EXPECT_NO_THROW(LocalClient(options.connection)
                        .call("vardelin_search",
                              {{"dossier_id", "dossier-0123456789ab"}, {"query", "q"}},
                              std::chrono::seconds(10)));
  }
}

TEST_F(AgentServerTest, AHeadOrABodyThatTakesTooLongLosesItsConnection) {
  // Short limits, so the 10 s receive time-out below is far from reached.
  options.limits.head_time = std::chrono::milliseconds(300);
  options.limits.body_time = std::chrono::milliseconds(300);
  auto server = start();
  const std::string token = parse_json(testing::read_file(options.connection))["token"];
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server->port()) + "\r\n";
  struct Case {
    const char* name;
    std::string sent;
  };
  // Silence, an unfinished head, and a complete authorized head followed by 9 of 100 announced
  // body bytes.
  const std::vector<Case> cases = {
      {"nothing", ""},
      {"half a head", "POST /agent HTTP/1.1\r\n" + host},
      {"half a body", "POST /agent HTTP/1.1\r\n" + host + "Authorization: Bearer " + token +
                          "\r\nContent-Length: 100\r\n\r\n{\"name\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = connect_to(server->port());
    ASSERT_GE(fd, 0);
    ::send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL);
    // Closed without an answer, long before the test's own wait ends.
    timeval wait{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char byte = 0;
    // recv returns 0 only for an orderly close with no byte sent first, which is the "no answer"
    // required here.
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
    ::close(fd);
  }
  EXPECT_TRUE(engine.calls().empty());
}

TEST_F(AgentServerTest, PassesCallsAndRefusalsAndLogsNoArguments) {
  auto server = start();
  // An id shaped like "dossier-" plus twelve characters passes through, and the engine's result
  // comes back unchanged.
  EXPECT_EQ(call("vardelin_search", {{"dossier_id", "dossier-0123456789ab"}, {"query", "Dupont"}}),
            (Json{{"status", "done"}}));
  try {
    call("vardelin_open_dossier", {{"dossier_id", "dossier-000000000bad"}});
    ADD_FAILURE() << "the refusal must reach the bridge";
  } catch (const WorkspaceError& e) {
    // The engine's refusal reaches the client as a WorkspaceError carrying the REFUSED text.
    EXPECT_EQ(std::string(e.what()), REFUSED);
  }
  // This dossier_id does not have the id shape; the call is still passed to the engine.
  call("vardelin_search", {{"dossier_id", "Jean Dupont"}, {"query", "x"}});
  EXPECT_EQ(engine.calls(), (std::vector<std::string>{"vardelin_search", "vardelin_open_dossier",
                                                      "vardelin_search"}));
  ASSERT_EQ(log.size(), 3u);
  // Each log line starts with the tool name, then the dossier id and a space, only when the id has
  // the expected shape.
  EXPECT_EQ(log[0].rfind("vardelin_search dossier-0123456789ab ", 0), 0u) << log[0];
  EXPECT_EQ(log[1].rfind("vardelin_open_dossier dossier-000000000bad ", 0), 0u) << log[1];
  EXPECT_NE(log[1].find("refusé"), std::string::npos);
  // An id that is not one is not shown, nor any other argument.
  EXPECT_EQ(log[2].rfind("vardelin_search — ", 0), 0u) << log[2];
  for (const auto& line : log) {
    // The query text never appears in any line.
    EXPECT_EQ(line.find("Dupont"), std::string::npos) << line;
  }
}

TEST_F(AgentServerTest, LongCallsTurnIntoOperationsAndTheProbeIsNotStarved) {
  auto server = start();
  EXPECT_EQ(call("vardelin_status")["status"], "ready");
  engine.hold();
  // With the engine held, the call outlives processing_after and is answered with an operation id
  // and a retry delay.
  const Json first = call("vardelin_open_dossier", {{"dossier_id", "dossier-0123456789ab"}});
  ASSERT_EQ(first["status"], "processing");
  EXPECT_EQ(first["retry_after_seconds"], options.retry_after_seconds);
  const Json id = first["operation_id"];
  ASSERT_TRUE(id.is_string());

  // While the engine is busy, the probe is answered from its last answer, at once.
  EXPECT_EQ(call("vardelin_status")["status"], "ready");
  EXPECT_EQ(call("vardelin_operation_status", {{"operation_id", id}})["status"], "processing");
  // An unknown operation id is an error, not a "processing" or "failed" status.
  EXPECT_THROW(call("vardelin_operation_status", {{"operation_id", "nope"}}), WorkspaceError);

  engine.release();
  const Json status = follow(id);
  // Once complete, the operation carries the engine's result under "result".
  EXPECT_EQ(write_json(status, JsonLayout::wire),
            R"({"status": "complete", "result": {"status": "done"}})");
  EXPECT_EQ(engine.calls(), (std::vector<std::string>{"vardelin_status", "vardelin_open_dossier"}));
}

TEST_F(AgentServerTest, AFailedOperationIsReportedAsFailed) {
  auto server = start();
  engine.hold();
  const Json first = call("vardelin_open_dossier", {{"dossier_id", "dossier-000000000bad"}});
  ASSERT_EQ(first["status"], "processing");
  engine.release();
  const Json status = follow(first["operation_id"]);
  // A refused operation reports only "failed", without the refusal text or a result.
  EXPECT_EQ(status, (Json{{"status", "failed"}}));
}

TEST_F(AgentServerTest, TheProbeDoesNotWaitForThePageThatSharesTheEngine) {
  // The server and the test share this turn; holding it stands for another user of the engine.
  options.engine_turn = std::make_shared<EngineTurn>();
  auto server = start();
  EXPECT_EQ(call("vardelin_status")["status"], "ready");
  // The page holds the engine for a long preparation.
  std::unique_lock<EngineTurn> page(*options.engine_turn);
  Json probe;
  EXPECT_NO_THROW(probe = LocalClient(options.connection)
                              .call("vardelin_status", Json::object(), std::chrono::seconds(3)));
  EXPECT_EQ(probe["status"], "ready");
  // A tool call waits for its turn, and is answered as an operation meanwhile.
  const Json first =
      call("vardelin_search", {{"dossier_id", "dossier-0123456789ab"}, {"query", "q"}});
  EXPECT_EQ(first["status"], "processing");
  // The tool call has not reached the engine while the turn is held; it runs once the page
  // unlocks.
  EXPECT_EQ(engine.calls(), std::vector<std::string>{"vardelin_status"});
  page.unlock();
  const Json status = follow(first["operation_id"]);
  EXPECT_EQ(status["status"], "complete");
}

TEST_F(AgentServerTest, CallsReachTheEngineOneAtATime) {
  // A long threshold keeps every call synchronous, so each thread's call returns only after the
  // engine has run it.
  options.processing_after = std::chrono::milliseconds(5000);
  auto server = start();
  std::vector<std::thread> clients;
  std::atomic<int> done{0};
  for (int i = 0; i < 6; ++i) {
    clients.emplace_back([&] {
      call("vardelin_search", {{"dossier_id", "dossier-0123456789ab"}, {"query", "q"}});
      ++done;
    });
  }
  for (auto& t : clients) {
    t.join();
  }
  EXPECT_EQ(done.load(), 6);
  // Six concurrent clients, and never more than one call inside the engine at once.
  EXPECT_EQ(engine.max_running(), 1);
}

// The real program: the lock against a second command, the token check, and a clean stop.
class DeskAgentServeTest : public testing::TempDir {};

TEST_F(DeskAgentServeTest, ServesAloneOnItsPrivateRootAndStopsCleanlyOnCtrlC) {
  const fs::path connection = root() / "connection.json";
  const std::string desk = testing::built_program("vardelin-desk");
  // The first line on the child's standard output announces the endpoint; read_line waits for it.
  testing::ChildProcess serve(desk, {"--private-root", (root() / "private").string(), "agent",
                                     "serve", "--connection", connection.string()});
  const auto started = serve.read_line();
  ASSERT_TRUE(started);
  EXPECT_NE(started->find("Vardelin sert les agents sur http://127.0.0.1:"), std::string::npos);
  ASSERT_TRUE(fs::exists(connection));

  // One engine per private root: a second server is refused, and starts no engine.
  const auto second =
      testing::run_program(desk, {"--private-root", (root() / "private").string(), "agent", "serve",
                                  "--connection", (root() / "c2.json").string()});
  EXPECT_EQ(second.status, 1);
  // The second instance fails with exit status 1 and this exact message, and it writes no
  // descriptor of its own.
  EXPECT_EQ(second.err,
            "vardelin-desk : Un autre vardelin-desk utilise déjà cet espace privé : un seul "
            "moteur par espace privé. Tant que « ui » ou « agent serve » tourne, les autres "
            "commandes lui sont transmises ; arrêtez-le avant d’en lancer un autre.\n");
  EXPECT_FALSE(fs::exists(root() / "c2.json"));

  // A wrong token is refused by the stand-in; the bridge turns it into the unavailable text.
  Json descriptor = parse_json(testing::read_file(connection));
  // The descriptor is copied with only the token changed, so the refusal can come only from the
  // token.
  descriptor["token"] = std::string(64, '0');
  write("wrong.json", write_json(descriptor, JsonLayout::wire));
  try {
    LocalClient(root() / "wrong.json").call("vardelin_status", Json::object());
    ADD_FAILURE() << "a wrong token must be refused";
  } catch (const WorkspaceError& e) {
    // The client reports the refused token as the generic UNAVAILABLE text.
    EXPECT_EQ(std::string(e.what()), UNAVAILABLE);
  }
  const auto refused = serve.read_line();
  ASSERT_TRUE(refused);
  // The server writes one line for the refusal, with no token in it.
  EXPECT_EQ(*refused, "requête refusée : jeton absent ou invalide");

  // SIGINT must lead to the stop message, exit status 0, and removal of the descriptor.
  ASSERT_EQ(::kill(serve.pid(), SIGINT), 0);
  EXPECT_EQ(serve.read_line(), std::optional<std::string>("Service des agents arrêté."));
  EXPECT_EQ(serve.wait(), 0);
  EXPECT_FALSE(fs::exists(connection));

  // The lock and the channel went with it.
  EXPECT_FALSE(fs::exists(root() / "private" / ".vardelin-desk.sock"));
  const auto after =
      testing::run_program(desk, {"--private-root", (root() / "private").string(), "state", "."});
  // A later command on the same private root no longer sees another instance.
  EXPECT_EQ(after.err.find("Un autre vardelin-desk"), std::string::npos) << after.err;
}

TEST_F(DeskAgentServeTest, AKilledServeTakesItsEngineAlongAndLosesNoLaterConnection) {
  const fs::path private_root = root() / "private";
  const std::string desk = testing::built_program("vardelin-desk");
  testing::ChildProcess serve(desk, {"--private-root", private_root.string(), "agent", "serve",
                                     "--connection", (root() / "connection.json").string()});
  ASSERT_TRUE(serve.read_line());
  ASSERT_EQ(::kill(serve.pid(), SIGKILL), 0);
  // 128 + SIGKILL is the status the helper reports for a child killed by that signal.
  EXPECT_EQ(serve.wait(), 128 + SIGKILL);

  // The engine's lock is free once the engine has gone.
  const int lock = ::open((private_root / ".vardelin-engine.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  bool free = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!free && std::chrono::steady_clock::now() < deadline) {
    // A non-blocking exclusive flock succeeds only once no other open file description holds the
    // lock; it is retried every 10 ms for up to a second.
    free = ::flock(lock, LOCK_EX | LOCK_NB) == 0;
    if (!free) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ::close(lock);
  EXPECT_TRUE(free) << "the engine outlived its application by more than a second";

  fs::create_directories(root() / "Dossier");
  // After the kill, commands on the same private root still work: a dossier connected with --json
  // output then shows up in the listing.
  const auto connected = testing::run_program(
      desk, {"--private-root", private_root.string(), "agent", "connect",
             (root() / "Dossier").string(), (root() / "Copies").string(), "--json"});
  ASSERT_EQ(connected.status, 0) << connected.err;
  const std::string id = parse_json(connected.out)["id"];
  const auto listed =
      testing::run_program(desk, {"--private-root", private_root.string(), "agent", "list"});
  EXPECT_NE(listed.out.find(id), std::string::npos) << listed.out;
}

}  // namespace
}  // namespace vardelin::desk
