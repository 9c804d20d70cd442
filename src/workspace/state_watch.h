#pragma once

// Tells cheaply whether "state.json" is unchanged since it was last verified by hashing,
// so that the per-piece guard of a large status does not hash the state again each time.
// It trusts nothing it cannot prove: any kernel event on the file, any difference in its
// status (device, inode, size, times), or a watch that cannot be set up means "verify".

#include <sys/stat.h>

#include <filesystem>

#include "storage/fd.h"

namespace vardelin {

class StateWatch {
 public:
  // Watches `file` (inside a folder that exists).
  explicit StateWatch(const std::filesystem::path& file);
  ~StateWatch();
  StateWatch(const StateWatch&) = delete;
  StateWatch& operator=(const StateWatch&) = delete;

  // True when the file is provably unchanged since the last successful verification.
  bool unchanged();
  // Call before reading the file for a verification.
  void begin_verification();
  // Call after the read bytes matched the expected digest.
  void end_verification();
  // Forget any earlier verification (after this process wrote the file itself).
  void invalidate() { m_trusted = false; }

 private:
  // Reads pending events; returns true when one of them may concern the file.
  bool drain();
  bool stat_file(struct stat& st) const;

  std::filesystem::path m_file;
  UniqueFd m_fd;
  bool m_trusted = false;
  bool m_have_before = false;
  struct stat m_before {};
  struct stat m_stamp {};
};

}  // namespace vardelin
