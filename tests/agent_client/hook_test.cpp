/*
 * Tests the tool-use hook and the bridge program. hook_response is driven directly with a
 * FakeProbe that counts status probes: a tool name must first pass a name check (a catalogue tool
 * under one of the adapter's prefixes, or a host tool spelled exactly), and only then is the
 * application probed, its readiness deciding allow or deny. The BridgeTest fixture starts a
 * FakeEndpoint and writes a connection file that points at it, so run_bridge can be exercised in
 * memory, and the built vardelin-engine as a child process, through its standard output, standard
 * error and exit status.
 */
#include "agent_client/hook.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent_catalog/catalog.h"
#include "agent_client/bridge.h"
#include "agent_client/fake_endpoint.h"
#include "agent_client/local_client.h"
#include "common/errors.h"
#include "testing/engine_process.h"
#include "testing/temp_dir.h"

namespace vardelin {
namespace {

using testing::FakeEndpoint;
using testing::http_response;

// BLOCK is the reason for a refusal by name or input, given without probing; GONE is the reason
// when the probe shows the application is not ready.
const std::string BLOCK =
    "Session Vardelin : utilisez les outils vardelin pour lire, chercher et enregistrer. Les "
    "autres outils sont bloqués dans cette session protégée.";
const std::string GONE =
    "Vardelin est indisponible. Ouvrez l’application et réessayez. Aucun original ne doit être "
    "lu.";

// The expected text is built by concatenation, so each comparison also fixes the member order and
// spacing that write_json uses in wire layout; decision and reason are inserted unescaped.
std::string plugin_decision(const std::string& decision, const std::string& reason) {
  return R"({"hookSpecificOutput": {"hookEventName": "PreToolUse", "permissionDecision": ")" +
         decision + R"(", "permissionDecisionReason": ")" + reason + R"("}})";
}

// The hermes adapter uses its own shape, an action and a message, and writes "block" where the
// other adapters write "deny".
std::string hermes_decision(const std::string& action, const std::string& message) {
  return R"({"action": ")" + action + R"(", "message": ")" + message + R"("})";
}

enum class Probe { ready, closed, other_status, not_an_object };

// The readiness probe as each state of the application answers it; counts the probes.
struct FakeProbe {
  Probe state;
  int calls = 0;

  // Asserts that the hook probes only with vardelin_status and empty arguments. In the cases
  // below, only an object whose status is "ready" leads to an allow; a thrown WorkspaceError,
  // another status, or a non-object all end in a GONE denial.
  Json operator()(const std::string& name, const Json& args) {
    ++calls;
    EXPECT_EQ(name, "vardelin_status");
    EXPECT_EQ(args, Json::object());
    switch (state) {
      case Probe::ready:
        return Json{{"status", "ready"}, {"engine", "x"}};
      case Probe::closed:
        throw WorkspaceError(GONE);
      case Probe::other_status:
        return Json{{"status", "starting"}};
      case Probe::not_an_object:
        return Json::array({"ready"});
    }
    return Json();
  }
};

// Every payload carries the same tool_input, so only the tool name differs between cases.
std::optional<Json> tool(const std::string& name) {
  return Json{{"tool_name", name}, {"tool_input", {{"command", "ls"}}}};
}

