/*
 * Keeps a proof that preparing a dossier again would change nothing, so the check can be made
 * without redoing the work. The proof is taken around a preparation: before_preparation deletes
 * any saved proof and notes the start time, the state file's digest and a digest of the source
 * stamps. after_preparation completes it only when the state came out as it went in and every
 * detection answer used was settled before the start. load, unchanged and published_intact later
 * compare current stamps with these digests and adopt stamps that have since settled. save writes
 * the proof only when it is complete and changed.
 */
#include "agent/dossier_proof.h"

#include <algorithm>
#include <future>
#include <limits>
#include <system_error>

#include "common/errors.h"
#include "common/prefetch.h"
#include "redaction/rules.h"
#include "storage/digest.h"
#include "storage/stamps.h"

namespace vardelin {
namespace {

// Written as "schema"; load refuses any other value, and a missing one counts as 0.
constexpr int PROOF_SCHEMA = 1;
// Published files read and hashed ahead of the check of each.
constexpr size_t INTACT_AHEAD = 8;
// Source files of any size: their stamps prove what the preparation found, even a refusal.
constexpr size_t ANY_SIZE = std::numeric_limits<size_t>::max();
// A cache key: SHA-256 in hex.
constexpr size_t KEY_LENGTH = 64;

// A stamp's fields in a list whose digest stands for the stamps of many files.
void append_stamp(std::string& out, const FileStamp& s) {
  // Each field is cast to int64_t and preceded by a space, so adjacent numbers cannot run
  // together: device 2, inode 15 lists as " 2 15".
  for (const int64_t field : {static_cast<int64_t>(s.device), static_cast<int64_t>(s.inode),
                              static_cast<int64_t>(s.size), s.mtime_ns, s.ctime_ns}) {
    out += ' ';
    out += std::to_string(field);
  }
}

// Null stands for a stamp not taken or not settled; optional_stamp_from reads it back as nothing.
Json optional_stamp(const std::optional<FileStamp>& stamp) {
  return stamp ? stamp_json(*stamp) : Json(nullptr);
}

std::optional<FileStamp> optional_stamp_from(const Json& j) {
  return j.is_null() ? std::nullopt : std::optional<FileStamp>(stamp_from(j));
}

// text and array turn a mistyped proof field into InvalidValue, which load answers with no proof.
const std::string& text(const Json& j) {
  if (!j.is_string()) {
    throw InvalidValue("proof");
  }
  return j.get_ref<const std::string&>();
}

const Json& array(const Json& j) {
  if (!j.is_array()) {
    throw InvalidValue("proof");
  }
  return j;
}

// The stamp of a file under `root`, or nothing when it cannot be taken (gone, a link, ...).
std::optional<FileStamp> stamp_or_nothing(StampReader& reader, const fs::path& path,
                                          size_t max_bytes = MAX_FILE_BYTES) {
  // Both error kinds become nothing, so a file that cannot be stamped makes the caller's digest
  // fail instead of throwing.
  try {
    return reader.stamp(path, max_bytes);
  } catch (const WorkspaceError&) {
  } catch (const std::system_error&) {
  }
  return std::nullopt;
}

}  // namespace

// Collects the devices of the five folders that fine_time_device reports, which settled takes for
// judging stamps.
std::vector<uint64_t> DossierProof::fine_devices() const {
  std::vector<uint64_t> devices;
  for (const fs::path* folder : {&m_places.source, &m_places.workspace, &m_places.workspaces,
                                 &m_places.cache, &m_places.copies}) {
    if (const auto device = fine_time_device(*folder)) {
      devices.push_back(*device);
    }
  }
  return devices;
}

// The digest and the stamp come from one stamped read of state.json, and any read failure gives
// nothing.
std::optional<DossierProof::Proved> DossierProof::read_state() const {
  try {
    StampedRead read = read_regular_stamped(m_places.workspace / "state.json", m_places.workspace,
                                            MAX_STATE_BYTES);
    return Proved{digest(read.bytes), read.stamp};
  } catch (const WorkspaceError&) {
  } catch (const std::system_error&) {
  }
  return std::nullopt;
}

// Without settled_at only stamps are listed; with it, every file must also be settled at that
// time. A file that cannot be stamped or is unsettled makes the whole digest nothing.
std::optional<std::string> DossierProof::sources_digest(
    const std::optional<int64_t>& settled_at) const {
  Inventory entries;
  try {
    entries = inventory(m_places.source);
  } catch (const WorkspaceError&) {
    return std::nullopt;
  }
  // The device list only serves the settled check, so it is skipped when no time is given.
  const std::vector<uint64_t> fine = settled_at ? fine_devices() : std::vector<uint64_t>();
  StampReader reader(m_places.source);
  std::string listed;
  // Each entry gives one line: its relative path, a NUL, its kind as a number and, for files, the
  // stamp fields. Adding, removing, renaming or touching a file therefore changes the digest.
  for (const auto& [relative, kind] : entries) {
    listed += relative;
    listed += '\0';
    listed += std::to_string(static_cast<int>(kind));
    if (kind == EntryKind::file) {
      // ANY_SIZE stops a source too large to prepare from failing its stamp, so the digest still
      // covers it.
      const auto stamp = stamp_or_nothing(reader, m_places.source / relative, ANY_SIZE);
      if (!stamp || (settled_at && !settled(*stamp, *settled_at, fine))) {
        return std::nullopt;
      }
      append_stamp(listed, *stamp);
    }
    listed += '\n';
  }
  return digest(listed);
}

// Covers exactly the keys in m_detection_keys, in their stored order, each stamped under root; one
// missing answer file makes the digest nothing.
std::optional<std::string> DossierProof::detections_digest(
    const std::optional<int64_t>& settled_at) const {
  const std::vector<uint64_t> fine = settled_at ? fine_devices() : std::vector<uint64_t>();
  StampReader reader(m_places.root);
  std::string listed;
  for (const std::string& key : m_detection_keys) {
    const auto stamp = stamp_or_nothing(reader, m_places.cache / (key + ".json"));
    if (!stamp || (settled_at && !settled(*stamp, *settled_at, fine))) {
      return std::nullopt;
    }
    listed += key;
    append_stamp(listed, *stamp);
    listed += '\n';
  }
  return digest(listed);
}

// With the old proof removed first, a preparation that fails midway leaves no proof behind for the
// next run.
DossierProof DossierProof::before_preparation(DossierPlaces places) {
  DossierProof proof(std::move(places));
  std::error_code ec;
  fs::remove(proof.file(), ec);
  // An absent proof is fine; any other removal failure throws, so a stale proof cannot survive.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    throw std::system_error(ec, "remove " + proof.file().string());
  }
  // m_began is the reference time for every settled check of this preparation.
  proof.m_began = now_ns();
  if (const auto before = proof.read_state()) {
    proof.m_state_before = before->digest;
  }
  StampReader workspaces(proof.m_places.workspaces);
  // The desktop state is kept only if its stamp is settled at m_began; otherwise unchanged() falls
  // back to comparing policy hashes.
  proof.m_desktop_state =
      stamp_or_nothing(workspaces, proof.m_places.desktop_state, MAX_STATE_BYTES);
  if (proof.m_desktop_state &&
      !settled(*proof.m_desktop_state, proof.m_began, proof.fine_devices())) {
    proof.m_desktop_state.reset();
  }
  // Files changed too recently, or not even files: nothing proves what the preparation read.
  proof.m_sources = proof.sources_digest(proof.m_began);
  return proof;
}

