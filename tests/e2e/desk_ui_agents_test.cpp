// The agents in the review desk: the page's switch, the real bridge answered while the page is
// served on the same engine, and the calls on the page's event stream.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent_client/local_client.h"
#include "common/json.h"
#include "desk/errors.h"
#include "desk/ui_agents.h"
#include "desk/ui_server.h"
#include "e2e/ui_page_client.h"
#include "testing/engine_process.h"
#include "testing/temp_dir.h"

namespace vardelin::desk {
namespace {

namespace fs = std::filesystem;

constexpr char DOSSIER[] = "dossier-0123456789ab";

// The page's server and the agents' endpoint over one stand-in engine, wired as `ui` wires
// them: the stand-in records every request and how many ran at once.
class UiAgentsTest : public testing::TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    // One EngineTurn is shared by the agents' settings and the page's options, so both take turns
    // on the engine; max_running() checks this.
    const auto lock = std::make_shared<EngineTurn>();
    UiAgentsSettings settings;
    // The descriptor file is written when agents are switched on and removed when they are
    // switched off.
    settings.server.connection = connection();
    settings.server.engine_turn = lock;
    settings.engine = testing::built_program("vardelin-engine");
    // The third callback sends each agent event to the page's event stream; the fourth callback
    // does nothing here.
    agents = std::make_unique<UiAgents>(
        [this](const std::string& method, const Json& params) { return engine(method, params); },
        settings,
        [this](const std::string& event, const Json& payload) { page->publish(event, payload); },
        [](const std::string&) {});
    UiServerOptions options;
    options.engine_turn = lock;
    page = std::make_unique<UiServer>(
        [this](const std::string& method, const Json& params,
               const std::function<void(const Json&)>&) -> Json {
          if (UiAgents::handles(method)) {
            return agents->handle(method, params);
          }
          return engine(method, params);
        },
        std::vector<UiAsset>{}, options);
    page->start();
  }
  void TearDown() override {
    // The agents stop serving before the page stops, because their publish callback goes through
    // `page`.
    agents->serve(false);
    page->stop();
    TempDir::TearDown();
  }

  Json engine(const std::string& method, const Json& params) {
    // An agent_call is recorded under its tool name, so requests() lists tools and page methods
    // alike.
    const std::string name = method == "agent_call" ? params["name"].get<std::string>() : method;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_requests.push_back(name);
      m_max_running = std::max(m_max_running, ++m_running);
    }
    // The 50 ms pause keeps m_running raised during prepare and search, widening the window in
    // which an overlap would show.
    if (name == "prepare" || name == "vardelin_search") {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      --m_running;
    }
    if (name == "vardelin_status") {
      return Json{{"status", "ready"}};
    }
    if (name == "vardelin_list_dossiers") {
      return Json{{"dossiers", Json::array({Json{{"id", DOSSIER}}})}};
    }
    if (name == "agent_state") {
      return Json{{"dossiers", Json::array()}};
    }
    // Any other method returns {"done": name}, so a test can see which request reached the engine.
    return Json{{"done", name}};
  }

  fs::path connection() const { return root() / "connection.json"; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(page->port()); }

  std::string login() { return page_login(*page); }

  httplib::Result post(const httplib::Headers& headers, const std::string& body) {
    return page_post(*page, headers, body);
  }

  // The page's own request, with its cookie and Origin.
  Json ask(const std::string& method, const Json& params = Json::object()) {
    Json request = Json::object();
    request["method"] = method;
    request["params"] = params;
    const auto res =
        post({{"Cookie", m_cookie}, {"Origin", origin()}}, write_json(request, JsonLayout::wire));
    // If there is no response, the failure is recorded and an empty Json is returned, so callers
    // in reader threads keep running.
    EXPECT_TRUE(res);
    if (!res) {
      return Json();
    }
    EXPECT_EQ(res->status, 200) << res->body;
    return parse_json(res->body)["result"];
  }

  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
  }
  int max_running() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_max_running;
  }

  std::unique_ptr<UiServer> page;
  std::unique_ptr<UiAgents> agents;
  // Set by login() at the start of each test, and sent by ask() with every request.
  std::string m_cookie;

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_requests;
  int m_running = 0;
  int m_max_running = 0;
};

