// Export of the copies for an assistant, with the report, the instructions and the private
// snapshot of the real values that restoration needs.

#include <stdlib.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <system_error>

#include "common/errors.h"
#include "common/random.h"
#include "common/utf8.h"
#include "restoration/restore.h"
#include "storage/digest.h"
#include "storage/files.h"
#include "vocabulary/vocabulary.h"
#include "workspace/formats.h"
#include "workspace/private_root.h"
#include "workspace/workspace.h"

namespace vardelin {
namespace {

constexpr std::string_view NOTICE_SUFFIX =
    " La détection automatique ne garantit pas l’absence d’informations sensibles.";

// Removes the staging folder and all it holds unless it was renamed into place.
class StagingFolder {
 public:
  explicit StagingFolder(const fs::path& parent) {
    std::string pattern = (parent / ".vardelin-export-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    m_path = pattern;
  }
  ~StagingFolder() {
    std::error_code ec;
    if (!m_path.empty()) {
      fs::remove_all(m_path, ec);
    }
  }
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  const fs::path& path() const { return m_path; }
  void renamed() { m_path.clear(); }

 private:
  fs::path m_path;
};

// A stored output path that stays inside the export folder: relative, no "." or "..".
bool is_safe_relative(const std::string& output) {
  if (output.empty() || output.front() == '/') {
    return false;
  }
  for (const auto& part : fs::path(output)) {
    if (part.empty() || part == "." || part == "..") {
      return false;
    }
  }
  return true;
}

// Writes one copy under the staging folder; refuses a stored output path that would lead
// outside it.
void stage_copy(const fs::path& staging, const std::string& output_path, std::string_view bytes) {
  if (!is_safe_relative(output_path)) {
    refuse("Chemin d’export invalide.");
  }
  const fs::path target = staging / output_path;
  make_private_dir(target.parent_path());
  if (!is_within(resolve_path(target), staging)) {
    refuse("Chemin d’export invalide.");
  }
  atomic_write(target, bytes);
}

}  // namespace

Json Workspace::export_copies(const fs::path& output_in, const std::optional<fs::path>& destination,
                              Publication mode, const std::vector<fs::path>& private_places) {
  // 1. Destination.
  const fs::path output_abs = absolute_path(output_in);
  std::error_code ec;
  if (is_link(output_abs) || fs::exists(fs::symlink_status(output_abs, ec))) {
    refuse("La destination doit être un nouveau dossier.");
  }
  const fs::path output = resolve_path(output_abs);
  // 2. Separation.
  const bool apart = std::none_of(private_places.begin(), private_places.end(),
                                  [&](const fs::path& place) { return overlap(output, place); });
  if (overlap(output, m_source) || overlap(output, m_path) || !apart) {
    refuse("L’export doit être séparé des originaux et de l’espace privé.");
  }
  // 3. Status.
  const Json status_now = status();
  // 4. Model.
  const bool automatic = mode == Publication::automatic;
  if (automatic) {
    if (!m_state.model()) {
      refuse("La publication automatique nécessite le modèle local.");
    }
  }
  // 5. Blocking.
  bool blocked = status_now["inventory_changed"].get<bool>();
  bool publishable = false;
  for (const auto& entry : status_now["files"]) {
    const std::string s = entry["status"].get<std::string>();
    blocked = blocked || s == status::STALE || (s == status::REVIEW_REQUIRED && !automatic);
    publishable =
        publishable || s == status::APPROVED || (automatic && s == status::REVIEW_REQUIRED);
  }
  if (blocked) {
    refuse("Export bloqué : préparer et valider toutes les pièces prises en charge.");
  }
  // 6. Something to publish.
  if (!publishable) {
    refuse("Aucune pièce validée à exporter.");
  }
  // 7. Copies. Each one goes into a staging folder as soon as it is checked, when the parent
  // exists, rather than all being held until the writes: a dossier's copies may run to a
  // gigabyte. Nothing shows before the final rename, and a failure while staging is raised
  // where the writes stand below, so that the refusals keep their order.
  const fs::path parent = output.parent_path();
  std::optional<StagingFolder> staging;
  if (fs::is_directory(parent, ec)) {
    remove_leftovers(parent);
    staging.emplace(parent);
  }
  std::exception_ptr staging_failure;
  const auto stage = [&](const std::string& output_path, std::string_view bytes) {
    if (staging_failure) {
      return;
    }
    try {
      stage_copy(staging->path(), output_path, bytes);
    } catch (...) {
      staging_failure = std::current_exception();
    }
  };
  std::vector<const std::pair<std::string, FileEntry>*> unstaged;
  // The labels that the copies hold, marked by their place in the table of real values: a
  // dossier may hold hundreds of thousands.
  static const Json NO_ORIGINALS = Json::object();
  const Json& originals =
      m_state.originals && m_state.originals->is_object() ? *m_state.originals : NO_ORIGINALS;
  const auto& table = originals.get_ref<const Json::object_t&>();
  std::vector<bool> used(table.size(), false);
  bool label_missing = false;
  Json published = Json::array();
  for (const auto& file : m_state.files) {
    const auto& [relative, entry] = file;
    if (!(entry.status == PieceStatus::approved ||
          (automatic && entry.status == PieceStatus::review_required))) {
      continue;
    }
    std::string bytes = check(relative, entry);
    const std::string output_path = entry_text(entry, &FileEntry::output);
    for (const std::string& label :
         tag_labels(format_of_kind(entry_text(entry, &FileEntry::kind)).copy_text(bytes))) {
      const auto found = table.find(label);
      if (found == table.end()) {
        label_missing = true;
      } else {
        used[static_cast<size_t>(found - table.begin())] = true;
      }
    }
    published.push_back(Json{{"id", entry.id}, {"path", output_path}});
    if (staging) {
      stage(output_path, bytes);
    } else {
      unstaged.push_back(&file);
    }
  }
  // 8. Labels.
  if (label_missing) {
    refuse("Relancez la préparation pour conserver les informations nécessaires à la réinjection.");
  }
  // 9-10. Export id, marker and report.
  const std::string export_id = uuid4_hex();
  const std::string marker = export_marker(export_id);
  Json excluded = Json::array();
  for (const auto& entry : status_now["files"]) {
    if (entry["status"] == status::EXCLUDED) {
      excluded.push_back(Json{{"id", entry["id"]}, {"reason", entry.value("reason", Json())}});
    }
  }
  Json report = Json::object();
  report["schema"] = SCHEMA_VERSION;
  report["export_id"] = export_id;
  report["return_marker"] = marker;
  report["instructions"] = "AGENTS.md";
  report["publication"] = automatic ? "automatic" : "reviewed";
  report["notice"] =
      std::string(automatic ? "Copies préparées automatiquement, sans relecture humaine."
                            : "Copies relues et validées.") +
      std::string(NOTICE_SUFFIX);
  report["files"] = std::move(published);
  report["excluded"] = std::move(excluded);
  // 11. Parent.
  if (!fs::is_directory(parent, ec)) {
    refuse("Le dossier parent de l’export doit exister.");
  }
  // 12-13. Staging, writes, guard and the single rename.
  if (!staging) {
    // The parent appeared during the export: its copies are read again.
    remove_leftovers(parent);
    staging.emplace(parent);
    for (const auto* file : unstaged) {
      stage(entry_text(file->second, &FileEntry::output), check(file->first, file->second));
    }
  }
  if (staging_failure) {
    std::rethrow_exception(staging_failure);
  }
  atomic_write(staging->path() / "index.json", encoded(report));
  atomic_write(staging->path() / "AGENTS.md", agent_instructions(marker));
  write_snapshot(m_path, export_id, m_source.filename().string(),
                 destination ? resolve_path(*destination) : output, originals, used);
  assert_current();
  if (is_link(output) || fs::exists(fs::symlink_status(output, ec))) {
    refuse("La destination existe déjà.");
  }
  fs::rename(staging->path(), output);
  staging->renamed();
  return report;
}

}  // namespace vardelin
