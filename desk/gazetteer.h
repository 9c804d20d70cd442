#pragma once

// The stand-in for the desktop application's local model: a list of known values, each
// reported wherever it occurs exactly in the text to analyse.
//
//   vardelin::desk::Gazetteer g = vardelin::desk::Gazetteer::load("examples/gazetteer.json");
//   Json entities = g.detect(text);  // [{"kind": "VARDELIN", "value": "Jean Dupont"}, ...]

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace vardelin::desk {

// The kinds that the local model may report.
inline constexpr std::string_view GAZETTEER_KINDS[] = {
    "VARDELIN",  "ORGANISATION", "ADRESSE", "CONFIDENTIEL",
    "TELEPHONE", "IDENTIFIANT",  "DATE",    "EMAIL"};

class Gazetteer {
 public:
  struct Entry {
    std::string kind;
    // The value in NFC, as the engine's texts are.
    std::string value;
  };

  // Reads a JSON list of {"kind", "value"} objects; throws DeskError with a French message
  // naming the fault (unreadable file, bad JSON, unknown kind, blank value).
  static Gazetteer load(const std::filesystem::path& path);

  // Builds the gazetteer from parsed JSON; throws DeskError as load() does.
  static Gazetteer from_json(const Json& list);

  // The detections for one text: each entry whose value occurs in it, once, in file order.
  // A value that does not occur is never reported.
  Json detect(std::string_view text) const;

  // The entries, in file order.
  const std::vector<Entry>& entries() const { return m_entries; }

 private:
  std::vector<Entry> m_entries;
};

}  // namespace vardelin::desk
