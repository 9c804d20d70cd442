// The preparation run: source folder -> review copies and a new state document.

#include <cstdio>
#include <map>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "common/errors.h"
#include "common/prefetch.h"
#include "common/unicode.h"
#include "common/utf8.h"
#include "pdf/pdf.h"
#include "redaction/rules.h"
#include "storage/digest.h"
#include "storage/files.h"
#include "workspace/formats.h"
#include "workspace/held_copies.h"
#include "workspace/policy.h"
#include "workspace/workspace.h"

namespace vardelin {
namespace {

constexpr size_t PREVIEW_CHARS = 4000;
// Pieces read, decoded and gathered ahead of the labelling, and the threads doing it: one
// loading thread, and the run's own thread loads too rather than wait, so two cores stay busy
// without a third thread competing for them.
constexpr size_t LOAD_AHEAD = 6;
constexpr size_t LOAD_WORKERS = 1;
// Copies written ahead of the renames that give them their names.
constexpr size_t STAGED_AHEAD = 16;

[[noreturn]] void refuse(std::string_view message) {
  throw WorkspaceError(std::string(message));
}

// "piece-0007", "dossier-0012": at least four digits, more when needed.
std::string numbered(const char* prefix, long long n) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%04lld", n);
  return std::string(prefix) + digits;
}

// Appends a member known to be new, without the linear key search of ordered_json.
void append_member(Json& object, const std::string& key, Json value) {
  auto& members = static_cast<std::vector<std::pair<const std::string, Json>>&>(
      object.get_ref<Json::object_t&>());
  members.emplace_back(key, std::move(value));
}

// A text piece with a control character other than tab, line feed and carriage return, read
// from its valid UTF-8: C0 controls and DEL are single bytes, C1 controls are C2 80 to C2 9F.
bool has_control_characters(std::string_view utf8) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(utf8.data());
  const size_t n = utf8.size();
  const auto control_at = [&](size_t i) {
    const unsigned b = bytes[i];
    return (b < 32 && b != 9 && b != 10 && b != 13) || b == 127 ||
           (b == 0xC2 && i + 1 < n && bytes[i + 1] <= 0x9F);
  };
  // Blocks are first tested loosely (any C2 lead byte), without branches so that the loop is
  // vectorised; only a suspect block is looked at byte by byte.
  constexpr size_t BLOCK = 32;
  size_t i = 0;
  for (; i + BLOCK <= n; i += BLOCK) {
    unsigned suspect = 0;
    // Kept as a loop: unrolled first, it would not be vectorised.
#pragma GCC unroll 1
    for (size_t k = 0; k < BLOCK; ++k) {
      const unsigned b = bytes[i + k];
      suspect |= static_cast<unsigned>((b < 32) & (b != 9) & (b != 10) & (b != 13)) |
                 static_cast<unsigned>(b == 127) | static_cast<unsigned>(b == 0xC2);
    }
    if (suspect != 0) {
      for (size_t k = 0; k < BLOCK; ++k) {
        if (control_at(i + k)) {
          return true;
        }
      }
    }
  }
  for (; i < n; ++i) {
    if (control_at(i)) {
      return true;
    }
  }
  return false;
}

std::string head(std::u32string_view text) {
  return encode_utf8(text.substr(0, PREVIEW_CHARS));
}

// The same head cut from valid UTF-8, without decoding it.
std::string head(std::string_view utf8) {
  size_t characters = 0;
  size_t end = 0;
  for (; end < utf8.size(); ++end) {
    // A byte that does not continue a sequence starts a character.
    if ((static_cast<unsigned char>(utf8[end]) & 0xC0) != 0x80 && characters++ == PREVIEW_CHARS) {
      break;
    }
  }
  return std::string(utf8.substr(0, end));
}

// What a handled piece produced in memory; the previews are UTF-8.
struct Produced {
  std::string copy_bytes;
  Json counts;
  std::string preview_original;
  std::string preview_text;
};

// A failure that excludes the piece with a reason instead of ending the run.
struct Excluded {
  std::string reason;
};

std::string read_piece(const fs::path& source, const std::string& relative) {
  try {
    return read_regular(source / relative, source);
  } catch (const WorkspaceError&) {
    throw Excluded{"lecture_impossible_ou_limite_depassee"};
  } catch (const std::system_error&) {
    throw Excluded{"lecture_impossible_ou_limite_depassee"};
  }
}