TEST(HookTest, DecidesByNameAndReadiness) {
  struct Case {
    const char* name;
    HookAdapter adapter;
    std::optional<Json> payload;
    Probe probe;
    std::string decision;
    int exit_code;
    int probes;
  };
  // probes is 1 exactly when the name passes the name check; exit code 2 marks every denial and 0
  // every allow. Codex and claude share two double-underscore prefixes, while hermes uses a
  // single-underscore one, so a name under another adapter's prefix is refused. A host tool passes
  // the name check but is still denied when the probe fails.
  const std::vector<Case> cases = {
      {"codex, first prefix", HookAdapter::codex, tool("mcp__vardelin__vardelin_search"),
       Probe::ready, plugin_decision("allow", ""), 0, 1},
      {"codex, plugin prefix", HookAdapter::codex,
       tool("mcp__plugin_vardelin_vardelin__vardelin_operation_status"), Probe::ready,
       plugin_decision("allow", ""), 0, 1},
      {"codex, hermes prefix", HookAdapter::codex, tool("mcp_vardelin_vardelin_search"),
       Probe::ready, plugin_decision("deny", BLOCK), 2, 0},
      {"claude, first prefix", HookAdapter::claude, tool("mcp__vardelin__vardelin_save_result"),
       Probe::ready, plugin_decision("allow", ""), 0, 1},
      {"claude, plugin prefix", HookAdapter::claude,
       tool("mcp__plugin_vardelin_vardelin__vardelin_status"), Probe::ready,
       plugin_decision("allow", ""), 0, 1},
      {"claude, hermes prefix", HookAdapter::claude, tool("mcp_vardelin_vardelin_status"),
       Probe::ready, plugin_decision("deny", BLOCK), 2, 0},
      {"hermes, its prefix", HookAdapter::hermes, tool("mcp_vardelin_vardelin_read_piece"),
       Probe::ready, hermes_decision("allow", ""), 0, 1},
      {"hermes, plugin prefix", HookAdapter::hermes, tool("mcp__vardelin__vardelin_read_piece"),
       Probe::ready, hermes_decision("block", BLOCK), 2, 0},
      {"prefix with a tool outside the catalogue", HookAdapter::codex,
       tool("mcp__vardelin__agent_register"), Probe::ready, plugin_decision("deny", BLOCK), 2, 0},
      {"bare catalogue name", HookAdapter::codex, tool("vardelin_search"), Probe::ready,
       plugin_decision("deny", BLOCK), 2, 0},
      {"prefix alone", HookAdapter::codex, tool("mcp__vardelin__"), Probe::ready,
       plugin_decision("deny", BLOCK), 2, 0},
      {"host tool while the application answers", HookAdapter::claude, tool("TodoWrite"),
       Probe::ready, plugin_decision("allow", ""), 0, 1},
      {"host tool under hermes", HookAdapter::hermes, tool("clarify"), Probe::ready,
       hermes_decision("allow", ""), 0, 1},
      {"host tool when the application is closed", HookAdapter::claude, tool("TodoWrite"),
       Probe::closed, plugin_decision("deny", GONE), 2, 1},
      {"catalogue tool when the application is closed", HookAdapter::hermes,
       tool("mcp_vardelin_vardelin_status"), Probe::closed, hermes_decision("block", GONE), 2, 1},
      {"probe answering another status", HookAdapter::codex, tool("update_plan"),
       Probe::other_status, plugin_decision("deny", GONE), 2, 1},
      {"probe answering a list", HookAdapter::codex, tool("todo"), Probe::not_an_object,
       plugin_decision("deny", GONE), 2, 1},
      {"host tool in another case", HookAdapter::codex, tool("todowrite"), Probe::ready,
       plugin_decision("deny", BLOCK), 2, 0},
      {"shell tool", HookAdapter::codex, tool("Bash"), Probe::ready, plugin_decision("deny", BLOCK),
       2, 0},
      {"no payload", HookAdapter::codex, std::nullopt, Probe::ready, plugin_decision("deny", BLOCK),
       2, 0},
      {"a list payload", HookAdapter::claude, Json::array({tool("TodoWrite").value()}),
       Probe::ready, plugin_decision("deny", BLOCK), 2, 0},
      {"payload without tool_name", HookAdapter::hermes, Json{{"tool", "clarify"}}, Probe::ready,
       hermes_decision("block", BLOCK), 2, 0},
      {"tool_name not a text", HookAdapter::codex, Json{{"tool_name", Json::array({"todo"})}},
       Probe::ready, plugin_decision("deny", BLOCK), 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProbe probe{c.probe};
    const HookDecision decision = hook_response(
        c.adapter, c.payload, [&](const std::string& n, const Json& a) { return probe(n, a); });
    EXPECT_EQ(write_json(decision.decision, JsonLayout::wire), c.decision);
    EXPECT_EQ(decision.exit_code, c.exit_code);
    EXPECT_EQ(probe.calls, c.probes);
  }
}

// The hook lets through every tool of the catalogue under its host's prefixes, and nothing that
// merely looks like one.
TEST(HookTest, AllowsExactlyTheCatalogueToolsUnderTheHostsPrefixes) {
  struct Host {
    HookAdapter adapter;
    std::vector<std::string> prefixes;
  };
  const std::vector<Host> hosts = {
      {HookAdapter::codex, {"mcp__vardelin__", "mcp__plugin_vardelin_vardelin__"}},
      {HookAdapter::claude, {"mcp__vardelin__", "mcp__plugin_vardelin_vardelin__"}},
      {HookAdapter::hermes, {"mcp_vardelin_"}},
  };
  for (const Host& host : hosts) {
    for (const std::string& prefix : host.prefixes) {
      for (const Tool& row : TOOLS) {
        const std::string name = prefix + std::string(row.name);
        // upper changes the first letter after the prefix to V, turning
        // mcp__vardelin__vardelin_status into mcp__vardelin__Vardelin_status; together with an
        // added underscore and a dropped last letter (vardelin_statu), that gives three near
        // misses that must be denied without a probe.
        std::string upper = name;
        upper[prefix.size()] = 'V';
        for (const auto& [asked, allowed] :
             {std::pair{name, true}, std::pair{name + "_", false}, std::pair{upper, false},
              std::pair{name.substr(0, name.size() - 1), false}}) {
          SCOPED_TRACE(asked);
          FakeProbe probe{Probe::ready};
          const HookDecision decision =
              hook_response(host.adapter, tool(asked),
                            [&](const std::string& n, const Json& a) { return probe(n, a); });
          EXPECT_EQ(decision.exit_code, allowed ? 0 : 2);
          EXPECT_EQ(probe.calls, allowed ? 1 : 0);
        }
      }
    }
  }
}

struct BridgeRun {
  int status;
  std::string out;
  std::string err;
};

// Runs the bridge in process on string streams, so each case sees exactly what was written to out
// and err.
BridgeRun run(const std::vector<std::string>& args, const std::string& input) {
  std::istringstream in(input);
  std::ostringstream out;
  std::ostringstream err;
  const int status = run_bridge(args, in, out, err);
  return {status, out.str(), err.str()};
}

class BridgeTest : public testing::TempDir {
 protected:
  // Writes a connection file naming the endpoint's port under /agent and a 64-character token; the
  // closed-application cases append .missing to it to get a path that does not exist.
  std::string connection() {
    return write("connection.json", R"({"url": "http://127.0.0.1:)" +
                                        std::to_string(endpoint.port()) + R"(/agent", "token": ")" +
                                        std::string(64, 'a') + R"("})")
        .string();
  }

  FakeEndpoint endpoint;
};

