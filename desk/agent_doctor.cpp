/*
 * Diagnoses an agent installation and reports each finding as a DoctorCheck whose verdict is pass,
 * fail or skipped. run_doctor checks the connection descriptor file, then posts a status call to
 * the endpoint it names using its token. It then runs the engine's hook mode for each adapter with
 * a tool that should be allowed and one that should be denied, and starts each bundle's bridge
 * with an MCP initialize to compare versions and descriptor paths. Last come the Codex and Claude
 * Code host states. print_doctor renders the list as a table or as JSON and turns any failure into
 * exit status 1.
 */
#include "desk/agent_doctor.h"

#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "agent_catalog/catalog.h"
#include "agent_client/local_client.h"
#include "common/errors.h"
#include "common/json.h"
#include "desk/host_state.h"
#include "desk/show.h"
#include "desk/text_layout.h"
#include "storage/fd.h"
#include "storage/files.h"

// The process environment, handed unchanged to every child that run_child spawns.
extern char** environ;

namespace vardelin::desk {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Verdict = DoctorCheck::Verdict;

// One budget for a child's whole run, from spawn to its last output byte, not a per-read limit.
constexpr std::chrono::milliseconds CHILD_TIMEOUT{15000};
constexpr const char* SERVE = "lancez « vardelin-desk agent serve » et laissez-le tourner";
constexpr const char* REWRITE_BUNDLES =
    "réécrivez les intégrations avec « vardelin-desk agent bundle NOUVEAU_DOSSIER » et "
    "réinstallez-les dans les hôtes";

DoctorCheck pass(std::string name, std::string text) {
  return {Verdict::pass, std::move(name), std::move(text)};
}
// Problem and advice are joined by " → ", the marker that print_doctor's closing line tells the
// user to follow.
DoctorCheck fail(std::string name, const std::string& problem, const std::string& advice) {
  return {Verdict::fail, std::move(name), problem + " → " + advice};
}
DoctorCheck skipped(std::string name, std::string text) {
  return {Verdict::skipped, std::move(name), std::move(text)};
}

long long ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// What a child process wrote and how it ended; `ran` is false when it could not be started
// or did not end in time.
struct ChildRun {
  // True only when the spawn succeeded and output ended before CHILD_TIMEOUT; a killed child still
  // gets its status filled in.
  bool ran = false;
  // The exit code, or 128 plus the signal number; it stays -1 when nothing could be spawned.
  int status = -1;
  std::string out;
  // Wall time measured from just before the spawn until the child has been reaped.
  long long ms = 0;
};

// Runs a program as a host runs a hook or a bridge: the input on its standard input, then
// closed; its standard error is dropped (the hook's sentence is for the host).
ChildRun run_child(const std::vector<std::string>& argv, const std::string& input) {
  ChildRun run;
  int in_pipe[2];
  int out_pipe[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child; the dup2 actions below give the child
  // its own ends as descriptors 0 and 1.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) {
    return run;
  }
  UniqueFd in_read(in_pipe[0]);
  UniqueFd in_write(in_pipe[1]);
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    return run;
  }
  UniqueFd out_read(out_pipe[0]);
  UniqueFd out_write(out_pipe[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_read.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
  // The child's standard error goes to /dev/null, so only standard output is collected.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& arg : argv) {
    // posix_spawn takes non-const char pointers; the strings in argv outlive the call, so pointing
    // into them is enough.
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = -1;
  // posix_spawn does no PATH search, so argv[0] must be a path to the program itself.
  const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    return run;
  }
  // The parent drops its copies of the child's pipe ends. Otherwise out_read would never see end
  // of file, and the child's stdin would never close.
  in_read.reset();
  out_write.reset();
  // The inputs are a few hundred bytes: the pipe takes them whole before the child reads.
  try {
    write_all(in_write.get(), input);
  } catch (const std::system_error&) {
    // A child that ends without reading is judged by its answer.
  }
  // Closing the write end gives the child end of input, which it needs before it can answer.
  in_write.reset();
  bool timed_out = false;
  char buffer[4096];
  for (;;) {
    // The remaining budget is recomputed on each pass. For example, after 14,900 ms the poll waits
    // at most 100 ms more.
    const long long left = CHILD_TIMEOUT.count() - ms_since(start);
    pollfd p{out_read.get(), POLLIN, 0};
    // A poll result of 0 means nothing arrived within the remaining time; the child is then
    // treated as hung.
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) == 0) {
      timed_out = true;
      break;
    }
    const ssize_t n = ::read(out_read.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // Zero means the child closed its standard output. Any read error other than EINTR also ends
    // collection, with the run still counted as ran.
    if (n <= 0) {
      break;
    }
    run.out.append(buffer, static_cast<size_t>(n));
  }
  if (timed_out) {
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  // The child is reaped in every case, retrying only when a signal interrupts the wait.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.ms = ms_since(start);
  run.ran = !timed_out;
  // A child killed after the timeout reports 128 + 9 = 137.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// ---- The descriptor ------------------------------------------------------------------------

constexpr const char* DESCRIPTOR = "Descripteur de connexion";

// The descriptor's checks; its endpoint when they pass.
std::optional<Endpoint> check_descriptor(const fs::path& path, std::vector<DoctorCheck>& out) {
  // Each failure after the file is found gives the same advice: delete the descriptor and restart
  // serve so that it writes a fresh one.
  const std::string renew = "supprimez " + shell_quoted(path.string()) + " puis " + SERVE;
  struct stat link {};
  // lstat rather than stat, so that a symbolic link is reported instead of being followed.
  if (::lstat(path.c_str(), &link) != 0) {
    out.push_back(fail(DESCRIPTOR, "absent : " + path.string(), SERVE));
    return std::nullopt;
  }
  if (S_ISLNK(link.st_mode)) {
    out.push_back(
        fail(DESCRIPTOR, "lien symbolique, que le pont refuse : " + path.string(), renew));
    return std::nullopt;
  }
  // O_NOFOLLOW refuses a link swapped in after the lstat. O_NONBLOCK keeps a FIFO at this path
  // from blocking the open.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  // fstat on the open descriptor, so the checks below describe the very file that is read.
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    out.push_back(fail(DESCRIPTOR, "illisible : " + path.string(), renew));
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    out.push_back(fail(DESCRIPTOR, "n’est pas un fichier ordinaire : " + path.string(), renew));
    return std::nullopt;
  }
  if (st.st_uid != ::geteuid()) {
    out.push_back(fail(DESCRIPTOR, "appartient à un autre utilisateur : " + path.string(), renew));
    return std::nullopt;
  }
  // The permission bits must be exactly 0600. A file with 0644 fails and is reported as "mode
  // 0644".
  if ((st.st_mode & 07777) != 0600) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    out.push_back(fail(DESCRIPTOR,
                       std::string("mode ") + mode + " au lieu de 0600 (son jeton est lisible " +
                           "par d’autres) : " + path.string(),
                       renew));
    return std::nullopt;
  }
  // The size is bounded before the buffer is allocated; an empty file or one over
  // MAX_DESCRIPTOR_BYTES is rejected.
  if (st.st_size <= 0 || static_cast<size_t>(st.st_size) > MAX_DESCRIPTOR_BYTES) {
    out.push_back(fail(DESCRIPTOR,
                       std::to_string(st.st_size) + " octets (attendu : de 1 à " +
                           std::to_string(MAX_DESCRIPTOR_BYTES) + ") : " + path.string(),
                       renew));
    return std::nullopt;
  }
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  const ssize_t n = ::read(fd.get(), bytes.data(), bytes.size());
  try {
    // A short single read is raised as WorkspaceError, so it ends in the same failure as a
    // WorkspaceError from parse_descriptor.
    if (n != st.st_size) {
      throw WorkspaceError("short read");
    }
    const Endpoint endpoint = parse_descriptor(bytes);
    out.push_back(pass(DESCRIPTOR, path.string() + " (0600, " + std::to_string(st.st_size) +
                                       " octets, adresse et jeton lisibles)"));
    return endpoint;
  } catch (const WorkspaceError&) {
    out.push_back(
        fail(DESCRIPTOR, "contenu que le pont ne sait pas lire : " + path.string(), renew));
    return std::nullopt;
  }
}

