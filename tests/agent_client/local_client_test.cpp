/*
 * Tests LocalClient, which reads a JSON connection descriptor holding a url and a token, then
 * posts one tool call to a loopback HTTP endpoint. Each test writes the descriptor into the
 * temporary directory through connection() and runs a FakeEndpoint on its own port. The call's
 * result is reduced by outcome() to "ok" or the WorkspaceError message, UNAVAILABLE or REFUSED.
 * Refused descriptors are checked to open no connection at all, through connection_pending(). The
 * descriptor is read at every call, so a client can be built before the file exists.
 */
#include "agent_client/local_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "agent_client/fake_endpoint.h"
#include "common/errors.h"
#include "testing/temp_dir.h"

namespace vardelin {
namespace {

namespace fs = std::filesystem;
using testing::FakeEndpoint;
using testing::http_response;

// Sixty-four lower-case hexadecimal digits; cases change its case, length or characters to find
// what the client refuses.
const std::string TOKEN = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string descriptor(const std::string& url, const std::string& token = TOKEN) {
  return R"({"url": ")" + url + R"(", "token": ")" + token + R"("})";
}

// The message of the call's failure, or "ok" when it returned.
std::string outcome(const LocalClient& client, const std::string& name = "vardelin_status",
                    const Json& args = Json::object(),
                    std::chrono::milliseconds timeout = CALL_TIMEOUT) {
  // Only WorkspaceError is caught; any other exception escapes and fails the test, so the client
  // has to report every failure as WorkspaceError.
  try {
    client.call(name, args, timeout);
    return "ok";
  } catch (const WorkspaceError& e) {
    return e.what();
  }
}

// Each test gets a fresh temporary root and a fresh endpoint on its own port.
class LocalClientTest : public testing::TempDir {
 protected:
  // Each call overwrites connection.json under the root and returns its path, so a test can
  // replace the descriptor between calls.
  fs::path connection(const std::string& bytes) const { return write("connection.json", bytes); }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(endpoint.port()) + "/agent";
  }

