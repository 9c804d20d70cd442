/*
 * DesktopSession holds the one folder the user has open: its resolved source path, the workspace
 * path the private root gives it, the loaded Workspace (absent until one exists or preparation
 * succeeds), the rules, and the last restoration preview. open loads an existing workspace, and
 * prepare runs Workspace::prepare and swaps in the result. Most other operations first pass
 * require_workspace and answer with session_state, which reads the workspace's status or, before
 * preparation, lists the inventory as pending. rename_alias, merge_aliases and add_term end by
 * preparing again. restore_save only writes the text that the latest restore_preview produced,
 * matched by its revision.
 */
#include "gateway/session.h"

#include <limits>
#include <unordered_set>
#include <vector>

#include "common/errors.h"
#include "common/unicode.h"
#include "common/utf8.h"
#include "pdf/page_image.h"
#include "redaction/rules.h"
#include "restoration/restore.h"
#include "storage/digest.h"
#include "storage/files.h"
#include "vocabulary/vocabulary.h"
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
constexpr std::string_view NO_PIECE_TO_APPROVE = "Indiquez au moins une pièce à valider.";
// Counted in code points of the trimmed term, not in bytes: add_term compares it with the size of
// a std::u32string.
constexpr size_t MAX_TERM_CHARS = 2000;
constexpr std::string_view NOT_A_SIDE = "Choisissez la copie (copy) ou l’original (original).";
constexpr std::string_view NOT_PAGED = "Seules les pièces PDF s’affichent page par page.";
constexpr std::string_view PAGE_UNDRAWABLE = "Impossible d’afficher cette page du PDF.";
// Sharp enough to read a page on a screen, and a page stays under a megabyte or so.
constexpr int PAGE_DPI = 110;

// A path parameter: a text without U+0000, which the system calls would take as the end of the
// path ("evil\u0000.md" would create "evil"); such a path gets the operation's own refusal.
const std::string& path_param(const Json& value, std::string_view refusal) {
  const std::string& path = text_of(value);
  // Any embedded NUL refuses the whole path with the caller's message, so open answers
  // NOT_A_FOLDER and restore_save NOT_NEW_FILE.
  if (path.find('\0') != std::string::npos) {
    refuse(refusal);
  }
  return path;
}

constexpr std::string_view NOT_A_FOLDER = "Choisissez un dossier présent sur cet ordinateur.";
constexpr std::string_view NOT_NEW_FOLDER = "La destination doit être un nouveau dossier.";
constexpr std::string_view NOT_NEW_FILE =
    "Choisissez un nouveau fichier .txt ou .md, sans écraser un fichier existant.";

// Runs an operation whose plain validation messages are meant for the user.
template <typename F>
auto shown_to_user(F&& f) {
  // A ValidationError comes back as a WorkspaceError with the same message. Any other exception
  // passes through unchanged.
  try {
    return f();
  } catch (const ValidationError& e) {
    throw WorkspaceError(e.what());
  }
}

