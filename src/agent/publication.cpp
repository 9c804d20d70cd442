// The automatic publication of AgentLibrary: the dossier's agent workspace prepared with the
// desktop rules and the cached model, exported into a new folder unless nothing changed.

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "agent/detection_cache.h"
#include "agent/dossier_proof.h"
#include "agent/library.h"
#include "agent/registry.h"
#include "common/errors.h"
#include "common/random.h"
#include "storage/digest.h"
#include "storage/files.h"
#include "workspace/policy.h"
#include "workspace/private_root.h"
#include "workspace/workspace.h"

namespace vardelin {
namespace {

constexpr std::string_view DOSSIER_UNAVAILABLE = "Dossier indisponible. Vérifiez-le dans Vardelin.";
constexpr std::string_view NO_MODEL = "Modèle local indisponible. Ouvrez Vardelin.";
constexpr std::string_view NO_CACHE = "Cache local indisponible.";
constexpr std::string_view LINKED_COPIES =
    "Espace de copies indisponible : lien symbolique refusé.";

// A folder with mode 0700 whose parent must already exist.
void make_child_dir(const fs::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::system_error(errno, std::generic_category(), "mkdir " + path.string());
  }
}

// The rules that the user set in the desktop application for this source folder, or none.
Json desktop_rules(const PrivateRoot& private_root, const fs::path& source) {
  try {
    const Workspace desktop(private_root.workspace_of(source));
    return desktop.state().rules;
  } catch (const WorkspaceError&) {
    return Json::object();
  }
}

}  // namespace

Published AgentLibrary::_prepare(const std::string& dossier_id) {
  Json& stored = _entry(Json(dossier_id));
  const RegistryEntry entry(stored);
  const fs::path source(entry.source());
  const fs::path copies(entry.output());
  std::error_code ec;
  if (resolve_path(source) != source || resolve_path(copies) != copies ||
      resolve_path(m_folder) != m_folder ||
      resolve_path(m_private_root.path()) != m_private_root.path() ||
      !fs::is_directory(source, ec)) {
    refuse(DOSSIER_UNAVAILABLE);
  }
  // The registry is a file on disk: an entry edited by hand must not send writes into private
  // storage or into an original folder.
  check_copies_folder(copies);
  if (!m_detector || !m_detector_id) {
    refuse(NO_MODEL);
  }
  const fs::path detections = m_folder / "detections";
  const fs::path cache = detections / dossier_id;
  if (resolve_path(cache) != cache) {
    refuse(NO_CACHE);
  }
  if (!fs::is_directory(detections, ec)) {
    fs::create_directory(detections);
  }
  make_child_dir(cache);

  const DossierPlaces places{source,
                             m_private_root.agent_workspace(dossier_id),
                             m_private_root.workspace_of(source) / "state.json",
                             m_private_root.path(),
                             cache,
                             m_folder,
                             copies,
                             *m_detector_id};
  const std::optional<PublicationRecord> record = entry.publication();
  const auto recorded = [&] { return Published{record->report(), record->folder()}; };
  // A dossier proved unchanged since its last preparation would be prepared into the very state
  // that is there: its publication stands without preparing again.
  if (record) {
    std::optional<DossierProof> proof = DossierProof::load(places);
    if (proof && proof->unchanged([&] {
          return policy_hash(desktop_rules(m_private_root, source), m_detector_id);
        }) &&
        record->fingerprint() == proof->fingerprint() && proof->published_intact(*record)) {
      proof->save();
      return recorded();
    }
  }

  DossierProof proof = DossierProof::before_preparation(places);
  const Json rules = desktop_rules(m_private_root, source);
  // The cache's answers are also read ahead, on the preparation's loading thread.
  const auto workspace = Workspace::prepare(
      source, places.workspace, rules, {},
      caching_detector(m_detector, *m_detector_id, cache, m_folder, proof.keys()), m_detector_id,
      stored_answers(*m_detector_id, cache, m_folder, proof.keys()));
  const WorkspaceState& state = workspace->state();
  const std::string fingerprint =
      digest(encoded(Json::array({*state.policy_hash, files_json(state.files)})));
  proof.after_preparation(*state.policy_hash, fingerprint);

  if (record && record->fingerprint() == fingerprint && proof.published_intact(*record)) {
    proof.save();
    return recorded();
  }

  const fs::path dossier_copies = copies / dossier_id;
  const fs::path folder = dossier_copies / uuid4_hex().substr(0, 12);
  if (resolve_path(folder) != folder || !is_within(folder, copies)) {
    refuse(LINKED_COPIES);
  }
  make_child_dir(dossier_copies);
  Json report = workspace->export_copies(folder, std::nullopt, Publication::automatic);

  Json hashes = Json::object();
  const auto hash = [&](const std::string& relative) {
    hashes[relative] = digest(read_regular(folder / relative, copies));
  };
  for (const auto& file : report.at("files")) {
    hash(file.at("path").get<std::string>());
  }
  hash("index.json");
  hash("AGENTS.md");

  set_publication(stored, PublicationRecord::make(fingerprint, folder, report, std::move(hashes)));
  _save();
  proof.save();
  return Published{std::move(report), folder};
}

}  // namespace vardelin
