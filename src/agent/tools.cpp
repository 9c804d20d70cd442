// The agent tool calls of AgentLibrary: argument checks, the reading tools and the saving of
// an agent's result.

#include <algorithm>
#include <iterator>
#include <system_error>
#include <utility>

#include "agent/library.h"
#include "agent/registry.h"
#include "agent/search.h"
#include "agent_catalog/catalog.h"
#include "common/errors.h"
#include "common/prefetch.h"
#include "common/random.h"
#include "common/unicode.h"
#include "common/utf8.h"
#include "pdf/pdf.h"
#include "restoration/restore.h"
#include "storage/digest.h"
#include "storage/files.h"
#include "vocabulary/vocabulary.h"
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

// Search limits: a query of at most 500 decoded code points, at most 100 matches over all pieces
// together, and each returned line cut to 2000 code points.
constexpr size_t MAX_QUERY_CHARS = 500;
constexpr size_t MAX_MATCHES = 100;
constexpr size_t MAX_LINE_CHARS = 2000;
// Copies read and searched ahead of their turn.
constexpr size_t SEARCH_AHEAD = 4;

// PIECE_ID_PREFIX followed by four or more decimal digits of any script.
bool is_piece_id(const std::string& value) {
  constexpr std::string_view prefix = PIECE_ID_PREFIX;
  // Validity is checked before decoding, so decode_utf8 only ever sees valid UTF-8; the prefix is
  // compared as bytes first.
  if (!value.starts_with(prefix) || !is_valid_utf8(value)) {
    return false;
  }
  const std::u32string digits = decode_utf8(std::string_view(value).substr(prefix.size()));
  // Digits are counted in code points, so four digits of a script whose digits take several bytes
  // still pass; the bare prefix or three digits fail.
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
  // The digest is taken over the bytes as stored, before any PDF extraction, so a PDF is checked
  // as a file and its text is extracted only once it matches.
  std::string bytes = read_regular(folder / relative, copies);
  if (digest(bytes) != hashes.at(relative).get<std::string>()) {
    refuse(COPY_CHANGED);
  }
  // Only the suffix .pdf, compared case-sensitively, selects extraction; any other copy is
  // returned as its bytes, not yet checked as UTF-8.
  if (relative.ends_with(".pdf")) {
    return encode_utf8(pdf::extract_text(bytes));
  }
  return bytes;
}

// Returns a reference into args, valid only while args lives; call has already checked that every
// argument is a string before any tool reads one.
const std::string& text_arg(const Json& args, std::string_view name) {
  return args.at(std::string(name)).get_ref<const std::string&>();
}

}  // namespace

