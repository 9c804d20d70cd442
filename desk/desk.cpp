/*
 * Drives one engine child over a private root. The constructor loads the optional gazetteer and
 * rules, takes the root lock and starts the engine; every request then passes, under one recursive
 * mutex, through call or open to send and link. The desk records which folder the engine has open,
 * so open can skip a reopening. It also records which folders' last preparation failed, so export
 * stays refused after the engine forgets the failure. A Turn swaps in another command's console
 * and rules for its lifetime.
 */
#include "desk/desk.h"

#include <pwd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "common/errors.h"
#include "desk/errors.h"
#include "desk/text_layout.h"
#include "storage/files.h"

namespace vardelin::desk {
namespace {

namespace fs = std::filesystem;

}  // namespace

// An empty $HOME counts as unset; the fallback is the password entry of the real user id, and a
// missing entry or directory yields nothing.
std::optional<fs::path> home_folder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') {
    return fs::path(home);
  }
  const passwd* pw = ::getpwuid(::getuid());
  if (pw == nullptr || pw->pw_dir == nullptr) {
    return std::nullopt;
  }
  return fs::path(pw->pw_dir);
}

namespace {

// Without a usable XDG_DATA_HOME the root is $HOME/.local/share/vardelin/private; a missing home
// folder becomes a DeskError asking for --private-root.
fs::path default_private_root() {
  fs::path data;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // XDG asks that a relative value be ignored.
  if (xdg != nullptr && xdg[0] == '/') {
    data = xdg;
  } else {
    const std::optional<fs::path> home = home_folder();
    if (!home) {
      throw DeskError("Impossible de trouver le dossier personnel. Indiquez --private-root.");
    }
    data = *home / ".local" / "share";
  }
  return data / "vardelin" / "private";
}

}  // namespace

fs::path private_root_of(const Settings& settings) {
  return settings.private_root ? fs::path(*settings.private_root) : default_private_root();
}

fs::path engine_of(const Settings& settings) {
  return settings.engine ? fs::path(*settings.engine) : settings.program_dir / "vardelin-engine";
}

// The width of the terminal on `fd`, or 0 when it is not one.
size_t terminal_columns(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
    return ws.ws_col;
  }
  return 0;
}

// A bad gazetteer, bad rules or an unmakeable root fails before the root lock is taken, and the
// lock is held before the engine starts on the root.
Desk::Desk(const Settings& settings) : m_settings(settings) {
  if (settings.gazetteer) {
    m_gazetteer = Gazetteer::load(*settings.gazetteer);
  }
  if (settings.rules) {
    try {
      // An unreadable file surfaces as read's own DeskError; only a JSON parse failure becomes the
      // message below.
      m_rules = parse_json(process_console().read(*settings.rules, "le fichier de règles"));
    } catch (const InvalidValue&) {
      throw DeskError("Le fichier de règles n’est pas un JSON valide : " + *settings.rules);
    }
  }
  const fs::path root = private_root_of(settings);
  // Only the default root is created here; a root given with --private-root is used as it is.
  if (!settings.private_root) {
    // Both levels private: the folder beside the root holds the agent library.
    try {
      make_private_dir(root.parent_path());
      make_private_dir(root);
    } catch (const std::exception&) {
      throw DeskError("Impossible de créer l’espace privé : " + root.string());
    }
  }
  m_lock = std::make_unique<RootLock>(root);
  m_root = root;
  m_engine_path = engine_of(settings);
  start_engine();
}

void Desk::start_engine() {
  std::vector<std::string> args = {"--private-root", m_root.string()};
  if (automatic()) {
    args.push_back("--automatic");
  }
  m_engine = std::make_unique<EngineLink>(m_engine_path, args);
}

void Desk::use_model(bool enabled) {
  const std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (enabled == m_use_model) {
    return;
  }
  // The old engine ends (and lets go of the root) before the new one takes it.
  m_engine.reset();
  // The new engine has no folder open, and a failed preparation there becomes forgotten. If
  // start_engine throws, m_engine stays empty and link() reports that the engine could not be
  // restarted.
  forget_open_folder();
  m_use_model = enabled;
  start_engine();
}

Json Desk::call(const std::string& method, Json params,
                const std::function<void(const Json&)>& progress) {
  // The mutex is recursive because open() calls call() while holding it, and a Turn holds it
  // around whole commands.
  const std::lock_guard<std::recursive_mutex> lock(m_mutex);
  EngineHandlers handlers;
  handlers.progress = progress;
  handlers.infer = [this](const std::string& text) { return infer(text); };
  return send(method, std::move(params), handlers, Keep::result);
}