TEST_F(BridgeTest, HookWritesTheDecisionLineAndWhyItDeniesOnStandardError) {
  // Every request is answered as ready, so any case that reaches the probe is allowed.
  endpoint.serve([](const std::string&) {
    return http_response("200 OK", R"({"result": {"status": "ready"}})");
  });
  const std::string file = connection();
  const std::string sentence =
      "Accès refusé par Vardelin. Utilisez uniquement ses outils sur les dossiers connectés.\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    BridgeRun expected;
  };
  // The filler alone is LIMIT bytes, so the whole payload exceeds LIMIT even though it is valid
  // JSON.
  const std::string over_limit =
      R"({"tool_name": "todo", "x": ")" + std::string(LIMIT, 'x') + "\"}";
  // Options also accept unambiguous prefixes and the = form. Empty, malformed, non-UTF-8,
  // BOM-prefixed and oversized input are all denied with BLOCK, as refusals rather than
  // unavailability, and each denial adds the refusal sentence on standard error.
  const std::vector<Case> cases = {
      {"allowed",
       {"--connection", file, "--hook", "codex"},
       R"({"tool_name": "TodoWrite"})",
       {0, plugin_decision("allow", "") + "\n", ""}},
      {"allowed, option prefixes and equals signs",
       {"--conn=" + file, "--ho", "hermes"},
       R"({"tool_name": "mcp_vardelin_vardelin_list_dossiers"})",
       {0, hermes_decision("allow", "") + "\n", ""}},
      {"denied",
       {"--connection", file, "--hook=claude"},
       R"({"tool_name": "Read"})",
       {2, plugin_decision("deny", BLOCK) + "\n", sentence}},
      {"no input",
       {"--connection", file, "--hook", "codex"},
       "",
       {2, plugin_decision("deny", BLOCK) + "\n", sentence}},
      {"not JSON",
       {"--connection", file, "--hook", "codex"},
       R"({"tool_name": "todo")",
       {2, plugin_decision("deny", BLOCK) + "\n", sentence}},
      {"not UTF-8",
       {"--connection", file, "--hook", "codex"},
       "{\"tool_name\": \"todo\xC3\"}",
       {2, plugin_decision("deny", BLOCK) + "\n", sentence}},
      {"byte-order mark",
       {"--connection", file, "--hook", "codex"},
       "\xEF\xBB\xBF{\"tool_name\": \"TodoWrite\"}",
       {2, plugin_decision("deny", BLOCK) + "\n", sentence}},
      {"input over the limit",
       {"--connection", file, "--hook", "hermes"},
       over_limit,
       {2, hermes_decision("block", BLOCK) + "\n", sentence}},
      // Some hosts show agents the standard error and not the decision's reason.
      {"application closed",
       {"--connection", file + ".missing", "--hook", "hermes"},
       R"({"tool_name": "clarify"})",
       {2, hermes_decision("block", GONE) + "\n", GONE + "\n"}},
      {"application closed, codex",
       {"--connection", file + ".missing", "--hook", "codex"},
       R"({"tool_name": "mcp__vardelin__vardelin_search"})",
       {2, plugin_decision("deny", GONE) + "\n", GONE + "\n"}},
      {"application closed, a tool outside the list",
       {"--connection", file + ".missing", "--hook", "codex"},
       R"({"tool_name": "Bash"})",
       {2, plugin_decision("deny", BLOCK) + "\n", sentence}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BridgeRun result = run(c.args, c.input);
    EXPECT_EQ(result.status, c.expected.status);
    EXPECT_EQ(result.out, c.expected.out);
    EXPECT_EQ(result.err, c.expected.err);
  }
  // Only the two allowed cases reach the probe; the others are refused by name or input, or find
  // no connection file, so exactly two requests arrive.
  EXPECT_EQ(endpoint.requests().size(), 2u);
}

