/*
 * Finds known names in a text, for the engine's inference events. load reads and parses a JSON
 * list, and from_json checks each {kind, value} item and normalizes its value to NFC. index then
 * builds the lookup that detect uses. Values shorter than PREFIX bytes are searched for whole,
 * while longer ones sit in hash buckets keyed by their first PREFIX bytes. detect reports each
 * entry at most once, in the list's order.
 */
#include "desk/gazetteer.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "common/errors.h"
#include "common/unicode.h"
#include "common/utf8.h"
#include "desk/errors.h"
#include "vocabulary/vocabulary.h"

namespace vardelin::desk {
namespace {

bool blank(std::u32string_view text) {
  return std::all_of(text.begin(), text.end(), [](char32_t c) { return is_whitespace(c); });
}

}  // namespace

Gazetteer Gazetteer::load(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw DeskError("Impossible de lire le lexique du modèle : " + path.string());
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  Json list;
  try {
    list = parse_json(bytes.str());
  } catch (const InvalidValue&) {
    throw DeskError("Le lexique du modèle n’est pas un JSON valide : " + path.string());
  }
  return from_json(list);
}

// Any bad item rejects the whole list, so no partial gazetteer is returned.
Gazetteer Gazetteer::from_json(const Json& list) {
  if (!list.is_array()) {
    throw DeskError("Le lexique du modèle doit être une liste d’objets {\"kind\", \"value\"}.");
  }
  Gazetteer g;
  for (const Json& item : list) {
    if (!item.is_object() || !item.contains("kind") || !item["kind"].is_string() ||
        !item.contains("value") || !item["value"].is_string()) {
      throw DeskError("Le lexique du modèle doit être une liste d’objets {\"kind\", \"value\"}.");
    }
    const std::string kind = item["kind"].get<std::string>();
    if (!is_model_kind(kind)) {
      throw DeskError("Type inconnu dans le lexique du modèle : " + kind);
    }
    // The engine sends texts in NFC; a value typed decomposed must still be found.
    const std::u32string value = nfc(decode_utf8(item["value"].get<std::string>()));
    // blank also holds for an empty value, so empty and whitespace-only values are both refused.
    if (blank(value)) {
      throw DeskError("Le lexique du modèle contient une valeur vide.");
    }
    g.m_entries.push_back({kind, encode_utf8(value)});
  }
  g.index();
  return g;
}

Json Gazetteer::detect(std::string_view text) const {
  // Both sides are valid UTF-8, so a byte match is a match of whole characters.
  std::vector<bool> found(m_entries.size(), false);
  // left counts the entries not yet found, and the scan stops once it reaches zero.
  size_t left = m_entries.size();
  for (const uint32_t e : m_short) {
    if (text.find(m_entries[e].value) != std::string_view::npos) {
      found[e] = true;
      --left;
    }
  }
  // One pass over the text: at each position, only the entries that begin with its bytes.
  for (size_t at = 0; left > 0 && at + PREFIX <= text.size(); ++at) {
    // m_first marks the bytes that begin some long value, so most positions skip the hash.
    if (!m_first[static_cast<unsigned char>(text[at])]) {
      continue;
    }
    const size_t bucket = prefix_of(text.substr(at, PREFIX));
    for (uint32_t k = m_bucket_start[bucket]; k < m_bucket_start[bucket + 1]; ++k) {
      const uint32_t e = m_by_prefix[k];
      if (!found[e] && text.substr(at).starts_with(m_entries[e].value)) {
        found[e] = true;
        --left;
      }
    }
  }
  Json entities = Json::array();
  for (size_t e = 0; e < m_entries.size(); ++e) {
    if (found[e]) {
      Json record = Json::object();
      record["kind"] = m_entries[e].kind;
      record["value"] = m_entries[e].value;
      entities.push_back(std::move(record));
    }
  }
  return entities;
}

size_t Gazetteer::prefix_of(std::string_view bytes) {
  uint32_t v = 0;
  for (size_t i = 0; i < PREFIX; ++i) {
    v = v << 8 | static_cast<unsigned char>(bytes[i]);
  }
  // Multiplicative hashing: the high bits mix every byte of the prefix.
  return static_cast<size_t>((v * 2654435761u) >> 16);
}

void Gazetteer::index() {
  m_short.clear();
  m_by_prefix.clear();
  m_first.fill(false);
  m_bucket_start.assign(BUCKETS + 1, 0);
  for (uint32_t e = 0; e < m_entries.size(); ++e) {
    if (m_entries[e].value.size() < PREFIX) {
      m_short.push_back(e);
    } else {
      // Counts go into slot b + 1, so the prefix sum below turns m_bucket_start[b] into the start
      // of bucket b. For counts 2, 0, 1 in buckets 0 to 2, the starts become 0, 2, 2, 3.
      ++m_bucket_start[prefix_of(m_entries[e].value) + 1];
    }
  }
  for (size_t b = 0; b < BUCKETS; ++b) {
    m_bucket_start[b + 1] += m_bucket_start[b];
  }
  m_by_prefix.resize(m_bucket_start[BUCKETS]);
  // next holds each bucket's next free slot, so the second pass fills each bucket in entry order.
  std::vector<uint32_t> next(m_bucket_start.begin(), m_bucket_start.end() - 1);
  for (uint32_t e = 0; e < m_entries.size(); ++e) {
    if (m_entries[e].value.size() >= PREFIX) {
      m_by_prefix[next[prefix_of(m_entries[e].value)]++] = e;
      m_first[static_cast<unsigned char>(m_entries[e].value[0])] = true;
    }
  }
}

}  // namespace vardelin::desk
