#pragma once

// The documents of "registry.json": one entry per folder authorised for agents, under its
// dossier id, and the record of its last publication. Typed views over the stored JSON, so that
// the members are named here only. An entry edited by hand fails where a member is read, as it
// always did: a view reads through the same look-ups, it does not validate the file up front.
//
//   const RegistryEntry entry(registry.at(id));
//   if (entry.enabled()) { use(entry.source(), entry.output()); }
//   if (const auto record = entry.publication()) { use(record->folder(), record->hashes()); }

#include <filesystem>
#include <optional>
#include <string>

#include "common/json.h"

namespace vardelin {

// The record of a dossier's last publication: its fingerprint, the folder written, the export
// report and the digest of every file of the folder.
class PublicationRecord {
 public:
  explicit PublicationRecord(const Json& stored) : m_stored(&stored) {}

  // A new record, as it is stored.
  static Json make(const std::string& fingerprint, const std::filesystem::path& folder,
                   const Json& report, Json hashes);

  // The fingerprint as stored (compared with the one a preparation computes).
  const Json& fingerprint() const;
  std::filesystem::path folder() const;
  const Json& report() const;
  // Relative path -> digest.
  const Json& hashes() const;

 private:
  const Json* m_stored;
};

// One authorised folder, read.
class RegistryEntry {
 public:
  explicit RegistryEntry(const Json& stored) : m_stored(&stored) {}

  // A new entry, enabled, as it is stored.
  static Json make(const std::filesystem::path& source, const std::filesystem::path& output);

  std::string source() const;
  std::string output() const;
  // True only when the entry is an object whose "enabled" is true.
  bool enabled() const;
  // Puts "source", "output" and "enabled" into `item` as the file holds them, for the
  // application's listing.
  void list_into(Json& item) const;
  // The last publication, when there is one.
  std::optional<PublicationRecord> publication() const;
  // The last publication, which the caller knows is there (a JSON out_of_range otherwise).
  PublicationRecord last_publication() const;

 private:
  const Json* m_stored;
};

// Changes to a stored entry.
void set_enabled(Json& entry, bool enabled);
void set_publication(Json& entry, Json record);

}  // namespace vardelin
