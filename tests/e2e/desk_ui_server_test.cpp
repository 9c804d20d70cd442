/*
 * End-to-end tests of UiServer's HTTP surface, driven by httplib clients on the loopback. They
 * cover the secret session address, the cookie and Host checks on every route, the Origin checks
 * on /api/call, which methods are passed on, how engine refusals are answered, and progress events
 * on /api/events. Each fixture test starts a server whose UiCall records every method name under a
 * mutex, so a test can show that a refused request never reached it. SetUp starts the server and
 * TearDown stops it. The helpers from ui_page_client.h log in and post with exactly the headers
 * given.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "desk/errors.h"
#include "desk/ui_server.h"
#include "e2e/ui_page_client.h"

namespace vardelin::desk {
namespace {

// The only asset, served at "/". Its length is sizeof minus one, so the terminating NUL is not
// part of the body the tests compare against.
constexpr char PAGE[] = "<!doctype html><title>page</title>";

// The review desk's server over a recording stand-in for the engine: what reached it is what a
// request changed.
class UiServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs on server threads, so m_mutex guards the recorded list. "approve" always throws
    // EngineRefusal to reach the 422 path. "prepare" reports one progress object, {done: 1, total:
    // 2}, before answering. Every other method echoes its name and params.
    UiCall call = [this](const std::string& method, const Json& params,
                         const std::function<void(const Json&)>& progress) -> Json {
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(method);
      }
      if (method == "approve") {
        throw EngineRefusal("La révision ne correspond pas à la copie relue.");
      }
      if (method == "prepare") {
        Json p = Json::object();
        p["done"] = 1;
        p["total"] = 2;
        progress(p);
      }
      Json result = Json::object();
      result["method"] = method;
      result["params"] = params;
      return result;
    };
    // With default UiServerOptions, host() and origin() take the port from server->port() after
    // start.
    server = std::make_unique<UiServer>(
        call, std::vector<UiAsset>{{"/", "text/html; charset=utf-8", {PAGE, sizeof(PAGE) - 1}}},
        UiServerOptions{});
    server->start();
  }
  void TearDown() override { server->stop(); }

  // The exact Host value the server accepts; origin() is the matching Origin for POSTs.
  std::string host() const { return "127.0.0.1:" + std::to_string(server->port()); }
  std::string origin() const { return "http://" + host(); }

  std::string login() { return page_login(*server); }

  httplib::Result call(const httplib::Headers& headers, const std::string& body) {
    return page_post(*server, headers, body);
  }

  // Returns a copy taken under the lock, so assertions never race with handler threads.
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
  }

  std::unique_ptr<UiServer> server;
  std::mutex m_mutex;
  std::vector<std::string> m_calls;
};

TEST_F(UiServerTest, TheSecretAddressGivesAStrictHttpOnlyCookieAndNothingElseDoes) {
  httplib::Client client("127.0.0.1", server->port());
  const std::string address = server->address();
  // rfind at position 0 is a prefix check: the address must begin with the loopback, the bound
  // port and the secret query.
  ASSERT_EQ(
      address.rfind("http://127.0.0.1:" + std::to_string(server->port()) + "/session?secret=", 0),
      0u);
  // Everything after the first '=' is the secret, and it must be at least 64 characters long.
  const std::string secret = address.substr(address.find('=') + 1);
  EXPECT_GE(secret.size(), 64u);

  const auto res = client.Get(address.substr(address.find("/session")).c_str());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  const std::string cookie = res->get_header_value("Set-Cookie");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
  // The cookie is not the secret itself: the address in a history does not name it.
  EXPECT_EQ(cookie.find(secret), std::string::npos);
  // The body must contain url=/, which sends the browser on to the page.
  EXPECT_NE(res->body.find("url=/"), std::string::npos);

  std::string wrong = secret;
  // Changes only the first character, so the wrong secret keeps the right length.
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  // Four requests are each refused with 403 and no cookie: no secret, an empty one, a wrong one of
  // the same length, and the right one cut to 63 characters.
  for (const std::string& target :
       std::vector<std::string>{"/session", "/session?secret=", "/session?secret=" + wrong,
                                "/session?secret=" + secret.substr(0, 63)}) {
    SCOPED_TRACE(target);
    const auto refused = client.Get(target.c_str());
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    EXPECT_FALSE(refused->has_header("Set-Cookie"));
  }
}

TEST_F(UiServerTest, EveryRouteNeedsTheCookieAndTheLoopbackHost) {
  const std::string cookie = login();
  httplib::Client client("127.0.0.1", server->port());
  const auto page = client.Get("/", {{"Cookie", cookie}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, PAGE);
  // The page's Content-Security-Policy must forbid framing and allow scripts only from its own
  // origin.
  EXPECT_EQ(page->get_header_value("Content-Security-Policy").find("frame-ancestors 'none'") ==
                std::string::npos,
            false);
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("script-src 'self'"),
            std::string::npos);
  // localhost with the right port is accepted as a second loopback name on page routes.
  const auto by_name = client.Get(
      "/", {{"Cookie", cookie}, {"Host", "localhost:" + std::to_string(server->port())}});
  ASSERT_TRUE(by_name);
  EXPECT_EQ(by_name->status, 200);

  const std::string port = std::to_string(server->port());
  // Each entry must be refused on every path below. The entries are: no cookie, a wrong cookie, a
  // truncated cookie, a foreign Host, a Host without the port, a Host with another port, and a
  // Host that only begins with the right one.
  const std::vector<httplib::Headers> refused = {
      {},
      {{"Cookie", "vardelin_desk=0000"}},
      {{"Cookie", cookie.substr(0, cookie.size() - 1)}},
      // A name of another site made to point at 127.0.0.1, with the right cookie.
      {{"Cookie", cookie}, {"Host", "attacker.example:" + port}},
      {{"Cookie", cookie}, {"Host", "127.0.0.1"}},
      {{"Cookie", cookie}, {"Host", "127.0.0.1:1"}},
      {{"Cookie", cookie}, {"Host", "127.0.0.1:" + port + ".attacker.example"}},
  };
  for (const std::string path : {"/", "/api/events", "/missing"}) {
    for (size_t i = 0; i < refused.size(); ++i) {
      SCOPED_TRACE(path + " case " + std::to_string(i));
      const auto res = client.Get(path.c_str(), refused[i]);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 403);
      // A refusal must not carry the page.
      EXPECT_EQ(res->body.find("<title>"), std::string::npos);
    }
  }
  // The secret address too is refused under a foreign name.
  const std::string address = server->address();
  // The session route also checks Host before it gives out a cookie.
  const auto rebound = client.Get(address.substr(address.find("/session")).c_str(),
                                  {{"Host", "attacker.example:" + port}});
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 403);
  EXPECT_FALSE(rebound->has_header("Set-Cookie"));
}

TEST_F(UiServerTest, ARefusedRequestNeverReachesTheEngine) {
  const std::string cookie = login();
  // The server passes approve_many on, so only the header checks can stop this body.
  const std::string body = R"({"method":"approve_many","params":{"files":[]}})";
  const std::string port = std::to_string(server->port());
  // Seven combinations must each get 403 with a JSON error: Origin without the cookie, the cookie
  // without Origin, a foreign Origin, a null Origin, the https scheme, a foreign Host, and the
  // localhost origin.
  const std::vector<httplib::Headers> refused = {
      {{"Origin", origin()}},
      {{"Cookie", cookie}},
      {{"Cookie", cookie}, {"Origin", "http://attacker.example"}},
      {{"Cookie", cookie}, {"Origin", "null"}},
      {{"Cookie", cookie}, {"Origin", "https://127.0.0.1:" + port}},
      {{"Cookie", cookie}, {"Origin", origin()}, {"Host", "attacker.example:" + port}},
      // The page's origin under the other name of the loopback does not stand for this one.
      {{"Cookie", cookie}, {"Origin", "http://localhost:" + port}},
  };
  for (size_t i = 0; i < refused.size(); ++i) {
    SCOPED_TRACE(i);
    const auto res = call(refused[i], body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
    EXPECT_TRUE(parse_json(res->body).contains("error"));
  }
  // None of the refused requests may have reached the recording call.
  EXPECT_TRUE(calls().empty());

  // The same body with the cookie and the exact origin goes through, which shows that the refusals
  // came from the headers.
  const auto allowed = call({{"Cookie", cookie}, {"Origin", origin()}}, body);
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->status, 200);
  EXPECT_EQ(calls(), std::vector<std::string>{"approve_many"});
}

TEST_F(UiServerTest, PassesThePageMethodsAndTheEngineRefusalsOnly) {
  const httplib::Headers headers = {{"Cookie", login()}, {"Origin", origin()}};
  const auto ok = call(headers, R"({"method":"preview","params":{"file_id":"piece-0001"}})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  const Json answer = parse_json(ok->body);
  EXPECT_EQ(answer["result"]["params"]["file_id"], "piece-0001");
  // The server adds engine_ms beside the result.
  EXPECT_TRUE(answer["engine_ms"].is_number());

  // An EngineRefusal becomes a 422, with its message passed on unchanged as the error.
  const auto refusal = call(headers, R"({"method":"approve","params":{}})");
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->status, 422);
  EXPECT_EQ(parse_json(refusal->body)["error"], "La révision ne correspond pas à la copie relue.");

  // Each of these bodies must get a status of 400 or more and never reach the call: agent methods,
  // params that are not an object, a missing method, a non-object body and text that is not JSON.
  for (const std::string& body : std::vector<std::string>{
           R"({"method":"agent_call","params":{"name":"vardelin_status"}})",
           R"({"method":"agent_register","params":{}})", R"({"method":"preview","params":[]})",
           R"({"params":{}})", R"(["state"])", "not json"}) {
    SCOPED_TRACE(body);
    const auto res = call(headers, body);
    ASSERT_TRUE(res);
    EXPECT_GE(res->status, 400);
    EXPECT_TRUE(parse_json(res->body).contains("error"));
  }
  EXPECT_EQ(calls(), (std::vector<std::string>{"preview", "approve"}));
}

TEST_F(UiServerTest, ProgressReachesTheEventStream) {
  const std::string cookie = login();
  // The stream is opened before the call because PageEvents does not see events sent before it
  // follows the stream.
  PageEvents events(*server, cookie, "progress");
  const auto res = call({{"Cookie", cookie}, {"Origin", origin()}}, R"({"method":"prepare"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // payload joins the stream thread, which stops after the first complete progress event.
  const Json payload = events.payload();
  EXPECT_EQ(payload["done"], 1);
  EXPECT_EQ(payload["total"], 2);
}

// A second server must not share the port (and the connections) of the first.
TEST(UiServerPort, AnAskedPortThatIsTakenIsRefusedInFrench) {
  // Two servers with no assets; the second one asks for the port the first one bound.
  UiServer first([](const std::string&, const Json&,
                    const std::function<void(const Json&)>&) { return Json(); },
                 {}, UiServerOptions{});
  first.start();
  UiServerOptions taken;
  taken.port = first.port();
  UiServer second([](const std::string&, const Json&,
                     const std::function<void(const Json&)>&) { return Json(); },
                  {}, taken);
  // start must throw a DeskError whose message contains "port"; if it returns normally, the test
  // fails.
  try {
    second.start();
    FAIL() << "the port was taken";
  } catch (const DeskError& e) {
    EXPECT_NE(std::string(e.what()).find("port"), std::string::npos);
  }
  first.stop();
}

}  // namespace
}  // namespace vardelin::desk
