// The agent tool calls of AgentLibrary: argument checks, the reading tools and the saving of
// an agent's result.

#include <set>
#include <system_error>

#include "agent/catalog.h"
#include "agent/library.h"
#include "agent/search.h"
#include "common/errors.h"
#include "common/prefetch.h"
#include "common/random.h"
#include "common/unicode.h"
#include "common/utf8.h"
#include "pdf/pdf.h"
#include "restoration/restore.h"
#include "storage/digest.h"
#include "storage/files.h"
#include "workspace/private_root.h"

namespace vardelin {
namespace {

constexpr std::string_view NOT_ALLOWED = "Opération ou paramètres non autorisés.";
constexpr std::string_view BAD_PARAMS = "Paramètres invalides.";
constexpr std::string_view TRACKED_BY_APP = "Le suivi des opérations est assuré par l’application.";
constexpr std::string_view BAD_PIECE_ID = "Identifiant de pièce invalide.";
constexpr std::string_view BAD_QUERY = "Utilisez une recherche de 1 à 500 caractères.";
constexpr std::string_view PIECE_ABSENT = "Pièce absente ou exclue.";
constexpr std::string_view COPY_CHANGED = "Copie modifiée. Ouvrez à nouveau le dossier.";
constexpr std::string_view RESULT_TOO_LARGE = "Le résultat dépasse 1 Mio.";
constexpr std::string_view RESTORE_REFUSED =
    "Réinjection refusée : vérifiez la référence du dossier et ses balises.";
constexpr std::string_view NO_RESULTS_SPACE = "Espace de résultats indisponible.";

constexpr size_t MAX_RESULT_BYTES = 1048576;
constexpr size_t MAX_QUERY_CHARS = 500;
constexpr size_t MAX_MATCHES = 100;
constexpr size_t MAX_LINE_CHARS = 2000;
// Copies read and searched ahead of their turn.
constexpr size_t SEARCH_AHEAD = 4;

[[noreturn]] void refuse(std::string_view message) {
  throw WorkspaceError(std::string(message));
}

// "piece-" followed by four or more decimal digits of any script.
bool is_piece_id(const std::string& value) {
  constexpr std::string_view prefix = "piece-";
  if (!value.starts_with(prefix) || !is_valid_utf8(value)) {
    return false;
  }
  const std::u32string digits = decode_utf8(std::string_view(value).substr(prefix.size()));
  if (digits.size() < 4) {
    return false;
  }
  for (const char32_t c : digits) {
    if (!is_decimal_digit(c)) {
      return false;
    }
  }
  return true;
}

// The text of a published copy, checked against its recorded hash: the copy's own bytes, or
// the text of a PDF copy as UTF-8.
std::string read_published(const fs::path& folder, const fs::path& copies,
                           const std::string& relative, const Json& hashes) {
  std::string bytes = read_regular(folder / relative, copies);
  if (digest(bytes) != hashes.at(relative).get<std::string>()) {
    refuse(COPY_CHANGED);
  }
  if (relative.ends_with(".pdf")) {
    return encode_utf8(pdf::extract_text(bytes));
  }
  return bytes;
}

const std::string& text_arg(const Json& args, const char* name) {
  return args.at(name).get_ref<const std::string&>();
}

}  // namespace

Json AgentLibrary::call(const Json& name, const Json& args) {
  if (name.is_array() || name.is_object()) {
    throw InvalidValue("tool name is not a text");
  }
  const ToolArgs* tool = name.is_string() ? find_tool(name.get<std::string>()) : nullptr;
  if (tool == nullptr || !args.is_object() || args.size() != tool->args.size()) {
    refuse(NOT_ALLOWED);
  }
  for (const auto arg : tool->args) {
    if (!args.contains(std::string(arg))) {
      refuse(NOT_ALLOWED);
    }
  }
  for (const auto& [key, value] : args.items()) {
    if (!value.is_string()) {
      refuse(BAD_PARAMS);
    }
  }
  // Low-level failures must not reach the application as the gateway's message about the
  // user's terms: they mean the dossier's local processing is out of order.
  try {
    return run_tool(tool->name, args);
  } catch (const WorkspaceError&) {
    throw;
  } catch (const std::system_error& e) {
    if (is_disk_full(e)) {
      refuse(DISK_FULL);
    }
  } catch (const DetectionError&) {
  } catch (const DecodeError&) {
  } catch (const JsonError&) {
  } catch (const PdfError&) {
  } catch (const Json::exception&) {
  }
  refuse(AGENT_UNAVAILABLE);
}

Json AgentLibrary::run_tool(std::string_view name, const Json& args) {
  if (name == "vardelin_status") {
    const bool automatic = m_detector && m_detector_id;
    Json formats = automatic ? Json::array({"txt", "md", "pdf"}) : Json::array({"txt", "md"});
    Json result = Json::object();
    result["status"] = "ready";
    result["automatic"] = automatic;
    result["formats"] = std::move(formats);
    return result;
  }
  if (name == "vardelin_list_dossiers") {
    Json dossiers = Json::array();
    for (const auto& [id, entry] : m_entries.items()) {
      if (entry.is_object() && entry.contains("enabled") && entry["enabled"] == true) {
        dossiers.push_back(Json{{"id", id}});
      }
    }
    return Json{{"dossiers", std::move(dossiers)}};
  }
  if (name == "vardelin_operation_status") {
    refuse(TRACKED_BY_APP);
  }
  _entry(args.at("dossier_id"));
  const std::string& dossier_id = text_arg(args, "dossier_id");
  if (name == "vardelin_save_result") {
    return _save_result(dossier_id, text_arg(args, "text"));
  }
  if (args.contains("file_id") && !is_piece_id(text_arg(args, "file_id"))) {
    refuse(BAD_PIECE_ID);
  }
  std::u32string folded_query;
  if (args.contains("query")) {
    const std::u32string query = decode_utf8(text_arg(args, "query"));
    if (query.empty() || query.size() > MAX_QUERY_CHARS) {
      refuse(BAD_QUERY);
    }
    folded_query = fold_full(query);
  }
  const Published published = _prepare(dossier_id);
  const Json& report = published.report;
  if (name == "vardelin_open_dossier") {
    Json result = report;
    result["instructions"] = agent_instructions(report.at("return_marker").get<std::string>());
    result["folder"] = published.folder.string();
    return result;
  }
  if (name == "vardelin_read_piece") {
    const std::string& file_id = text_arg(args, "file_id");
    for (const auto& piece : report.at("files")) {
      if (piece.at("id") == file_id) {
        Json result = Json::object();
        result["file_id"] = piece.at("id");
        result["return_marker"] = report.at("return_marker");
        result["text"] = encode_utf8(_read(published.folder, piece, dossier_id));
        return result;
      }
    }
    refuse(PIECE_ABSENT);
  }
  return search(published, dossier_id, std::u32string_view(folded_query));
}

Json AgentLibrary::search(const Published& published, const std::string& dossier_id,
                          std::u32string_view folded_query) {
  Json matches = Json::array();
  const Json& report = published.report;
  const auto answer = [&](bool truncated) {
    Json result = Json::object();
    result["matches"] = std::move(matches);
    result["truncated"] = truncated;
    result["return_marker"] = report.at("return_marker");
    return result;
  };
  // Each copy is read, checked and searched ahead of its turn on a second thread; the matches
  // and the refusals still come in the order of the pieces.
  const Json& entry = _entry(Json(dossier_id));
  const fs::path copies(entry.at("output").get<std::string>());
  const Json& hashes = entry.at("publication").at("hashes");
  const Json& files = report.at("files");
  using Lines = std::vector<std::pair<size_t, std::string>>;
  Prefetcher<std::optional<Lines>> ahead(
      files.size(),
      [&](size_t i) -> std::optional<Lines> {
        try {
          const std::string& relative = files[i].at("path").get_ref<const std::string&>();
          std::string text = read_published(published.folder, copies, relative, hashes);
          if (!is_valid_utf8(text)) {
            return std::nullopt;
          }
          Lines lines;
          for (const auto& [number, line] : find_lines(text, folded_query, MAX_MATCHES)) {
            lines.emplace_back(number, std::string(line));
          }
          return lines;
        } catch (const std::system_error&) {
        } catch (const DecodeError&) {
        } catch (const PdfError&) {
        }
        return std::nullopt;
      },
      SEARCH_AHEAD);
  for (const auto& piece : files) {
    const std::optional<Lines> lines = ahead.take();
    if (!lines) {
      continue;
    }
    for (const auto& [number, line] : *lines) {
      Json match = Json::object();
      match["file_id"] = piece.at("id");
      match["line"] = number;
      match["text"] = encode_utf8(decode_utf8(line).substr(0, MAX_LINE_CHARS));
      matches.push_back(std::move(match));
      if (matches.size() == MAX_MATCHES) {
        return answer(true);
      }
    }
  }
  return answer(false);
}

std::u32string AgentLibrary::_read(const fs::path& folder, const Json& piece,
                                   const std::string& dossier_id) {
  const Json& entry = _entry(Json(dossier_id));
  const std::string& relative = piece.at("path").get_ref<const std::string&>();
  const fs::path copies(entry.at("output").get<std::string>());
  return decode_utf8(
      read_published(folder, copies, relative, entry.at("publication").at("hashes")));
}

Json AgentLibrary::_save_result(const std::string& dossier_id, const std::string& text) {
  if (text.size() > MAX_RESULT_BYTES) {
    refuse(RESULT_TOO_LARGE);
  }
  std::string restored;
  try {
    const std::string export_id = export_reference(text);
    const PrivateRoot workspaces(m_workspaces);
    const fs::path file = snapshot_path(workspaces.agent_workspace(dossier_id), export_id);
    const Json snapshot = parse_json(read_regular(file, m_workspaces));
    restored = restore_text(text, snapshot.at("originals")).text;
  } catch (const InvalidValue&) {
    refuse(RESTORE_REFUSED);
  } catch (const std::system_error&) {
    refuse(RESTORE_REFUSED);
  } catch (const Json::exception&) {
    refuse(RESTORE_REFUSED);
  }
  const fs::path results = m_root / "results";
  if (resolve_path(results) != results) {
    refuse(NO_RESULTS_SPACE);
  }
  make_private_dir(results);
  const std::string receipt = uuid4_hex();
  atomic_write(results / (receipt + ".md"), restored, Durability::durable);
  Json result = Json::object();
  result["receipt"] = receipt;
  result["status"] = "saved_privately";
  return result;
}

}  // namespace vardelin
