// The preparation run: source folder -> review copies and a new state document.

#include <unistd.h>

#include <cstdio>
#include <map>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "common/errors.h"
#include "common/prefetch.h"
#include "common/utf8.h"
#include "pdf/pdf.h"
#include "redaction/rules.h"
#include "storage/digest.h"
#include "storage/files.h"
#include "storage/stamps.h"
#include "vocabulary/vocabulary.h"
#include "workspace/formats.h"
#include "workspace/piece_checks.h"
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
// With a model, what the pre-pass read and converted from a document (PDF, Word) is kept for
// the main pass up to this size, source bytes plus text at four bytes a character; documents
// beyond it are read and converted again there. Plain text is read and decoded again: holding
// it in fresh memory until its turn costs more (measured on the preparation benchmark: about
// twice the processor time with the text kept, a third more with only the bytes kept).
constexpr size_t KEPT_LIMIT = size_t{512} << 20;

// "piece-0007", "dossier-0012": at least four digits, more when needed.
std::string numbered(std::string_view prefix, long long n) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%04lld", n);
  return std::string(prefix) + digits;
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

// ---------------------------------------------------------------------------------------------
// Steps 1 to 5: the folders, the previous workspace, the model rule, the rules, what carries over

struct RunFolders {
  fs::path source;  // absolute, links resolved
  fs::path path;    // the workspace folder, likewise
};

RunFolders checked_folders(const fs::path& source_in, const fs::path& path_in) {
  const fs::path source_abs = absolute_path(source_in);
  const fs::path path_abs = absolute_path(path_in);
  if (is_link(source_abs) || is_link(path_abs)) {
    refuse("Les dossiers source et de travail ne peuvent pas être des liens.");
  }
  RunFolders folders{resolve_path(source_abs), resolve_path(path_abs)};
  std::error_code ec;
  if (!fs::is_directory(folders.source, ec) || overlap(folders.source, folders.path)) {
    refuse("Choisir un dossier source existant et un espace de travail séparé.");
  }
  return folders;
}

// The workspace already in the folder, or null for a first run.
std::unique_ptr<Workspace> existing_workspace(const RunFolders& folders) {
  // A folder without "state.json" is a first preparation that never finished: start afresh.
  if (!Workspace::exists(folders.path)) {
    return nullptr;
  }
  auto previous = std::make_unique<Workspace>(folders.path);
  if (previous->source() != folders.source) {
    refuse("Cet espace de travail appartient à un autre dossier.");
  }
  return previous;
}

// Whether the run uses a model; refuses a run without the model that the workspace was
// prepared with, and a detector without its identifier or the reverse.
bool model_in_use(const Workspace* previous, const Detector& detector,
                  const std::optional<std::string>& detector_id) {
  constexpr std::string_view MODEL_NEEDED =
      "Ce dossier nécessite son modèle local. Utilisez l’application pour l’actualiser.";
  const bool has_detector = static_cast<bool>(detector);
  if (previous != nullptr) {
    if (previous->state().model() && !has_detector) {
      refuse(MODEL_NEEDED);
    }
  }
  if (has_detector != detector_id.has_value()) {
    refuse(MODEL_NEEDED);
  }
  return has_detector;
}

// The rules given, else the stored ones, else none; validated.
Json rules_of_run(const Json& rules_in, const Workspace* previous) {
  Json rules = !rules_in.is_null()   ? rules_in
               : previous != nullptr ? previous->state().rules
                                     : Json::object();
  validate_rules(rules);
  return rules;
}

// The ids that carry over from the previous state: piece ids per relative path, folder ids per
// directory prefix, and the next piece number. New ids are given in the order asked.
class Numbering {
 public:
  explicit Numbering(const Workspace* previous) {
    if (previous == nullptr) {
      return;
    }
    const WorkspaceState& state = previous->state();
    m_folders = state.folders;
    m_next_id = state.next_id.value_or(1);
    for (const auto& [prefix, id] : m_folders.items()) {
      m_folder_ids.emplace(prefix, id.is_string() ? id.get<std::string>() : std::string());
    }
    for (const auto& [relative, entry] : state.files) {
      m_previous.emplace(relative, &entry);
    }
  }