TEST_F(BridgeTest, ServesMcpThroughTheEndpoint) {
  // A request that mentions vardelin_list_dossiers gets a list; any other request gets an error.
  endpoint.serve([](const std::string& request) {
    return request.find("vardelin_list_dossiers") != std::string::npos
               ? http_response("200 OK", R"({"result": {"dossiers": []}})")
               : http_response("200 OK", R"({"error": "Dossier non autorisé."})");
  });
  const BridgeRun result =
      run({"--connection", connection()},
          R"({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": )"
          R"({"name": "vardelin_list_dossiers"}})"
          "\n"
          R"({"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": )"
          R"({"name": "vardelin_open_dossier", "arguments": {"dossier_id": "x"}}})"
          "\n");
  EXPECT_EQ(result.status, 0);
  // A result is wrapped as MCP content: its JSON as text, the object as structuredContent, and
  // isError false. The endpoint's own error text is not passed on; the bridge answers with its
  // fixed refusal message instead.
  EXPECT_EQ(result.out,
            R"({"jsonrpc": "2.0", "id": 1, "result": {"content": [{"type": "text", )"
            R"("text": "{\"dossiers\": []}"}], "structuredContent": {"dossiers": []}, )"
            R"("isError": false}})"
            "\n"
            R"({"jsonrpc": "2.0", "id": 2, "result": {"content": [{"type": "text", "text": )"
            R"("Opération refusée ou Vardelin indisponible. Vérifiez le dossier dans )"
            R"(l’application ; ne lisez pas les originaux."}], "isError": true}})"
            "\n");
  EXPECT_EQ(result.err, "");
}