// Pseudonymises a piece's text from what was gathered ahead; its copy is the result in UTF-8.
Produced produce_from_text(Candidates candidates, std::string preview, Redactor& redactor) {
  EncodedRedaction r = redactor.redact_utf8(std::move(candidates));
  Produced p;
  p.copy_bytes = std::move(r.text);
  p.counts = std::move(r.counts);
  p.preview_original = std::move(preview);
  p.preview_text = head(std::string_view(p.copy_bytes));
  return p;
}

Produced produce_pdf(const std::string& bytes, Redactor& redactor) {
  try {
    pdf::PdfRedaction r = pdf::redact(bytes, redactor);
    Produced p;
    p.preview_original = head(pdf::extract_text(bytes));
    p.preview_text = head(pdf::extract_text(r.bytes));
    p.copy_bytes = std::move(r.bytes);
    p.counts = std::move(r.counts);
    return p;
  } catch (const PdfError& e) {
    throw Excluded{e.what()};
  }
}

// What is read, converted and gathered for one entry ahead of its turn. Nothing here depends
// on the labels given so far, so it runs on the prefetching thread.
struct Loaded {
  bool handled = false;
  const PieceFormat* format = nullptr;
  std::optional<std::string> reason;
  std::string bytes;
  std::string source_hash;
  std::string preview;  // head of the text before pseudonymisation
  std::optional<Candidates> candidates;
};

Loaded load_piece(const fs::path& source, const std::string& relative, bool model,
                  const Redactor& redactor) {
  Loaded loaded;
  const PieceFormat* format = format_of_name(relative, model);
  if (format == nullptr) {
    return loaded;
  }
  loaded.handled = true;
  loaded.format = format;
  try {
    loaded.bytes = read_piece(source, relative);
    loaded.source_hash = digest(loaded.bytes);
    if (format->copy_making == CopyMaking::redacted_pdf) {
      return loaded;
    }
    std::u32string text;
    try {
      text = format->source_text(loaded.bytes);
    } catch (const DecodeError&) {
      throw Excluded{"texte_non_utf8_ou_binaire"};
    } catch (const DocxError& e) {
      throw Excluded{e.what()};
    }
    if (format->plain_text && has_control_characters(loaded.bytes)) {
      throw Excluded{"texte_non_utf8_ou_binaire"};
    }
    loaded.preview = head(std::u32string_view(text));
    std::optional<std::string> utf8;
    if (format->plain_text) {
      // The decoded text's own encoding, from which the copy is cut.
      if (loaded.bytes.starts_with(BYTE_ORDER_MARK)) {
        loaded.bytes.erase(0, BYTE_ORDER_MARK.size());
      }
      utf8 = std::move(loaded.bytes);
    }
    loaded.candidates.emplace(redactor.gather(std::move(text), std::move(utf8)));
    // Only a PDF needs its bytes again.
    loaded.bytes = std::string();
  } catch (const Excluded& e) {
    loaded.reason = e.reason;
  }
  return loaded;
}

// The text that the model's pre-pass sees, or nothing when the piece is skipped there.
std::optional<std::u32string> prepass_text(const fs::path& source, const std::string& relative) {
  const PieceFormat* format = format_of_name(relative, true);
  if (format == nullptr) {
    return std::nullopt;
  }
  try {
    return format->source_text(read_regular(source / relative, source));
  } catch (const WorkspaceError&) {
  } catch (const DecodeError&) {
  } catch (const PdfError&) {
  } catch (const DocxError&) {
  } catch (const std::system_error&) {
  }
  return std::nullopt;
}

// The directory prefixes of a relative path's parent folder, outermost first.
std::vector<std::string> prefixes_of(const std::string& relative) {
  std::vector<std::string> out;
  for (size_t slash = relative.find('/'); slash != std::string::npos;
       slash = relative.find('/', slash + 1)) {
    out.push_back(relative.substr(0, slash));
  }
  return out;
}

}  // namespace