  // The previous file entry of a relative path, or null; valid while the previous workspace is.
  const FileEntry* previous_entry(const std::string& relative) const {
    const auto it = m_previous.find(relative);
    return it == m_previous.end() ? nullptr : it->second;
  }

  // The piece's previous id, or the next number.
  std::string piece_id(const FileEntry* previous) {
    if (previous != nullptr) {
      return previous->id;
    }
    return numbered(PIECE_ID_PREFIX, m_next_id++);
  }

  // The folder ids of the piece's directory prefixes, outermost first, each followed by "/";
  // a new prefix takes the next folder number.
  std::string output_prefix(const std::string& relative) {
    std::string out;
    for (size_t slash = relative.find('/'); slash != std::string::npos;
         slash = relative.find('/', slash + 1)) {
      const std::string prefix = relative.substr(0, slash);
      auto found = m_folder_ids.find(prefix);
      if (found == m_folder_ids.end()) {
        const std::string folder_id =
            numbered(COPY_FOLDER_ID_PREFIX, static_cast<long long>(m_folders.size()) + 1);
        m_folders.emplace(prefix, folder_id);
        found = m_folder_ids.emplace(prefix, folder_id).first;
      }
      out += found->second + "/";
    }
    return out;
  }

  Json& folders() { return m_folders; }
  long long next_id() const { return m_next_id; }

 private:
  Json m_folders = Json::object();
  long long m_next_id = 1;
  std::unordered_map<std::string, std::string> m_folder_ids;
  std::unordered_map<std::string, const FileEntry*> m_previous;
};

// ---------------------------------------------------------------------------------------------
// Step 6: the model's pre-pass

// A piece as the pre-pass read and converted it, kept for the main pass.
struct Converted {
  std::string bytes;
  std::u32string text;  // the format's source text; empty for plain text, which is its bytes
};

// What the pre-pass leaves for the main pass, per inventory entry: the documents read and
// converted, as far as KEPT_LIMIT allows, and what the model answered.
struct PrePass {
  explicit PrePass(size_t entries) : kept(entries), observed(entries) {}
  std::vector<std::optional<Converted>> kept;
  std::vector<std::optional<Observation>> observed;
};

// The format of an inventory entry, or null when the run does not handle it.
const PieceFormat* format_of_entry(const std::pair<std::string, EntryKind>& entry, bool model) {
  return entry.second != EntryKind::file ? nullptr : format_of_name(entry.first, model);
}

// The piece read and converted for the pre-pass, or nothing when the pre-pass skips it. Plain
// text is only checked: the model reads its own bytes, without the byte-order mark.
std::optional<Converted> convert_for_prepass(const fs::path& source, const std::string& relative,
                                             const PieceFormat& format) {
  try {
    Converted converted;
    converted.bytes = read_regular(source / relative, source);
    if (format.plain_text) {
      if (converted.bytes.starts_with(BYTE_ORDER_MARK)) {
        converted.bytes.erase(0, BYTE_ORDER_MARK.size());
      }
      if (!is_valid_utf8(converted.bytes)) {
        return std::nullopt;
      }
      return converted;
    }
    converted.text = format.source_text(converted.bytes);
    return converted;
  } catch (const WorkspaceError&) {
  } catch (const DecodeError&) {
  } catch (const PdfError&) {
  } catch (const DocxError&) {
  } catch (const std::system_error&) {
  }
  return std::nullopt;
}

// A piece made ready for the model's pre-pass: its text sighted, and the document kept for the
// main pass when it is one.
struct Sighted {
  Sighting sighting;
  std::optional<Converted> document;
};

std::optional<Sighted> sight_piece(const fs::path& source, const std::string& relative,
                                   const PieceFormat& format, const Redactor& redactor) {
  std::optional<Converted> converted = convert_for_prepass(source, relative, format);
  if (!converted) {
    return std::nullopt;
  }
  if (format.plain_text) {
    return Sighted{redactor.sight_utf8(std::move(converted->bytes)), std::nullopt};
  }
  Sighting sighting = redactor.sight(converted->text);
  return Sighted{std::move(sighting), std::move(converted)};
}

