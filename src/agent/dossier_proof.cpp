#include "agent/dossier_proof.h"

#include <algorithm>
#include <limits>
#include <system_error>

#include "common/errors.h"
#include "common/prefetch.h"
#include "redaction/rules.h"
#include "storage/digest.h"
#include "storage/stamps.h"

namespace vardelin {
namespace {

constexpr int PROOF_SCHEMA = 1;
// Published files read and hashed ahead of the check of each.
constexpr size_t INTACT_AHEAD = 8;
// Source files of any size: their stamps prove what the preparation found, even a refusal.
constexpr size_t ANY_SIZE = std::numeric_limits<size_t>::max();

Json optional_stamp(const std::optional<FileStamp>& stamp) {
  return stamp ? stamp_json(*stamp) : Json(nullptr);
}

std::optional<FileStamp> optional_stamp_from(const Json& j) {
  return j.is_null() ? std::nullopt : std::optional<FileStamp>(stamp_from(j));
}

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
  try {
    return reader.stamp(path, max_bytes);
  } catch (const WorkspaceError&) {
  } catch (const std::system_error&) {
  }
  return std::nullopt;
}

}  // namespace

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

DossierProof DossierProof::before_preparation(DossierPlaces places) {
  DossierProof proof(std::move(places));
  std::error_code ec;
  fs::remove(proof.file(), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    throw std::system_error(ec, "remove " + proof.file().string());
  }
  proof.m_began = now_ns();
  const std::vector<uint64_t> fine = proof.fine_devices();
  if (const auto before = proof.read_state()) {
    proof.m_state_before = before->digest;
  }
  StampReader workspaces(proof.m_places.workspaces);
  proof.m_desktop_state =
      stamp_or_nothing(workspaces, proof.m_places.desktop_state, MAX_STATE_BYTES);
  if (proof.m_desktop_state && !settled(*proof.m_desktop_state, proof.m_began, fine)) {
    proof.m_desktop_state.reset();
  }
  try {
    proof.m_inventory = inventory(proof.m_places.source);
  } catch (const WorkspaceError&) {
    // The preparation refuses the folder itself.
    return proof;
  }
  StampReader sources(proof.m_places.source);
  for (const auto& [relative, kind] : proof.m_inventory) {
    std::optional<FileStamp> stamp;
    if (kind == EntryKind::file) {
      stamp = stamp_or_nothing(sources, proof.m_places.source / relative, ANY_SIZE);
      if (!stamp || !settled(*stamp, proof.m_began, fine)) {
        // Changed too recently, or not even a file: nothing proves what the preparation read.
        return proof;
      }
    }
    proof.m_sources.push_back(stamp);
  }
  proof.m_provable = true;
  return proof;
}

void DossierProof::after_preparation(const std::string& policy_hash,
                                     const std::string& fingerprint) {
  if (!m_provable) {
    return;
  }
  const std::optional<Proved> written = read_state();
  // A preparation that changed the state might change it again from there: only one that found
  // its own result proves that preparing again changes nothing.
  if (!written || !m_state_before || *m_state_before != written->digest) {
    return;
  }
  const std::vector<uint64_t> fine = fine_devices();
  m_state = *written;
  if (m_state.stamp && !settled(*m_state.stamp, now_ns(), fine)) {
    m_state.stamp.reset();
  }
  StampReader cache(m_places.root);
  for (std::string& key : m_keys->keys()) {
    const auto stamp = stamp_or_nothing(cache, m_places.cache / (key + ".json"));
    // An answer written by this preparation, or changed during it, proves nothing yet.
    if (!stamp || !settled(*stamp, m_began, fine)) {
      return;
    }
    m_detections.emplace_back(std::move(key), *stamp);
  }
  m_policy_hash = policy_hash;
  m_fingerprint = fingerprint;
  m_complete = true;
  m_changed = true;
}

std::optional<DossierProof> DossierProof::load(DossierPlaces places) {
  DossierProof proof(std::move(places));
  try {
    if (is_link(proof.m_places.workspace)) {
      return std::nullopt;
    }
    const Json doc =
        parse_json(read_regular(proof.file(), proof.m_places.workspace, MAX_STATE_BYTES));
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
    for (const Json& entry : array(doc.at("inventory"))) {
      const Json& kind = array(entry).at(1);
      if (!kind.is_number_unsigned() || kind.get<unsigned>() > 2) {
        return std::nullopt;
      }
      proof.m_inventory.emplace_back(text(entry.at(0)), static_cast<EntryKind>(kind.get<int>()));
      proof.m_sources.push_back(optional_stamp_from(entry.at(2)));
    }
    for (const Json& entry : array(doc.at("detections"))) {
      proof.m_detections.emplace_back(text(array(entry).at(0)), stamp_from(entry.at(1)));
    }
    const Json& published = doc.at("published");
    proof.m_published_folder = text(published.at("folder"));
    for (const Json& entry : array(published.at("files"))) {
      proof.m_published.emplace_back(text(array(entry).at(0)),
                                     Proved{text(entry.at(1)), optional_stamp_from(entry.at(2))});
    }
  } catch (const InvalidValue&) {
    return std::nullopt;
  } catch (const std::system_error&) {
    return std::nullopt;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  proof.m_complete = true;
  return proof;
}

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
  if (now->stamp && now->stamp != m_state.stamp && settled(*now->stamp, m_began, fine_devices())) {
    m_state.stamp = now->stamp;
    m_changed = true;
  }
  return true;
}

