/*
 * Tests serve_mcp, a JSON-RPC 2.0 loop that reads requests line by line from an input stream,
 * writes one reply line per request and forwards tools/call to a callback. FakeApplication stands
 * for that callback and records each call, so the cases check both the replies and which calls
 * reached it. serve() runs the loop over a string and splits the output into lines; each case is
 * followed by a ping to show the loop kept going. The bounded reader read_characters is tested on
 * its own, along with the exit code when the output stream fails.
 */
#include "agent_client/mcp.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/errors.h"

namespace vardelin {
namespace {

// The reply to a line whose id cannot be recovered: id null, code -32600.
const std::string INVALID_NULL =
    R"({"jsonrpc": "2.0", "id": null, "error": {"code": -32600, "message": "Requête invalide."}})";
// One fixed tool result with isError true, used for every tool failure whatever its cause;
// failures come back as a result, not as a JSON-RPC error.
const std::string FAILURE =
    R"({"content": [{"type": "text", "text": "Opération refusée ou Vardelin indisponible. )"
    R"(Vérifiez le dossier dans l’application ; ne lisez pas les originaux."}], "isError": true})";

// An invalid-request reply carrying the request's id as written.
std::string invalid(const std::string& id) {
  return R"({"jsonrpc": "2.0", "id": )" + id +
         R"(, "error": {"code": -32600, "message": "Requête invalide."}})";
}

std::string unknown_method(const std::string& id) {
  return R"({"jsonrpc": "2.0", "id": )" + id +
         R"(, "error": {"code": -32601, "message": "M\u00e9thode inconnue."}})";
}

// The id is spliced in verbatim, so tests compare the exact echoed text.
std::string success(const std::string& id, const std::string& result) {
  return R"({"jsonrpc": "2.0", "id": )" + id + R"(, "result": )" + result + "}";
}

// The initialize result; the version is echoed when accepted, otherwise the server's default is
// given.
std::string initialized(const std::string& version) {
  return R"({"protocolVersion": ")" + version +
         R"(", "capabilities": {"tools": {}}, "serverInfo": {"name": "vardelin", )"
         R"("version": "0.5.0"}, "instructions": "Pour les dossiers locaux, utilise )"
         R"(vardelin_list_dossiers puis vardelin_open_dossier, vardelin_read_piece et )"
         R"(vardelin_search. La préparation est automatique. Ne lis jamais les originaux ni la )"
         R"(correspondance. Conserve les balises et la référence [DOSSIER_…]. )"
         R"(vardelin_save_result enregistre le résultat réidentifié en privé. Si )"
         R"(status=processing, attends retry_after_seconds puis appelle )"
         R"(vardelin_operation_status avec operation_id jusqu’à complete (résultat dans )"
         R"(result) ou failed."})";
}

// Stands for the desktop application: refuses one dossier, is closed for another, and
// otherwise answers with data whose member order must survive.
struct FakeApplication {
  std::vector<std::string> calls;

  // The call is recorded before anything can throw, so refused and failing calls still appear in
  // `calls`.
  Json operator()(const std::string& name, const Json& args) {
    calls.push_back(name + " " + write_json(args, JsonLayout::wire));
    // The engine's own refusal type.
    if (args.value("dossier_id", "") == "dossier-refused") {
      throw WorkspaceError("L’opération a été refusée par Vardelin.");
    }
    if (args.value("dossier_id", "") == "dossier-closed") {
      // A different exception type: the server must turn it into the same failure result too.
      throw std::runtime_error("connection refused");
    }
    // zeta is inserted before alpha so the reply shows that insertion order is kept, not sorted.
    Json data = Json::object();
    data["zeta"] = "é";
    data["alpha"] = 1;
    return data;
  }
};

// One request line, the replies expected for it, and the application calls it should cause.
struct Case {
  const char* name;
  std::string line;
  std::vector<std::string> replies;
  std::vector<std::string> calls;
};

