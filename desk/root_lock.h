#pragma once

// One vardelin-desk at a time per private root: every command that starts an engine holds this
// lock while it runs, so that `agent serve` and another command never run two engines over the
// same "registry.json".
//
//   vardelin::desk::RootLock lock(private_root);  // throws RootBusy when another one holds it
//   if (root_lock_held(private_root)) { /* hand the command to the one that holds it */ }

#include <filesystem>

#include "desk/errors.h"

namespace vardelin::desk {

inline constexpr const char* ROOT_LOCK_NAME = ".vardelin-desk.lock";

inline constexpr const char* ROOT_BUSY =
    "Un autre vardelin-desk utilise déjà cet espace privé (par exemple « agent serve »). "
    "Arrêtez-le avant de lancer cette commande.";

// The lock is held by another process; the message is ROOT_BUSY.
class RootBusy : public DeskError {
 public:
  RootBusy() : DeskError(ROOT_BUSY) {}
};

// Whether another process holds the lock of the private root; makes nothing.
bool root_lock_held(const std::filesystem::path& private_root);

class RootLock {
 public:
  // Takes the lock of the private root (created with mode 0700 when missing). Throws RootBusy
  // when another process holds it, and DeskError when the lock file cannot be made.
  explicit RootLock(const std::filesystem::path& private_root);
  // Releases the lock; the file stays, empty.
  ~RootLock();
  RootLock(const RootLock&) = delete;
  RootLock& operator=(const RootLock&) = delete;

 private:
  int m_fd = -1;
};

}  // namespace vardelin::desk