TEST_F(UiAgentsTest, TheSwitchNeedsThePagesCookieAndOrigin) {
  m_cookie = login();
  const std::string on = R"({"method": "agents_switch", "params": {"enabled": true}})";
  const std::string port = std::to_string(page->port());
  struct Case {
    const char* name;
    httplib::Headers headers;
  };
  // Each of these requests must get 403 without writing the descriptor.
  const std::vector<Case> refused = {
      {"no cookie", {{"Origin", origin()}}},
      {"no origin", {{"Cookie", m_cookie}}},
      {"another site", {{"Cookie", m_cookie}, {"Origin", "http://attacker.example"}}},
      {"a sandboxed page", {{"Cookie", m_cookie}, {"Origin", "null"}}},
      {"the other loopback name", {{"Cookie", m_cookie}, {"Origin", "http://localhost:" + port}}},
      {"a wrong cookie", {{"Cookie", "vardelin_desk=0000"}, {"Origin", origin()}}},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    const auto res = post(c.headers, on);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
    EXPECT_FALSE(fs::exists(connection()));
  }

  const Json serving = ask("agents_switch", {{"enabled", true}});
  EXPECT_EQ(serving["serving"], true);
  ASSERT_TRUE(fs::exists(connection()));
  // The descriptor on disk and the switch's reply give the same url.
  EXPECT_EQ(parse_json(testing::read_file(connection()))["url"], serving["url"]);
  EXPECT_EQ(serving["connection"], connection().string());
  // Switched on twice, it keeps its endpoint and token.
  const std::string descriptor = testing::read_file(connection());
  ask("agents_switch", {{"enabled", true}});
  // A second switch-on rewrites nothing: the descriptor's bytes are identical.
  EXPECT_EQ(testing::read_file(connection()), descriptor);

  // Off by a refused request: nothing changes.
  EXPECT_EQ(
      post({{"Cookie", m_cookie}}, R"({"method": "agents_switch", "params": {"enabled": false}})")
          ->status,
      403);
  EXPECT_TRUE(fs::exists(connection()));
  EXPECT_EQ(ask("agents_switch", {{"enabled", false}})["serving"], false);
  EXPECT_FALSE(fs::exists(connection()));
  // The switch alone never reached the engine.
  EXPECT_TRUE(requests().empty());
}

TEST_F(UiAgentsTest, TheBridgeIsAnsweredWhileThePageIsServedNeverAtTheSameTime) {
  m_cookie = login();
  ask("agents_switch", {{"enabled", true}});
  // Two pages that ask the engine without a pause, for as long as the bridge runs.
  std::atomic<bool> stop{false};
  std::atomic<int> pages{0};
  std::vector<std::thread> readers;
  // Sets the stop flag and joins the readers. The joinable check makes a second call harmless,
  // which matters because it runs both explicitly and from Joined's destructor.
  const auto stop_pages = [&] {
    stop = true;
    for (auto& t : readers) {
      if (t.joinable()) {
        t.join();
      }
    }
  };
  struct Joined {
    std::function<void()> end;
    // The destructor joins the reader threads even when the test body exits early.
    ~Joined() { end(); }
  } joined{stop_pages};
  for (int i = 0; i < 2; ++i) {
    // Each reader sends prepare requests in a loop with the page's cookie until stop is set.
    readers.emplace_back([&] {
      while (!stop) {
        ask("prepare");
        ++pages;
      }
    });
  }
  // The real engine acts as agent client: it reads JSON-RPC lines on standard input and reaches
  // the bridge through the descriptor.
  testing::ChildProcess bridge(testing::built_program("vardelin-engine"),
                               {"--agent-client", "--connection", connection().string()});
  bridge.send(std::string(
      R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "essai", "version": "1"}}})"));
  // This notification has no id, so it gets no reply; only ids 1, 2 and 3 are answered, in order.
  bridge.send(std::string(R"({"jsonrpc": "2.0", "method": "notifications/initialized"})"));
  bridge.send(std::string(
      R"({"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {"name": "vardelin_list_dossiers", "arguments": {}}})"));
  bridge.send(std::string(
      R"({"jsonrpc": "2.0", "id": 3, "method": "tools/call", "params": {"name": "vardelin_search", "arguments": {"dossier_id": "dossier-0123456789ab", "query": "Dupont"}}})"));
  // Closing the input lets the client exit after answering, so wait() can return 0.
  bridge.close_input();
  EXPECT_EQ(bridge.read_json()["id"], 1);
  const Json listed = bridge.read_json();
  EXPECT_EQ(listed["result"]["isError"], false) << listed;
  EXPECT_EQ(listed["result"]["structuredContent"]["dossiers"][0]["id"], DOSSIER);
  const Json searched = bridge.read_json();
  EXPECT_EQ(searched["result"]["isError"], false) << searched;
  EXPECT_EQ(searched["result"]["structuredContent"]["done"], "vardelin_search");
  EXPECT_EQ(bridge.wait(), 0);
  stop_pages();

  EXPECT_GT(pages.load(), 0);
  const auto seen = requests();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "vardelin_search"), seen.end());
  // A peak of 1 means a tool call and a page request were never inside the engine at the same
  // time.
  EXPECT_EQ(max_running(), 1) << "a tool call and a page request met on the engine's link";
}