// Expects exit code 0 once the input runs out.
std::vector<std::string> serve(const std::string& input, FakeApplication& application) {
  std::istringstream in(input);
  std::ostringstream out;
  EXPECT_EQ(
      serve_mcp([&](const std::string& n, const Json& a) { return application(n, a); }, in, out),
      0);
  std::vector<std::string> lines;
  std::istringstream replies(out.str());
  for (std::string line; std::getline(replies, line);) {
    lines.push_back(line);
  }
  // Every reply line, the last included, ends with a line feed.
  EXPECT_TRUE(out.str().empty() || out.str().back() == '\n');
  return lines;
}

TEST(McpTest, AnswersEachLineAsWritten) {
  const std::string tool_data = R"({"zeta": "é", "alpha": 1})";
  // The tool's data comes back twice: as JSON text in the content entry and as the object itself
  // in structuredContent.
  const std::string tool_result =
      R"({"content": [{"type": "text", "text": "{\"zeta\": \"é\", \"alpha\": 1}"}], )"
      R"("structuredContent": )" +
      tool_data + R"(, "isError": false})";
  // Lines without an id are notifications and get no reply, even a tools/call, which is not
  // forwarded; a line that is not a JSON object with jsonrpc "2.0" gets an invalid reply with id
  // null.
  const std::vector<Case> cases = {
      {"empty line", "\n", {INVALID_NULL}, {}},
      {"only spaces", "   \r\n", {INVALID_NULL}, {}},
      {"array",
       R"([{"jsonrpc": "2.0", "id": 1, "method": "ping"}])"
       "\n",
       {INVALID_NULL},
       {}},
      {"no jsonrpc",
       R"({"id": 1, "method": "ping"})"
       "\n",
       {INVALID_NULL},
       {}},
      {"jsonrpc not 2.0",
       R"({"jsonrpc": 2.0, "id": 1, "method": "ping"})"
       "\n",
       {INVALID_NULL},
       {}},
      {"not JSON", "{\"jsonrpc\": \"2.0\", \"id\": 1,\n", {INVALID_NULL}, {}},
      {"params null",
       R"({"jsonrpc": "2.0", "id": 7, "method": "ping", "params": null})"
       "\n",
       {invalid("7")},
       {}},
      {"params a list",
       R"({"jsonrpc": "2.0", "id": "a", "method": "ping", "params": []})"
       "\n",
       {invalid("\"a\"")},
       {}},
      {"notification",
       R"({"jsonrpc": "2.0", "method": "notifications/initialized"})"
       "\n",
       {},
       {}},
      {"notification of an unknown method with bad params",
       R"({"jsonrpc": "2.0", "method": "nothing/here", "params": 3})"
       "\n",
       {},
       {}},
      {"notification calling a tool",
       R"({"jsonrpc": "2.0", "method": "tools/call", "params": {"name": "vardelin_status"}})"
       "\n",
       {},
       {}},
      {"id null",
       R"({"jsonrpc": "2.0", "id": null, "method": "ping"})"
       "\n",
       {success("null", "{}")},
       {}},
      {"id text",
       R"({"jsonrpc": "2.0", "id": "é-1", "method": "ping"})"
       "\n",
       {success("\"é-1\"", "{}")},
       {}},
      {"id number",
       R"({"jsonrpc": "2.0", "id": 12345678901234, "method": "ping"})"
       "\n",
       {success("12345678901234", "{}")},
       {}},
      {"id object",
       R"({"jsonrpc": "2.0", "id": {"k": [1]}, "method": "ping"})"
       "\n",
       {success(R"({"k": [1]})", "{}")},
       {}},
      {"initialize with an accepted version",
       R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": )"
       R"({"protocolVersion": "2024-11-05", "capabilities": {}}})"
       "\n",
       {success("1", initialized("2024-11-05"))},
       {}},
      {"initialize with another version",
       R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": )"
       R"({"protocolVersion": "2099-01-01"}})"
       "\n",
       {success("1", initialized("2025-06-18"))},
       {}},
      {"initialize with a version that is not a text",
       R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": 5}})"
       "\n",
       {success("1", initialized("2025-06-18"))},
       {}},
      {"initialize without a version",
       R"({"jsonrpc": "2.0", "id": 2, "method": "initialize"})"
       "\n",
       {success("2", initialized("2025-06-18"))},
       {}},
      {"initialize with a version list",
       R"({"jsonrpc": "2.0", "id": 3, "method": "initialize", "params": )"
       R"({"protocolVersion": ["2025-06-18"]}})"
       "\n",
       {invalid("3")},
       {}},
      {"initialize with a version object",
       R"({"jsonrpc": "2.0", "id": 3, "method": "initialize", "params": {"protocolVersion": {}}})"
       "\n",
       {invalid("3")},
       {}},
      {"ping",
       "{\"jsonrpc\": \"2.0\", \"id\": 4, \"method\": \"ping\"}\r\n",
       {success("4", "{}")},
       {}},
      {"tool call",
       R"({"jsonrpc": "2.0", "id": 5, "method": "tools/call", "params": )"
       R"({"name": "vardelin_search", "arguments": {"dossier_id": "dossier-a", "query": "é"}}})"
       "\n",
       {success("5", tool_result)},
       {R"(vardelin_search {"dossier_id": "dossier-a", "query": "é"})"}},
      {"tool call without arguments",
       R"({"jsonrpc": "2.0", "id": 5, "method": "tools/call", "params": {"name": "vardelin_status"}})"
       "\n",
       {success("5", tool_result)},
       {"vardelin_status {}"}},
      {"tool outside the catalogue",
       R"({"jsonrpc": "2.0", "id": 6, "method": "tools/call", "params": )"
       R"({"name": "agent_register", "arguments": {}}})"
       "\n",
       {success("6", FAILURE)},
       {}},
      {"tool name not a text",
       R"({"jsonrpc": "2.0", "id": 6, "method": "tools/call", "params": {"name": ["vardelin_status"]}})"
       "\n",
       {success("6", FAILURE)},
       {}},
      {"tool call without a name",
       R"({"jsonrpc": "2.0", "id": 6, "method": "tools/call"})"
       "\n",
       {success("6", FAILURE)},
       {}},
      {"arguments as a list",
       R"({"jsonrpc": "2.0", "id": 8, "method": "tools/call", "params": )"
       R"({"name": "vardelin_status", "arguments": []}})"
       "\n",
       {success("8", FAILURE)},
       {}},
      {"arguments null",
       R"({"jsonrpc": "2.0", "id": 8, "method": "tools/call", "params": )"
       R"({"name": "vardelin_status", "arguments": null}})"
       "\n",
       {success("8", FAILURE)},
       {}},
      {"refused by the engine",
       R"({"jsonrpc": "2.0", "id": 9, "method": "tools/call", "params": )"
       R"({"name": "vardelin_open_dossier", "arguments": {"dossier_id": "dossier-refused"}}})"
       "\n",
       {success("9", FAILURE)},
       {R"(vardelin_open_dossier {"dossier_id": "dossier-refused"})"}},
      {"application closed",
       R"({"jsonrpc": "2.0", "id": 10, "method": "tools/call", "params": )"
       R"({"name": "vardelin_open_dossier", "arguments": {"dossier_id": "dossier-closed"}}})"
       "\n",
       {success("10", FAILURE)},
       {R"(vardelin_open_dossier {"dossier_id": "dossier-closed"})"}},
      {"unknown method with a non-ASCII text id",
       R"({"jsonrpc": "2.0", "id": "é😀", "method": "resources/list"})"
       "\n",
       {unknown_method(R"("\u00e9\ud83d\ude00")")},
       {}},
      {"no method",
       R"({"jsonrpc": "2.0", "id": 11})"
       "\n",
       {unknown_method("11")},
       {}},
      {"method not a text",
       R"({"jsonrpc": "2.0", "id": 11, "method": 3})"
       "\n",
       {unknown_method("11")},
       {}},
      {"invalid UTF-8 inside a text",
       "{\"jsonrpc\": \"2.0\", \"id\": \"\xC3\x28\", \"method\": \"ping\"}\n",
       {INVALID_NULL},
       {}},
      {"invalid UTF-8 outside any text", "\xFF\xFE\n", {INVALID_NULL}, {}},
      {"byte-order mark",
       "\xEF\xBB\xBF{\"jsonrpc\": \"2.0\", \"id\": 1, \"method\": \"ping\"}\n",
       {INVALID_NULL},
       {}},
      {"last line without a line feed",
       R"({"jsonrpc": "2.0", "id": 12, "method": "ping"})",
       {success("12", "{}")},
       {}},
  };
  // A fresh application per case so its recorded calls belong to that case alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApplication application;
    // Each case is followed by a ping, which must still be served.
    const bool ends_line = !c.line.empty() && c.line.back() == '\n';
    const std::string input =
        c.line + (ends_line ? R"({"jsonrpc": "2.0", "id": "next", "method": "ping"})"
                              "\n"
                            : "");
    std::vector<std::string> expected = c.replies;
    if (ends_line) {
      expected.push_back(success("\"next\"", "{}"));
    }
    // The replies must match exactly, including the follow-up ping's.
    EXPECT_EQ(serve(input, application), expected);
    EXPECT_EQ(application.calls, c.calls);
  }
}