  // Serves nothing until serve() is called; connection_pending() then shows whether a client tried
  // to connect.
  FakeEndpoint endpoint;
};

TEST_F(LocalClientTest, RefusedDescriptorsMakeNoConnectionAttempt) {
  const std::string port = std::to_string(endpoint.port());
  const std::string good = descriptor(url());
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Spaces go before the closing brace so the JSON stays valid and the file is exactly 4097 bytes,
  // one past the 4096 accepted in the next test; a 150-byte descriptor, for instance, gets 3947
  // spaces.
  std::string oversized = good;
  oversized.insert(oversized.size() - 1, std::string(4097 - good.size(), ' '));
  // Each case departs from the good descriptor in one point, and each must end in UNAVAILABLE.
  const std::vector<Case> cases = {
      {"4 097 bytes", oversized},
      {"byte-order mark", "\xEF\xBB\xBF" + good},
      {"secure scheme", descriptor("https://127.0.0.1:" + port + "/agent")},
      {"another scheme", descriptor("ftp://127.0.0.1:" + port + "/agent")},
      {"host name", descriptor("http://localhost:" + port + "/agent")},
      {"short address", descriptor("http://127.1:" + port + "/agent")},
      {"hexadecimal address", descriptor("http://0x7f.0.0.1:" + port + "/agent")},
      {"address with a final dot", descriptor("http://127.0.0.1.:" + port + "/agent")},
      {"another loopback address", descriptor("http://127.0.0.2:" + port + "/agent")},
      {"one slash", descriptor("http:/127.0.0.1:" + port + "/agent")},
      {"no port", descriptor("http://127.0.0.1/agent")},
      {"empty port", descriptor("http://127.0.0.1:/agent")},
      {"port 0", descriptor("http://127.0.0.1:0/agent")},
      {"port above 65535", descriptor("http://127.0.0.1:65536/agent")},
      {"signed port", descriptor("http://127.0.0.1:+" + port + "/agent")},
      {"trailing slash", descriptor(url() + "/")},
      {"other path", descriptor("http://127.0.0.1:" + port + "/agentx")},
      {"dot segments", descriptor("http://127.0.0.1:" + port + "/x/../agent")},
      {"encoded path", descriptor("http://127.0.0.1:" + port + "/%61gent")},
      {"no path", descriptor("http://127.0.0.1:" + port)},
      {"query", descriptor(url() + "?a=1")},
      {"fragment", descriptor(url() + "#top")},
      {"user name", descriptor("http://me@127.0.0.1:" + port + "/agent")},
      {"empty user name", descriptor("http://@127.0.0.1:" + port + "/agent")},
      {"user and password", descriptor("http://me:pw@127.0.0.1:" + port + "/agent")},
      {"NUL in the URL", descriptor(url() + "\\u0000x")},
      {"no scheme", descriptor("127.0.0.1:" + port + "/agent")},
      {"upper-case token digits", descriptor(url(), "0123456789ABCDEF" + TOKEN.substr(16))},
      {"short token", descriptor(url(), TOKEN.substr(1))},
      {"long token", descriptor(url(), TOKEN + "0")},
      {"token not hexadecimal", descriptor(url(), "g" + TOKEN.substr(1))},
      {"token a number", R"({"url": ")" + url() + R"(", "token": 12})"},
      {"no token", R"({"url": ")" + url() + R"("})"},
      {"no url", R"({"token": ")" + TOKEN + R"("})"},
      {"url a list", R"({"url": [")" + url() + R"("], "token": ")" + TOKEN + R"("})"},
      {"not an object", "[" + good + "]"},
      {"not JSON", good.substr(1)},
      {"not UTF-8", R"({"url": ")" + url() + R"(", "token": ")" + TOKEN + R"(", "x": "\xC3("})"},
      {"empty file", ""},
  };
  // A fresh client per case; no pending connection afterwards means the descriptor was refused
  // before any socket was opened.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(LocalClient(connection(c.bytes))), UNAVAILABLE);
    EXPECT_FALSE(endpoint.connection_pending());
  }

  // A symbolic link to a valid descriptor is refused, as are a missing file and a directory given
  // as the path.
  SCOPED_TRACE("link and missing file");
  const fs::path target = write("real.json", good);
  fs::create_symlink(target, root() / "link.json");
  EXPECT_EQ(outcome(LocalClient(root() / "link.json")), UNAVAILABLE);
  EXPECT_EQ(outcome(LocalClient(root() / "missing.json")), UNAVAILABLE);
  EXPECT_EQ(outcome(LocalClient(root())), UNAVAILABLE);
  EXPECT_FALSE(endpoint.connection_pending());
}

// The boundary cases that must still connect, each answered with a result.
TEST_F(LocalClientTest, AcceptedDescriptorsReachTheEndpoint) {
  const std::string port = std::to_string(endpoint.port());
  std::string full = descriptor(url());
  // Padding as in the oversized case, to reach exactly 4096 bytes.
  full.insert(full.size() - 1, std::string(4096 - full.size(), ' '));
  ASSERT_EQ(full.size(), 4096u);
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"exactly 4 096 bytes", full},
      {"upper-case scheme", descriptor("HTTP://127.0.0.1:" + port + "/agent")},
      {"bare question mark", descriptor(url() + "?")},
      {"bare hash", descriptor(url() + "#")},
      {"other members",
       R"({"version": 3, "url": ")" + url() + R"(", "token": ")" + TOKEN + R"("})"},
  };
  // Every request gets the same answer, so each accepted case should make exactly one call.
  endpoint.serve([](const std::string&) { return http_response("200 OK", R"({"result": 1})"); });
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(outcome(LocalClient(connection(bytes))), "ok");
  }
  // One request per case: no retries and no descriptor that failed quietly.
  EXPECT_EQ(endpoint.requests().size(), cases.size());
}