// Standard base64 with '=' padding, used to carry PNG bytes inside a JSON text.
std::string base64(const std::string& bytes) {
  static constexpr char DIGITS[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four digits per started group of three bytes: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Only whole triples are taken here. With 5 bytes, i = 0 is encoded, then 3 + 2 < 5 fails and
  // the last two bytes go to the tail.
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t n = static_cast<uint8_t>(bytes[i]) << 16 |
                       static_cast<uint8_t>(bytes[i + 1]) << 8 | static_cast<uint8_t>(bytes[i + 2]);
    out += DIGITS[n >> 18];
    out += DIGITS[(n >> 12) & 63];
    out += DIGITS[(n >> 6) & 63];
    out += DIGITS[n & 63];
  }
  // One leftover byte gives two digits and "==". Two leftover bytes give three digits and one "=",
  // so 5 bytes encode to 8 characters.
  if (i < bytes.size()) {
    const bool two = i + 1 < bytes.size();
    const uint32_t n =
        static_cast<uint8_t>(bytes[i]) << 16 | (two ? static_cast<uint8_t>(bytes[i + 1]) << 8 : 0);
    out += DIGITS[n >> 18];
    out += DIGITS[(n >> 12) & 63];
    out += two ? DIGITS[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

// The detector may be empty; session_state then reports "automatic" as false.
DesktopSession::DesktopSession(PrivateRoot private_root, Detector detector,
                               std::optional<std::string> detector_id)
    : m_root(std::move(private_root)),
      m_detector(std::move(detector)),
      m_detector_id(std::move(detector_id)) {}

DesktopSession::~DesktopSession() = default;

// The workspace exists only after open found one or prepare succeeded. Every operation that reads
// or changes pieces goes through here.
Workspace& DesktopSession::require_workspace() {
  if (!m_workspace) {
    refuse(NOT_PREPARED);
  }
  return *m_workspace;
}

Json DesktopSession::open(const Json& source_param, const Json& rules) {
  const fs::path given = absolute_path(path_param(source_param, NOT_A_FOLDER));
  std::error_code ec;
  // The given path itself must not be a link and must be a directory. If is_directory fails with
  // an error code, it returns false and the folder is refused.
  if (is_link(given) || !fs::is_directory(given, ec)) {
    refuse(NOT_A_FOLDER);
  }
  const fs::path source = resolve_path(given);
  // The workspace location comes from the resolved path, not from the path as given.
  const fs::path work_path = m_root.workspace_of(source);
  std::unique_ptr<Workspace> workspace;
  if (Workspace::exists(work_path)) {
    // Loaded before anything changes, so a refused workspace leaves the session as it was.
    workspace = std::make_unique<Workspace>(work_path);
  }
  // The session's fields change only here, after any existing workspace has loaded without
  // throwing.
  m_source = source;
  m_work_path = work_path;
  m_workspace = std::move(workspace);
  // A new folder starts without the failed-processing mark, so the previous folder's failure does
  // not block its export.
  m_processing_failed = false;
  // Rules precedence: the caller's, else those saved in the workspace, else an empty object.
  if (!rules.is_null()) {
    m_rules = rules;
  } else if (m_workspace) {
    m_rules = m_workspace->state().rules;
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
  Json archived = Json::array();
  if (m_workspace) {
    Json status = m_workspace->status();
    // This pairs each status entry with the next key of state().files. It assumes status lists the
    // files in the same order and number.
    auto entries = m_workspace->state().files.begin();
    for (auto& file : status["files"]) {
      file["name"] = entries->first;
      ++entries;
    }
    out = std::move(status);
    originals = m_workspace->known_originals();
    suggestions = suggest_duplicates(originals);
    // What clearing the archive would forget: the labels that only the archive still knows.
    const WorkspaceState& kept = m_workspace->state();
    if (kept.archived_originals && kept.archived_originals->is_object()) {
      for (const auto& [label, value] : kept.archived_originals->items()) {
        if (!kept.originals || !kept.originals->contains(label)) {
          archived.push_back(label);
        }
      }
    }
  } else {
    // Before preparation, ids are "pending-0", "pending-1", … in inventory order, and every
    // counted status is zero.
    Json files = Json::array();
    size_t position = 0;
    for (const auto& [relative, kind] : inventory(*m_source)) {
      Json f = Json::object();
      f["id"] = "pending-" + std::to_string(position++);
      f["name"] = relative;
      f["status"] = status::PENDING;
      files.push_back(std::move(f));
    }
    out["files"] = std::move(files);
    Json counts = Json::object();
    for (std::string_view s : COUNTED_STATUSES) {
      counts[s] = 0;
    }
    out["counts"] = std::move(counts);
    out["inventory_changed"] = false;
  }
  // m_source is always set by the time this runs: state and prepare check it, and a workspace only
  // exists after open.
  out["source"] = m_source->string();
  out["name"] = m_source->filename().string();
  out["rules"] = m_rules;
  out["prepared"] = m_workspace != nullptr;
  out["automatic"] = static_cast<bool>(m_detector);
  out["originals"] = std::move(originals);
  out["suggestions"] = std::move(suggestions);
  out["archived"] = std::move(archived);
  return out;
}

Json DesktopSession::prepare(const Json& rules, const ProgressCallback& progress) {
  if (!m_source) {
    refuse(NO_FOLDER);
  }
  // The mark is set before the run and cleared only after it returns. If Workspace::prepare
  // throws, export_copies keeps refusing until a later preparation succeeds.
  m_processing_failed = true;
  // Handed the loaded workspace, which the run lets go once it has written the new state.
  auto workspace = Workspace::prepare(*m_source, m_work_path, rules.is_null() ? m_rules : rules,
                                      progress, m_detector, m_detector_id, {}, &m_workspace);
  m_workspace = std::move(workspace);
  m_processing_failed = false;
  // After a run, the session keeps the rules the new workspace saved, not the ones it was given.
  m_rules = m_workspace->state().rules;
  return session_state();
}

Json DesktopSession::preview(const Json& file_id) {
  return require_workspace().review_with_original(text_of(file_id));
}

Json DesktopSession::render_page(const Json& file_id, const Json& which, const Json& page) {
  Workspace& ws = require_workspace();
  const std::string& side = text_of(which);
  if (side != "copy" && side != "original") {
    refuse(NOT_A_SIDE);
  }
  if (!page.is_number_integer()) {
    throw InvalidValue("page must be an integer");
  }
  const Workspace::PieceFile file = ws.piece_file(text_of(file_id), side == "original");
  if (file.kind != "pdf") {
    refuse(NOT_PAGED);
  }
  // A number beyond int is out of range like any other.
  const int64_t wanted = page.get<int64_t>();
  const int number =
      wanted < 0 || wanted > std::numeric_limits<int>::max() ? -1 : static_cast<int>(wanted);
  pdf::PageImage image;
  try {
    image = pdf::render_page_png(file.bytes, number, PAGE_DPI);
  } catch (const pdf::PageOutOfRange& e) {
    // The count is in the message, with the singular for a single page, e.g. "la pièce compte 1
    // page." or "… 12 pages.".
    refuse("Cette page n’existe pas : la pièce compte " + std::to_string(e.pages) + " page" +
           (e.pages > 1 ? "s." : "."));
  } catch (const PdfError&) {
    refuse(PAGE_UNDRAWABLE);
  }
  Json out = Json::object();
  out["png"] = base64(image.png);
  out["page"] = image.page;
  out["pages"] = image.pages;
  out["width"] = image.width;
  out["height"] = image.height;
  return out;
}

Json DesktopSession::approve(const Json& file_id, const Json& revision) {
  Workspace& ws = require_workspace();
  ws.approve(text_of(file_id), text_of(revision));
  return session_state();
}

Json DesktopSession::approve_many(const Json& files) {
  Workspace& ws = require_workspace();
  if (!files.is_array()) {
    throw InvalidValue("files is not a list");
  }
  if (files.empty()) {
    refuse(NO_PIECE_TO_APPROVE);
  }
  std::vector<Approval> pieces;
  pieces.reserve(files.size());
  std::unordered_set<std::string> seen;
  // All elements are checked before anything is approved. A malformed element or a repeated
  // file_id refuses the whole list, numbered from 1 in the message.
  for (size_t i = 0; i < files.size(); ++i) {
    const Json& f = files[i];
    const auto id = f.is_object() ? f.find("file_id") : f.end();
    const auto revision = f.is_object() ? f.find("revision") : f.end();
    if (!f.is_object() || id == f.end() || !id->is_string() || revision == f.end() ||
        !revision->is_string()) {
      refuse("La pièce n° " + std::to_string(i + 1) +
             " de la liste est mal décrite : indiquez son identifiant (file_id) et sa révision "
             "(revision), tous deux en texte.");
    }
    const std::string& file_id = id->get_ref<const std::string&>();
    if (!seen.insert(file_id).second) {
      refuse("La pièce " + file_id +
             " figure deux fois dans la liste : indiquez chaque pièce une seule fois.");
    }
    pieces.push_back({file_id, revision->get<std::string>()});
  }
  Json refused = Json::array();
  // The workspace approves what passes its own checks and returns the rest. Each of those becomes
  // {file_id, error} in the order given.
  for (Refusal& r : ws.approve_many(pieces)) {
    Json one = Json::object();
    one["file_id"] = std::move(r.id);
    one["error"] = std::move(r.message);
    refused.push_back(std::move(one));
  }
  Json out = session_state();
  out["refused"] = std::move(refused);
  return out;
}

Json DesktopSession::rename_alias(const Json& alias, const Json& label,
                                  const ProgressCallback& progress) {
  // The label change is followed by a full preparation with the session's rules, so the returned
  // state reflects the pieces prepared again.
  require_workspace().rename_alias(text_of(alias), text_of(label));
  return prepare(nullptr, progress);
}

Json DesktopSession::merge_aliases(const Json& source, const Json& target,
                                   const ProgressCallback& progress) {
  require_workspace().merge_aliases(text_of(source), text_of(target));
  return prepare(nullptr, progress);
}

Json DesktopSession::clear_archived_originals() {
  require_workspace().clear_archived_originals();
  return session_state();
}

Json DesktopSession::add_term(const Json& value, const Json& kind,
                              const ProgressCallback& progress) {
  if (!kind.is_string() || !is_rule_kind(kind.get<std::string>()) || !value.is_string()) {
    refuse(TERM_REFUSED);
  }
  // Surrounding whitespace is trimmed before the length check, so a selection of spaces only
  // becomes empty and is refused.
  const std::u32string term(trim_whitespace(decode_utf8(value.get<std::string>())));
  if (term.empty() || term.size() > MAX_TERM_CHARS) {
    refuse(TERM_REFUSED);
  }
  if (!m_rules.is_object()) {
    throw InvalidValue("rules are not an object");
  }
  // Duplicates are found by comparing normalized forms, so a term already present in another
  // spelling that normalizes the same adds nothing.
  const std::u32string key = normalize(term);
  Json entities = Json::array();
  if (m_rules.contains("entities")) {
    entities = m_rules["entities"];
  }
  if (!entities.is_array()) {
    throw InvalidValue("entities is not a list");
  }
  // Entities without a "values" list, and values that are not texts, are skipped rather than
  // refused.
  for (const auto& entity : entities) {
    if (!entity.is_object() || !entity.contains("values") || !entity["values"].is_array()) {
      continue;
    }
    for (const auto& v : entity["values"]) {
      if (v.is_string() && normalize(decode_utf8(v.get<std::string>())) == key) {
        // The term is already known, so the state is returned without preparing again.
        return state();
      }
    }
  }
  Json entity = Json::object();
  entity["kind"] = kind;
  entity["values"] = Json::array({encode_utf8(term)});
  entities.push_back(std::move(entity));
  Json rules = Json::object();
  rules["entities"] = std::move(entities);
  return prepare(rules, progress);
}

Json DesktopSession::export_copies(const Json& output, const Json& destination) {
  if (m_processing_failed) {
    refuse("Le traitement a échoué. Relancez la détection avant d’exporter.");
  }
  Workspace& ws = require_workspace();
  // The output path is used as given. Only the NUL check applies here; any other checks are left
  // to Workspace::export_copies.
  const fs::path output_path = path_param(output, NOT_NEW_FOLDER);
  std::optional<fs::path> final_place;
  if (!destination.is_null()) {
    final_place = fs::path(path_param(destination, NOT_NEW_FOLDER));
  }
  return ws.export_copies(output_path, final_place, Publication::reviewed,
                          {m_root.path(), m_root.agent_library()});
}

const Json& DesktopSession::restore_preview(const Json& text_value) {
  // Cleared first, so a refused or failed restoration leaves no earlier preview for restore_save
  // to write.
  m_restored_preview.reset();
  if (!text_value.is_string() || text_value.get_ref<const std::string&>().size() > MAX_FILE_BYTES) {
    refuse("Importez un texte de 10 Mio maximum.");
  }
  const std::string& text = text_value.get_ref<const std::string&>();
  // The export id is read from the text itself. A validation message from reading it reaches the
  // user.
  const std::string export_id = shown_to_user([&] { return export_reference(text); });
  const std::vector<fs::path> found = m_root.find_snapshots(export_id);
  // Exactly one snapshot must match. No match and several matches are both refused.
  if (found.size() != 1) {
    refuse(SNAPSHOT_NOT_FOUND);
  }
  Json snapshot;
  try {
    snapshot = m_root.read_snapshot(found.front());
  } catch (const JsonError& e) {
    throw WorkspaceError(e.what());
  }
  const Json& originals = checked_originals(snapshot, export_id);
  Restored restored = shown_to_user([&] { return restore_text(text, originals); });
  // The revision covers the export id and the restored text, so restore_save writes only the text
  // that this preview showed.
  const std::string revision = digest({export_id, "\n", restored.text});
  Json preview = Json::object();
  preview["text"] = std::move(restored.text);
  preview["replacements"] = restored.replacements;
  preview["name"] = snapshot["name"];
  preview["revision"] = revision;
  m_restored_preview = std::move(preview);
  return *m_restored_preview;
}

Json DesktopSession::restore_save(const Json& output_value, const Json& revision) {
  // The caller must send back the revision of the current preview. A missing preview, a non-text
  // revision or an older revision is refused.
  if (!m_restored_preview || !revision.is_string() ||
      (*m_restored_preview)["revision"] != revision) {
    refuse("Vérifiez à nouveau l’aperçu avant d’enregistrer.");
  }
  const fs::path output = absolute_path(path_param(output_value, NOT_NEW_FILE));
  const std::string extension = extension_of(output.filename().string());
  std::error_code ec;
  // symlink_status sees the entry itself, so a dangling link also counts as existing. Only .txt
  // and .md names are accepted.
  if (is_link(output) || fs::exists(fs::symlink_status(output, ec)) ||
      (extension != ".txt" && extension != ".md")) {
    refuse(NOT_NEW_FILE);
  }
  const fs::path resolved = resolve_path(output);
  // The check uses the resolved path, so a path that leads into the export folders or the private
  // root through a link is still refused.
  for (const auto& folder : m_root.forbidden_places()) {
    if (is_within(resolved, folder)) {
      refuse(
          "Enregistrez le résultat privé hors des dossiers exportés pour l’IA et de l’espace "
          "interne de Vardelin.");
    }
  }
  // create_private_file returning false is answered as an existing file. This covers a file that
  // appears between the check above and the write.
  if (!create_private_file(resolved, (*m_restored_preview)["text"].get_ref<const std::string&>())) {
    refuse("Ce fichier existe déjà. Choisissez un nouveau nom.");
  }
  Json result = Json::object();
  result["output"] = resolved.string();
  result["replacements"] = (*m_restored_preview)["replacements"];
  return result;
}

}  // namespace vardelin