// Shows every readable piece to the model before any label is given, so that a name standing
// alone can be matched against the full names of every piece. The pieces are read, and their
// answers recalled when the detector keeps them, ahead of their turn.
PrePass model_prepass(const fs::path& source, const Inventory& entries, Redactor& redactor) {
  PrePass pre(entries.size());
  Prefetcher<std::optional<Sighted>> ahead(
      entries.size(),
      [&](size_t i) -> std::optional<Sighted> {
        const PieceFormat* format = format_of_entry(entries[i], true);
        return format == nullptr ? std::nullopt
                                 : sight_piece(source, entries[i].first, *format, redactor);
      },
      LOAD_AHEAD, LOAD_WORKERS);
  size_t kept_size = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    std::optional<Sighted> sighted = ahead.take();
    if (!sighted) {
      continue;
    }
    pre.observed[i] = redactor.observe(std::move(sighted->sighting));
    if (sighted->document) {
      const Converted& document = *sighted->document;
      const size_t size = document.bytes.size() + document.text.size() * sizeof(char32_t);
      if (size <= KEPT_LIMIT - kept_size) {
        kept_size += size;
        pre.kept[i] = std::move(sighted->document);
      }
    }
  }
  return pre;
}

// ---------------------------------------------------------------------------------------------
// Steps 7 to 9: the main pass

// What a handled piece produced in memory; the previews are UTF-8.
struct Produced {
  std::string copy_bytes;
  Json counts;
  std::string preview_original;
  std::string preview_text;
};

// A failure that excludes the piece with a reason instead of ending the run.
class Excluded : public std::runtime_error {
 public:
  explicit Excluded(const std::string& reason) : std::runtime_error(reason) {}
  std::string reason() const { return what(); }
};

StampedRead read_piece(const fs::path& source, const std::string& relative) {
  try {
    return read_regular_stamped(source / relative, source);
  } catch (const WorkspaceError&) {
    throw Excluded("lecture_impossible_ou_limite_depassee");
  } catch (const std::system_error&) {
    throw Excluded("lecture_impossible_ou_limite_depassee");
  }
}

// The source text of a piece whose copy is made from its text; a text that is not UTF-8, or a
// document that cannot be converted, excludes the piece.
std::u32string source_text_or_excluded(const PieceFormat& format, std::string_view bytes) {
  try {
    return format.source_text(bytes);
  } catch (const DecodeError&) {
    throw Excluded("texte_non_utf8_ou_binaire");
  } catch (const DocxError& e) {
    throw Excluded(e.reason());
  }
}

// What is read, converted and gathered for one entry ahead of its turn. Nothing here depends
// on the labels given so far, so it runs on the prefetching thread.
struct Loaded {
  const PieceFormat* format = nullptr;  // null when the piece is not handled
  std::optional<std::string> reason;
  std::string bytes;  // a redacted PDF's source; empty otherwise
  std::string source_hash;
  // The source's stamp while its bytes were read, and when that read began; none when the bytes
  // come from the pre-pass or the stamp changed during the read.
  std::optional<FileStamp> source_stamp;
  int64_t source_read_began = 0;
  std::optional<std::u32string> text;  // a redacted PDF's source text, when kept from the pre-pass
  std::string preview;                 // head of the text before pseudonymisation
  std::optional<Candidates> candidates;
};

Loaded load_piece(const fs::path& source, const std::string& relative, const PieceFormat* format,
                  std::optional<Converted> kept, std::optional<Observation> observed,
                  const Redactor& redactor) {
  Loaded loaded;
  loaded.format = format;
  if (format == nullptr) {
    return loaded;
  }
  try {
    std::optional<std::u32string> text;
    if (kept) {
      loaded.bytes = std::move(kept->bytes);
      text = std::move(kept->text);
    } else {
      loaded.source_read_began = now_ns();
      StampedRead read = read_piece(source, relative);
      loaded.bytes = std::move(read.bytes);
      loaded.source_stamp = read.stamp;
    }
    loaded.source_hash = digest(loaded.bytes);
    if (format->copy_making == CopyMaking::redacted_pdf) {
      // The source text is taken after the redaction, whose refusal comes first.
      loaded.text = std::move(text);
      return loaded;
    }
    if (!text) {
      text = source_text_or_excluded(*format, loaded.bytes);
    }
    if (format->plain_text && has_control_characters(loaded.bytes)) {
      throw Excluded("texte_non_utf8_ou_binaire");
    }
    loaded.preview = head(std::u32string_view(*text));
    std::optional<std::string> utf8;
    if (format->plain_text) {
      // The decoded text's own encoding, from which the copy is cut.
      if (loaded.bytes.starts_with(BYTE_ORDER_MARK)) {
        loaded.bytes.erase(0, BYTE_ORDER_MARK.size());
      }
      utf8 = std::move(loaded.bytes);
    }
    loaded.candidates.emplace(
        redactor.gather(std::move(*text), std::move(utf8), std::move(observed)));
    loaded.bytes = std::string();
  } catch (const Excluded& e) {
    loaded.reason = e.reason();
  }
  return loaded;
}