Json AgentLibrary::call(const Json& name, const Json& args) {
  if (name.is_array() || name.is_object()) {
    throw InvalidValue("tool name is not a text");
  }
  // A name that is an array or object throws InvalidValue; any other name that is not a string, or
  // is not in the catalogue, is refused as NOT_ALLOWED.
  const Tool* tool = name.is_string() ? find_tool(name.get<std::string>()) : nullptr;
  // An equal count plus the containment loop below means args holds exactly the tool's argument
  // names; for example, search given dossier_id, query and one extra key fails on the count.
  if (tool == nullptr || !args.is_object() || args.size() != tool->args.size()) {
    refuse(NOT_ALLOWED);
  }
  for (const auto arg : tool->args) {
    if (!args.contains(std::string(arg))) {
      refuse(NOT_ALLOWED);
    }
  }
  // Every argument must be a string, matching the string-only schemas that tool_definitions
  // announces.
  for (const auto& [key, value] : args.items()) {
    if (!value.is_string()) {
      refuse(BAD_PARAMS);
    }
  }
  // Low-level failures must not reach the application as the gateway's message about the
  // user's terms: they mean the dossier's local processing is out of order.
  try {
    return run_tool(*tool, args);
  } catch (const WorkspaceError&) {
    // WorkspaceError passes through unchanged; a system_error that means a full disk becomes
    // DISK_FULL, and any other one falls through to AGENT_UNAVAILABLE like the listed detection,
    // decode, JSON and PDF errors.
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
  // Reached only after a caught exception that was not rethrown or turned into DISK_FULL, since
  // every path through the try returns; exceptions of other types propagate.
  refuse(AGENT_UNAVAILABLE);
}

Json AgentLibrary::run_tool(const Tool& tool, const Json& args) {
  using Answer = Json (AgentLibrary::*)(const Json& args);
  // The engine's answer to each tool of the catalogue that the engine answers.
  static constexpr std::pair<ToolId, Answer> ANSWERS[] = {
      {ToolId::status, &AgentLibrary::status},
      {ToolId::list_dossiers, &AgentLibrary::list_dossiers},
      {ToolId::open_dossier, &AgentLibrary::open_dossier},
      {ToolId::read_piece, &AgentLibrary::read_piece},
      {ToolId::search, &AgentLibrary::search_copies},
      {ToolId::save_result, &AgentLibrary::save_result},
  };
  // Checked at compile time against TOOLS, so an engine-answered tool without an entry here, or an
  // entry for an application-answered tool, fails to build; this is what lets the find_if result
  // below be dereferenced without a check.
  static_assert(
      [] {
        for (const Tool& row : TOOLS) {
          size_t answers = 0;
          for (const auto& answer : ANSWERS) {
            answers += answer.first == row.id ? 1 : 0;
          }
          if (answers != (row.answered_by == ToolAnswer::engine ? 1 : 0)) {
            return false;
          }
        }
        return true;
      }(),
      "every tool that the engine answers has exactly one answer, and no other tool has one");
  // Application-answered tools, operation_status in the catalogue, are refused before any dossier
  // lookup.
  if (tool.answered_by == ToolAnswer::application) {
    refuse(TRACKED_BY_APP);
  }
  // The dossier argument is passed to _entry before the answer runs, and its result is not kept
  // here.
  if (takes_dossier(tool)) {
    _entry(args.at(DOSSIER_ARG));
  }
  const auto answer = std::find_if(std::begin(ANSWERS), std::end(ANSWERS),
                                   [&](const auto& row) { return row.first == tool.id; });
  return (this->*answer->second)(args);
}

Json AgentLibrary::status(const Json&) {
  // Automatic mode needs both a detector and its id; only then is pdf listed among the formats.
  const bool automatic = m_detector && m_detector_id;
  Json formats = automatic ? Json::array({"txt", "md", "pdf"}) : Json::array({"txt", "md"});
  Json result = Json::object();
  result["status"] = "ready";
  result["automatic"] = automatic;
  result["formats"] = std::move(formats);
  return result;
}

Json AgentLibrary::list_dossiers(const Json&) {
  Json dossiers = Json::array();
  // Only entries that RegistryEntry reports as enabled are listed, each by its id alone.
  for (const auto& [id, entry] : m_entries.items()) {
    if (RegistryEntry(entry).enabled()) {
      dossiers.push_back(Json{{"id", id}});
    }
  }
  return Json{{"dossiers", std::move(dossiers)}};
}

Json AgentLibrary::open_dossier(const Json& args) {
  const Published published = _prepare(text_arg(args, DOSSIER_ARG));
  // The prepared publication's report is returned whole, with instructions built from its return
  // marker and the published folder's path added.
  Json result = published.report;
  result["instructions"] =
      agent_instructions(published.report.at("return_marker").get<std::string>());
  result["folder"] = published.folder.string();
  return result;
}

Json AgentLibrary::read_piece(const Json& args) {
  const std::string& dossier_id = text_arg(args, DOSSIER_ARG);
  const std::string& file_id = text_arg(args, "file_id");
  // The id's form is checked before _prepare, so a malformed id never publishes the dossier.
  if (!is_piece_id(file_id)) {
    refuse(BAD_PIECE_ID);
  }
  const Published published = _prepare(dossier_id);
  const Json& report = published.report;
  // The first piece of the report with this id answers; an id of the right form that the report
  // does not list ends in PIECE_ABSENT.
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

Json AgentLibrary::search_copies(const Json& args) {
  const std::string& dossier_id = text_arg(args, DOSSIER_ARG);
  const std::u32string query = decode_utf8(text_arg(args, "query"));
  // Length is measured in code points after decoding, so 500 characters of any script pass; an
  // empty query is refused rather than matching every line.
  if (query.empty() || query.size() > MAX_QUERY_CHARS) {
    refuse(BAD_QUERY);
  }
  // Folded once here, because find_lines expects a query that is already fully case-folded.
  const std::u32string folded_query = fold_full(query);
  return search(_prepare(dossier_id), dossier_id, folded_query);
}

Json AgentLibrary::save_result(const Json& args) {
  return _save_result(text_arg(args, DOSSIER_ARG), text_arg(args, "text"));
}

Json AgentLibrary::search(const Published& published, const std::string& dossier_id,
                          std::u32string_view folded_query) {
  Json matches = Json::array();
  const Json& report = published.report;
  // answer moves matches out, so it is called only once, as the final step.
  const auto answer = [&](bool truncated) {
    Json result = Json::object();
    result["matches"] = std::move(matches);
    result["truncated"] = truncated;
    result["return_marker"] = report.at("return_marker");
    return result;
  };
  // Each copy is read, checked and searched ahead of its turn on a second thread; the matches
  // and the refusals still come in the order of the pieces.
  const RegistryEntry entry(_entry(Json(dossier_id)));
  const fs::path copies(entry.output());
  const Json& hashes = entry.last_publication().hashes();
  const Json& files = report.at("files");
  using Lines = std::vector<std::pair<size_t, std::string>>;
  // The loop below calls take once per piece, in the order of files, so each result pairs with the
  // piece at the same index.
  Prefetcher<std::optional<Lines>> ahead(
      files.size(),
      [&](size_t i) -> std::optional<Lines> {
        try {
          const std::string& relative = files[i].at("path").get_ref<const std::string&>();
          std::string text = read_published(published.folder, copies, relative, hashes);
          // A copy that is not valid UTF-8, or whose reading, decoding or PDF extraction throws
          // one of the caught errors, yields nullopt and is skipped by the loop below instead of
          // failing the search.
          if (!is_valid_utf8(text)) {
            return std::nullopt;
          }
          Lines lines;
          // Each piece is capped at MAX_MATCHES on its own, because the total cap is applied only
          // while gathering; lines are copied since the views point into text, which ends with the
          // lambda.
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
      // Cut at 2000 code points rather than bytes, so no multi-byte character is split.
      match["text"] = encode_utf8(decode_utf8(line).substr(0, MAX_LINE_CHARS));
      matches.push_back(std::move(match));
      // Reaching 100 reports truncated even if nothing more would match: exactly 100 matches in
      // all gives truncated true.
      if (matches.size() == MAX_MATCHES) {
        return answer(true);
      }
    }
  }
  return answer(false);
}

std::u32string AgentLibrary::_read(const fs::path& folder, const Json& piece,
                                   const std::string& dossier_id) {
  // Reads one piece through the same digest check that search uses, looking the entry up again on
  // each call.
  const RegistryEntry entry(_entry(Json(dossier_id)));
  const std::string& relative = piece.at("path").get_ref<const std::string&>();
  const fs::path copies(entry.output());
  return decode_utf8(read_published(folder, copies, relative, entry.last_publication().hashes()));
}

Json AgentLibrary::_save_result(const std::string& dossier_id, const std::string& text) {
  // Counted in bytes before any restoration; exactly 1048576 bytes passes.
  if (text.size() > MAX_RESULT_BYTES) {
    refuse(RESULT_TOO_LARGE);
  }
  std::string restored;
  try {
    // The export reference found in the text selects the snapshot in the dossier's agent
    // workspace; an invalid value, a file error or a JSON error at any step is refused alike as
    // RESTORE_REFUSED.
    const std::string export_id = export_reference(text);
    const Json snapshot = m_private_root.read_snapshot(
        snapshot_path(m_private_root.agent_workspace(dossier_id), export_id));
    restored = restore_text(text, checked_originals(snapshot, export_id)).text;
  } catch (const InvalidValue&) {
    refuse(RESTORE_REFUSED);
  } catch (const std::system_error&) {
    refuse(RESTORE_REFUSED);
  } catch (const Json::exception&) {
    refuse(RESTORE_REFUSED);
  }
  const fs::path results = m_folder / "results";
  // If resolve_path gives any path other than results itself, nothing is created or written.
  if (resolve_path(results) != results) {
    refuse(NO_RESULTS_SPACE);
  }
  make_private_dir(results);
  // Each saved result gets a fresh random receipt as its file name, and only that receipt is
  // returned, never the restored text.
  const std::string receipt = uuid4_hex();
  atomic_write(results / (receipt + ".md"), restored, Durability::durable);
  Json result = Json::object();
  result["receipt"] = receipt;
  result["status"] = "saved_privately";
  return result;
}

}  // namespace vardelin