// Ids are echoed as their original text, not reparsed: big integers, exponents, -0, trailing zeros
// and long fractions all come back unchanged.
TEST(McpTest, IdsAreEchoedAsWritten) {
  struct IdCase {
    const char* name;
    std::string id;
    std::string echoed;
  };
  const std::vector<IdCase> cases = {
      {"above 64 bits", "18446744073709551616", "18446744073709551616"},
      {"largest unsigned 64-bit", "18446744073709551615", "18446744073709551615"},
      {"below the smallest 64-bit", "-9223372036854775809", "-9223372036854775809"},
      {"exponent", "1e2", "1e2"},
      {"upper-case exponent with a sign", "1E+2", "1E+2"},
      {"negative zero", "-0", "-0"},
      {"fraction with a trailing zero", "2.50", "2.50"},
      {"more digits than a double keeps", "0.1000000000000000055511151231257827",
       "0.1000000000000000055511151231257827"},
      {"spaces around", " 7 ", "7"},
      {"text that looks like a number", R"("1e2")", R"("1e2")"},
      {"escaped text", R"("é")", R"("é")"},
  };
  // Every kind of reply carries the id: a result, an invalid request, an unknown method.
  const std::vector<std::pair<std::string, std::string>> requests = {
      {R"("method": "ping")", "result"},
      {R"("method": "ping", "params": null)", "invalid"},
      {R"("method": "resources/list")", "unknown"},
  };
  for (const IdCase& c : cases) {
    for (const auto& [tail, kind] : requests) {
      SCOPED_TRACE(std::string(c.name) + ", " + kind);
      FakeApplication application;
      // No space follows "id": so the " 7 " case alone tests surrounding whitespace, which is
      // dropped.
      const std::string line = R"({"jsonrpc": "2.0", "id":)" + c.id + ", " + tail + "}\n";
      const std::string expected = kind == "result"    ? success(c.echoed, "{}")
                                   : kind == "invalid" ? invalid(c.echoed)
                                                       : unknown_method(c.echoed);
      const auto replies = serve(line, application);
      ASSERT_EQ(replies.size(), 1u);
      // The unknown method's reply escapes non-ASCII characters, a text id's included.
      EXPECT_EQ(replies[0], kind == "unknown" && c.echoed == R"("é")"
                                ? unknown_method(R"("\u00e9")")
                                : expected);
    }
  }

  // With two ids the last wins, and it too is echoed as written, 2.0 rather than 2.
  SCOPED_TRACE("a repeated id: the last one counts, as in the parsed message");
  FakeApplication application;
  EXPECT_EQ(serve(R"({"jsonrpc": "2.0", "id": 1e0, "method": "ping", "id": 2.0})"
                  "\n",
                  application),
            std::vector<std::string>{success("2.0", "{}")});
}

