/*
 * Keeps the registry of authorised folders in memory as m_entries, tied to the file on disk by the
 * digest of its bytes as last read or written. The constructor makes and checks the library
 * folder, then loads the registry once. register_folder and revoke change m_entries and persist
 * them through _save. _save refuses to overwrite a file that another writer changed, and adopts
 * that writer's entries instead. The overlap checks keep sources, copies folders and private
 * storage apart, both among themselves and against every registered entry.
 */
#include "agent/library.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "agent/registry.h"
#include "common/errors.h"
#include "common/random.h"
#include "storage/digest.h"
#include "storage/files.h"

namespace vardelin {
namespace {

constexpr std::string_view NO_LINKS = "Choisissez des dossiers locaux sans liens symboliques.";
constexpr std::string_view KEEP_APART =
    "Séparez les originaux, les copies et l’espace privé de Vardelin.";
constexpr std::string_view COPIES_APART =
    "Les copies doivent rester séparées de tous les originaux.";
constexpr std::string_view OTHER_COPIES =
    "Ce dossier est déjà connecté à un autre espace de copies.";

}  // namespace

AgentLibrary::AgentLibrary(const PrivateRoot& private_root, Detector detector,
                           std::optional<std::string> detector_id)
    : m_private_root(private_root),
      m_folder(resolve_path(private_root.agent_library())),
      m_detector(std::move(detector)),
      m_detector_id(std::move(detector_id)),
      m_registry(m_folder / "registry.json") {
  make_private_dir(m_folder);
  // Both folders are checked after the make, so a path that names an existing file is caught here.
  for (const auto& folder : {m_folder, m_private_root.path()}) {
    // An existing file of that name is no folder to keep anything in.
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
      throw std::system_error(std::make_error_code(std::errc::not_a_directory), folder.string());
    }
  }
  // With no file, m_entries stays an empty object and m_registry_digest stays empty, which _save
  // reads as "no file expected".
  if (const auto bytes = registry_bytes()) {
    m_entries = parse_json(*bytes);
    if (!m_entries.is_object()) {
      throw InvalidValue("registry.json does not hold a JSON object");
    }
    m_registry_digest = digest(*bytes);
  }
}

std::optional<std::string> AgentLibrary::registry_bytes() const {
  std::error_code ec;
  // symlink_status makes a link named registry.json count as present, so read_regular judges it
  // instead of the link being followed. A failed stat yields file_type::none, which counts as
  // absent.
  if (!fs::exists(fs::symlink_status(m_registry, ec))) {
    return std::nullopt;
  }
  return read_regular(m_registry, m_folder);
}

void AgentLibrary::check_copies_folder(const fs::path& output) const {
  if (overlap(output, m_folder) || overlap(output, m_private_root.path())) {
    refuse(KEEP_APART);
  }
  for (const auto& [id, entry] : m_entries.items()) {
    if (overlap(output, fs::path(RegistryEntry(entry).source()))) {
      refuse(COPIES_APART);
    }
  }
}

Json AgentLibrary::register_folder(const Json& source_param, const Json& output_param) {
  const fs::path source_given = absolute_path(text_of(source_param));
  const fs::path output_given = absolute_path(text_of(output_param));
  std::error_code ec;
  // Links are judged on the paths as given, before resolve_path could follow them.
  if (is_link(source_given) || is_link(output_given) || !fs::is_directory(source_given, ec)) {
    refuse(NO_LINKS);
  }
  const fs::path source = resolve_path(source_given);
  const fs::path output = resolve_path(output_given);
  for (const auto& place : {m_folder, m_private_root.path()}) {
    if (overlap(source, place) || overlap(output, place)) {
      refuse(KEEP_APART);
    }
  }
  if (overlap(source, output)) {
    refuse(COPIES_APART);
  }
  // Every registered entry, enabled or not, is checked: the new source against its copies folder,
  // and the new copies folder against its source.
  for (const auto& [id, entry] : m_entries.items()) {
    if (overlap(source, fs::path(RegistryEntry(entry).output())) ||
        overlap(output, fs::path(RegistryEntry(entry).source()))) {
      refuse(COPIES_APART);
    }
  }
  // Entries are matched on the resolved source string. The same pair re-enables the existing id,
  // while another copies folder for that source is refused.
  for (auto& [id, entry] : m_entries.items()) {
    if (RegistryEntry(entry).source() != source.string()) {
      continue;
    }
    if (RegistryEntry(entry).output() != output.string()) {
      refuse(OTHER_COPIES);
    }
    set_enabled(entry, true);
    _save();
    return Json{{"id", id}};
  }
  // The copies folder is made only for a new entry.
  make_private_dir(output);
  std::string id;
  // Ids are drawn again until unused, so a collision of the shortened uuid never replaces an
  // entry.
  do {
    id = std::string(DOSSIER_ID_PREFIX) + uuid4_hex().substr(0, DOSSIER_ID_DIGITS);
  } while (m_entries.contains(id));
  m_entries[id] = RegistryEntry::make(source, output);
  _save();
  return Json{{"id", id}};
}

Json AgentLibrary::revoke(const Json& dossier_id) {
  // _entry accepts only enabled entries, so revoking a dossier that is already disabled is
  // refused.
  set_enabled(_entry(dossier_id), false);
  _save();
  Json result = Json::object();
  result["id"] = dossier_id;
  result["enabled"] = false;
  return result;
}

Json AgentLibrary::local_state() const {
  Json dossiers = Json::array();
  for (const auto& [id, entry] : m_entries.items()) {
    Json item = Json::object();
    item["id"] = id;
    RegistryEntry(entry).list_into(item);
    dossiers.push_back(std::move(item));
  }
  return Json{{"dossiers", std::move(dossiers)}};
}

Json& AgentLibrary::_entry(const Json& dossier_id) {
  if (dossier_id.is_string() && is_dossier_id(dossier_id.get_ref<const std::string&>())) {
    const auto it = m_entries.find(dossier_id.get<std::string>());
    if (it != m_entries.end() && RegistryEntry(*it).enabled()) {
      return *it;
    }
  }
  // refuse throws, which is why nothing is returned after it.
  refuse(DOSSIER_NOT_AUTHORISED);
}

void AgentLibrary::_save() {
  // Written from memory, the registry would undo whatever another writer put in the file since.
  const auto on_disk = registry_bytes();
  std::optional<std::string> disk_digest;
  if (on_disk) {
    disk_digest = digest(*on_disk);
  }
  // For example, two libraries read digest D, and the first saves, moving the file to D'. The
  // second then finds D' against its D, takes those entries, throws REGISTRY_CHANGED and applies
  // its change on retry. A file deleted since reading also mismatches.
  if (disk_digest != m_registry_digest) {
    // Its entries are taken as they now are, so that a retry builds on them.
    Json entries = on_disk ? parse_json(*on_disk) : Json::object();
    if (!entries.is_object()) {
      throw InvalidValue("registry.json does not hold a JSON object");
    }
    m_entries = std::move(entries);
    m_registry_digest = std::move(disk_digest);
    refuse(REGISTRY_CHANGED);
  }
  std::string bytes = encoded(m_entries);
  atomic_write(m_registry, bytes, Durability::durable);
  // The digest of the written bytes becomes the one that the next _save compares against.
  m_registry_digest = digest(bytes);
}

}  // namespace vardelin
