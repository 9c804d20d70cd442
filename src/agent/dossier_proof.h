#pragma once

// What proves that an agent dossier is still as its last preparation found it, kept in
// "dossier-proof.json" in the dossier's agent workspace: the source folder's inventory and the
// stamps of its files, the stamps of the detection-cache files that the preparation read, the
// desktop workspace's state (for its rules) and the agent state that the preparation wrote. While
// all of them stand, preparing again would write the very state that is there, so a reading call
// may go straight to its publication. The file is a cache: anything unreadable, damaged or
// doubtful means "prepare again".
//
//   if (auto kept = DossierProof::load(places); kept && kept->unchanged(current_policy_hash) &&
//       kept->published_intact(record)) { ... }  // the recorded publication stands
//   DossierProof proof = DossierProof::before_preparation(places);  // removes the old proof
//   auto workspace = Workspace::prepare(..., caching_detector(..., proof.keys()));
//   proof.after_preparation(policy_hash, fingerprint);
//   proof.save();

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/detection_cache.h"
#include "agent/registry.h"
#include "common/json.h"
#include "storage/files.h"

namespace vardelin {

namespace fs = std::filesystem;

// The folders and files of one dossier that a preparation reads and writes, all absolute and
// resolved.
struct DossierPlaces {
  fs::path source;         // the source folder
  fs::path workspace;      // the agent workspace
  fs::path desktop_state;  // the desktop workspace's "state.json", which holds the user's rules
  fs::path workspaces;     // the private root, containing folder of both workspaces
  fs::path cache;          // the dossier's detection cache folder
  fs::path root;           // the agent library, containing folder of the cache
  fs::path copies;         // the copies folder, containing folder of the publications
  std::string detector_id;
};

class DossierProof {
 public:
  // Removes the dossier's proof, then notes what the preparation about to run will read: the
  // inventory and stamps of the source folder, the desktop state's stamp and the agent state's
  // digest. Throws std::system_error when the old proof cannot be removed.
  static DossierProof before_preparation(DossierPlaces places);

  // The dossier's proof as last written, or nothing when there is none or it cannot be used.
  static std::optional<DossierProof> load(DossierPlaces places);

  // Where the preparation records the cache keys that it looks up.
  const std::shared_ptr<KeyLog>& keys() const { return m_keys; }

  // Completes the proof once the preparation has written its state, with the state's
  // fingerprint and policy hash. Keeps it only when that preparation found the state that it
  // wrote (so preparing again gives the same state) and every file it read was settled before
  // it began; otherwise the next call prepares again.
  void after_preparation(const std::string& policy_hash, const std::string& fingerprint);

  // True when the inventory, every source file, every cache file read, the agent state and the
  // policy hash are as the proof holds. `current_policy_hash` is asked only when the desktop
  // state's stamp does not prove its rules unchanged.
  bool unchanged(const std::function<std::string()>& current_policy_hash);

  // The fingerprint of the state that the proof covers.
  const std::string& fingerprint() const { return m_fingerprint; }

  // True when every file of a publication record still has its recorded digest: proven by their
  // stamps, as kept by the last check of that publication, or else all read and hashed (and
  // their stamps kept when every one of them is settled).
  bool published_intact(const PublicationRecord& record);

  // Writes the proof when it is complete and something changed since it was read or written; a
  // failed write is ignored (the next call prepares again).
  void save();

 private:
  explicit DossierProof(DossierPlaces places) : m_places(std::move(places)) {}

  struct Proved {
    std::string digest;
    std::optional<FileStamp> stamp;
  };

  fs::path file() const { return m_places.workspace / "dossier-proof.json"; }
  std::vector<uint64_t> fine_devices() const;
  // Reads and hashes the agent state; its digest, and its stamp when read unchanged.
  std::optional<Proved> read_state() const;
  bool state_unchanged();
  // The digest of the source folder's inventory and of its files' stamps, or nothing when a
  // file cannot be stamped, or (with `settled_at`) its stamp is too recent to prove anything.
  std::optional<std::string> sources_digest(const std::optional<int64_t>& settled_at) const;
  // Likewise for the cache files of m_keys.
  std::optional<std::string> detections_digest(const std::optional<int64_t>& settled_at) const;
  Json to_json() const;

  DossierPlaces m_places;
  int64_t m_began = 0;
  bool m_complete = false;
  bool m_changed = false;
  std::shared_ptr<KeyLog> m_keys = std::make_shared<KeyLog>();

  // Stamps are kept as digests of them all: any change means preparing again, whichever file.
  std::optional<std::string> m_state_before;  // digest of the state the preparation found
  Proved m_state;                             // the state it wrote
  std::optional<FileStamp> m_desktop_state;
  std::string m_policy_hash;
  std::string m_fingerprint;
  std::optional<std::string> m_sources;  // of what the preparation found, settled before it
  std::vector<std::string> m_detection_keys;
  std::string m_detections;
  std::string m_published_folder;
  std::optional<std::string> m_published;  // of the files and digests of that publication
};

}  // namespace vardelin
