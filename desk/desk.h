#pragma once

// One engine process driven as the desktop application drives it, with what the stand-in keeps
// beside it: the stand-in model (a gazetteer) and the folder that is open.
//
//   Desk desk(settings);
//   desk.open("Dossier");
//   Json state = desk.call("prepare", Json::object());

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "common/json.h"
#include "desk/console.h"
#include "desk/engine_link.h"
#include "desk/gazetteer.h"
#include "desk/root_lock.h"

namespace vardelin::desk {

// The global options of a command line.
struct Settings {
  std::optional<std::string> engine;
  std::optional<std::string> private_root;
  std::optional<std::string> gazetteer;
  bool detector_error = false;
  std::optional<std::string> rules;
  std::filesystem::path program_dir;
};

// The private root that the settings name (not made).
std::filesystem::path private_root_of(const Settings& settings);

// The user's home folder: $HOME when set, else the user's entry; nothing when neither says.
std::optional<std::filesystem::path> home_folder();

class Desk {
 public:
  // Starts the engine; throws DeskError when the gazetteer, the rules or the private root
  // cannot be had, RootBusy when another vardelin-desk holds the private root.
  explicit Desk(const Settings& settings);

  // One command of another vardelin-desk carried out by this desk: its requests follow each
  // other with no request of this process in between, its output goes to `console`, `rules`
  // (when given) are those of its folder's opening, and the folder that was open is open again
  // afterwards, as this process left it.
  class Turn {
   public:
    Turn(Desk& desk, const Console& console, std::optional<Json> rules);
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    Desk& m_desk;
    std::unique_lock<std::recursive_mutex> m_lock;
    const Console* m_console;
    std::optional<std::string> m_open_folder;
    std::optional<Json> m_rules;
    bool m_own_rules;
  };

  // Where the command being run reads and writes.
  const Console& console() const { return *m_console; }
  const Settings& settings() const { return m_settings; }

  bool automatic() const {
    return m_use_model && (m_gazetteer.has_value() || m_settings.detector_error);
  }
  // Whether a model was given, so that a preparation may be run with it.
  bool model_available() const { return m_gazetteer.has_value() || m_settings.detector_error; }
  // Starts the engine again with or without the model (when one was given); the folder is then
  // opened again by the next request.
  void use_model(bool enabled);

  // The private root that the engine serves.
  const std::filesystem::path& private_root() const { return m_root; }

  // The engine executable that this desk runs, as given or found.
  const std::filesystem::path& engine() const { return m_engine_path; }

  // Sends a request; progress events draw the bar on the console's error stream.
  Json call(const std::string& method, Json params, Keep keep = Keep::result);
  // Sends a request, handing its progress events to `progress`.
  Json call(const std::string& method, Json params,
            const std::function<void(const Json&)>& progress);

  // Opens the folder unless it is the one already open (which keeps the session's flags,
  // as the desktop application does between its requests).
  Json open(const std::string& folder);

 private:
  Json infer(const std::string& text);
  Json send(const std::string& method, Json params, const EngineHandlers& handlers, Keep keep);
  // Lets the open folder go before this desk opens a folder again on its own.
  void forget_open_folder();
  void start_engine();
  EngineLink& link();

  Settings m_settings;
  std::optional<Gazetteer> m_gazetteer;
  std::optional<Json> m_rules;
  // Held for the life of this engine: one engine at a time over a private root.
  std::unique_ptr<RootLock> m_lock;
  std::filesystem::path m_root;
  std::filesystem::path m_engine_path;
  std::unique_ptr<EngineLink> m_engine;
  std::optional<std::string> m_open_folder;
  // The engine forgets a failed preparation when its folder is opened again, which this desk
  // does on its own after a command on another folder and at a switch of the model; the user,
  // who saw the failure, must still prepare again before exporting. The folders whose last
  // preparation request failed, and those of them that the engine has forgotten since: export
  // is refused there as the engine would have refused it.
  std::set<std::string> m_failures;
  std::set<std::string> m_forgotten_failures;
  bool m_use_model = true;
  // One request at a time, whoever sends it: this process's servers and the commands of others.
  std::recursive_mutex m_mutex;
  const Console* m_console = &process_console();
};

// The engine that a desk with these settings runs, found as the desk finds it but without
// starting anything.
std::filesystem::path engine_of(const Settings& settings);

// The width of the terminal on `fd`, or 0 when it is not one.
size_t terminal_columns(int fd);

}  // namespace vardelin::desk
