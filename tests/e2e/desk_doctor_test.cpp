#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "desk/agent_server.h"
#include "desk/host_state.h"
#include "storage/files.h"
#include "testing/engine_process.h"
#include "testing/temp_dir.h"

namespace vardelin::desk {
namespace {

namespace fs = std::filesystem;

const fs::path HOST_FIXTURES = fs::path(VARDELIN_SOURCE_DIR) / "tests" / "fixtures" / "hosts";
const std::string TRUSTED_HOOK = "vardelin@vardelin-local:hooks/hooks.json:pre_tool_use:0:0";

TEST(HostState, ReadsWhatCodexWroteOfItsPluginAndTheTrustOfItsHook) {
  const HostState trusted = codex_state(HOST_FIXTURES / "codex-trusted");
  EXPECT_EQ(trusted.plugin, PluginState::enabled);
  EXPECT_EQ(trusted.plugin_id, "vardelin@vardelin-local");
  EXPECT_TRUE(trusted.hook_trusted);
  EXPECT_EQ(trusted.unreadable, "");
  const HostState untrusted = codex_state(HOST_FIXTURES / "codex-untrusted");
  EXPECT_EQ(untrusted.plugin, PluginState::enabled);
  EXPECT_FALSE(untrusted.hook_trusted);
  EXPECT_EQ(codex_state(HOST_FIXTURES / "absent").host, HostPresence::absent);
}

// Codex's configuration as a hand or another version may write it: the same tables in other
// TOML forms, a disabled plugin or hook, and a file that is not TOML.
using CodexConfigTest = testing::TempDir;

TEST_F(CodexConfigTest, ReadsCodexsConfigurationInEveryFormTomlAllows) {
  const std::string plugin = "[plugins.\"vardelin@vardelin-local\"]\nenabled = true\n";
  const std::string hook = "\"" + TRUSTED_HOOK + "\"";
  struct Case {
    const char* what;
    std::string config;
    PluginState plugin;
    bool trusted;
    bool unreadable;
  };
  const Case cases[] = {
      {"dotted keys, comments, literal strings",
       "# comment\n[hooks.state]\n" + hook + ".trusted_hash = 'sha256:ab' # trailing\n" + plugin,
       PluginState::enabled, true, false},
      {"inline tables",
       "plugins = { \"vardelin@vardelin-local\" = { enabled = true } }\n"
       "hooks.state = { " +
           hook + " = { trusted_hash = \"sha256:ab\" } }\n",
       PluginState::enabled, true, false},
      {"a hook disabled",
       "[hooks.state." + hook + "]\ntrusted_hash = \"sha256:ab\"\nenabled = false\n" + plugin,
       PluginState::enabled, false, false},
      {"an empty hash", "[hooks.state." + hook + "]\ntrusted_hash = \"\"\n" + plugin,
       PluginState::enabled, false, false},
      {"a plugin disabled", "[plugins.\"vardelin@vardelin-local\"]\nenabled = false\n",
       PluginState::disabled, false, false},
      {"another plugin only", "[plugins.\"autre@local\"]\nenabled = true\n", PluginState::absent,
       false, false},
      {"not TOML", "[plugins\nenabled = = true\n", PluginState::absent, false, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const fs::path config = write(std::to_string(i) + "/config.toml", c.config);
    const HostState state = codex_state(config.parent_path());
    EXPECT_EQ(state.plugin, c.plugin);
    EXPECT_EQ(state.hook_trusted, c.trusted);
    EXPECT_EQ(state.unreadable, c.unreadable ? config.string() : "");
  }
}

TEST(HostState, ReadsClaudeCodesPluginAndTheTrustOfAFolderOrOfAFolderAboveIt) {
  const fs::path home = HOST_FIXTURES / "claude";
  const HostState here = claude_state(home, "/tmp/doctor-hosts/lab/work");
  EXPECT_EQ(here.plugin, PluginState::enabled);
  EXPECT_EQ(here.plugin_id, "vardelin@vardelin-local");
  EXPECT_TRUE(here.hook_trusted);
  EXPECT_TRUE(claude_state(home, "/tmp/doctor-hosts/lab/work/sub").hook_trusted);
  EXPECT_FALSE(claude_state(home, "/tmp/doctor-hosts/lab").hook_trusted);
  EXPECT_EQ(claude_state(HOST_FIXTURES / "absent", "/").host, HostPresence::absent);
}

// The doctor as a user runs it: `vardelin-desk agent doctor` in a folder of its own, with HOME
// and CODEX_HOME on copies of the hosts' fixtures, against an endpoint served in this process.
class DoctorTest : public testing::TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    connection = root() / "connection.json";
    work = root() / "travail";
    home = root() / "home";
    codex_home = root() / "codex";
    fs::create_directories(work);
    fs::copy(HOST_FIXTURES / "claude", home, fs::copy_options::recursive);
    fs::copy(HOST_FIXTURES / "codex-trusted", codex_home, fs::copy_options::recursive);
    // The fixture trusts the folder where it was made: trust the test's folder in its place.
    Json claude = parse_json(testing::read_file(home / ".claude.json"));
    claude["projects"] = Json{{work.string(), Json{{"hasTrustDialogAccepted", true}}}};
    atomic_write(home / ".claude.json", write_json(claude, JsonLayout::canonical));
    bundle = root() / "integrations";
    write_bundle(bundle, testing::built_program("vardelin-engine"));
  }

