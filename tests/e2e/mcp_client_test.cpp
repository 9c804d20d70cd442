// An agent host's whole road, with the official MCP TypeScript SDK as the client: the SDK starts
// the bridge over standard input and output, the bridge calls vardelin-desk's loopback endpoint,
// and the stand-in passes each call to the real engine, which publishes the example dossier.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/desk_fixture.h"

namespace vardelin::testing {
namespace {

namespace fs = std::filesystem;

// The one text an agent sees for any failed tool call.
const std::string FAILURE_TEXT =
    "Opération refusée ou Vardelin indisponible. Vérifiez le dossier dans l’application ; ne "
    "lisez pas les originaux.";
const std::string SECOND_SERVER =
    "vardelin-desk : Un autre vardelin-desk utilise déjà cet espace privé : un seul moteur par "
    "espace privé. Tant que « ui » ou « agent serve » tourne, les autres commandes lui sont "
    "transmises ; arrêtez-le avant d’en lancer un autre.\n";

// Real values of the example dossier that no copy may show and the restored result must.
const std::vector<std::string> REAL_NAMES = {"Claire Berthier", "Antoine Lemaire",
                                             "Atelier Lemaire Rénovation"};

// tests/e2e/mcp/client.mjs: the SDK's client, relaying one request line to one answer line.
class McpClient {
 public:
  explicit McpClient(const fs::path& connection)
      : m_process(VARDELIN_NODE, {VARDELIN_MCP_CLIENT, built_program("vardelin-engine"),
                                  "--agent-client", "--connection", connection.string()}) {
    announced = m_process.read_json();
  }

  // Closes the client as an agent host does when it quits; the SDK then stops the bridge.
  int close() {
    m_process.close_input();
    return m_process.wait();
  }

  Json list_tools() { return request(Json{{"method", "tools/list"}}); }

  // The SDK's CallToolResult.
  Json call(const std::string& name, const Json& args = Json::object()) {
    return request(Json{{"method", "tools/call"}, {"name", name}, {"arguments", args}});
  }

  // The data of a call that must succeed.
  Json data(const std::string& name, const Json& args = Json::object()) {
    Json result = call(name, args);
    EXPECT_EQ(result.value("isError", true), false) << name << ": " << result.dump();
    return result.value("structuredContent", Json::object());
  }

  // The data of a call that must succeed, following it as the bridge's instructions tell an agent
  // when the endpoint answers "processing": wait retry_after_seconds, ask again.
  Json finished(const std::string& name, const Json& args, bool* was_processing = nullptr) {
    Json result = data(name, args);
    if (was_processing != nullptr) {
      *was_processing = result.value("status", "") == "processing";
    }
    for (int polls = 0; result.value("status", "") == "processing" && polls < 60; ++polls) {
      std::this_thread::sleep_for(std::chrono::seconds(result.value("retry_after_seconds", 1)));
      Json status = data("vardelin_operation_status", {{"operation_id", result["operation_id"]}});
      if (status.value("status", "") == "complete") {
        return status["result"];
      }
      EXPECT_EQ(status.value("status", ""), "processing") << status.dump();
      result = status;
    }
    return result;
  }

  // Everything the SDK handed to the agent, to look for what must never reach it.
  const std::string& seen() const { return m_seen; }

  // What the bridge announced in answer to the SDK's "initialize".
  Json announced;

 private:
  Json request(const Json& line) {
    m_process.send(line);
    const auto answer = m_process.read_line();
    if (!answer) {
      ADD_FAILURE() << "the client stopped: " << line.dump();
      return Json::object();
    }
    m_seen += *answer + "\n";
    const Json parsed = parse_json(*answer);
    EXPECT_FALSE(parsed.contains("sdkError")) << parsed.dump();
    return parsed;
  }

  ChildProcess m_process;
  std::string m_seen;
};

class McpClientTest : public DeskTest {
 protected:
  void SetUp() override {
    DeskTest::SetUp();
    gazetteer = source_dir() / "examples" / "gazetteer.json";
    fs::copy(source_dir() / "examples" / "dossier-berthier", source(), fs::copy_options::recursive);
    const RunResult connected =
        ok({"agent", "connect", source().string(), copies().string(), "--json"});
    dossier_id = parse_json(connected.out)["id"].get<std::string>();
  }

  fs::path source() const { return root() / "Dossier Berthier"; }
  fs::path copies() const { return root() / "Copies"; }
  // Where serve writes its descriptor when not told: beside the private root.
  fs::path connection() const { return root() / "connection.json"; }

  // Starts `vardelin-desk agent serve` and waits until it listens.
  std::unique_ptr<ChildProcess> serve(const std::vector<std::string>& options = {}) {
    std::vector<std::string> args = {"--private-root", private_root().string(),
                                     "--gazetteer",    gazetteer.string(),
                                     "agent",          "serve"};
    args.insert(args.end(), options.begin(), options.end());
    auto process = std::make_unique<ChildProcess>(built_program("vardelin-desk"), args);
    const auto started = process->read_line();
    EXPECT_TRUE(started && started->starts_with("Vardelin sert les agents sur http://127.0.0.1:"))
        << started.value_or("(nothing)");
    EXPECT_TRUE(fs::exists(connection()));
    return process;
  }

