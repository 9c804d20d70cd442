#include "desk/gazetteer.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "common/errors.h"
#include "common/unicode.h"
#include "common/utf8.h"
#include "desk/errors.h"

namespace vardelin::desk {
namespace {

bool known_kind(const std::string& kind) {
  return std::find(std::begin(GAZETTEER_KINDS), std::end(GAZETTEER_KINDS), kind) !=
         std::end(GAZETTEER_KINDS);
}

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
    if (!known_kind(kind)) {
      throw DeskError("Type inconnu dans le lexique du modèle : " + kind);
    }
    // The engine sends texts in NFC; a value typed decomposed must still be found.
    const std::u32string value = nfc(decode_utf8(item["value"].get<std::string>()));
    if (blank(value)) {
      throw DeskError("Le lexique du modèle contient une valeur vide.");
    }
    g.m_entries.push_back({kind, encode_utf8(value)});
  }
  return g;
}

Json Gazetteer::detect(std::string_view text) const {
  Json entities = Json::array();
  for (const Entry& e : m_entries) {
    // Both sides are valid UTF-8, so a byte match is a match of whole characters.
    if (text.find(e.value) != std::string_view::npos) {
      Json record = Json::object();
      record["kind"] = e.kind;
      record["value"] = e.value;
      entities.push_back(std::move(record));
    }
  }
  return entities;
}

}  // namespace vardelin::desk