  void write_bundle(const fs::path& folder, const fs::path& engine) {
    const testing::RunResult r = testing::run_program(
        testing::built_program("vardelin-desk"),
        {"--private-root", (root() / "prive").string(), "--engine", engine.string(), "agent",
         "bundle", folder.string(), "--connection", connection.string()});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  void serve() {
    AgentServerOptions options;
    options.connection = connection;
    server = std::make_unique<AgentServer>(
        [](const std::string&, const Json&) {
          return Json{{"status", "ready"}};
        },
        options, [](const AgentLogEntry&) {});
    server->start();
  }

  // Runs the doctor on `bundle_folder`, or on no bundle when it is empty.
  testing::RunResult doctor(const fs::path& bundle_folder,
                            const std::vector<std::string>& options = {}) const {
    std::vector<std::string> args = {"-c",
                                     "cd \"$1\" && shift && exec env \"$@\"",
                                     "sh",
                                     work.string(),
                                     "HOME=" + home.string(),
                                     "CODEX_HOME=" + codex_home.string(),
                                     testing::built_program("vardelin-desk"),
                                     "--private-root",
                                     (root() / "prive").string(),
                                     "agent",
                                     "doctor",
                                     "--connection",
                                     connection.string()};
    if (!bundle_folder.empty()) {
      args.push_back(bundle_folder.string());
    }
    args.insert(args.end(), options.begin(), options.end());
    return testing::run_program("/bin/sh", args);
  }

  // The table's line of one check.
  static std::string line_of(const std::string& out, const std::string& name) {
    for (const std::string& line : split(out)) {
      if (line.find("  " + name + " ") != std::string::npos) {
        return line;
      }
    }
    return "(no line " + name + ")";
  }

  static std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    return lines;
  }