// ---- The endpoint --------------------------------------------------------------------------

constexpr const char* ENDPOINT = "Point d’accès des agents";

// Probes the endpoint exactly as a client would: a status tool call posted to /agent on loopback,
// with the descriptor's token as bearer. Each path appends exactly one check.
void check_endpoint(const Endpoint& endpoint, std::vector<DoctorCheck>& out) {
  const std::string address = "127.0.0.1:" + std::to_string(endpoint.port);
  httplib::Client client("127.0.0.1", endpoint.port);
  client.set_connection_timeout(PROBE_TIMEOUT);
  client.set_read_timeout(PROBE_TIMEOUT);
  // Keep-alive is off, so the probe leaves no open connection behind.
  client.set_keep_alive(false);
  const httplib::Headers headers = {{"Authorization", "Bearer " + endpoint.token}};
  const auto start = Clock::now();
  const auto response = client.Post(
      "/agent", headers, request_body(std::string(tool(ToolId::status).name), Json::object()),
      "application/json");
  const long long ms = ms_since(start);
  // No response at all means a refused connection or a timeout: the descriptor outlived its
  // service.
  if (!response) {
    out.push_back(fail(ENDPOINT,
                       "rien ne répond à l’adresse du descripteur (" + address +
                           ") : le service est arrêté et son descripteur est resté",
                       SERVE));
    return;
  }
  // A 401 means a service is listening but holds another token, which is typically a second serve
  // that rewrote nothing here.
  if (response->status == 401) {
    out.push_back(fail(ENDPOINT, "le service de " + address + " refuse le jeton du descripteur",
                       "arrêtez le service qui tourne (Ctrl-C) et relancez « vardelin-desk agent "
                       "serve » : il réécrit le descripteur avec son jeton"));
    return;
  }
  // Any other status but 200 means an unrelated program owns the port.
  if (response->status != 200) {
    out.push_back(fail(ENDPOINT,
                       address + " répond " + std::to_string(response->status) +
                           " : ce n’est pas le service de Vardelin",
                       "arrêtez ce programme ou " + std::string(SERVE)));
    return;
  }
  try {
    const Json body = parse_json(response->body);
    // A pass needs result.status equal to "ready"; any other body, valid JSON or not, falls
    // through to the failure below.
    if (body.is_object() && body.contains("result") && body["result"].is_object() &&
        body["result"].value("status", "") == "ready") {
      out.push_back(pass(ENDPOINT, address + " accepte le jeton et répond « ready » en " +
                                       std::to_string(ms) + " ms"));
      return;
    }
  } catch (const InvalidValue&) {
    // Judged below, as any other answer.
  }
  out.push_back(fail(ENDPOINT, address + " répond sans être prêt",
                     "regardez les messages du service, puis relancez-le"));
}