// Makes the piece's review copy, with the labels of the run so far.
Produced produce(Loaded& loaded, Redactor& redactor) {
  if (loaded.reason) {
    throw Excluded(*loaded.reason);
  }
  const PieceFormat& format = *loaded.format;
  Produced p;
  if (format.copy_making == CopyMaking::redacted_pdf) {
    try {
      pdf::PdfRedaction r = pdf::redact(loaded.bytes, redactor);
      p.preview_original = head(loaded.text ? *loaded.text : format.source_text(loaded.bytes));
      p.preview_text = head(format.copy_text(r.bytes));
      p.copy_bytes = std::move(r.bytes);
      p.counts = std::move(r.counts);
    } catch (const PdfError& e) {
      throw Excluded(e.reason());
    }
    return p;
  }
  EncodedRedaction r = redactor.redact_utf8(std::move(*loaded.candidates));
  p.copy_bytes = std::move(r.text);
  p.counts = std::move(r.counts);
  p.preview_original = std::move(loaded.preview);
  p.preview_text = head(std::string_view(p.copy_bytes));
  return p;
}

FileEntry excluded_entry(const std::string& id, const std::string& reason) {
  FileEntry entry;
  entry.id = id;
  entry.status = PieceStatus::excluded;
  entry.reason = reason;
  return entry;
}

// The file entry of a piece that produced a copy; an approval carries over when the revision
// has not changed.
FileEntry handled_entry(const std::string& id, const PieceFormat& format, const std::string& output,
                        const std::string& copy_name, const std::string& source_hash,
                        const Produced& produced, const std::string& hash_of_policy,
                        const FileEntry* previous) {
  FileEntry entry;
  entry.id = id;
  entry.output_hash = digest(produced.copy_bytes);
  entry.revision = revision_of(source_hash, *entry.output_hash, hash_of_policy);
  entry.status = previous != nullptr && previous->revision == entry.revision &&
                         previous->status == PieceStatus::approved
                     ? PieceStatus::approved
                     : PieceStatus::review_required;
  if (!format.kind.empty()) {
    entry.kind = std::string(format.kind);
  }
  entry.source_hash = source_hash;
  entry.output = output;
  entry.copy = copy_name;
  entry.detections = produced.counts;
  return entry;
}

Json progress_event(size_t done, size_t total, const std::string& relative, const FileEntry& entry,
                    std::optional<Produced>& produced) {
  Json event = Json::object();
  event["done"] = done;
  event["total"] = total;
  event["id"] = entry.id;
  event["name"] = relative;
  event["status"] = status_word(*entry.status);
  event["detections"] = produced ? *entry.detections : Json::object();
  if (produced) {
    Json preview = Json::object();
    preview["original"] = std::move(produced->preview_original);
    preview["text"] = std::move(produced->preview_text);
    event["preview"] = std::move(preview);
  }
  return event;
}

// True when the previous run's review copy of the piece already holds these bytes. It is then
// left in place: writing it again would cost a new file and a rename, and would make the checks
// read it again, since its new times would prove nothing yet.
bool copy_in_place(const fs::path& review, const std::string& copy_name, const FileEntry& entry,
                   const FileEntry* previous, std::string_view bytes) {
  if (previous == nullptr || previous->copy != copy_name ||
      previous->output_hash != entry.output_hash) {
    return false;
  }
  try {
    return read_regular(review / copy_name, review) == bytes;
  } catch (const WorkspaceError&) {
  } catch (const std::system_error&) {
  }
  return false;
}