void DossierProof::after_preparation(const std::string& policy_hash,
                                     const std::string& fingerprint) {
  // No source digest means the sources could not be proved at the start, so nothing afterwards can
  // complete the proof.
  if (!m_sources) {
    return;
  }
  const std::optional<Proved> written = read_state();
  // A preparation that changed the state might change it again from there: only one that found
  // its own result proves that preparing again changes nothing.
  if (!written || !m_state_before || *m_state_before != written->digest) {
    return;
  }
  // A state stamp not yet settled is dropped, leaving only the digest, so state_unchanged must
  // read the file.
  m_state = *written;
  if (m_state.stamp && !settled(*m_state.stamp, now_ns(), fine_devices())) {
    m_state.stamp.reset();
  }
  // The keys logged during the preparation fix which answer files the detections digest covers.
  m_detection_keys = m_keys->keys();
  // An answer written by this preparation, or changed during it, proves nothing yet.
  const std::optional<std::string> detections = detections_digest(m_began);
  if (!detections) {
    return;
  }
  m_detections = *detections;
  m_policy_hash = policy_hash;
  m_fingerprint = fingerprint;
  // m_complete lets unchanged() and save() use the proof, and m_changed makes save() write it.
  m_complete = true;
  m_changed = true;
}

// Every refusal gives no proof instead of an error: a linked workspace, an unreadable file,
// another schema, engine, source or detector, a mistyped field, or malformed keys.
std::optional<DossierProof> DossierProof::load(DossierPlaces places) {
  DossierProof proof(std::move(places));
  try {
    if (is_link(proof.m_places.workspace)) {
      return std::nullopt;
    }
    const Json doc =
        parse_json(read_regular(proof.file(), proof.m_places.workspace, MAX_STATE_BYTES));
    // The proof applies only to the same schema, engine version, source path and detector id.
    if (!doc.is_object() || doc.value("schema", 0) != PROOF_SCHEMA ||
        text(doc.at("engine")) != ENGINE_VERSION ||
        text(doc.at("source")) != proof.m_places.source.string() ||
        text(doc.at("detector")) != proof.m_places.detector_id) {
      return std::nullopt;
    }
    const Json& state = array(doc.at("state"));
    proof.m_state = {text(state.at(0)), optional_stamp_from(state.at(1))};
    proof.m_desktop_state = optional_stamp_from(doc.at("desktop_state"));
    proof.m_policy_hash = text(doc.at("policy_hash"));
    proof.m_fingerprint = text(doc.at("fingerprint"));
    proof.m_sources = text(doc.at("sources"));
    const Json& detections = array(doc.at("detections"));
    const std::string& keys = text(detections.at(0));
    // Keys are stored concatenated: 128 lowercase hex characters give two keys, while any length
    // not a multiple of 64 or any other character refuses the proof.
    if (keys.size() % KEY_LENGTH != 0 ||
        keys.find_first_not_of("0123456789abcdef") != std::string::npos) {
      return std::nullopt;
    }
    for (size_t at = 0; at < keys.size(); at += KEY_LENGTH) {
      proof.m_detection_keys.push_back(keys.substr(at, KEY_LENGTH));
    }
    proof.m_detections = text(detections.at(1));
    const Json& published = array(doc.at("published"));
    proof.m_published_folder = text(published.at(0));
    // A null second element means the publication has not been proved.
    if (!published.at(1).is_null()) {
      proof.m_published = text(published.at(1));
    }
  } catch (const InvalidValue&) {
    return std::nullopt;
  } catch (const std::system_error&) {
    return std::nullopt;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  // A loaded proof is complete, so unchanged() will check it against the disk.
  proof.m_complete = true;
  return proof;
}

// If the state file's stamp still equals the recorded one, the file counts as unchanged without
// being read; otherwise it is read and its digest compared.
bool DossierProof::state_unchanged() {
  if (m_state.stamp) {
    StampReader reader(m_places.workspace);
    if (stamp_or_nothing(reader, m_places.workspace / "state.json", MAX_STATE_BYTES) ==
        m_state.stamp) {
      return true;
    }
  }
  const std::optional<Proved> now = read_state();
  if (!now || now->digest != m_state.digest) {
    return false;
  }
  // A new but settled stamp for the same content replaces the recorded one, so the next check can
  // take the fast path, and m_changed makes save() keep it.
  if (now->stamp && now->stamp != m_state.stamp && settled(*now->stamp, m_began, fine_devices())) {
    m_state.stamp = now->stamp;
    m_changed = true;
  }
  return true;
}

// Compares against the saved digests with no settled condition. m_began is reset so that any stamp
// adopted during this check must be settled at its start.
bool DossierProof::unchanged(const std::function<std::string()>& current_policy_hash) {
  if (!m_complete) {
    return false;
  }
  m_began = now_ns();
  // Thousands of stamps each, taken on two threads: their time is the system calls'.
  std::future<std::optional<std::string>> detections =
      std::async(std::launch::async, [this] { return detections_digest(std::nullopt); });
  // Because of short-circuiting, detections.get() runs only if the first two checks pass;
  // otherwise the std::async future's destructor still waits for the thread.
  if (!state_unchanged() || sources_digest(std::nullopt) != m_sources ||
      detections.get() != m_detections) {
    return false;
  }
  StampReader workspaces(m_places.workspaces);
  const std::optional<FileStamp> desktop =
      stamp_or_nothing(workspaces, m_places.desktop_state, MAX_STATE_BYTES);
  // The same desktop stamp, already settled, means its rules are as proved, so the policy hash is
  // not recomputed.
  if (m_desktop_state && desktop == m_desktop_state) {
    return true;
  }
  // The desktop state changed, or could not be proved: its rules decide.
  if (current_policy_hash() != m_policy_hash) {
    return false;
  }
  // Adopting a settled new stamp lets later checks skip the policy hash again.
  if (desktop && settled(*desktop, m_began, fine_devices())) {
    m_desktop_state = desktop;
    m_changed = true;
  }
  return true;
}

// Checks that every file in the record still has its recorded hash. When the stamps of the same
// folder digest to the saved value, no file is read; otherwise each file is read and hashed, and
// on success the new stamps are recorded.
bool DossierProof::published_intact(const PublicationRecord& record) {
  const int64_t began = now_ns();
  const fs::path folder = record.folder();
  const std::string folder_text = folder.string();
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& [relative, hash] : record.hashes().items()) {
    // A hash that is not text makes the record unprovable, so the publication counts as not
    // intact.
    if (!hash.is_string()) {
      return false;
    }
    files.emplace_back(relative, hash.get<std::string>());
  }
  // Sorting by relative path makes the stamps digest independent of the record's key order.
  std::sort(files.begin(), files.end());
  // The stamps of every file, with the digests that they prove, or nothing.
  const auto stamps_digest = [&](const std::vector<std::optional<FileStamp>>& stamps) {
    std::string listed;
    for (size_t i = 0; i < files.size(); ++i) {
      // One missing stamp, whether not taken or not settled, leaves no saved digest, so the next
      // check reads everything again.
      if (!stamps[i]) {
        return std::optional<std::string>();
      }
      listed += files[i].first;
      listed += '\0';
      listed += files[i].second;
      append_stamp(listed, *stamps[i]);
      listed += '\n';
    }
    return std::optional<std::string>(digest(listed));
  };
  // Only stamps recorded for this same folder can vouch for it; any other folder goes to the full
  // read.
  if (m_published && folder_text == m_published_folder) {
    StampReader reader(m_places.copies);
    std::vector<std::optional<FileStamp>> stamps;
    for (const auto& [relative, hash] : files) {
      stamps.push_back(stamp_or_nothing(reader, folder / relative));
    }
    if (stamps_digest(stamps) == m_published) {
      return true;
    }
  }
  // Read and hash on two threads, a publication being as large as its dossier.
  Prefetcher<std::optional<StampedRead>> ahead(
      files.size(),
      [&](size_t i) -> std::optional<StampedRead> {
        // A file that cannot be read as a regular file under copies becomes nothing, which the
        // loop treats as a mismatch.
        try {
          return read_regular_stamped(folder / files[i].first, m_places.copies);
        } catch (const WorkspaceError&) {
        } catch (const std::system_error&) {
        }
        return std::nullopt;
      },
      INTACT_AHEAD);
  const std::vector<uint64_t> fine = fine_devices();
  std::vector<std::optional<FileStamp>> stamps;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::optional<StampedRead> read = ahead.take();
    // The first unreadable or altered file fails the check and leaves the saved folder and digest
    // as they were.
    if (!read || digest(read->bytes) != files[i].second) {
      return false;
    }
    // Stamps not settled at the check's start are kept as nothing. The contents pass now, but the
    // fast path stays off until a later full read.
    stamps.push_back(read->stamp && settled(*read->stamp, began, fine) ? read->stamp
                                                                       : std::nullopt);
  }
  // If any stamp was unsettled, stamps_digest gives nothing, so only the folder is recorded.
  m_published_folder = folder_text;
  m_published = stamps_digest(stamps);
  m_changed = true;
  return true;
}

