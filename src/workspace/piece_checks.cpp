#include "workspace/piece_checks.h"

#include <time.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "common/errors.h"
#include "common/json.h"

namespace vardelin {
namespace {

// Older than this, a stamp can no longer be the same after a change: FAT keeps file times to
// two seconds, network and user-space file systems to whatever their server keeps.
constexpr int64_t SECOND_NS = 1000000000;
constexpr int64_t SETTLED_NS = 2 * SECOND_NS;

Json stamp_json(const FileStamp& s) {
  return Json::array({s.device, s.inode, s.size, s.mtime_ns, s.ctime_ns});
}

FileStamp stamp_from(const Json& j) {
  if (!j.is_array() || j.size() != 5) {
    throw InvalidValue("stamp");
  }
  for (size_t i = 0; i < 3; ++i) {
    if (!j[i].is_number_unsigned()) {
      throw InvalidValue("stamp");
    }
  }
  for (size_t i = 3; i < 5; ++i) {
    if (!j[i].is_number_integer()) {
      throw InvalidValue("stamp");
    }
  }
  return {j[0].get<uint64_t>(), j[1].get<uint64_t>(), j[2].get<uint64_t>(), j[3].get<int64_t>(),
          j[4].get<int64_t>()};
}

}  // namespace

PieceChecks::PieceChecks(std::filesystem::path file, std::vector<uint64_t> fine_devices)
    : m_file(std::move(file)), m_fine_devices(std::move(fine_devices)) {
  try {
    const Json doc = parse_json(read_regular(m_file, m_file.parent_path(), MAX_STATE_BYTES));
    if (!doc.is_object() || doc.value("schema", 0) != SCHEMA_VERSION || !doc.contains("pieces") ||
        !doc["pieces"].is_array()) {
      return;
    }
    // [relative path, source digest, copy digest, source stamp, copy stamp] per piece.
    for (const Json& proof : doc["pieces"]) {
      if (!proof.is_array() || proof.size() != 5 || !proof[0].is_string() ||
          !proof[1].is_string() || !proof[2].is_string()) {
        throw InvalidValue("proof");
      }
      m_proofs[proof[0].get<std::string>()] = {proof[1].get<std::string>(),
                                               proof[2].get<std::string>(), stamp_from(proof[3]),
                                               stamp_from(proof[4])};
    }
  } catch (const InvalidValue&) {
    m_proofs.clear();
  } catch (const std::system_error&) {
    m_proofs.clear();
  }
}

bool PieceChecks::proven(const std::string& relative, const std::string& source_hash,
                         const std::string& output_hash, const FileStamp& source,
                         const FileStamp& copy) const {
  const auto found = m_proofs.find(relative);
  if (found == m_proofs.end()) {
    return false;
  }
  const Proof& p = found->second;
  return p.source_hash == source_hash && p.output_hash == output_hash && p.source == source &&
         p.copy == copy;
}

bool PieceChecks::settled(const FileStamp& s, int64_t began_ns) const {
  // Times with nanoseconds on a file system that keeps them to the kernel's clock tick; whole
  // seconds are an inode without room for them (ext3's), which keeps seconds only.
  const bool fine =
      std::find(m_fine_devices.begin(), m_fine_devices.end(), s.device) != m_fine_devices.end() &&
      s.mtime_ns % SECOND_NS != 0 && s.ctime_ns % SECOND_NS != 0;
  const int64_t settle = fine ? FINE_SETTLED_NS : SETTLED_NS;
  return s.mtime_ns < began_ns - settle && s.ctime_ns < began_ns - settle;
}

void PieceChecks::record(const std::string& relative, const std::string& source_hash,
                         const std::string& output_hash, const FileStamp& source,
                         const FileStamp& copy, int64_t began_ns) {
  if (!settled(source, began_ns) || !settled(copy, began_ns) ||
      proven(relative, source_hash, output_hash, source, copy)) {
    return;
  }
  m_proofs[relative] = {source_hash, output_hash, source, copy};
  m_changed = true;
}

void PieceChecks::save() {
  if (!m_changed) {
    return;
  }
  Json pieces = Json::array();
  for (const auto& [relative, p] : m_proofs) {
    pieces.push_back(Json::array(
        {relative, p.source_hash, p.output_hash, stamp_json(p.source), stamp_json(p.copy)}));
  }
  const Json doc = Json{{"schema", SCHEMA_VERSION}, {"pieces", std::move(pieces)}};
  try {
    atomic_write(m_file, write_json(doc, JsonLayout::wire));
    m_changed = false;
  } catch (const std::system_error&) {
    // A cache: the pieces are read again next time.
  }
}

int64_t PieceChecks::now_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec * int64_t{1000000000} + now.tv_nsec;
}

}  // namespace vardelin
