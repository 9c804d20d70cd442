#pragma once

// One vardelin-desk at a time per private root: every command that starts an engine holds this
// lock while it runs, so that `agent serve` and another command never run two engines over the
// same "registry.json".
//
//   vardelin::desk::RootLock lock(private_root);  // throws DeskError when another one holds it

#include <filesystem>

namespace vardelin::desk {

inline constexpr const char* ROOT_LOCK_NAME = ".vardelin-desk.lock";

inline constexpr const char* ROOT_BUSY =
    "Un autre vardelin-desk utilise déjà cet espace privé (par exemple « agent serve »). "
    "Arrêtez-le avant de lancer cette commande.";

class RootLock {
 public:
  // Takes the lock of the private root (created with mode 0700 when missing). Throws DeskError
  // ROOT_BUSY when another process holds it, and DeskError when the lock file cannot be made.
  explicit RootLock(const std::filesystem::path& private_root);
  // Releases the lock; the file stays, empty.
  ~RootLock();
  RootLock(const RootLock&) = delete;
  RootLock& operator=(const RootLock&) = delete;

 private:
  int m_fd = -1;
};

}  // namespace vardelin::desk