TEST_F(LocalClientTest, SendsOnePostWithTheTokenAndAnAsciiBody) {
  endpoint.serve([](const std::string&) {
    return http_response("200 OK", R"({"result": {"b": "é", "a": [1, null]}})");
  });
  const LocalClient client(connection(descriptor(url())));
  Json args = Json::object();
  args["dossier_id"] = "dossier-0123456789ab";
  args["query"] = "Zoë 😀";
  const Json result = client.call("vardelin_search", args);
  // The result keeps the member order the endpoint sent, "b" before "a", and the wire layout
  // writes the accented character as is.
  EXPECT_EQ(write_json(result, JsonLayout::wire), R"({"b": "é", "a": [1, null]})");

  const auto requests = endpoint.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& request = requests[0];
  // A single POST to the descriptor's path, with Host set to the loopback address and port.
  EXPECT_EQ(request.substr(0, request.find("\r\n")), "POST /agent HTTP/1.1");
  EXPECT_NE(request.find("\r\nHost: 127.0.0.1:" + std::to_string(endpoint.port()) + "\r\n"),
            std::string::npos);
  EXPECT_NE(request.find("\r\nAuthorization: Bearer " + TOKEN + "\r\n"), std::string::npos);
  EXPECT_NE(request.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  // The body names the tool, then its args in insertion order; non-ASCII text is escaped, the
  // emoji as a surrogate pair, so Content-Length counts ASCII bytes only.
  const std::string body =
      R"({"name": "vardelin_search", "args": {"dossier_id": "dossier-0123456789ab", )"
      R"("query": "Zo\u00eb \ud83d\ude00"}})";
  EXPECT_NE(request.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"),
            std::string::npos);
  EXPECT_EQ(request.substr(request.find("\r\n\r\n") + 4), body);
}

// Proxy variables point at a second endpoint, and an empty no_proxy exempts nothing, yet the
// request must go straight to the descriptor's address.
TEST_F(LocalClientTest, TheConnectionGoesTo127001EvenWhenTheEnvironmentNamesAProxy) {
  FakeEndpoint proxy;
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::setenv(name, proxy_url.c_str(), 1);
  }
  ::setenv("no_proxy", "", 1);
  endpoint.serve([](const std::string&) { return http_response("200 OK", R"({"result": 2})"); });
  const std::string result = outcome(LocalClient(connection(descriptor(url()))));
  // The variables are cleared before the checks so they do not reach later tests.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy"}) {
    ::unsetenv(name);
  }
  EXPECT_EQ(result, "ok");
  EXPECT_FALSE(proxy.connection_pending());
  EXPECT_EQ(endpoint.requests().size(), 1u);
}

// A non-200 status fails even when it carries a result, and an "error" member makes a 200 a
// refusal even beside a result.
TEST_F(LocalClientTest, ResponsesOtherThanAResultFail) {
  // A body of exactly MAX_RESPONSE_BYTES: the prefix, then 'x' up to two bytes short, then the
  // closing quote and brace.
  const std::string at_cap = [] {
    std::string body = R"({"result": ")";
    body.append(MAX_RESPONSE_BYTES - body.size() - 2, 'x');
    return body + "\"}";
  }();
  // The same construction, one byte longer.
  const std::string over_cap = [] {
    std::string body = R"({"result": ")";
    body.append(MAX_RESPONSE_BYTES + 1 - body.size() - 2, 'x');
    return body + "\"}";
  }();
  ASSERT_EQ(at_cap.size(), MAX_RESPONSE_BYTES);
  ASSERT_EQ(over_cap.size(), MAX_RESPONSE_BYTES + 1);
  struct Case {
    const char* name;
    std::string response;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"401 with a result", http_response("401 Unauthorized", R"({"result": 1})"),
       std::string(UNAVAILABLE)},
      {"500", http_response("500 Internal Server Error", R"({"error": "x"})"),
       std::string(UNAVAILABLE)},
      {"200 with an error", http_response("200 OK", R"({"error": "Dossier non autorisé."})"),
       std::string(REFUSED)},
      {"200 with an error and a result", http_response("200 OK", R"({"result": 1, "error": null})"),
       std::string(REFUSED)},
      {"200 with 16 777 217 bytes", http_response("200 OK", over_cap), std::string(UNAVAILABLE)},
      {"200 with 16 777 216 bytes", http_response("200 OK", at_cap), "ok"},
      {"200 without a result", http_response("200 OK", R"({"data": 1})"), std::string(UNAVAILABLE)},
      {"200 with a list", http_response("200 OK", R"([{"result": 1}])"), std::string(UNAVAILABLE)},
      {"200 not JSON", http_response("200 OK", R"({"result": )"), std::string(UNAVAILABLE)},
      {"200 not UTF-8", http_response("200 OK", "{\"result\": \"\xC3(\"}"),
       std::string(UNAVAILABLE)},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n", std::string(UNAVAILABLE)},
      {"redirect",
       "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/agent\r\n"
       "Content-Length: 0\r\n\r\n",
       std::string(UNAVAILABLE)},
  };
  // The served response follows `next`, which the lambda reads by reference; one client is reused
  // across all the cases.
  size_t next = 0;
  endpoint.serve([&](const std::string&) { return cases[next].response; });
  const LocalClient client(connection(descriptor(url())));
  for (; next < cases.size(); ++next) {
    SCOPED_TRACE(cases[next].name);
    EXPECT_EQ(outcome(client), cases[next].expected);
  }
}