// The cursor is ignored: the result holds only the tools member, with all seven tools, status
// first and save_result last.
TEST(McpTest, ListsTheSevenToolsWithoutPaging) {
  FakeApplication application;
  const auto replies =
      serve(R"({"jsonrpc": "2.0", "id": 1, "method": "tools/list", "params": {"cursor": "x"}})"
            "\n",
            application);
  ASSERT_EQ(replies.size(), 1u);
  const Json reply = parse_json(replies[0]);
  ASSERT_EQ(reply["result"].size(), 1u);
  const Json& tools = reply["result"]["tools"];
  ASSERT_EQ(tools.size(), 7u);
  EXPECT_EQ(tools[0]["name"], "vardelin_status");
  EXPECT_EQ(tools[6]["name"], "vardelin_save_result");
}

// A ping padded with spaces to `bytes` bytes, line feed included.
std::string padded_ping(size_t bytes) {
  // `bytes` must exceed the ping's own length plus the line feed.
  std::string line = R"({"jsonrpc": "2.0", "id": 1, "method": "ping"})";
  line.append(bytes - line.size() - 1, ' ');
  return line + "\n";
}

TEST(McpTest, LinesAtTheLimitAreServedAndLongerOnesAnsweredPieceByPiece) {
  FakeApplication application;
  // A line of LIMIT characters, its line feed counted, is the longest one served; one more
  // character makes it invalid.
  EXPECT_EQ(serve(padded_ping(LIMIT), application), std::vector<std::string>{success("1", "{}")});
  EXPECT_EQ(serve(padded_ping(LIMIT + 1), application), std::vector<std::string>{INVALID_NULL});
  // 2 097 153 characters, then the rest of the line: its line feed alone, an empty line.
  EXPECT_EQ(serve(padded_ping(LIMIT + 2), application),
            (std::vector<std::string>{INVALID_NULL, INVALID_NULL}));
  // Three pieces: two full ones, then the tail, which is itself a ping.
  const std::string tail = R"({"jsonrpc": "2.0", "id": 2, "method": "ping"})"
                           "\n";
  EXPECT_EQ(serve(std::string(2 * (LIMIT + 1), ' ') + tail, application),
            (std::vector<std::string>{INVALID_NULL, INVALID_NULL, success("2", "{}")}));
}

