/*
 * Keeps the state of one desktop session: the chosen source folder, its workspace under the
 * private root, the redaction rules in force and the last restored preview. open selects a folder
 * and loads any workspace already stored for it. prepare builds the workspace by running
 * detection, and the preview, approve, alias and export calls refuse until one exists. Most calls
 * answer with session_state, the JSON the interface shows. Restoration takes two calls:
 * restore_preview rebuilds a text from an export snapshot and keeps it, and restore_save writes
 * that kept text only when the caller sends back its revision.
 */
#include "desktop/session.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "common/errors.h"
#include "common/unicode.h"
#include "common/utf8.h"
#include "redaction/rules.h"
#include "restoration/restore.h"
#include "storage/digest.h"
#include "storage/files.h"
#include "workspace/formats.h"

namespace vardelin {
namespace {

constexpr std::string_view NO_FOLDER = "Choisissez d’abord un dossier.";
constexpr std::string_view NOT_PREPARED = "Lancez d’abord le traitement du dossier.";
constexpr std::string_view TERM_REFUSED =
    "Sélectionnez un passage de 1 à 2 000 caractères à caviarder.";
constexpr std::string_view SNAPSHOT_NOT_FOUND =
    "Correspondance locale introuvable pour cet export. Utilisez l’ordinateur qui a préparé ce "
    "dossier.";
constexpr std::string_view SNAPSHOT_INVALID = "La correspondance privée est invalide.";
constexpr size_t MAX_TERM_CHARS = 2000;

// Every refusal goes out as a WorkspaceError carrying a user-facing message, unlike InvalidValue,
// which gets the gateway's generic message.
[[noreturn]] void refuse(std::string_view message) { throw WorkspaceError(std::string(message)); }

// A parameter of the wrong JSON type: answered with the gateway's generic message.
const std::string& text_param(const Json& value) {
  if (!value.is_string()) {
    throw InvalidValue("parameter must be a string");
  }
  // The reference points into the caller's Json and stays valid only while that value lives.
  return value.get_ref<const std::string&>();
}

// Runs an operation whose plain validation messages are meant for the user.
template <typename F>
auto shown_to_user(F&& f) {
  // Only ValidationError is rewrapped so that its message reaches the user; any other exception
  // passes through unchanged.
  try {
    return f();
  } catch (const ValidationError& e) {
    throw WorkspaceError(e.what());
  }
}

// Folders directly under the private root, links to folders followed, dot names included.
std::vector<fs::path> workspace_folders(const fs::path& private_root) {
  std::vector<fs::path> out;
  std::error_code ec;
  // The iterator reports errors through ec instead of throwing, so the loop stops at the first
  // failure and the check below rethrows it.
  for (fs::directory_iterator it(private_root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // A path whose type cannot be read leaves type_ec set and is skipped as not a folder.
    if (fs::is_directory(it->path(), type_ec)) {
      out.push_back(it->path());
    }
  }
  if (ec) {
    throw std::system_error(ec, "list " + private_root.string());
  }
  // Sorting gives a fixed order whatever order the file system returns.
  std::sort(out.begin(), out.end());
  return out;
}

bool is_whole_tag(const std::string& label) {
  // The label is wrapped in brackets, so "X" is tested as "[X]", and the match must span the whole
  // string, not just part of it.
  const std::u32string tag = U"[" + decode_utf8(label) + U"]";
  const auto m = tag_pattern().search(tag);
  return m && m->start == 0 && m->end == tag.size();
}

}  // namespace

DesktopSession::DesktopSession(const fs::path& private_root, Detector detector,
                               std::optional<std::string> detector_id)
    : m_private_root(resolve_path(private_root)),
      m_detector(std::move(detector)),
      m_detector_id(std::move(detector_id)) {}

DesktopSession::~DesktopSession() = default;

Workspace& DesktopSession::require_workspace() {
  if (!m_workspace) {
    refuse(NOT_PREPARED);
  }
  return *m_workspace;
}

Json DesktopSession::open(const Json& source_param, const Json& rules) {
  const fs::path given = absolute_path(text_param(source_param));
  std::error_code ec;
  // A link is refused even when it points to a folder, so only a real directory is taken as the
  // source.
  if (is_link(given) || !fs::is_directory(given, ec)) {
    refuse("Choisissez un dossier présent sur cet ordinateur.");
  }
  const fs::path source = resolve_path(given);
  // The workspace folder name is the first 24 characters of the digest of the resolved source
  // path, so the same folder always maps to the same workspace.
  const fs::path work_path = m_private_root / digest(source.string()).substr(0, 24);
  std::unique_ptr<Workspace> workspace;
  // symlink_status also counts a dangling link as present, so such an entry is loaded and may fail
  // rather than be passed over.
  if (fs::exists(fs::symlink_status(work_path, ec))) {
    // Loaded before anything changes, so a refused workspace leaves the session as it was.
    workspace = std::make_unique<Workspace>(work_path);
  }
  // The members change only after the workspace loads; if loading throws, the previous folder,
  // workspace and rules stay in place.
  m_source = source;
  m_work_path = work_path;
  m_workspace = std::move(workspace);
  m_processing_failed = false;
  // Rules passed with the call take precedence, then the rules saved in the workspace, then an
  // empty object.
  if (!rules.is_null()) {
    m_rules = rules;
  } else if (m_workspace) {
    m_rules = m_workspace->state()["rules"];
  } else {
    m_rules = Json::object();
  }
  return session_state();
}

Json DesktopSession::state() {
  if (!m_source) {
    refuse(NO_FOLDER);
  }
  return session_state();
}

Json DesktopSession::session_state() {
  Json out = Json::object();
  Json originals = Json::object();
  Json suggestions = Json::array();
  if (m_workspace) {
    Json status = m_workspace->status();
    // Names are paired by position: the n-th status entry gets the n-th key of the stored files,
    // so both must list files in the same order.
    auto entries = m_workspace->state()["files"].items().begin();
    for (auto& file : status["files"]) {
      file["name"] = entries.key();
      ++entries;
    }
    out = std::move(status);
    const Json& st = m_workspace->state();
    // Archived originals are copied first, and current originals overwrite any label they share.
    if (st.contains("archived_originals") && st["archived_originals"].is_object()) {
      originals = st["archived_originals"];
    }
    if (st.contains("originals") && st["originals"].is_object()) {
      for (const auto& [label, value] : st["originals"].items()) {
        originals[label] = value;
      }
    }
    suggestions = m_workspace->duplicate_suggestions();
  } else {
    // Without a workspace the folder's inventory is listed as pending, numbered in inventory order
    // ("pending-0", "pending-1", ...), and every count is zero.
    Json files = Json::array();
    size_t position = 0;
    for (const auto& [relative, kind] : inventory(*m_source)) {
      Json f = Json::object();
      f["id"] = "pending-" + std::to_string(position++);
      f["name"] = relative;
      f["status"] = "pending";
      files.push_back(std::move(f));
    }
    out["files"] = std::move(files);
    Json counts = Json::object();
    for (const char* s : {"review_required", "approved", "stale", "excluded"}) {
      counts[s] = 0;
    }
    out["counts"] = std::move(counts);
    out["inventory_changed"] = false;
  }
  out["source"] = m_source->string();
  out["name"] = m_source->filename().string();
  out["rules"] = m_rules;
  out["prepared"] = m_workspace != nullptr;
  out["automatic"] = static_cast<bool>(m_detector);
  out["originals"] = std::move(originals);
  out["suggestions"] = std::move(suggestions);
  return out;
}

Json DesktopSession::prepare(const Json& rules, const ProgressCallback& progress) {
  if (!m_source) {
    refuse(NO_FOLDER);
  }
  // The flag stays true if Workspace::prepare throws, so export_copies refuses until a later run
  // succeeds.
  m_processing_failed = true;
  auto workspace = Workspace::prepare(*m_source, m_work_path, rules.is_null() ? m_rules : rules,
                                      progress, m_detector, m_detector_id);
  // Only a finished workspace replaces the old one, and the rules are then read back from it so
  // m_rules matches what was stored.
  m_workspace = std::move(workspace);
  m_processing_failed = false;
  m_rules = m_workspace->state()["rules"];
  return session_state();
}

Json DesktopSession::preview(const Json& file_id) {
  Workspace& ws = require_workspace();
  const std::string& id = text_param(file_id);
  Json result = ws.review(id);
  const auto [relative, entry] = ws._entry(id);
  // The source bytes are read again and compared with the digest kept at preparation; a changed
  // file is refused, so the original is never shown beside an outdated review.
  const std::string bytes = read_regular(*m_source / relative, *m_source);
  if (digest(bytes) != entry->value("source_hash", std::string())) {
    refuse("La pièce a changé. Actualisez le dossier.");
  }
  const std::u32string original =
      format_of_kind(entry->value("kind", std::string())).source_text(bytes);
  result["name"] = relative;
  result["original"] = encode_utf8(original);
  return result;
}

Json DesktopSession::approve(const Json& file_id, const Json& revision) {
  Workspace& ws = require_workspace();
  ws.approve(text_param(file_id), text_param(revision));
  return session_state();
}

Json DesktopSession::rename_alias(const Json& alias, const Json& label,
                                  const ProgressCallback& progress) {
  require_workspace().rename_alias(text_param(alias), text_param(label));
  return prepare(nullptr, progress);
}

Json DesktopSession::merge_aliases(const Json& source, const Json& target,
                                   const ProgressCallback& progress) {
  require_workspace().merge_aliases(text_param(source), text_param(target));
  return prepare(nullptr, progress);
}

Json DesktopSession::clear_archived_originals() {
  require_workspace().clear_archived_originals();
  return session_state();
}

Json DesktopSession::add_term(const Json& value, const Json& kind,
                              const ProgressCallback& progress) {
  // Any wrong JSON type for the value or the kind gets the same message as a bad length.
  if (!kind.is_string() || !is_rule_kind(kind.get<std::string>()) || !value.is_string()) {
    refuse(TERM_REFUSED);
  }
  // The length is counted in code points after trimming, so "  Paris  " counts 5, and 2,000
  // accented letters still pass.
  const std::u32string term(trim_whitespace(decode_utf8(value.get<std::string>())));
  if (term.empty() || term.size() > MAX_TERM_CHARS) {
    refuse(TERM_REFUSED);
  }
  if (!m_rules.is_object()) {
    throw InvalidValue("rules are not an object");
  }
  // Terms are compared by their normalized form, so a term already listed in any entity, perhaps
  // under another kind, returns the current state without running detection again.
  const std::u32string key = normalize(term);
  Json entities = Json::array();
  if (m_rules.contains("entities")) {
    entities = m_rules["entities"];
  }
  if (!entities.is_array()) {
    throw InvalidValue("entities is not a list");
  }
  for (const auto& entity : entities) {
    // Malformed entities are skipped rather than refused, and they stay in the list passed on.
    if (!entity.is_object() || !entity.contains("values") || !entity["values"].is_array()) {
      continue;
    }
    for (const auto& v : entity["values"]) {
      if (v.is_string() && normalize(decode_utf8(v.get<std::string>())) == key) {
        return state();
      }
    }
  }
  Json entity = Json::object();
  entity["kind"] = kind;
  entity["values"] = Json::array({encode_utf8(term)});
  entities.push_back(std::move(entity));
  // The new entity is appended to a copy, and the list goes to prepare, which runs detection again
  // and stores the resulting rules.
  Json rules = Json::object();
  rules["entities"] = std::move(entities);
  return prepare(rules, progress);
}

Json DesktopSession::export_copies(const Json& output, const Json& destination) {
  // Checked before the workspace, so a failed run is reported even when an older workspace is
  // still loaded.
  if (m_processing_failed) {
    refuse("Le traitement a échoué. Relancez la détection avant d’exporter.");
  }
  Workspace& ws = require_workspace();
  std::optional<fs::path> final_place;
  if (!destination.is_null()) {
    final_place = fs::path(text_param(destination));
  }
  return ws.export_copies(text_param(output), final_place, Publication::reviewed);
}

Json DesktopSession::restore_preview(const Json& text_value) {
  // The kept preview is dropped first, so a refused or failed import leaves nothing that
  // restore_save could write.
  m_restored_preview.reset();
  // The size limit applies to the UTF-8 bytes, before decoding.
  if (!text_value.is_string() || text_value.get_ref<const std::string&>().size() > MAX_FILE_BYTES) {
    refuse("Importez un texte de 10 Mio maximum.");
  }
  const std::u32string text = decode_utf8(text_value.get<std::string>());
  const std::string export_id = shown_to_user([&] { return export_reference(text); });
  std::vector<fs::path> found;
  for (const auto& folder : workspace_folders(m_private_root)) {
    const fs::path candidate = folder / "exports" / (export_id + ".json");
    std::error_code ec;
    if (fs::exists(fs::symlink_status(candidate, ec))) {
      found.push_back(candidate);
    }
  }
  // The snapshot must be found in exactly one workspace folder; none or several give the same
  // refusal.
  if (found.size() != 1) {
    refuse(SNAPSHOT_NOT_FOUND);
  }
  const std::string bytes = read_regular(found.front(), m_private_root);
  Json snapshot;
  try {
    snapshot = parse_json(bytes);
  } catch (const JsonError& e) {
    throw WorkspaceError(e.what());
  }
  if (!snapshot.is_object() || !snapshot.contains("originals") || !snapshot.contains("export_id") ||
      !snapshot.contains("name")) {
    throw InvalidValue("snapshot without its members");
  }
  const Json& originals = snapshot["originals"];
  // Every label must be a whole tag and every value a string; an empty originals object passes.
  bool valid = snapshot["export_id"] == export_id && originals.is_object();
  if (valid) {
    for (const auto& [label, value] : originals.items()) {
      valid = valid && value.is_string() && is_whole_tag(label);
    }
  }
  if (!valid) {
    refuse(SNAPSHOT_INVALID);
  }
  const Restored restored = shown_to_user([&] { return restore_text(text, originals); });
  const std::string restored_text = encode_utf8(restored.text);
  Json preview = Json::object();
  preview["text"] = restored_text;
  preview["replacements"] = restored.replacements;
  preview["name"] = snapshot["name"];
  // The revision ties a later save to this exact export and restored text; any other text gives
  // another digest.
  preview["revision"] = digest(export_id + "\n" + restored_text);
  m_restored_preview = preview;
  return preview;
}

Json DesktopSession::restore_save(const Json& output_value, const Json& revision) {
  // Saving needs the revision of the preview kept in the session, so only text the user has seen
  // can be written.
  if (!m_restored_preview || !revision.is_string() ||
      (*m_restored_preview)["revision"] != revision) {
    refuse("Vérifiez à nouveau l’aperçu avant d’enregistrer.");
  }
  const fs::path output = absolute_path(text_param(output_value));
  const std::string extension = extension_of(output.filename().string());
  std::error_code ec;
  // A link, an existing path or any extension other than .txt or .md is refused before anything
  // else is checked.
  if (is_link(output) || fs::exists(fs::symlink_status(output, ec)) ||
      (extension != ".txt" && extension != ".md")) {
    refuse("Choisissez un nouveau fichier .txt ou .md, sans écraser un fichier existant.");
  }
  const fs::path resolved = resolve_path(output);
  // The forbidden places are the private root and the export folder recorded in every snapshot of
  // every workspace; a snapshot without export_dir stops the save.
  std::vector<fs::path> forbidden = {m_private_root};
  for (const auto& folder : workspace_folders(m_private_root)) {
    const fs::path exports = folder / "exports";
    if (!fs::is_directory(exports, ec)) {
      continue;
    }
    std::vector<fs::path> snapshots;
    for (const auto& entry : fs::directory_iterator(exports)) {
      if (entry.path().filename().string().ends_with(".json")) {
        snapshots.push_back(entry.path());
      }
    }
    std::sort(snapshots.begin(), snapshots.end());
    for (const auto& path : snapshots) {
      const Json snapshot = parse_json(read_regular(path, m_private_root));
      if (!snapshot.is_object() || !snapshot.contains("export_dir") ||
          !snapshot["export_dir"].is_string()) {
        throw InvalidValue("snapshot without export_dir");
      }
      forbidden.push_back(resolve_path(snapshot["export_dir"].get<std::string>()));
    }
  }
  for (const auto& folder : forbidden) {
    if (is_within(resolved, folder)) {
      refuse(
          "Enregistrez le résultat privé hors des dossiers exportés pour l’IA et de l’espace "
          "interne de Vardelin.");
    }
  }
  // O_EXCL fails if the file appeared after the checks above, and O_NOFOLLOW refuses a link in its
  // place; mode 0600 leaves the file readable by its owner only.
  const int fd = ::open(resolved.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) {
      refuse("Ce fichier existe déjà. Choisissez un nouveau nom.");
    }
    throw std::system_error(errno, std::generic_category(), "create " + resolved.string());
  }
  const std::string& text = (*m_restored_preview)["text"].get_ref<const std::string&>();
  std::string_view rest = text;
  int failure = 0;
  // write may take only part of the text, so the loop writes the rest and retries after EINTR.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      failure = errno;
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // A close error is kept only when writing succeeded, so the first failure is the one reported.
  if (::close(fd) != 0 && failure == 0) {
    failure = errno;
  }
  if (failure != 0) {
    throw std::system_error(failure, std::generic_category(), "write " + resolved.string());
  }
  Json result = Json::object();
  result["output"] = resolved.string();
  result["replacements"] = (*m_restored_preview)["replacements"];
  return result;
}

}  // namespace vardelin
