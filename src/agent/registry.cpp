/*
 * Builds the stored JSON of registry entries and publication records and reads it back through
 * views. Each view holds a pointer to the stored Json, which must outlive it, and reads members
 * with at() on every call. A missing member therefore throws only when it is read.
 */
#include "agent/registry.h"

namespace vardelin {

Json PublicationRecord::make(const std::string& fingerprint, const std::filesystem::path& folder,
                             const Json& report, Json hashes) {
  Json record = Json::object();
  record["fingerprint"] = fingerprint;
  record["folder"] = folder.string();
  record["report"] = report;
  record["hashes"] = std::move(hashes);
  return record;
}

// Returned as Json rather than a string, so callers compare it with a computed fingerprint
// directly.
const Json& PublicationRecord::fingerprint() const {
  return m_stored->at("fingerprint");
}

std::filesystem::path PublicationRecord::folder() const {
  return std::filesystem::path(m_stored->at("folder").get<std::string>());
}

const Json& PublicationRecord::report() const {
  return m_stored->at("report");
}

const Json& PublicationRecord::hashes() const {
  return m_stored->at("hashes");
}

Json RegistryEntry::make(const std::filesystem::path& source, const std::filesystem::path& output) {
  Json entry = Json::object();
  entry["source"] = source.string();
  entry["output"] = output.string();
  entry["enabled"] = true;
  return entry;
}

std::string RegistryEntry::source() const {
  return m_stored->at("source").get<std::string>();
}

std::string RegistryEntry::output() const {
  return m_stored->at("output").get<std::string>();
}

// Unlike the other readers, this one never throws: a non-object entry or a missing "enabled" reads
// as disabled.
bool RegistryEntry::enabled() const {
  if (!m_stored->is_object()) {
    return false;
  }
  const auto found = m_stored->find("enabled");
  return found != m_stored->end() && *found == true;
}

// Each value is copied as stored, and a missing key throws from at().
void RegistryEntry::list_into(Json& item) const {
  for (const char* key : {"source", "output", "enabled"}) {
    item[key] = m_stored->at(key);
  }
}

PublicationRecord RegistryEntry::last_publication() const {
  return PublicationRecord(m_stored->at("publication"));
}

void set_enabled(Json& entry, bool enabled) {
  entry["enabled"] = enabled;
}

// A missing "publication" gives nothing, where last_publication would throw.
std::optional<PublicationRecord> RegistryEntry::publication() const {
  const auto found = m_stored->find("publication");
  if (found == m_stored->end()) {
    return std::nullopt;
  }
  return PublicationRecord(*found);
}

// Replaces any earlier record whole, so only the last publication is kept.
void set_publication(Json& entry, Json record) {
  entry["publication"] = std::move(record);
}

}  // namespace vardelin