// Help goes to standard output with status 0. Every misuse exits 2, writes nothing on standard
// output (so the ping line gets no answer) and shows the usage text on standard error.
TEST(BridgeCommandLineTest, HelpAndMisuse) {
  const BridgeRun help = run({"--help"}, "");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Pont local Vardelin pour agents."), std::string::npos);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(run({"-h"}, "").status, 0);

  const std::vector<std::vector<std::string>> misuse = {
      {},
      {"--hook", "codex"},
      {"--connection"},
      {"--connection", "c.json", "--hook"},
      {"--connection", "c.json", "--hook", "cursor"},
      {"--connection", "c.json", "--private-root", "x"},
      {"--connection", "c.json", "extra"},
      {"--connection", "c.json", "-x"},
  };
  for (const auto& args : misuse) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const BridgeRun result = run(args, R"({"jsonrpc": "2.0", "id": 1, "method": "ping"})"
                                       "\n");
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("Pont local Vardelin pour agents."), std::string::npos);
  }
}

TEST_F(BridgeTest, TheEngineHandsItsArgumentsToTheBridge) {
  const std::string file = connection();
  // --agent-client hands the other arguments to the bridge wherever they stand; with no input the
  // hook denies with BLOCK.
  const auto hook =
      testing::run_program(testing::built_program("vardelin-engine"),
                           {"--connection", file, "--agent-client", "--hook", "codex"});
  EXPECT_EQ(hook.status, 2);
  EXPECT_EQ(hook.out, plugin_decision("deny", BLOCK) + "\n");
  EXPECT_EQ(hook.err,
            "Accès refusé par Vardelin. Utilisez uniquement ses outils sur les dossiers "
            "connectés.\n");

  const auto mcp = testing::run_program(
      testing::built_program("vardelin-engine"), {"--agent-client", "--connection=" + file},
      R"({"jsonrpc": "2.0", "id": 1, "method": "ping"})"
      "\n"
      R"({"jsonrpc": "2.0", "method": "notifications/initialized"})"
      "\n");
  // The ping gets an empty result, and the notification, which has no id, gets no line at all.
  EXPECT_EQ(mcp.status, 0);
  EXPECT_EQ(mcp.out, R"({"jsonrpc": "2.0", "id": 1, "result": {}})"
                     "\n");

  const auto usage = testing::run_program(testing::built_program("vardelin-engine"),
                                          {"--agent-client", "--private-root", "x"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_NE(usage.err.find("Pont local Vardelin pour agents."), std::string::npos);
}

TEST_F(BridgeTest, TheBridgeNeedsNothingBesideTheEngine) {
  // The engine alone, without the gateway that lies beside it in the build.
  const std::filesystem::path engine = root() / "vardelin-engine";
  // The engine is copied alone into the temporary folder: the bridge still works from that copy,
  // while a start without --agent-client fails because the gateway is not beside it.
  std::filesystem::copy_file(testing::built_program("vardelin-engine"), engine);
  const std::string file = connection();
  const auto hook = testing::run_program(
      engine.string(), {"--agent-client", "--connection", file, "--hook", "codex"},
      R"({"tool_name": "Bash"})");
  EXPECT_EQ(hook.status, 2);
  EXPECT_EQ(hook.out, plugin_decision("deny", BLOCK) + "\n");

  const auto gateway = testing::run_program(engine.string(), {"--private-root", "x"});
  // Status 1 sets a failed start apart from the usage errors, which exit 2.
  EXPECT_EQ(gateway.status, 1);
  EXPECT_EQ(gateway.out, "");
  EXPECT_EQ(gateway.err,
            "vardelin-engine : démarrage impossible : vardelin-gateway est introuvable à côté du "
            "moteur.\n");
}

}  // namespace
}  // namespace vardelin