// Writes the fields that load reads back, with the detection keys concatenated into one string.
Json DossierProof::to_json() const {
  std::string keys;
  for (const std::string& key : m_detection_keys) {
    keys += key;
  }
  Json doc = Json::object();
  doc["schema"] = PROOF_SCHEMA;
  doc["engine"] = std::string(ENGINE_VERSION);
  doc["source"] = m_places.source.string();
  doc["detector"] = m_places.detector_id;
  doc["policy_hash"] = m_policy_hash;
  doc["fingerprint"] = m_fingerprint;
  doc["state"] = Json::array({m_state.digest, optional_stamp(m_state.stamp)});
  doc["desktop_state"] = optional_stamp(m_desktop_state);
  doc["sources"] = m_sources.value_or("");
  doc["detections"] = Json::array({std::move(keys), m_detections});
  doc["published"] =
      Json::array({m_published_folder, m_published ? Json(*m_published) : Json(nullptr)});
  return doc;
}

// Writes only a complete proof that changed; a failed write is swallowed and m_changed stays set.
void DossierProof::save() {
  if (!m_complete || !m_changed) {
    return;
  }
  try {
    atomic_write(file(), encoded(to_json()));
    m_changed = false;
  } catch (const std::system_error&) {
    // A cache: the next call prepares again.
  }
}

}  // namespace vardelin