// What the main pass leaves for the writes: the copies are already written in "review", under
// temporary names that nothing reads, and take their names once the state is written.
struct MainPass {
  std::vector<std::pair<std::string, FileEntry>> files;
  std::vector<StagedFile> copies;
  std::unordered_set<std::string> copy_names;
  // The sources that made copies, as read: the check after the run need not read them again.
  struct SourceRead {
    std::string relative;
    std::string hash;
    FileStamp stamp;
    int64_t began = 0;
  };
  std::vector<SourceRead> source_reads;
};

// Gives every entry its ids and its file entry, makes the copies of the handled pieces in
// inventory order and reports each piece. Reading, converting and gathering the next pieces
// overlap with the labelling of this one, which stays strictly in order here.
MainPass main_pass(const fs::path& source, const fs::path& review, const Inventory& entries,
                   bool model, PrePass pre, Numbering& numbering, Redactor& redactor,
                   const std::string& hash_of_policy, const ProgressCallback& progress) {
  MainPass pass;
  Prefetcher<Loaded> ahead(
      entries.size(),
      [&](size_t i) {
        return load_piece(source, entries[i].first, format_of_entry(entries[i], model),
                          std::move(pre.kept[i]), std::move(pre.observed[i]), redactor);
      },
      LOAD_AHEAD, LOAD_WORKERS);
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& [relative, kind] = entries[i];
    const FileEntry* previous = numbering.previous_entry(relative);
    const std::string id = numbering.piece_id(previous);
    const std::string output_prefix = numbering.output_prefix(relative);
    Loaded loaded = ahead.take();
    FileEntry entry =
        excluded_entry(id, kind == EntryKind::symlink        ? "lien_symbolique"
                           : kind == EntryKind::invalid_name ? "nom_non_utf8"
                                                             : "format_non_pris_en_charge");
    std::optional<Produced> produced;
    if (loaded.format != nullptr) {
      try {
        produced = produce(loaded, redactor);
        if (produced->copy_bytes.size() > MAX_FILE_BYTES) {
          // A copy over the read limit could never be checked, reviewed or exported: it would
          // block the dossier for good. Tags longer than their values make copies grow.
          throw Excluded("lecture_impossible_ou_limite_depassee");
        }
        const std::string copy_name = id + std::string(loaded.format->copy_extension);
        entry = handled_entry(id, *loaded.format, output_prefix + copy_name, copy_name,
                              loaded.source_hash, *produced, hash_of_policy, previous);
        pass.copy_names.insert(copy_name);
        if (!copy_in_place(review, copy_name, entry, previous, produced->copy_bytes)) {
          pass.copies.emplace_back(review / copy_name, produced->copy_bytes);
        }
        if (loaded.source_stamp) {
          pass.source_reads.push_back(
              {relative, loaded.source_hash, *loaded.source_stamp, loaded.source_read_began});
        }
        produced->copy_bytes = std::string();
      } catch (const Excluded& e) {
        produced.reset();
        entry = excluded_entry(id, e.reason());
      }
    }
    if (progress) {
      progress(progress_event(i + 1, entries.size(), relative, entry, produced));
    }
    pass.files.emplace_back(relative, std::move(entry));
  }
  return pass;
}

// ---------------------------------------------------------------------------------------------
// Steps 10 and 11: archived values, then the writes

// The previous state's tables of labels, taken out of the previous workspace: the redactor starts
// from its aliases and the archive from its values, and a dossier of hundreds of thousands of
// labels is not held once more beside the run's own tables. Once taken, the previous workspace
// no longer holds its state whole: the caller's is loaded again from disk when the run fails.
struct PreviousTables {
  Json aliases = Json::object();
  std::optional<Json> originals;
  std::optional<Json> archived;
};

PreviousTables take_previous_tables(WorkspaceState* previous) {
  PreviousTables tables;
  if (previous != nullptr) {
    tables.aliases = std::exchange(previous->aliases, Json::object());
    tables.originals = std::exchange(previous->originals, std::nullopt);
    tables.archived = std::exchange(previous->archived_originals, std::nullopt);
  }
  return tables;
}