TEST(McpTest, PiecesCountCharactersNotBytes) {
  // 2 097 153 two-byte characters make one piece of twice as many bytes; it is too long.
  std::string piece;
  std::string line;
  // LIMIT + 1 two-byte characters, so the piece ends before "x".
  for (size_t i = 0; i <= LIMIT; ++i) {
    line += "é";
  }
  std::istringstream in(line + "x\n");
  // The count returned is in characters; the piece holds twice as many bytes.
  EXPECT_EQ(read_characters(*in.rdbuf(), LIMIT + 1, ReadUntil::line_feed, piece), LIMIT + 1);
  EXPECT_EQ(piece.size(), 2 * (LIMIT + 1));
  // The next read replaces the piece and stops after the line feed, which it keeps.
  EXPECT_EQ(read_characters(*in.rdbuf(), LIMIT + 1, ReadUntil::line_feed, piece), 2u);
  EXPECT_EQ(piece, "x\n");
  // Zero at the end of the input.
  EXPECT_EQ(read_characters(*in.rdbuf(), LIMIT + 1, ReadUntil::line_feed, piece), 0u);
}

TEST(McpTest, StrayBytesCountAsCharactersSoAPieceStaysBounded) {
  std::string piece;
  // Lone continuation bytes, each counted as one character.
  std::istringstream in(std::string(10, '\x80') + "\n");
  // Reading stops at the limit of four characters, well before the line feed.
  EXPECT_EQ(read_characters(*in.rdbuf(), 4, ReadUntil::line_feed, piece), 4u);
  EXPECT_EQ(piece, std::string(4, '\x80'));
}

TEST(McpTest, StopsWhenTheOutputFails) {
  FakeApplication application;
  std::istringstream in(R"({"jsonrpc": "2.0", "id": 1, "method": "ping"})"
                        "\n");
  std::ostringstream out;
  // A stream already in a failed state: the first reply cannot be written.
  out.setstate(std::ios::badbit);
  // serve_mcp stops and returns 1 instead of 0.
  EXPECT_EQ(
      serve_mcp([&](const std::string& n, const Json& a) { return application(n, a); }, in, out),
      1);
}

}  // namespace
}  // namespace vardelin