// ---- The hook guard ------------------------------------------------------------------------

struct HookSample {
  const char* adapter;
  std::string allowed;  // one of Vardelin's own tools under the host's prefix
  std::string denied;   // the host's shell
};

// For each adapter, one of Vardelin's tools under that host's MCP prefix, which the hook must
// allow, and the host's shell tool, which it must deny.
std::vector<HookSample> hook_samples() {
  const std::string list = std::string(tool(ToolId::list_dossiers).name);
  return {{"codex", "mcp__plugin_vardelin_vardelin__" + list, "Bash"},
          {"claude", "mcp__plugin_vardelin_vardelin__" + list, "Bash"},
          {"hermes", "mcp_vardelin_" + list, "terminal"}};
}

// The decision word of a hook's answer: "allow", "deny" (or "block" for Hermes), or empty.
std::string decision_of(const std::string& out) {
  try {
    const Json decision = parse_json(out);
    if (decision.contains("hookSpecificOutput")) {
      return decision["hookSpecificOutput"].value("permissionDecision", "");
    }
    return decision.value("action", "");
  } catch (const std::exception&) {
    return {};
  }
}

// The engine is run in hook mode against the same descriptor that serve writes, as the hosts run
// it.
void check_hooks(const DoctorPlaces& places, bool endpoint_ok, std::vector<DoctorCheck>& out) {
  for (const HookSample& sample : hook_samples()) {
    const std::string name = std::string("Hook ") + sample.adapter;
    const std::vector<std::string> argv = {
        places.engine.string(),     "--agent-client", "--connection",
        places.connection.string(), "--hook",         sample.adapter};
    // A single-line PreToolUse event with empty tool_input, the shape a host sends before a tool
    // call.
    const auto payload = [](const std::string& tool_name) {
      Json input = Json::object();
      input["hook_event_name"] = "PreToolUse";
      input["tool_name"] = tool_name;
      input["tool_input"] = Json::object();
      return write_json(input, JsonLayout::wire) + "\n";
    };
    const ChildRun allowed = run_child(argv, payload(sample.allowed));
    // When the allowed probe cannot run or hangs, the denied probe is skipped for this adapter.
    if (!allowed.ran) {
      out.push_back(fail(name, "le moteur ne répond pas : " + places.engine.string(),
                         "vérifiez le moteur (--engine) ou reconstruisez-le"));
      continue;
    }
    const ChildRun denied = run_child(argv, payload(sample.denied));
    const std::string allow_word = decision_of(allowed.out);
    const std::string deny_word = decision_of(denied.out);
    // Allow requires exit 0 and the word "allow". Deny requires exit 2 and "deny" or "block".
    const bool allows = allowed.status == 0 && allow_word == "allow";
    const bool denies =
        denied.ran && denied.status == 2 && (deny_word == "deny" || deny_word == "block");
    const std::string times = "autorise " + sample.allowed + " (" + std::to_string(allowed.ms) +
                              " ms), refuse " + sample.denied + " (" + std::to_string(denied.ms) +
                              " ms)";
    if (allows && denies) {
      out.push_back(pass(name, times));
    } else if (!denies) {
      out.push_back(fail(name, "le shell de l’hôte (" + sample.denied + ") n’est pas refusé",
                         "reconstruisez le moteur de cette installation"));
    } else {
      out.push_back(fail(name, sample.allowed + " est refusé : le hook bloque tout",
                         endpoint_ok ? "reconstruisez le moteur de cette installation"
                                     : "réparez d’abord le point d’accès (ci-dessus)"));
    }
  }
}

