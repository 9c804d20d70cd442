#pragma once

// AgentLibrary: the source folders that the user authorised for AI agents ("registry.json"),
// the tool calls that agents make on them, and the automatic publication of their copies.
//
//   vardelin::PrivateRoot private_root(folder);  // made already, by the engine lock
//   vardelin::AgentLibrary library(private_root, detector, std::string(vardelin::DETECTOR_ID));
//   Json id = library.register_folder("/home/me/Dossier", "/home/me/Copies")["id"];
//   Json piece = library.call("vardelin_read_piece", {{"dossier_id", id}, {"file_id",
//   "piece-0001"}});

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent_catalog/catalog.h"
#include "common/json.h"
#include "redaction/redactor.h"
#include "workspace/private_root.h"

namespace vardelin {

namespace fs = std::filesystem;

inline constexpr std::string_view AGENT_UNAVAILABLE =
    "Traitement local indisponible. Vérifiez le dossier dans Vardelin.";
inline constexpr std::string_view DOSSIER_NOT_AUTHORISED =
    "Dossier non autorisé. Connectez-le depuis Vardelin.";
inline constexpr std::string_view REGISTRY_CHANGED =
    "Les dossiers connectés ont été modifiés par une autre opération. Réessayez.";

// The report of a publication and the absolute path of its folder.
struct Published {
  Json report;
  fs::path folder;
};

class AgentLibrary {
 public:
  // The agent library of an existing private root: its folder "agent-library" beside the root,
  // resolved and created when missing (mode 0700), and "registry.json" read once. Throws
  // std::system_error when the folder cannot be made, when either folder is no folder or when
  // the registry cannot be opened, WorkspaceError when the guarded read refuses it, InvalidValue
  // when it is not a JSON object.
  explicit AgentLibrary(const PrivateRoot& private_root, Detector detector = {},
                        std::optional<std::string> detector_id = std::nullopt);

  // Connects a source folder to a copies folder; returns {"id": dossier id}. The same source
  // and copies folder again give the same id and re-enable it.
  Json register_folder(const Json& source, const Json& output);
  // Disconnects a dossier; returns {"id", "enabled": false}. Publications and results stay.
  Json revoke(const Json& dossier_id);
  // {"dossiers": [{"id", "source", "output", "enabled"}...]} in registry order.
  Json local_state() const;

  // Carries out one agent tool call; returns the tool's result or throws WorkspaceError with
  // the message meant for the desktop application.
  Json call(const Json& name, const Json& args);

 private:
  // Tests reach the parts below through it.
  friend struct AgentLibraryTestAccess;

  // The enabled entry of a well-formed, registered id (live); refuses every other id.
  Json& _entry(const Json& dossier_id);
  // Writes the whole registry through a durable atomic write, once the file is proved to hold
  // what this library last read or wrote. Otherwise takes the file's entries instead of its own
  // and throws WorkspaceError REGISTRY_CHANGED, so that a retry works on them.
  void _save();
  // Brings the dossier's agent workspace up to date and publishes it unless its last
  // publication is still current and intact.
  Published _prepare(const std::string& dossier_id);
  // The text of one published piece, checked against its recorded hash.
  std::u32string _read(const fs::path& folder, const Json& piece, const std::string& dossier_id);
  // Restores an agent's result into a private file; returns {"receipt", "status"}.
  Json _save_result(const std::string& dossier_id, const std::string& text);

  // Answers a call whose tool and arguments are checked, through the engine's answer to its row.
  Json run_tool(const Tool& tool, const Json& args);
  // The engine's answers, one per tool that it answers; the dossier is checked already.
  Json status(const Json& args);
  Json list_dossiers(const Json& args);
  Json open_dossier(const Json& args);
  Json read_piece(const Json& args);
  Json search_copies(const Json& args);
  Json save_result(const Json& args);
  Json search(const Published& published, const std::string& dossier_id,
              std::u32string_view folded_query);
  // Refuses a copies folder that a hand-edited registry placed over private storage or over a
  // source folder.
  void check_copies_folder(const fs::path& output) const;
  // The bytes of "registry.json" on disk: nothing when absent.
  std::optional<std::string> registry_bytes() const;

  PrivateRoot m_private_root;
  // The library's own folder, beside the private root.
  fs::path m_folder;
  Detector m_detector;
  std::optional<std::string> m_detector_id;
  fs::path m_registry;
  Json m_entries = Json::object();
  // The digest of the registry as last read or written; nothing while there is no file.
  std::optional<std::string> m_registry_digest;
};

}  // namespace vardelin