  fs::path connection;
  fs::path work;
  fs::path home;
  fs::path codex_home;
  fs::path bundle;
  std::unique_ptr<AgentServer> server;
};

TEST_F(DoctorTest, AWorkingSetUpPassesEveryCheckAndNeverShowsTheToken) {
  serve();
  const testing::RunResult r = doctor(bundle);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::string token = parse_json(testing::read_file(connection))["token"].get<std::string>();
  EXPECT_EQ(r.out.find(token), std::string::npos);
  const std::vector<std::string> names = {"Descripteur de connexion",
                                          "Point d’accès des agents",
                                          "Hook codex",
                                          "Hook claude",
                                          "Hook hermes",
                                          "Intégration codex",
                                          "Intégration cowork",
                                          "Intégration hermes",
                                          "Codex",
                                          "Claude Code"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(line_of(r.out, name).starts_with("✓")) << r.out;
  }
  EXPECT_NE(line_of(r.out, "Hook codex").find("refuse Bash ("), std::string::npos);
  EXPECT_NE(line_of(r.out, "Codex").find("hook approuvé"), std::string::npos);

  const testing::RunResult json = doctor(bundle, {"--json"});
  EXPECT_EQ(json.status, 0) << json.out;
  const Json checks = parse_json(json.out);
  ASSERT_EQ(checks.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(checks[i]["name"], names[i]);
    EXPECT_EQ(checks[i]["verdict"], "pass");
  }
  EXPECT_EQ(json.out.find(token), std::string::npos);
}

TEST_F(DoctorTest, EachBrokenSetUpGivesItsFailureAndWhatToDo) {
  struct Case {
    const char* what;
    std::function<void()> apply;
    std::string check;
    std::vector<std::string> says;
  };
  const std::vector<Case> cases = {
      {"descriptor a link",
       [this] {
         fs::rename(connection, root() / "real.json");
         fs::create_symlink(root() / "real.json", connection);
       },
       "Descripteur de connexion",
       {"lien symbolique", "supprimez", "vardelin-desk agent serve"}},
      {"descriptor readable by others",
       [this] {
         fs::permissions(connection, fs::perms::owner_read | fs::perms::owner_write |
                                         fs::perms::group_read | fs::perms::others_read);
       },
       "Descripteur de connexion",
       {"mode 0644 au lieu de 0600", "vardelin-desk agent serve"}},
      {"endpoint down, its descriptor left behind",
       [this] {
         const std::string left = testing::read_file(connection);
         server.reset();
         atomic_write(connection, left);
       },
       "Point d’accès des agents",
       {"rien ne répond", "vardelin-desk agent serve"}},
      {"wrong token",
       [this] {
         Json descriptor = parse_json(testing::read_file(connection));
         descriptor["token"] = std::string(64, '0');
         atomic_write(connection, write_json(descriptor, JsonLayout::canonical));
       },
       "Point d’accès des agents",
       {"refuse le jeton", "relancez « vardelin-desk agent serve »"}},
      {"a launcher moved",
       [this] {
         // Bundles written for an engine installed at another place, which then moves away
         // (copies: the bundles name the engine's real file, through any link).
         const fs::path place = root() / "ancien";
         fs::create_directories(place);
         for (const char* program : {"vardelin-engine", "vardelin-gateway"}) {
           fs::copy_file(testing::built_program(program), place / program);
         }
         bundle = root() / "integrations-anciennes";
         write_bundle(bundle, place / "vardelin-engine");
         fs::remove_all(place);
       },
       "Intégration codex",
       {"introuvable", "vardelin-desk agent bundle NOUVEAU_DOSSIER"}},
      {"an untrusted Codex hook",
       [this] {
         fs::remove_all(codex_home);
         fs::copy(HOST_FIXTURES / "codex-untrusted", codex_home, fs::copy_options::recursive);
       },
       "Codex",
       {"n’est pas approuvé", "son shell lit les originaux", "/hooks", "Trust"}},
      {"a Claude Code folder not trusted",
       [this] { atomic_write(home / ".claude.json", R"({"projects": {}})"); },
       "Claude Code",
       {"n’est pas approuvé", "acceptez la demande de confiance"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    if (i > 0) {
      // A fresh set-up for each case.
      server.reset();
      TearDown();
      SetUp();
    }
    serve();
    c.apply();
    const testing::RunResult r = doctor(bundle);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const std::string line = line_of(r.out, c.check);
    EXPECT_TRUE(line.starts_with("✗")) << r.out;
    EXPECT_NE(line.find(" → "), std::string::npos) << line;
    for (const std::string& said : c.says) {
      EXPECT_NE(line.find(said), std::string::npos) << said << "\n" << line;
    }
  }
}

TEST_F(DoctorTest, HostsThatAreNotInstalledAndNoBundleAreNotFailures) {
  serve();
  fs::remove_all(home);
  fs::remove_all(codex_home);
  fs::create_directories(home);
  const testing::RunResult r = doctor("");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(line_of(r.out, "Codex").starts_with("–")) << r.out;
  EXPECT_NE(line_of(r.out, "Codex").find("non installé"), std::string::npos);
  EXPECT_TRUE(line_of(r.out, "Claude Code").starts_with("–")) << r.out;
  EXPECT_TRUE(line_of(r.out, "Intégrations").starts_with("–")) << r.out;
}

// The real hosts from the npm registry, when they install from npm's cache without the network
// (into the build folder, once): they make their own state from the bundles, and the doctor reads
// it. Codex's hook goes from untrusted to trusted the way Codex's own clients trust it.
class DoctorLiveHostsTest : public DoctorTest {
 protected:
  void SetUp() override {
    DoctorTest::SetUp();
    hosts = fs::path(VARDELIN_BINARY_DIR) / "tests" / "hosts";
    if (!fs::exists(hosts / "node_modules" / ".bin" / "codex") ||
        !fs::exists(hosts / "node_modules" / ".bin" / "claude")) {
      const testing::RunResult r = testing::run_program(
          "/bin/sh", {"-c",
                      "exec npm install --offline --no-audit --no-fund --loglevel=error "
                      "--prefix \"$1\" @openai/codex@0.177 @anthropic-ai/claude-code@2.1 "
                      ">/dev/null 2>&1",
                      "sh", hosts.string()});
      if (r.status != 0) {
        GTEST_SKIP() << "Codex and Claude Code are not in npm's cache: nothing to run live";
      }
    }
    fs::remove_all(home);
    fs::remove_all(codex_home);
    fs::create_directories(home);
    fs::create_directories(codex_home);
  }

  // Runs a host's command with the test's homes; its standard error is dropped.
  testing::RunResult host(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-c",
                                    "exec env \"$@\" 2>/dev/null",
                                    "sh",
                                    "HOME=" + home.string(),
                                    "CODEX_HOME=" + codex_home.string(),
                                    (hosts / "node_modules" / ".bin" / program).string()};
    all.insert(all.end(), args.begin(), args.end());
    return testing::run_program("/bin/sh", all);
  }

  // Trusts Vardelin's hook through Codex's app server: the hook's key and current hash from
  // "hooks/list", written back with "config/batchWrite".
  void trust_codex_hook() {
    testing::ChildProcess app_server(
        "/bin/sh", {"-c", "exec env \"$@\" 2>/dev/null", "sh", "HOME=" + home.string(),
                    "CODEX_HOME=" + codex_home.string(),
                    (hosts / "node_modules" / ".bin" / "codex").string(), "app-server"});
    const auto answer = [&app_server](int id) {
      for (;;) {
        const Json message = app_server.read_json();
        if (message.value("id", -1) == id) {
          return message;
        }
      }
    };
    app_server.send(std::string(R"({"id": 1, "method": "initialize", "params": )"
                                R"({"clientInfo": {"name": "vardelin-test", "version": "1"}}})"));
    answer(1);
    app_server.send(std::string(R"({"method": "initialized"})"));
    Json cwds = Json::array();
    cwds.push_back(work.string());
    app_server.send(R"({"id": 2, "method": "hooks/list", "params": {"cwds": )" +
                    write_json(cwds, JsonLayout::wire) + "}}");
    Json edits = Json::array();
    const Json listed = answer(2);
    for (const Json& entry : listed["result"]["data"]) {
      for (const Json& hook : entry["hooks"]) {
        if (hook.value("pluginId", Json()).is_string() &&
            hook["pluginId"].get<std::string>().starts_with("vardelin@")) {
          EXPECT_EQ(hook["trustStatus"], "untrusted");
          EXPECT_TRUE(hook["command"].get<std::string>().ends_with(" --hook codex"));
          Json edit = Json::object();
          edit["keyPath"] =
              "hooks.state." + write_json(hook["key"], JsonLayout::wire) + ".trusted_hash";
          edit["mergeStrategy"] = "upsert";
          edit["value"] = hook["currentHash"];
          edits.push_back(edit);
        }
      }
    }
    ASSERT_EQ(edits.size(), 1u);
    app_server.send(R"({"id": 3, "method": "config/batchWrite", "params": {"edits": )" +
                    write_json(edits, JsonLayout::wire) + "}}");
    EXPECT_EQ(answer(3)["result"]["status"], "ok");
    app_server.close_input();
    app_server.wait();
  }

  fs::path hosts;
};

TEST_F(DoctorLiveHostsTest, TheHostsOwnStateIsReadUntrustedThenTrusted) {
  serve();
  ASSERT_EQ(host("codex", {"plugin", "marketplace", "add", (bundle / "codex").string()}).status, 0);
  ASSERT_EQ(host("codex", {"plugin", "add", "vardelin@vardelin-local"}).status, 0);
  // Claude Code installs plugins from a marketplace: one around a copy of the Cowork plugin.
  const fs::path market = root() / "marche-claude";
  fs::create_directories(market / ".claude-plugin");
  fs::copy(bundle / "cowork" / "vardelin", market / "vardelin", fs::copy_options::recursive);
  atomic_write(market / ".claude-plugin" / "marketplace.json",
               R"({"name": "vardelin-local", "owner": {"name": "Vardelin"}, )"
               R"("plugins": [{"name": "vardelin", "source": "./vardelin"}]})");
  ASSERT_EQ(host("claude", {"plugin", "marketplace", "add", market.string()}).status, 0);
  ASSERT_EQ(host("claude", {"plugin", "install", "vardelin@vardelin-local"}).status, 0);

  testing::RunResult r = doctor(bundle);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(line_of(r.out, "Codex").starts_with("✗")) << r.out;
  EXPECT_NE(line_of(r.out, "Codex").find("n’est pas approuvé"), std::string::npos) << r.out;
  // Trust in a folder needs Claude Code's interactive dialog, which no command answers.
  EXPECT_TRUE(line_of(r.out, "Claude Code").starts_with("✗")) << r.out;
  EXPECT_NE(line_of(r.out, "Claude Code").find("activé"), std::string::npos) << r.out;

  trust_codex_hook();
  r = doctor(bundle);
  EXPECT_TRUE(line_of(r.out, "Codex").starts_with("✓")) << r.out;
  EXPECT_NE(line_of(r.out, "Codex").find("hook approuvé"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace vardelin::desk