TEST_F(UiAgentsTest, CallsReachThePagesEventStreamWithoutTheirArguments) {
  m_cookie = login();
  ask("agents_switch", {{"enabled", true}});
  // The stream is subscribed before the call, so the agent_call event is received.
  PageEvents events(*page, m_cookie, "agent_call");
  LocalClient(connection()).call("vardelin_search", {{"dossier_id", DOSSIER}, {"query", "Dupont"}});
  const Json call = events.payload();
  EXPECT_EQ(call["tool"], "vardelin_search");
  EXPECT_EQ(call["dossier"], DOSSIER);
  EXPECT_EQ(call["outcome"], "ok");
  EXPECT_TRUE(call["ms"].is_number_integer());
  EXPECT_TRUE(call["time"].is_string());
  // The raw stream text never holds the query argument "Dupont"; the event carries only tool,
  // dossier, outcome, duration and time.
  EXPECT_EQ(events.received().find("Dupont"), std::string::npos);

  // A page opened later finds it in the agents' state, beside the folders.
  const Json state = ask("agents");
  ASSERT_EQ(state["calls"].size(), 1u);
  EXPECT_EQ(state["calls"][0], call);
  EXPECT_EQ(state["dossiers"], Json::array());
}

TEST_F(UiAgentsTest, FolderRequestsWithoutTheirPathsAreRefusedBeforeTheEngine) {
  m_cookie = login();
  struct Case {
    const char* method;
    Json params;
    const char* message;
  };
  // The cases are: a missing source, an empty output, a non-string dossier_id, a missing folder,
  // and a non-boolean enabled. Each must get 422 with its message.
  const std::vector<Case> cases = {
      {"agent_connect", Json{{"output", "/copies"}}, "Indiquez le dossier à connecter."},
      {"agent_connect", Json{{"source", "/dossier"}, {"output", ""}},
       "Indiquez le dossier des copies."},
      {"agent_disconnect", Json{{"dossier_id", 12}}, "Indiquez le dossier à déconnecter."},
      {"agent_bundle", Json::object(), "Indiquez le nouveau dossier des intégrations."},
      {"agents_switch", Json{{"enabled", "oui"}}, "Indiquez s’il faut servir les agents."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    Json request = Json::object();
    request["method"] = c.method;
    request["params"] = c.params;
    const auto res =
        post({{"Cookie", m_cookie}, {"Origin", origin()}}, write_json(request, JsonLayout::wire));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 422);
    EXPECT_EQ(parse_json(res->body)["error"], c.message);
  }
  EXPECT_TRUE(requests().empty());
  EXPECT_FALSE(fs::exists(connection()));

  const Json connected = ask("agent_connect", {{"source", "/dossier"}, {"output", "/copies"}});
  // A valid connect reaches the engine twice: agent_register, then agent_state for the reply.
  EXPECT_EQ(requests(), (std::vector<std::string>{"agent_register", "agent_state"}));
  EXPECT_TRUE(connected.contains("dossiers"));
}

// The real program: `ui --agents` serves the bridge from the start, and Ctrl-C ends both.
class DeskUiAgentsTest : public testing::TempDir {};

TEST_F(DeskUiAgentsTest, UiWithAgentsServesTheBridgeUntilCtrlC) {
  const fs::path connection = root() / "connection.json";
  testing::ChildProcess ui(testing::built_program("vardelin-desk"),
                           {"--private-root", (root() / "private").string(), "ui", "--no-browser",
                            "--agents", "--connection", connection.string()});
  std::optional<std::string> line;
  // Skips output until the agents' announcement; at end of output read_line gives nullopt and the
  // ASSERT below stops the test.
  while ((line = ui.read_line()) && !line->starts_with("Vardelin sert les agents")) {
  }
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->ends_with(". Descripteur de connexion : " + connection.string())) << *line;
  EXPECT_EQ(testing::mode_of(connection), 0600u);
  // The real engine with an empty private root lists no dossiers.
  EXPECT_EQ(LocalClient(connection).call("vardelin_list_dossiers", Json::object()),
            (Json{{"dossiers", Json::array()}}));
  // Each call is logged on one line as "tool — N ms ok".
  line = ui.read_line();
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->starts_with("vardelin_list_dossiers — ")) << *line;
  EXPECT_TRUE(line->ends_with(" ms ok")) << *line;

  // On SIGINT the agents' service stops first, then the desk, and the exit removes the descriptor.
  ASSERT_EQ(::kill(ui.pid(), SIGINT), 0);
  EXPECT_EQ(ui.read_line(), std::optional<std::string>("Service des agents arrêté."));
  EXPECT_EQ(ui.read_line(), std::optional<std::string>("Poste de relecture arrêté."));
  EXPECT_EQ(ui.wait(), 0);
  EXPECT_FALSE(fs::exists(connection));
}

}  // namespace
}  // namespace vardelin::desk