// ---- The bundles ---------------------------------------------------------------------------

// The version a bridge announces when a host starts it, or empty when it does not answer.
std::string bridge_version(const std::vector<std::string>& command) {
  // Builds a single JSON-RPC initialize request, written as one line the way a host sends it when
  // starting a bridge.
  Json params = Json::object();
  params["protocolVersion"] = "2025-06-18";
  params["capabilities"] = Json::object();
  params["clientInfo"] = Json{{"name", "vardelin-doctor"}, {"version", "1"}};
  Json message = Json::object();
  message["jsonrpc"] = "2.0";
  message["id"] = 1;
  message["method"] = "initialize";
  message["params"] = params;
  const ChildRun run = run_child(command, write_json(message, JsonLayout::wire) + "\n");
  if (!run.ran) {
    return {};
  }
  try {
    // Only the first output line is parsed; with no newline, find returns npos and substr takes
    // the whole output.
    const Json reply = parse_json(run.out.substr(0, run.out.find('\n')));
    return reply.at("result").at("serverInfo").at("version").get<std::string>();
  } catch (const std::exception&) {
    return {};
  }
}

// The bridge command that a bundle names, from the file that hosts read it in.
std::optional<std::vector<std::string>> bundle_command(const fs::path& bundle,
                                                       const std::string& adapter) {
  // codex and cowork read an .mcp.json file; any other adapter name reads the hermes bridge.json.
  const fs::path file = adapter == "codex"    ? fs::path("codex/plugins/vardelin/.mcp.json")
                        : adapter == "cowork" ? fs::path("cowork/vardelin/.mcp.json")
                                              : fs::path("hermes/vardelin/bridge.json");
  try {
    const Json json = parse_json(read_regular(bundle / file, bundle));
    std::vector<std::string> command;
    // Hermes lists the whole launcher as one array; the others give mcpServers.vardelin's command
    // followed by its args.
    if (adapter == "hermes") {
      command = json.at("launcher").get<std::vector<std::string>>();
    } else {
      const Json& server = json.at("mcpServers").at("vardelin");
      command.push_back(server.at("command").get<std::string>());
      for (const Json& arg : server.at("args")) {
        command.push_back(arg.get<std::string>());
      }
    }
    // An empty command is rejected here, so the caller's front() always has an element.
    if (command.empty()) {
      return std::nullopt;
    }
    return command;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void check_bundles(const DoctorPlaces& places, std::vector<DoctorCheck>& out) {
  if (!places.bundle) {
    out.push_back(skipped("Intégrations",
                          "non vérifiées : indiquez leur dossier, « vardelin-desk agent doctor "
                          "DOSSIER »"));
    return;
  }
  fs::path bundle;
  try {
    // A bundle folder that cannot be resolved fails the whole bundle section as a single row.
    bundle = resolve_path(*places.bundle);
  } catch (const std::exception&) {
    out.push_back(fail("Intégrations", "dossier introuvable : " + places.bundle->string(),
                       "indiquez le dossier écrit par « vardelin-desk agent bundle »"));
    return;
  }
  // This engine's own bridge, started with /dev/null as its descriptor, supplies the version that
  // every bundle must match.
  const std::string expected =
      bridge_version({places.engine.string(), "--agent-client", "--connection", "/dev/null"});
  for (const char* adapter : {"codex", "cowork", "hermes"}) {
    const std::string name = std::string("Intégration ") + adapter;
    const auto command = bundle_command(bundle, adapter);
    if (!command) {
      out.push_back(
          fail(name, "fichiers absents ou illisibles dans " + bundle.string(), REWRITE_BUNDLES));
      continue;
    }
    const std::string& launcher = command->front();
    struct stat st {};
    // stat follows links, so a launcher that is a link to a missing engine is reported as absent.
    if (::stat(launcher.c_str(), &st) != 0) {
      out.push_back(
          fail(name, "le moteur qu’elle lance est introuvable : " + launcher, REWRITE_BUNDLES));
      continue;
    }
    if (!S_ISREG(st.st_mode) || ::access(launcher.c_str(), X_OK) != 0) {
      out.push_back(fail(name, "le moteur qu’elle lance n’est pas exécutable : " + launcher,
                         REWRITE_BUNDLES));
      continue;
    }
    const std::string version = bridge_version(*command);
    // An empty version fails even when the expected one is also empty, so a mute engine never
    // passes.
    if (version.empty() || version != expected) {
      out.push_back(
          fail(name,
               launcher + " annonce la version « " + version + " », ce moteur « " + expected + " »",
               REWRITE_BUNDLES));
      continue;
    }
    // The bundle must name the same descriptor: --connection followed by a value. Both paths are
    // made absolute and lexically normalised before comparing, so "./c.json" and the same file
    // given in full match.
    const auto connection = std::find(command->begin(), command->end(), "--connection");
    if (connection == command->end() || connection + 1 == command->end() ||
        absolute_path(*(connection + 1)).lexically_normal() !=
            absolute_path(places.connection).lexically_normal()) {
      out.push_back(fail(name, "elle nomme un autre descripteur que " + places.connection.string(),
                         "donnez le même --connection et le même --private-root à serve et à "
                         "bundle, ou " +
                             std::string(REWRITE_BUNDLES)));
      continue;
    }
    out.push_back(pass(name, "lance " + launcher + " (version " + version + ")"));
  }
}

// ---- The hosts -----------------------------------------------------------------------------

void check_codex(const fs::path& codex_home, std::vector<DoctorCheck>& out) {
  // Branches are tried in order. A missing host, plugin or enabled state is only skipped, while an
  // unreadable file or an unapproved hook fails.
  const std::string name = "Codex";
  const HostState state = codex_state(codex_home);
  if (state.host == HostPresence::absent) {
    out.push_back(skipped(name, "non installé (pas de " + codex_home.string() + ")"));
  } else if (!state.unreadable.empty()) {
    out.push_back(fail(name, "fichier illisible : " + state.unreadable,
                       "vérifiez ce fichier, que Codex doit pouvoir lire"));
  } else if (state.plugin == PluginState::absent) {
    out.push_back(skipped(name,
                          "plugin vardelin non installé : « codex plugin marketplace add "
                          "DOSSIER/codex » puis « codex plugin add "
                          "vardelin@vardelin-local »"));
  } else if (state.plugin == PluginState::disabled) {
    out.push_back(skipped(name, "plugin " + state.plugin_id + " désactivé"));
  } else if (!state.hook_trusted) {
    out.push_back(fail(name,
                       "plugin " + state.plugin_id +
                           " installé mais son hook n’est pas approuvé : Codex ne l’exécute pas, "
                           "et son shell lit les originaux",
                       "ouvrez une session « codex » interactive, tapez /hooks et approuvez "
                       "(Trust) le hook de vardelin ; « codex exec » ne le demande jamais"));
  } else {
    out.push_back(pass(name, "plugin " + state.plugin_id + " installé, hook approuvé"));
  }
}

void check_claude(const fs::path& home, const fs::path& folder, std::vector<DoctorCheck>& out) {
  const std::string name = "Claude Code";
  // Claude Code approval is per folder, so state is read for `folder` as well as for the home
  // directory.
  const HostState state = claude_state(home, folder);
  if (state.host == HostPresence::absent) {
    out.push_back(skipped(name, "non installé (pas de " + (home / ".claude").string() + ")"));
  } else if (!state.unreadable.empty()) {
    out.push_back(fail(name, "fichier illisible : " + state.unreadable,
                       "vérifiez ce fichier, que Claude Code doit pouvoir lire"));
  } else if (state.plugin == PluginState::absent) {
    out.push_back(skipped(name,
                          "plugin vardelin non installé (chargé par --plugin-dir, il "
                          "n’en reste rien sur disque)"));
  } else if (state.plugin == PluginState::disabled) {
    out.push_back(skipped(name, "plugin " + state.plugin_id + " désactivé : « claude plugin " +
                                    "enable " + state.plugin_id + " »"));
  } else if (!state.hook_trusted) {
    out.push_back(fail(name,
                       "plugin " + state.plugin_id + " activé, mais ce dossier (" +
                           folder.string() + ") n’est pas approuvé : ses hooks n’y tournent pas",
                       "lancez « claude » dans ce dossier et acceptez la demande de confiance"));
  } else {
    out.push_back(pass(
        name, "plugin " + state.plugin_id + " activé, dossier " + folder.string() + " approuvé"));
  }
}

}  // namespace

// The checks run in a fixed order: descriptor, endpoint, hooks, bundles, Codex, Claude Code. Each
// appends to one list.
std::vector<DoctorCheck> run_doctor(const DoctorPlaces& places) {
  std::vector<DoctorCheck> checks;
  const auto endpoint = check_descriptor(places.connection, checks);
  if (endpoint) {
    check_endpoint(*endpoint, checks);
  } else {
    // Without a usable descriptor the endpoint still gets its own row, marked failed.
    checks.push_back(fail(ENDPOINT, "non vérifié sans descripteur valable", SERVE));
  }
  // The last row here is always the endpoint's, because check_endpoint and the branch above each
  // append exactly one.
  const bool endpoint_ok = checks.back().verdict == Verdict::pass;
  check_hooks(places, endpoint_ok, checks);
  check_bundles(places, checks);
  check_codex(places.codex_home, checks);
  check_claude(places.home, places.folder, checks);
  return checks;
}

// Builds the table rows and the JSON list in one pass. Skipped checks never count as failures.
int print_doctor(std::FILE* out, const std::vector<DoctorCheck>& checks, bool json) {
  std::vector<std::vector<std::string>> rows;
  Json listed = Json::array();
  bool failed = false;
  for (const DoctorCheck& check : checks) {
    failed = failed || check.verdict == Verdict::fail;
    Json item = Json::object();
    item["name"] = check.name;
    item["verdict"] = check.verdict == Verdict::pass   ? "pass"
                      : check.verdict == Verdict::fail ? "fail"
                                                       : "skipped";
    item["text"] = check.text;
    listed.push_back(std::move(item));
    const char* mark = check.verdict == Verdict::pass   ? "✓"
                       : check.verdict == Verdict::fail ? "✗"
                                                        : "–";
    rows.push_back({mark, check.name, check.text});
  }
  // JSON output is one line holding an array of name, verdict and text; the exit status is the
  // same as for the table.
  if (json) {
    std::fprintf(out, "%s\n", write_json(listed, JsonLayout::wire).c_str());
    return failed ? 1 : 0;
  }
  std::fputs(table({"", "VÉRIFICATION", "RÉSULTAT"}, rows).c_str(), out);
  std::fprintf(out, failed
                        ? "Au moins une vérification a échoué : suivez les conseils après « → ».\n"
                        : "Tout est en ordre.\n");
  return failed ? 1 : 0;
}

}  // namespace vardelin::desk