// A null result counts as a result, unlike a 200 answer with no "result" member at all.
TEST_F(LocalClientTest, ANullResultIsReturned) {
  endpoint.serve([](const std::string&) { return http_response("200 OK", R"({"result": null})"); });
  EXPECT_TRUE(
      LocalClient(connection(descriptor(url()))).call("vardelin_status", Json::object()).is_null());
}

// The endpoint never stops sending; the client stops reading at the cap and fails.
TEST_F(LocalClientTest, AnEndlessBodyIsCutAtTheCap) {
  endpoint.serve_endless_body();
  EXPECT_EQ(outcome(LocalClient(connection(descriptor(url())))), UNAVAILABLE);
}

TEST_F(LocalClientTest, ASilentEndpointTimesOut) {
  endpoint.serve([](const std::string&) { return std::string(); });
  // Timed to show which time-out ended the wait.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(LocalClient(connection(descriptor(url()))), "vardelin_status", Json::object(),
                    std::chrono::milliseconds(300)),
            UNAVAILABLE);
  // The short time-out given, not the default of ten seconds, ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(LocalClientTest, TheTimeOutBoundsEachWaitNotTheWholeExchange) {
  // Four pauses of 150 ms: twice the time-out in all, each pause within it.
  const std::string response = http_response("200 OK", R"({"result": "slow"})");
  // Four pieces; the last takes whatever the three quarters leave.
  const size_t quarter = response.size() / 4;
  endpoint.serve_in_pieces({response.substr(0, quarter), response.substr(quarter, quarter),
                            response.substr(2 * quarter, quarter), response.substr(3 * quarter)},
                           std::chrono::milliseconds(150));
  // Every pause of 150 ms stays within the 300 ms time-out but the four add up to 600 ms, so a
  // deadline on the whole exchange would fail here.
  EXPECT_EQ(LocalClient(connection(descriptor(url())))
                .call("vardelin_status", Json::object(), std::chrono::milliseconds(300)),
            "slow");
}

TEST_F(LocalClientTest, AClosedApplicationIsUnavailable) {
  std::string closed_url;
  {
    // The endpoint is destroyed at the end of the block, so its port is closed when the client
    // connects.
    FakeEndpoint gone;
    closed_url = "http://127.0.0.1:" + std::to_string(gone.port()) + "/agent";
  }
  EXPECT_EQ(outcome(LocalClient(connection(descriptor(closed_url)))), UNAVAILABLE);
}

TEST_F(LocalClientTest, TheDescriptorIsReadAgainAtEveryCall) {
  // The file does not exist yet, so the first call fails.
  const LocalClient client(root() / "connection.json");
  EXPECT_EQ(outcome(client), UNAVAILABLE);
  endpoint.serve([](const std::string&) { return http_response("200 OK", R"({"result": 3})"); });
  // Writing the descriptor after the client was built is enough: the client holds the path, not
  // the contents.
  connection(descriptor(url()));
  EXPECT_EQ(client.call("vardelin_status", Json::object()), 3);
}

}  // namespace
}  // namespace vardelin