Json Desk::call(const std::string& method, Json params, Keep keep) {
  const std::lock_guard<std::recursive_mutex> lock(m_mutex);
  const Console& console = *m_console;
  ProgressBar bar(console.err, console.err_is_terminal(), terminal_columns(::fileno(console.err)));
  EngineHandlers handlers;
  handlers.progress = [&bar](const Json& payload) { bar.update(payload); };
  handlers.infer = [this](const std::string& text) { return infer(text); };
  return send(method, std::move(params), handlers, keep);
}

Json Desk::send(const std::string& method, Json params, const EngineHandlers& handlers, Keep keep) {
  // Example: prepare fails on folder A, and the desk later reopens A on its own. The engine no
  // longer knows the failure, but A is in m_forgotten_failures, so export throws before any
  // request.
  if (method == "export" && m_open_folder && m_forgotten_failures.contains(*m_open_folder)) {
    throw EngineRefusal("Le traitement a échoué. Relancez la détection avant d’exporter.");
  }
  const bool preparation = method == "prepare" || method == "add_term" ||
                           method == "rename_alias" || method == "merge_aliases";
  if (!preparation) {
    return link().call(method, std::move(params), handlers, keep);
  }
  // The folder is captured before sending, so the outcome is recorded against the folder open at
  // that time. Success clears both records; any exception marks the folder failed and is rethrown.
  const std::optional<std::string> folder = m_open_folder;
  try {
    Json result = link().call(method, std::move(params), handlers, keep);
    if (folder) {
      m_failures.erase(*folder);
      m_forgotten_failures.erase(*folder);
    }
    return result;
  } catch (...) {
    if (folder) {
      m_failures.insert(*folder);
    }
    throw;
  }
}

void Desk::forget_open_folder() {
  if (m_open_folder && m_failures.contains(*m_open_folder)) {
    m_forgotten_failures.insert(*m_open_folder);
  }
  m_open_folder.reset();
}

EngineLink& Desk::link() {
  // Checked before every request, so a command whose sender has gone stops at its next request.
  if (m_console->gone()) {
    throw DeskError("Commande abandonnée : le vardelin-desk qui l’a transmise s’est arrêté.");
  }
  if (!m_engine) {
    throw DeskError("Le moteur n’a pas pu être relancé : redémarrez vardelin-desk.");
  }
  return *m_engine;
}

Json Desk::open(const std::string& given) {
  const std::lock_guard<std::recursive_mutex> lock(m_mutex);
  const std::string folder = m_console->path(given);
  // The key is the resolved path, so two spellings of one folder count as the same open folder.
  const std::string key = resolve_path(folder).string();
  if (m_open_folder == key) {
    return call("state", Json::object());
  }
  // Cleared before the request and set only after it succeeds, so a failed opening leaves no
  // folder recorded as open.
  m_open_folder.reset();
  Json params = Json::object();
  params["source"] = folder;
  if (m_rules) {
    params["rules"] = *m_rules;
  }
  Json state = call("open", params);
  m_open_folder = key;
  return state;
}

// m_lock is declared before the saved fields, so the mutex is taken before the console, folder and
// rules are copied.
Desk::Turn::Turn(Desk& desk, const Console& console, std::optional<Json> rules)
    : m_desk(desk),
      m_lock(desk.m_mutex),
      m_console(desk.m_console),
      m_open_folder(desk.m_open_folder),
      m_rules(desk.m_rules),
      m_own_rules(rules.has_value()) {
  desk.m_console = &console;
  if (rules) {
    desk.m_rules = std::move(rules);
    // Given rules take effect at an opening, even of the folder already open.
    desk.m_open_folder.reset();
  }
}

// The body runs while m_lock is still held, because members are destroyed after it, so the
// reopening happens before any other request.
Desk::Turn::~Turn() {
  m_desk.m_console = m_console;
  m_desk.m_rules = m_rules;
  // The engine holds one open folder: this process's own requests go on with theirs.
  if (m_desk.m_open_folder == m_open_folder && !m_own_rules) {
    return;
  }
  // Restoring the saved folder before forget_open_folder marks its failed preparation as
  // forgotten, since the reopening makes the engine drop it. open then sends a real open request,
  // because the record was cleared.
  m_desk.m_open_folder = m_open_folder;
  m_desk.forget_open_folder();
  if (m_open_folder) {
    try {
      m_desk.open(*m_open_folder);
    } catch (const std::exception&) {
      // Gone since: the next opening of this process says why.
    }
  }
}

Json Desk::infer(const std::string& text) {
  Json reply = Json::object();
  reply["method"] = "inference_result";
  // With detector_error set, every inference gets a model failure even when a gazetteer is loaded.
  if (m_settings.detector_error || !m_gazetteer) {
    reply["error"] = "Le modèle local ne répond pas.";
  } else {
    reply["entities"] = m_gazetteer->detect(text);
  }
  return reply;
}

}  // namespace vardelin::desk
