/*
 * Keeps, per relative path, the digests and file stamps under which a piece's source and copy last
 * matched, so that a check can skip reading them. The constructor loads these proofs from the
 * checks file, proven compares against them, and record adds new ones and marks the set changed.
 * save writes the file back only when something changed, so call it after the records it should
 * keep. remember_source and remembered_source hold source reads in memory only and are never
 * written.
 */
#include "workspace/piece_checks.h"

#include <system_error>
#include <utility>

#include "common/errors.h"
#include "common/json.h"
#include "storage/stamps.h"

namespace vardelin {

PieceChecks::PieceChecks(std::filesystem::path file, std::vector<uint64_t> fine_devices)
    : m_file(std::move(file)), m_fine_devices(std::move(fine_devices)) {
  try {
    const Json doc = parse_json(read_regular(m_file, m_file.parent_path(), MAX_STATE_BYTES));
    // A file of another schema or shape is not an error: it leaves no proofs, as on a first run.
    if (!doc.is_object() || doc.value("schema", 0) != SCHEMA_VERSION || !doc.contains("pieces") ||
        !doc["pieces"].is_array()) {
      return;
    }
    // [relative path, source digest, copy digest, source stamp, copy stamp] per piece.
    for (const Json& proof : doc["pieces"]) {
      if (!proof.is_array() || proof.size() != 5 || !proof[0].is_string() ||
          !proof[1].is_string() || !proof[2].is_string()) {
        // One malformed entry throws, and the catch below then drops every proof read so far; a
        // repeated path keeps its last entry.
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
  // All four must match, so a changed digest or any stamp change on either file means the piece is
  // read again.
  return p.source_hash == source_hash && p.output_hash == output_hash && p.source == source &&
         p.copy == copy;
}

void PieceChecks::record(const std::string& relative, const std::string& source_hash,
                         const std::string& output_hash, const FileStamp& source,
                         const FileStamp& copy, int64_t began_ns) {
  // A proof already held as it is leaves m_changed untouched, so save writes nothing for it.
  if (!settled(source, began_ns, m_fine_devices) || !settled(copy, began_ns, m_fine_devices) ||
      proven(relative, source_hash, output_hash, source, copy)) {
    return;
  }
  m_proofs[relative] = {source_hash, output_hash, source, copy};
  m_changed = true;
}

void PieceChecks::remember_source(const std::string& relative, std::string source_hash,
                                  const FileStamp& stamp, int64_t began_ns) {
  if (settled(stamp, began_ns, m_fine_devices)) {
    m_sources[relative] = {std::move(source_hash), stamp};
  }
}

const FileStamp* PieceChecks::remembered_source(const std::string& relative,
                                                const std::string& source_hash) const {
  const auto found = m_sources.find(relative);
  return found != m_sources.end() && found->second.first == source_hash ? &found->second.second
                                                                        : nullptr;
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
    // m_changed is cleared only after a successful write, so a failed write is tried again at the
    // next save.
    atomic_write(m_file, write_json(doc, JsonLayout::wire));
    m_changed = false;
  } catch (const std::system_error&) {
    // A cache: the pieces are read again next time.
  }
}

}  // namespace vardelin
