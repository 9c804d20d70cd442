#pragma once

// DesktopSession: the dossier that the user has open in the desktop application.
//
//   vardelin::DesktopSession session(private_root, detector, detector_id);
//   Json state = session.open("/home/me/Dossier", nullptr);
//   state = session.prepare(nullptr, [](const Json& event) { send(event); });

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/json.h"
#include "redaction/redactor.h"
#include "workspace/private_root.h"
#include "workspace/workspace.h"

namespace vardelin {

class DesktopSession {
 public:
  // A session with no folder open, on the engine's private root.
  explicit DesktopSession(PrivateRoot private_root, Detector detector = {},
                          std::optional<std::string> detector_id = std::nullopt);
  ~DesktopSession();

  // Opens a source folder and loads its workspace when it has one; returns the session state.
  Json open(const Json& source, const Json& rules);
  // The session state; refused before any open.
  Json state();
  // Prepares the open folder with the given rules (null: the session's); returns the state.
  Json prepare(const Json& rules, const ProgressCallback& progress);
  // One piece's review text beside its source text.
  Json preview(const Json& file_id);
  // One page (from 0) of a PDF piece's review copy ("copy") or source ("original") as a PNG
  // image: {png (base64), page, pages, width, height}.
  Json render_page(const Json& file_id, const Json& which, const Json& page);
  // Approves a piece at a revision; returns the state.
  Json approve(const Json& file_id, const Json& revision);
  // Approves the pieces of a list of {file_id, revision} that pass the checks of approve, in
  // one write; returns the state with `refused`, the others and their messages in list order.
  // Refuses an empty list, a malformed element or a piece named twice, approving nothing.
  Json approve_many(const Json& files);
  // Renames a label, then prepares again; returns the state.
  Json rename_alias(const Json& alias, const Json& label, const ProgressCallback& progress);
  // Merges a label into another of its kind, then prepares again; returns the state.
  Json merge_aliases(const Json& source, const Json& target, const ProgressCallback& progress);
  // Forgets the archived values of people; returns the state.
  Json clear_archived_originals();
  // Adds a confidential term to the rules and prepares again, unless it is already there.
  Json add_term(const Json& value, const Json& kind, const ProgressCallback& progress);
  // Exports the approved copies; returns the export report.
  Json export_copies(const Json& output, const Json& destination);
  // Restores an assistant's text from its export's private snapshot; keeps it as the preview,
  // which it returns.
  const Json& restore_preview(const Json& text);
  // Writes the previewed restoration to a new private file.
  Json restore_save(const Json& output, const Json& revision);

 private:
  Json session_state();
  Workspace& require_workspace();

  PrivateRoot m_root;
  std::optional<std::filesystem::path> m_source;
  std::filesystem::path m_work_path;
  std::unique_ptr<Workspace> m_workspace;
  Json m_rules = Json::object();
  Detector m_detector;
  std::optional<std::string> m_detector_id;
  bool m_processing_failed = false;
  std::optional<Json> m_restored_preview;
};

}  // namespace vardelin
