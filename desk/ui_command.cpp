// `vardelin-desk ui`: the review desk in the user's browser. This process owns the engine and
// the private root's lock for as long as it serves, as `agent serve` does.

#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "desk/agent_commands.h"
#include "desk/command_table.h"
#include "desk/errors.h"
#include "desk/ui_agents.h"
#include "desk/ui_server.h"
#include "storage/digest.h"
#include "storage/files.h"
#include "ui_app_css.h"
#include "ui_app_js.h"
#include "ui_index_html.h"

// Passed to posix_spawnp, so the browser opener inherits this process's environment.
extern char** environ;

namespace vardelin::desk {
namespace {

namespace fs = std::filesystem;

// The three embedded files, served at fixed paths; sizeof gives the full length of each array.
std::vector<UiAsset> page_assets() {
  return {
      {"/", "text/html; charset=utf-8", {UI_INDEX_HTML, sizeof(UI_INDEX_HTML)}},
      {"/app.js", "text/javascript; charset=utf-8", {UI_APP_JS, sizeof(UI_APP_JS)}},
      {"/app.css", "text/css; charset=utf-8", {UI_APP_CSS, sizeof(UI_APP_CSS)}},
  };
}

bool is_hex(const std::string& s) {
  // Only lowercase hex digits count. An empty string also passes, but the length check in
  // prepared_dossiers rules it out.
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The desktop workspaces of the private root whose source folder is still there: a workspace
// folder is named by the digest of its source's path, which tells them from the agents' own.
Json prepared_dossiers(const fs::path& root) {
  Json out = Json::array();
  std::error_code ec;
  // With ec, an unreadable root yields no entries, so the function returns an empty array instead
  // of throwing.
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    const std::string name = entry.path().filename().string();
    // Skips any entry that is not a 24-character lowercase hex name and a directory.
    if (name.size() != 24 || !is_hex(name) || !entry.is_directory(ec)) {
      continue;
    }
    Json state;
    try {
      // The read is capped at MAX_STATE_BYTES. A state file that is missing, too large or not
      // valid JSON makes the loop skip that folder.
      state = parse_json(read_regular(entry.path() / "state.json", entry.path(), MAX_STATE_BYTES));
    } catch (const std::exception&) {
      continue;
    }
    if (!state.is_object() || !state.contains("source") || !state["source"].is_string()) {
      continue;
    }
    const std::string source = state["source"].get<std::string>();
    // Keeps a folder only when its name equals the first 24 hex characters of the digest of the
    // source it records, and that source is still a directory.
    if (digest(source).substr(0, 24) != name || !fs::is_directory(source, ec)) {
      continue;
    }
    Json d = Json::object();
    d["source"] = source;
    d["name"] = fs::path(source).filename().string();
    // The number of members in "files"; 0 when the member is absent or is not an object.
    d["pieces"] = state.contains("files") && state["files"].is_object() ? state["files"].size() : 0;
    out.push_back(std::move(d));
  }
  return out;
}

// Opens a private page that sends the browser on to the secret address: on the command line
// of a browser, the address would show to every user of the machine.
fs::path write_opener(const fs::path& root, const std::string& address) {
  // A fixed name inside the private root: each run overwrites the previous opener, and cmd_ui
  // removes it when it stops.
  const fs::path file = root / ".vardelin-desk-ui.html";
  atomic_write(
      file, "<!doctype html><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"0;url=" +
                address + "\"><title>Vardelin</title>");
  return file;
}

void open_in_browser(const fs::path& file) {
  std::string opener = "xdg-open";
  // Arguments for xdg-open: its own name, then the opener file. The const_cast is needed because
  // posix_spawnp takes non-const char pointers.
  char* argv[] = {opener.data(), const_cast<char*>(file.c_str()), nullptr};
  pid_t pid = -1;
  // Only a failure to spawn is reported here; xdg-open's own exit status is never looked at.
  if (::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0) {
    std::printf("Aucun navigateur n’a pu être lancé : ouvrez l’adresse ci-dessus.\n");
    return;
  }
  // The detached thread reaps the child so it does not linger as a zombie; nothing uses its
  // result.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
}

int parse_port(const std::string& text) {
  char* end = nullptr;
  const long n = std::strtol(text.c_str(), &end, 10);
  // The whole text must be decimal: "" and "8080x" are refused, and so is 80, which is below 1024.
  if (text.empty() || *end != '\0' || n < 1024 || n > 65535) {
    throw UsageError("--port attend un numéro de port, de 1024 à 65535");
  }
  return static_cast<int>(n);
}

// Runs the same parsers as cmd_ui only to throw their errors early; the parsed values are
// discarded.
void check_ui(const Parsed& p) {
  if (const auto port = p.get("port")) {
    parse_port(*port);
  }
  if (const auto ms = p.get("processing-after")) {
    milliseconds_of(*ms);
  }
}

// The agents' endpoint of this process: the same as `agent serve`, on the same engine as the
// page, which shows its calls.
UiAgentsSettings agents_settings(Desk& desk, const Parsed& p,
                                 const std::shared_ptr<EngineTurn>& engine_turn) {
  UiAgentsSettings settings;
  settings.server.connection = connection_of(desk.private_root(), p.get("connection"));
  if (const auto ms = p.get("processing-after")) {
    settings.server.processing_after = milliseconds_of(*ms);
  }
  // The same turn object as the page server's options, so tool calls and page requests take turns
  // on one engine.
  settings.server.engine_turn = engine_turn;
  settings.engine = desk.engine();
  settings.private_root = desk.private_root();
  return settings;
}

// What the page asks of this process rather than of the engine: where it starts.
Json desk_info(Desk& desk, const std::string& folder) {
  Json info = Json::object();
  info["dossiers"] = prepared_dossiers(desk.private_root());
  info["model_available"] = desk.model_available();
  info["automatic"] = desk.automatic();
  info["folder"] = folder;
  return info;
}

int cmd_ui(Desk& desk, const Parsed& p) {
  // The optional DOSSIER, or "" when absent; the page receives it through desk_info.
  const std::string folder = p.positional.empty() ? "" : p.positional[0];
  UiServerOptions options;
  if (const auto port = p.get("port")) {
    options.port = parse_port(*port);
  }
  options.engine_turn = std::make_shared<EngineTurn>();
  // The publish callback dereferences this pointer when it runs. It is set at 547, before
  // server.start, and the agents can only be switched on after that, at 566 or through a page
  // request.
  UiServer* page = nullptr;
  std::mutex print_mutex;
  UiAgents agents(
      [&desk](const std::string& method, const Json& params) { return desk.call(method, params); },
      agents_settings(desk, p, options.engine_turn),
      [&page](const std::string& event, const Json& payload) { page->publish(event, payload); },
      [&print_mutex](const std::string& line) {
        // Lines can come from any thread that calls the callback; the lock keeps each line whole.
        std::lock_guard<std::mutex> lock(print_mutex);
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
      });
  UiCall call = [&desk, &agents, folder](const std::string& method, const Json& params,
                                         const std::function<void(const Json&)>& progress) -> Json {
    // Agent methods are tried first, then the three answered here; anything else goes to the
    // engine along with the progress callback.
    if (UiAgents::handles(method)) {
      return agents.handle(method, params);
    }
    if (method == "desk") {
      return desk_info(desk, folder);
    }
    if (method == "use_model") {
      // "enabled" defaults to true when the page omits it.
      desk.use_model(params.value("enabled", true));
      return desk_info(desk, folder);
    }
    if (method == "open") {
      if (!params.contains("source") || !params["source"].is_string()) {
        throw EngineRefusal("Indiquez le dossier à ouvrir.");
      }
      return desk.open(params["source"].get<std::string>());
    }
    Json result = desk.call(method, params, progress);
    if (method == "export") {
      // The page shows the assistant's instructions that the export wrote beside the copies.
      const fs::path output = absolute_path(params.value("output", std::string()));
      result["output"] = output.string();
      try {
        // A missing or unreadable AGENTS.md gives an empty text, so a finished export is never
        // turned into an error.
        result["instructions_text"] = read_regular(output / "AGENTS.md", output);
      } catch (const std::exception&) {
        result["instructions_text"] = "";
      }
    }
    return result;
  };

  // Blocked before any thread starts, so that only the wait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Threads created after this inherit the blocked mask, so SIGINT and SIGTERM reach only the
  // sigwait below.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  UiServer server(call, page_assets(), options);
  page = &server;
  server.start();
  // Kept alive until cmd_ui returns; the help text says other commands on the same private root
  // are passed to this process while it serves.
  const auto channel = open_command_channel(desk);
  std::printf(
      "Le poste de relecture est ouvert à l’adresse :\n  %s\n"
      "Cette adresse contient une clé secrète : ne la partagez pas. Ctrl-C pour arrêter.\n",
      server.address().c_str());
  std::fflush(stdout);
  std::optional<fs::path> opener;
  // A failure to write the opener or to launch the browser only prints the fallback message;
  // serving goes on.
  if (!p.has("no-browser")) {
    try {
      opener = write_opener(desk.private_root(), server.address());
      open_in_browser(*opener);
    } catch (const std::exception&) {
      std::printf("Aucun navigateur n’a pu être lancé : ouvrez l’adresse ci-dessus.\n");
    }
    std::fflush(stdout);
  }
  if (p.has("agents")) {
    agents.serve(true);
  }
  int received = 0;
  // Returns when Ctrl-C or SIGTERM arrives. The signal is consumed here instead of ending the
  // process, so the steps below always run.
  sigwait(&stop_signals, &received);
  // The agents stop before the page's server, then a second serve(false) catches a switch a page
  // request made in between; if there was none, it returns at once.
  agents.serve(false);
  server.stop();
  // A switch from the page may have come while the page's server stopped.
  agents.serve(false);
  if (opener) {
    std::error_code ec;
    // Removal errors are ignored; the opener's only content is the redirect to the now-closed
    // address.
    fs::remove(*opener, ec);
  }
  std::printf("Poste de relecture arrêté.\n");
  std::fflush(stdout);
  // Restores the mask that was in place before this command ran.
  pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
  return 0;
}

}  // namespace

// The flag in each option pair marks whether the option takes a value: "port" does, "no-browser"
// does not.
Command ui_command() {
  return {"ui",
          "ui [DOSSIER] [--no-browser] [--port N] [--agents] [--connection FICHIER] "
          "[--processing-after MS]",
          "ouvre le poste de relecture dans le navigateur",
          "Sert sur 127.0.0.1 une page où l’on choisit et traite un dossier, relit chaque pièce "
          "à côté de son original, valide, exporte pour l’assistant et rétablit sa réponse. "
          "L’adresse affichée contient une clé secrète ; elle est ouverte dans le navigateur par "
          "défaut, sauf avec --no-browser. --port N choisit le port (sinon un port libre). "
          "La page sert aussi les agents, comme agent serve, sur le même moteur : un "
          "interrupteur les met en service, ou --agents dès le départ (--connection et "
          "--processing-after comme pour agent serve) ; elle montre leurs appels en direct, "
          "connecte et déconnecte les dossiers et écrit les intégrations des hôtes. "
          "Ctrl-C arrête le service. Tant qu’il tourne, les autres commandes vardelin-desk sur "
          "le même espace privé lui sont transmises et exécutées par son moteur.",
          {{"no-browser", false},
           {"port", true},
           {"agents", false},
           {"connection", true},
           {"processing-after", true}},
          0,
          1,
          cmd_ui,
          check_ui};
}

}  // namespace vardelin::desk