  // Stops serve with Ctrl-C and returns the lines it logged until then.
  static std::vector<std::string> stop(ChildProcess& serve) {
    EXPECT_EQ(::kill(serve.pid(), SIGINT), 0);
    std::vector<std::string> lines;
    while (const auto line = serve.read_line()) {
      lines.push_back(*line);
    }
    EXPECT_EQ(serve.wait(), 0) << serve.error_output();
    EXPECT_EQ(lines.empty() ? std::string() : lines.back(), "Service des agents arrêté.");
    return lines;
  }

  std::string dossier_id;
};

TEST_F(McpClientTest, AnAgentWorksOnTheExampleDossierAndItsResultIsRestoredPrivately) {
  auto stand_in = serve();
  McpClient client(connection());

  // The SDK asks for its newest version, which the bridge accepts and echoes.
  EXPECT_EQ(client.announced["protocolVersion"], "2025-11-25");
  EXPECT_EQ(client.announced["serverInfo"]["name"], "vardelin");
  EXPECT_TRUE(client.announced["capabilities"].contains("tools"));
  EXPECT_TRUE(client.announced["instructions"].get<std::string>().starts_with(
      "Pour les dossiers locaux, utilise vardelin_list_dossiers"));

  Json tools = client.list_tools()["tools"];
  std::vector<std::string> names;
  for (const Json& tool : tools) {
    names.push_back(tool.value("name", ""));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"vardelin_status", "vardelin_operation_status",
                                             "vardelin_list_dossiers", "vardelin_open_dossier",
                                             "vardelin_read_piece", "vardelin_search",
                                             "vardelin_save_result"}));

  Json status = client.data("vardelin_status");
  EXPECT_EQ(status["status"], "ready");
  EXPECT_EQ(status["automatic"], true);
  EXPECT_EQ(client.data("vardelin_list_dossiers"),
            (Json{{"dossiers", Json::array({Json{{"id", dossier_id}}})}}));

  Json opened = client.finished("vardelin_open_dossier", {{"dossier_id", dossier_id}});
  ASSERT_TRUE(opened.contains("files")) << opened.dump();
  EXPECT_EQ(opened["files"].size(), 6u) << opened.dump();
  EXPECT_EQ(opened["excluded"], Json::array());
  const fs::path folder = opened["folder"].get<std::string>();
  EXPECT_EQ(folder.parent_path(), copies() / dossier_id);
  const std::string marker = opened["return_marker"];
  EXPECT_TRUE(marker.starts_with("[DOSSIER_")) << marker;

  // The formal notice: the first text piece in the source's order.
  Json letter;
  for (const Json& file : opened["files"]) {
    if (file.value("path", "").ends_with(".txt")) {
      letter = file;
      break;
    }
  }
  ASSERT_TRUE(letter.is_object());
  Json piece = client.finished("vardelin_read_piece",
                               {{"dossier_id", dossier_id}, {"file_id", letter["id"]}});
  const std::string text = piece["text"];
  EXPECT_EQ(piece["return_marker"], marker);
  EXPECT_TRUE(text.starts_with("[VARDELIN_1]\n[ADRESSE_1]\n")) << text;
  EXPECT_EQ(text, read_file(folder / letter["path"].get<std::string>()));

  Json devis = client.finished("vardelin_search", {{"dossier_id", dossier_id}, {"query", "devis"}});
  EXPECT_GE(devis["matches"].size(), 2u) << devis.dump();
  EXPECT_EQ(devis["return_marker"], marker);
  // A real name is in no copy, so searching for it finds nothing.
  Json name =
      client.finished("vardelin_search", {{"dossier_id", dossier_id}, {"query", "Berthier"}});
  EXPECT_EQ(name["matches"], Json::array()) << name.dump();

  // The agent hands back its work on the piece; the real values go to the private results only.
  Json saved = client.finished("vardelin_save_result",
                               {{"dossier_id", dossier_id}, {"text", marker + "\n" + text}});
  EXPECT_EQ(saved["status"], "saved_privately");
  const fs::path result =
      root() / "agent-library" / "results" / (saved["receipt"].get<std::string>() + ".md");
  const std::string restored = read_file(result);
  EXPECT_EQ(mode_of(result), 0600u);
  EXPECT_TRUE(restored.starts_with("Claire Berthier\n12 rue des Lilas, 35000 Rennes\n"))
      << restored;
  for (const auto& real : REAL_NAMES) {
    EXPECT_NE(restored.find(real), std::string::npos) << real;
  }
  EXPECT_EQ(restored.find("[VARDELIN_"), std::string::npos) << restored;
  EXPECT_EQ(restored.find("[DOSSIER_"), std::string::npos) << restored;

  // Nothing the agent was given holds a real value or the originals' place.
  for (const auto& real : REAL_NAMES) {
    EXPECT_EQ(client.seen().find(real), std::string::npos) << real;
  }
  EXPECT_EQ(client.seen().find(source().string()), std::string::npos);
  EXPECT_EQ(client.close(), 0);