// The previous archive without the labels produced again, plus the people's values of the
// previous run that this run did not produce.
Json archived_values(PreviousTables previous, const Redactor& produced) {
  Json archived = Json::object();
  if (previous.archived && previous.archived->is_object()) {
    for (auto& [label, value] : previous.archived->items()) {
      if (!produced.has_original(label)) {
        archived[label] = std::move(value);
      }
    }
  }
  if (previous.originals && previous.originals->is_object()) {
    for (auto& [label, value] : previous.originals->items()) {
      if (label.rfind("VARDELIN_", 0) == 0 && !produced.has_original(label)) {
        archived[label] = std::move(value);
      }
    }
  }
  return archived;
}

// The caller's loaded workspace, if any: let go once the new state is written, and given back
// as the file holds it when a run that took its tables fails (the run leaves the state on disk
// as it was, unless it wrote the new one).
class CallerWorkspace {
 public:
  CallerWorkspace(std::unique_ptr<Workspace>* loaded, const Workspace* previous)
      : m_loaded(loaded),
        m_taken(loaded != nullptr && previous != nullptr && loaded->get() == previous) {}
  ~CallerWorkspace() {
    if (!m_taken || !*m_loaded) {
      return;
    }
    const fs::path path = (*m_loaded)->path();
    m_loaded->reset();
    try {
      *m_loaded = std::make_unique<Workspace>(path);
    } catch (...) {
      // Left without a workspace, as after a run that failed once its state was written.
    }
  }
  CallerWorkspace(const CallerWorkspace&) = delete;
  CallerWorkspace& operator=(const CallerWorkspace&) = delete;

  // The new state is written: the caller's workspace goes.
  void let_go() {
    if (m_loaded != nullptr) {
      m_loaded->reset();
    }
    m_taken = false;
  }

 private:
  std::unique_ptr<Workspace>* m_loaded;
  bool m_taken;
};

// Creates the workspace and its "review" folder, where the run stages its copies, and removes
// what an interrupted run left there; returns the folder.
fs::path review_folder(const fs::path& path) {
  make_private_dir(path);
  const fs::path review = path / "review";
  if (is_link(review)) {
    refuse("Le répertoire de relecture ne peut pas être un lien.");
  }
  make_private_dir(review);
  remove_leftovers(path);
  remove_leftovers(review);
  return review;
}

// The folders that a first preparation creates, removed again unless it succeeds: nothing of a
// workspace may appear before its first state is written. Only empty folders go, so that a run
// on the same folder at the same time loses nothing.
class FirstRunFolders {
 public:
  explicit FirstRunFolders(const fs::path& path) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(path, ec))) {
      return;
    }
    m_created.push_back(path / "review");
    for (fs::path p = path; !fs::exists(fs::symlink_status(p, ec)); p = p.parent_path()) {
      m_created.push_back(p);
    }
  }
  ~FirstRunFolders() {
    if (!m_kept) {
      for (const fs::path& folder : m_created) {
        ::rmdir(folder.c_str());
      }
    }
  }
  FirstRunFolders(const FirstRunFolders&) = delete;
  FirstRunFolders& operator=(const FirstRunFolders&) = delete;

  void keep() { m_kept = true; }

 private:
  std::vector<fs::path> m_created;  // innermost first
  bool m_kept = false;
};

// Removes what an interrupted first preparation left in "review": every file that this run did
// not write, since no state names it.
void remove_unnamed_copies(const fs::path& path,
                           const std::unordered_set<std::string>& copy_names) {
  std::error_code ec;
  std::vector<fs::path> strays;
  for (fs::directory_iterator it(path / "review", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (fs::is_regular_file(it->symlink_status(type_ec)) &&
        !copy_names.contains(it->path().filename().string())) {
      strays.push_back(it->path());
    }
  }
  for (const auto& stray : strays) {
    fs::remove(stray, ec);
  }
}

// Removes the copies of the previous run that this run did not write again.
void remove_old_copies(const fs::path& path, const Workspace& previous,
                       const std::unordered_set<std::string>& copy_names) {
  std::error_code ec;
  for (const auto& [relative, entry] : previous.state().files) {
    // Names come back from a file on disk: never remove anything outside "review".
    if (entry.copy && is_plain_name(*entry.copy) && !copy_names.contains(*entry.copy)) {
      fs::remove(path / "review" / *entry.copy, ec);
    }
  }
}

}  // namespace