bool DossierProof::sources_unchanged() const {
  Inventory now;
  try {
    now = inventory(m_places.source);
  } catch (const WorkspaceError&) {
    return false;
  }
  if (now != m_inventory) {
    return false;
  }
  StampReader reader(m_places.source);
  for (size_t i = 0; i < m_inventory.size(); ++i) {
    if (m_inventory[i].second == EntryKind::file &&
        (!m_sources[i] || stamp_or_nothing(reader, m_places.source / m_inventory[i].first,
                                           ANY_SIZE) != m_sources[i])) {
      return false;
    }
  }
  return true;
}

bool DossierProof::cache_unchanged() const {
  StampReader reader(m_places.root);
  return std::all_of(m_detections.begin(), m_detections.end(), [&](const auto& detection) {
    return stamp_or_nothing(reader, m_places.cache / (detection.first + ".json")) ==
           detection.second;
  });
}

bool DossierProof::unchanged(const std::function<std::string()>& current_policy_hash) {
  if (!m_complete) {
    return false;
  }
  m_began = now_ns();
  if (!state_unchanged() || !sources_unchanged() || !cache_unchanged()) {
    return false;
  }
  StampReader workspaces(m_places.workspaces);
  const std::optional<FileStamp> desktop =
      stamp_or_nothing(workspaces, m_places.desktop_state, MAX_STATE_BYTES);
  if (m_desktop_state && desktop == m_desktop_state) {
    return true;
  }
  // The desktop state changed, or could not be proved: its rules decide.
  if (current_policy_hash() != m_policy_hash) {
    return false;
  }
  if (desktop && settled(*desktop, m_began, fine_devices())) {
    m_desktop_state = desktop;
    m_changed = true;
  }
  return true;
}

bool DossierProof::published_intact(const Json& record) {
  const int64_t began = now_ns();
  const std::string folder_text = record.at("folder").get<std::string>();
  const fs::path folder(folder_text);
  if (folder_text != m_published_folder) {
    m_published.clear();
    m_published_folder = folder_text;
    m_changed = true;
  }
  std::vector<std::pair<std::string, Proved>> files;
  for (const auto& [relative, hash] : record.at("hashes").items()) {
    if (!hash.is_string()) {
      return false;
    }
    files.emplace_back(relative, Proved{hash.get<std::string>(), std::nullopt});
  }
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  // Files whose stamps prove their digests are not read again; the others are read and
  // hashed on two threads, a publication being as large as its dossier.
  StampReader reader(m_places.copies);
  std::vector<size_t> unproved;
  for (size_t i = 0; i < files.size(); ++i) {
    const auto known = std::lower_bound(
        m_published.begin(), m_published.end(), files[i].first,
        [](const auto& entry, const std::string& relative) { return entry.first < relative; });
    if (known != m_published.end() && known->first == files[i].first &&
        known->second.digest == files[i].second.digest && known->second.stamp &&
        stamp_or_nothing(reader, folder / files[i].first) == known->second.stamp) {
      files[i].second.stamp = known->second.stamp;
    } else {
      unproved.push_back(i);
    }
  }
  Prefetcher<std::optional<StampedRead>> ahead(
      unproved.size(),
      [&](size_t k) -> std::optional<StampedRead> {
        try {
          return read_regular_stamped(folder / files[unproved[k]].first, m_places.copies);
        } catch (const WorkspaceError&) {
        } catch (const std::system_error&) {
        }
        return std::nullopt;
      },
      INTACT_AHEAD);
  const std::vector<uint64_t> fine = fine_devices();
  for (const size_t i : unproved) {
    const std::optional<StampedRead> read = ahead.take();
    if (!read || digest(read->bytes) != files[i].second.digest) {
      return false;
    }
    if (read->stamp && settled(*read->stamp, began, fine)) {
      files[i].second.stamp = read->stamp;
      m_changed = true;
    }
  }
  m_published = std::move(files);
  return true;
}

Json DossierProof::to_json() const {
  Json inventory_json = Json::array();
  for (size_t i = 0; i < m_inventory.size(); ++i) {
    inventory_json.push_back(
        Json::array({m_inventory[i].first, static_cast<int>(m_inventory[i].second),
                     optional_stamp(m_sources[i])}));
  }
  Json detections = Json::array();
  for (const auto& [key, stamp] : m_detections) {
    detections.push_back(Json::array({key, stamp_json(stamp)}));
  }
  Json published_files = Json::array();
  for (const auto& [relative, proved] : m_published) {
    published_files.push_back(Json::array({relative, proved.digest, optional_stamp(proved.stamp)}));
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
  doc["inventory"] = std::move(inventory_json);
  doc["detections"] = std::move(detections);
  doc["published"] = Json{{"folder", m_published_folder}, {"files", std::move(published_files)}};
  return doc;
}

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