std::unique_ptr<Workspace> Workspace::prepare(const fs::path& source_in, const fs::path& path_in,
                                              const Json& rules_in,
                                              const ProgressCallback& progress,
                                              const Detector& detector,
                                              const std::optional<std::string>& detector_id) {
  // 1. Paths.
  const fs::path source_abs = absolute_path(source_in);
  const fs::path path_abs = absolute_path(path_in);
  if (is_link(source_abs) || is_link(path_abs)) {
    refuse("Les dossiers source et de travail ne peuvent pas être des liens.");
  }
  const fs::path source = resolve_path(source_abs);
  const fs::path path = resolve_path(path_abs);
  std::error_code ec;
  if (!fs::is_directory(source, ec) || overlap(source, path)) {
    refuse("Choisir un dossier source existant et un espace de travail séparé.");
  }

  // 2. Existing workspace.
  std::unique_ptr<Workspace> previous;
  if (fs::exists(fs::symlink_status(path, ec))) {
    previous = std::make_unique<Workspace>(path);
    if (previous->source() != source) {
      refuse("Cet espace de travail appartient à un autre dossier.");
    }
  }

  // 3. Model rule.
  const bool has_detector = static_cast<bool>(detector);
  if (previous) {
    const auto it = previous->state().find("detector");
    const bool stored =
        it != previous->state().end() && it->is_string() && !it->get<std::string>().empty();
    if (stored && !has_detector) {
      refuse("Ce dossier nécessite son modèle local. Utilisez l’application pour l’actualiser.");
    }
  }
  if (has_detector != detector_id.has_value()) {
    refuse("Ce dossier nécessite son modèle local. Utilisez l’application pour l’actualiser.");
  }
  const bool model = has_detector && detector_id.has_value();

  // 4. Rules.
  Json rules = !rules_in.is_null() ? rules_in
               : previous          ? previous->state()["rules"]
                                   : Json::object();
  validate_rules(rules);

  // 5. Inventory, policy and carry-over.
  const Inventory entries = inventory(source);
  const std::string hash_of_policy = policy_hash(rules, model ? detector_id : std::nullopt);
  const Json empty = Json::object();
  const Json& previous_files = previous ? previous->state()["files"] : empty;
  Json folders = previous ? previous->state()["folders"] : Json::object();
  long long next_id = 1;
  if (previous && previous->state()["next_id"].is_number_integer()) {
    next_id = previous->state()["next_id"].get<long long>();
  }
  std::unordered_map<std::string, std::string> folder_ids;
  for (const auto& [prefix, id] : folders.items()) {
    folder_ids.emplace(prefix, id.is_string() ? id.get<std::string>() : std::string());
  }
  std::unordered_map<std::string, const Json*> previous_by_path;
  for (const auto& [relative, entry] : previous_files.items()) {
    previous_by_path.emplace(relative, &entry);
  }
  Redactor redactor(rules, previous ? previous->state()["aliases"] : Json::object(),
                    model ? detector : Detector{});

  // 6. Model pre-pass: every readable piece is shown to the model before any label is given.
  if (model) {
    for (const auto& [relative, kind] : entries) {
      if (kind == EntryKind::symlink) {
        continue;
      }
      if (auto text = prepass_text(source, relative)) {
        redactor.observe(*text);
      }
    }
  }

  // 7-9. Main pass.
  Json files = Json::object();
  HeldCopies copies;
  std::unordered_set<std::string> copy_names;
  size_t done = 0;
  // Reading, decoding and gathering of the next pieces overlap with the labelling of this one;
  // labels are still given strictly in inventory order, here.
  Prefetcher<Loaded> ahead(
      entries.size(),
      [&](size_t i) {
        const auto& [relative, kind] = entries[i];
        return kind == EntryKind::symlink ? Loaded{}
                                          : load_piece(source, relative, model, redactor);
      },
      LOAD_AHEAD, LOAD_WORKERS);
  for (const auto& [relative, kind] : entries) {
    std::string id;
    const auto prev_it = previous_by_path.find(relative);
    const Json* prev = prev_it == previous_by_path.end() ? nullptr : prev_it->second;
    if (prev != nullptr && prev->contains("id") && (*prev)["id"].is_string()) {
      id = (*prev)["id"].get<std::string>();
    } else {
      id = numbered("piece-", next_id++);
    }
    std::string output_prefix;
    for (const auto& prefix : prefixes_of(relative)) {
      auto found = folder_ids.find(prefix);
      if (found == folder_ids.end()) {
        const std::string folder_id =
            numbered("dossier-", static_cast<long long>(folders.size()) + 1);
        append_member(folders, prefix, folder_id);
        found = folder_ids.emplace(prefix, folder_id).first;
      }
      output_prefix += found->second + "/";
    }

    Json entry = Json::object();
    entry["id"] = id;
    entry["status"] = "excluded";
    entry["reason"] = "format_non_pris_en_charge";
    std::optional<Produced> produced;
    Loaded loaded = ahead.take();
    if (kind == EntryKind::symlink) {
      entry["reason"] = "lien_symbolique";
    } else if (loaded.handled) {
      try {
        if (loaded.reason) {
          throw Excluded{*loaded.reason};
        }
        produced = loaded.format->copy_making == CopyMaking::redacted_pdf
                       ? produce_pdf(loaded.bytes, redactor)
                       : produce_from_text(std::move(*loaded.candidates), std::move(loaded.preview),
                                           redactor);
        const std::string copy_name = id + std::string(loaded.format->copy_extension);
        const std::string& source_hash = loaded.source_hash;
        const std::string output_hash = digest(produced->copy_bytes);
        const std::string revision = revision_of(source_hash, output_hash, hash_of_policy);
        entry = Json::object();
        entry["id"] = id;
        entry["status"] = "review_required";
        if (!loaded.format->kind.empty()) {
          entry["kind"] = std::string(loaded.format->kind);
        }
        entry["revision"] = revision;
        entry["source_hash"] = source_hash;
        entry["output_hash"] = output_hash;
        entry["output"] = output_prefix + copy_name;
        entry["copy"] = copy_name;
        entry["detections"] = produced->counts;
        if (prev != nullptr && prev->value("revision", Json()) == revision &&
            prev->value("status", Json()) == "approved") {
          entry["status"] = "approved";
        }
        copy_names.insert(copy_name);
        copies.add(copy_name, produced->copy_bytes);
      } catch (const Excluded& e) {
        produced.reset();
        entry = Json::object();
        entry["id"] = id;
        entry["status"] = "excluded";
        entry["reason"] = e.reason;
      }
    }
    if (progress) {
      Json event = Json::object();
      event["done"] = ++done;
      event["total"] = entries.size();
      event["id"] = id;
      event["name"] = relative;
      event["status"] = entry["status"];
      event["detections"] = produced ? entry["detections"] : Json::object();
      if (produced) {
        Json preview = Json::object();
        preview["original"] = std::move(produced->preview_original);
        preview["text"] = std::move(produced->preview_text);
        event["preview"] = std::move(preview);
      }
      progress(event);
    }
    append_member(files, relative, std::move(entry));
  }

  // 10. Archived values of people who no longer occur.
  const Json produced_originals = redactor.originals_json();
  Json archived = Json::object();
  if (previous && previous->state().contains("archived_originals") &&
      previous->state()["archived_originals"].is_object()) {
    for (const auto& [label, value] : previous->state()["archived_originals"].items()) {
      if (!produced_originals.contains(label)) {
        archived[label] = value;
      }
    }
  }
  if (previous && previous->state().contains("originals") &&
      previous->state()["originals"].is_object()) {
    for (const auto& [label, value] : previous->state()["originals"].items()) {
      if (label.rfind("VARDELIN_", 0) == 0 && !produced_originals.contains(label)) {
        archived[label] = value;
      }
    }
  }

  // 11. Writes.
  make_private_dir(path);
  const fs::path review = path / "review";
  if (is_link(review)) {
    refuse("Le répertoire de relecture ne peut pas être un lien.");
  }
  make_private_dir(review);
  {
    // Each copy takes its name in processing order, while the next ones are being written.
    const auto& held = copies.all();
    Prefetcher<StagedFile> staged(
        held.size(), [&](size_t i) { return StagedFile(review / held[i].first, held[i].second); },
        STAGED_AHEAD);
    for (size_t i = 0; i < held.size(); ++i) {
      staged.take().commit();
    }
  }
  Json state = Json::object();
  state["schema"] = SCHEMA_VERSION;
  state["engine"] = std::string(ENGINE_VERSION);
  state["source"] = source.string();
  state["rules"] = rules;
  state["policy_hash"] = hash_of_policy;
  state["aliases"] = redactor.aliases_json();
  state["originals"] = produced_originals;
  state["archived_originals"] = std::move(archived);
  state["files"] = std::move(files);
  state["folders"] = std::move(folders);
  state["next_id"] = next_id;
  state["detector"] = model ? Json(*detector_id) : Json(nullptr);
  if (previous) {
    previous->_assert_current();
  }
  atomic_write(path / "state.json", encoded(state));
  for (const auto& [relative, entry] : previous_files.items()) {
    const auto it = entry.find("copy");
    if (it == entry.end() || !it->is_string()) {
      continue;
    }
    const std::string name = it->get<std::string>();
    // Names come back from a file on disk: never remove anything outside "review".
    if (is_plain_name(name) && !copy_names.contains(name)) {
      fs::remove(review / name, ec);
    }
  }
  return std::make_unique<Workspace>(path);
}

}  // namespace vardelin