std::unique_ptr<Workspace> Workspace::prepare(const fs::path& source_in, const fs::path& path_in,
                                              const Json& rules_in,
                                              const ProgressCallback& progress,
                                              const Detector& detector,
                                              const std::optional<std::string>& detector_id,
                                              const Recall& recall,
                                              std::unique_ptr<Workspace>* loaded) {
  const RunFolders folders = checked_folders(source_in, path_in);
  // A large state is held once: the caller's workspace serves as the previous one while it
  // holds the state on disk.
  std::unique_ptr<Workspace> owned;
  Workspace* previous = nullptr;
  if (loaded != nullptr && *loaded && (*loaded)->path() == folders.path &&
      (*loaded)->source() == folders.source) {
    try {
      (*loaded)->assert_current();
      previous = loaded->get();
    } catch (const WorkspaceError&) {
    } catch (const std::system_error&) {
    }
  }
  if (previous == nullptr) {
    owned = existing_workspace(folders);
    previous = owned.get();
  }
  const bool model = model_in_use(previous, detector, detector_id);
  const Json rules = rules_of_run(rules_in, previous);
  // Declared before the run's staged copies, so that they are gone when it removes the folders.
  FirstRunFolders created(folders.path);

  const Inventory entries = inventory(folders.source);
  const std::string hash_of_policy = policy_hash(rules, model ? detector_id : std::nullopt);
  WorkspaceState state;
  std::string state_hash;
  std::vector<MainPass::SourceRead> source_reads;
  // What only the run needs is gone before the workspace is made of the state it wrote.
  {
    CallerWorkspace caller(loaded, previous);
    Numbering numbering(previous);
    PreviousTables previous_tables = take_previous_tables(previous ? &previous->m_state : nullptr);
    Redactor redactor(rules, std::exchange(previous_tables.aliases, Json::object()),
                      model ? detector : Detector{});
    if (model && recall) {
      redactor.recall_from(recall);
    }

    PrePass pre =
        model ? model_prepass(folders.source, entries, redactor) : PrePass(entries.size());
    // Until the state is written, the run only adds files under temporary names, which a
    // failure removes.
    const fs::path review = review_folder(folders.path);
    MainPass pass = main_pass(folders.source, review, entries, model, std::move(pre), numbering,
                              redactor, hash_of_policy, progress);
    source_reads = std::move(pass.source_reads);

    state.schema = SCHEMA_VERSION;
    state.engine = std::string(ENGINE_VERSION);
    state.source = folders.source.string();
    state.rules = rules;
    state.policy_hash = hash_of_policy;
    state.archived_originals = archived_values(std::move(previous_tables), redactor);
    state.files = std::move(pass.files);
    state.folders = std::move(numbering.folders());
    state.next_id = numbering.next_id();
    state.detector.emplace(model ? detector_id : std::nullopt);
    if (previous) {
      previous->assert_current();
    }
    {
      // The tables of labels are written from the redactor's own: the file is the only copy.
      const std::string bytes = encoded_state(state, redactor);
      atomic_write(folders.path / "state.json", bytes, Durability::durable);
      state_hash = digest(bytes);
    }
    created.keep();
    for (StagedFile& copy : pass.copies) {
      copy.commit();
    }
    if (previous) {
      remove_old_copies(folders.path, *previous, pass.copy_names);
      previous = nullptr;
      owned.reset();
      caller.let_go();
    } else {
      remove_unnamed_copies(folders.path, pass.copy_names);
    }
    auto [aliases, originals] = std::move(redactor).take_tables();
    state.aliases = std::move(aliases);
    state.originals = std::move(originals);
  }
  in_key_order(state);
  std::unique_ptr<Workspace> workspace(
      new Workspace(folders.path, std::move(state), std::move(state_hash)));
  for (MainPass::SourceRead& read : source_reads) {
    workspace->m_checks->remember_source(read.relative, std::move(read.hash), read.stamp,
                                         read.began);
  }
  return workspace;
}

}  // namespace vardelin