  // The log names tools and dossiers, never an argument or a text.
  const auto log = stop(*stand_in);
  bool logged_search = false;
  for (const auto& line : log) {
    EXPECT_EQ(line.find("Berthier"), std::string::npos) << line;
    EXPECT_EQ(line.find("devis"), std::string::npos) << line;
    logged_search = logged_search || line.starts_with("vardelin_search " + dossier_id + " ");
  }
  EXPECT_TRUE(logged_search);
  EXPECT_FALSE(fs::exists(connection()));
}

TEST_F(McpClientTest, TheStandInGuardsItsTokenAndItsPrivateRoot) {
  auto stand_in = serve();

  // A descriptor with another token: the stand-in answers 401, the agent sees the fixed text.
  Json descriptor = parse_json(read_file(connection()));
  descriptor["token"] = std::string(64, '0');
  const fs::path wrong = write("wrong.json", write_json(descriptor, JsonLayout::wire));
  McpClient refused(wrong);
  Json answer = refused.call("vardelin_status");
  EXPECT_EQ(answer["isError"], true);
  EXPECT_EQ(answer["content"], Json::array({Json{{"type", "text"}, {"text", FAILURE_TEXT}}}));
  EXPECT_EQ(stand_in->read_line(),
            std::optional<std::string>("requête refusée : jeton absent ou invalide"));
  EXPECT_EQ(refused.close(), 0);

  // The same call with the descriptor serve wrote goes through.
  McpClient accepted(connection());
  EXPECT_EQ(accepted.data("vardelin_status")["status"], "ready");
  EXPECT_EQ(accepted.close(), 0);

  // While serve runs, the other commands on its private root are carried out by it; a second
  // server starts no engine.
  EXPECT_NE(ok({"agent", "list"}).out.find(dossier_id + "  autorisé"), std::string::npos);
  EXPECT_EQ(ok({"agent", "call", "vardelin_list_dossiers"}).out, dossier_id + "\n");
  const RunResult second = desk({"agent", "serve", "--connection", (root() / "c2.json").string()});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, SECOND_SERVER);
  EXPECT_FALSE(fs::exists(root() / "c2.json"));

  stop(*stand_in);
  // Once it has stopped, the private root is free again.
  EXPECT_NE(ok({"agent", "list"}).out.find(dossier_id + "  autorisé"), std::string::npos);
}

TEST_F(McpClientTest, ASlowPublicationIsAnsweredProcessingThenComplete) {
  // Every call that is not answered at once turns into an operation to follow.
  auto stand_in = serve({"--processing-after", "0"});
  McpClient client(connection());

  Json first = client.data("vardelin_open_dossier", {{"dossier_id", dossier_id}});
  ASSERT_EQ(first["status"], "processing") << first.dump();
  EXPECT_EQ(first["retry_after_seconds"], 2);
  Json id = first["operation_id"];
  ASSERT_TRUE(id.is_string());
  EXPECT_EQ(id.get<std::string>().size(), 32u);

  // An operation that the stand-in never started is a failed call like any other.
  Json unknown = client.call("vardelin_operation_status", {{"operation_id", std::string(32, 'a')}});
  EXPECT_EQ(unknown["isError"], true);
  EXPECT_EQ(unknown["content"][0]["text"], FAILURE_TEXT);

  Json status;
  for (int polls = 0; polls < 60; ++polls) {
    status = client.data("vardelin_operation_status", {{"operation_id", id}});
    if (status["status"] != "processing") {
      break;
    }
    EXPECT_EQ(status["operation_id"], id);
    std::this_thread::sleep_for(std::chrono::seconds(status.value("retry_after_seconds", 1)));
  }
  ASSERT_EQ(status["status"], "complete") << status.dump();
  Json opened = status["result"];
  EXPECT_EQ(opened["files"].size(), 6u) << opened.dump();
  EXPECT_EQ(opened["publication"], "automatic");
  // The operation's outcome stays readable.
  EXPECT_EQ(client.data("vardelin_operation_status", {{"operation_id", id}}), status);

  // The published copies are then read the same way.
  bool was_processing = false;
  Json piece = client.finished("vardelin_read_piece",
                               {{"dossier_id", dossier_id}, {"file_id", opened["files"][0]["id"]}},
                               &was_processing);
  EXPECT_TRUE(was_processing);
  EXPECT_EQ(piece["return_marker"], opened["return_marker"]);
  EXPECT_NE(piece.value("text", "").find("[VARDELIN_"), std::string::npos) << piece.dump();
  EXPECT_EQ(client.close(), 0);

  bool logged_operation = false;
  for (const auto& line : stop(*stand_in)) {
    logged_operation =
        logged_operation || (line.starts_with("vardelin_open_dossier " + dossier_id + " ") &&
                             line.ends_with(" en cours"));
  }
  EXPECT_TRUE(logged_operation);
}

}  // namespace
}  // namespace vardelin::testing
