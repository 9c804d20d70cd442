#pragma once

// The stand-in for the desktop application's local model: a list of known values, each
// reported wherever it occurs exactly in the text to analyse.
//
//   vardelin::desk::Gazetteer g = vardelin::desk::Gazetteer::load("examples/gazetteer.json");
//   Json entities = g.detect(text);  // [{"kind": "VARDELIN", "value": "Jean Dupont"}, ...]

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace vardelin::desk {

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
  static constexpr size_t BUCKETS = 1 << 16;
  // Entries shorter than this are searched on their own; the others are bucketed by their
  // first PREFIX bytes, which few other names share.
  static constexpr size_t PREFIX = 4;
  // The bucket of a value or a text position: a hash of its first PREFIX bytes.
  static size_t prefix_of(std::string_view bytes);
  // Sorts the entries into buckets, so that detect reads each text once whatever their number.
  void index();

  std::vector<Entry> m_entries;
  // Entries shorter than PREFIX bytes, searched on their own.
  std::vector<uint32_t> m_short;
  // The other entries grouped by bucket; bucket b holds [m_bucket_start[b], m_bucket_start[b+1]).
  std::vector<uint32_t> m_by_prefix;
  std::vector<uint32_t> m_bucket_start;
  // Whether a bucketed entry begins with each byte: most text positions are passed over at once.
  std::array<bool, 256> m_first{};
};

}  // namespace vardelin::desk
