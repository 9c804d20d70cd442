#pragma once

// One engine per private root for its whole life, and no engine that outlives the application
// that started it: an engine left behind would rewrite the registry and the states from what it
// holds in memory, over the changes of the engine that replaced it.
//
//   vardelin::EngineLock lock(private_root);  // throws WorkspaceError ENGINE_BUSY
//   vardelin::end_with_parent();

#include <filesystem>
#include <string_view>

#include "storage/fd.h"

namespace vardelin {

inline constexpr std::string_view ENGINE_BUSY =
    "Un autre moteur Vardelin utilise déjà cet espace privé. Fermez l’application qui l’a lancé "
    "avant d’en démarrer un autre.";

// The lock file, inside the private root.
inline constexpr std::string_view ENGINE_LOCK_NAME = ".vardelin-engine.lock";

class EngineLock {
 public:
  // Takes the lock of an existing private root without waiting.
  // Throws WorkspaceError ENGINE_BUSY while another process holds it, std::system_error when
  // the lock file cannot be made. The system releases the lock when the process ends, however.
  explicit EngineLock(const std::filesystem::path& private_root);

 private:
  UniqueFd m_fd;
};

// Has the system end this process as soon as its parent goes, where it offers that (Linux);
// elsewhere the end of standard input remains the only sign. The signal comes when the thread
// that started the engine ends, so an application starts it from a thread that lives as long.
void end_with_parent();

}  // namespace vardelin
