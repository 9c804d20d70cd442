#pragma once

// What the checks of a workspace's pieces proved, kept in "checks.json" beside the state: a
// piece whose source and copy still show the stamps they had when their bytes last matched the
// state's digests is current without reading them again. A stamp is kept only once it is older
// than the granularity of file times (a rewrite within the same tick keeps it): a few
// milliseconds on the local file systems that keep nanoseconds, two seconds elsewhere. The file is
// a cache that the engine can always make again: unreadable or damaged, it is ignored.
//
//   PieceChecks checks(work / "checks.json");
//   if (!checks.proven(relative, source_hash, output_hash, source_stamp, copy_stamp)) { ... }
//   checks.record(relative, source_hash, output_hash, read_source.stamp, read_copy.stamp, t0);
//   checks.save();
//
// A preparation that has just read a source hands its read over (remember_source), so that the
// check which follows it reads only the copy that the preparation wrote.

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "storage/files.h"

namespace vardelin {

class PieceChecks {
 public:
  // Loads what the file holds; anything unreadable is taken as nothing proved. Stamps of the
  // `fine_devices` (see fine_time_device) settle sooner (see settled in storage/stamps.h).
  explicit PieceChecks(std::filesystem::path file, std::vector<uint64_t> fine_devices = {});

  // True when the piece was proved with these digests and its files still show these stamps.
  bool proven(const std::string& relative, const std::string& source_hash,
              const std::string& output_hash, const FileStamp& source, const FileStamp& copy) const;

  // Records that the bytes of both files, read with these stamps at a check that began at
  // `began_ns` (wall clock), matched the digests; stamps too recent to prove anything are not
  // kept.
  void record(const std::string& relative, const std::string& source_hash,
              const std::string& output_hash, const FileStamp& source, const FileStamp& copy,
              int64_t began_ns);

  // Remembers, in memory only, that the source's bytes read with this stamp at a read that
  // began at `began_ns` had this digest; a stamp too recent to prove anything is not kept.
  void remember_source(const std::string& relative, std::string source_hash, const FileStamp& stamp,
                       int64_t began_ns);

  // The stamp of the remembered read of the source when that read had this digest: the source
  // still holds those bytes while it shows that stamp. Null otherwise.
  const FileStamp* remembered_source(const std::string& relative,
                                     const std::string& source_hash) const;

  // Writes the file when something new was recorded since it was read or written; a failed
  // write is ignored (the next check reads the files again).
  void save();

 private:
  struct Proof {
    std::string source_hash;
    std::string output_hash;
    FileStamp source;
    FileStamp copy;
  };

  std::filesystem::path m_file;
  std::vector<uint64_t> m_fine_devices;
  std::unordered_map<std::string, Proof> m_proofs;
  std::unordered_map<std::string, std::pair<std::string, FileStamp>> m_sources;
  bool m_changed = false;
};

}  // namespace vardelin
