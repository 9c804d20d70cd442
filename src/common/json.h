#pragma once

// JSON values (insertion-ordered objects) and the one writer behind every layout the
// engine writes: canonical files, wire lines, and ASCII-only wire lines.
//
//   vardelin::Json v = vardelin::parse_json(line);          // throws JsonError
//   std::string line = vardelin::write_json(v, vardelin::JsonLayout::wire);

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/indexed_map.h"

namespace vardelin {

// Objects keep their members in insertion order, as nlohmann::ordered_json, with keys indexed.
using Json = nlohmann::basic_json<IndexedMap>;

enum class JsonLayout {
  // Keys sorted by code point, two-space indentation, no final line feed.
  canonical,
  // One line, ", " and ": " separators, keys in insertion order, UTF-8 unescaped.
  wire,
  // As wire, with every non-ASCII character written as \u escapes (surrogate pairs above U+FFFF).
  wire_ascii,
};

// Deepest nesting accepted by parse_json; deeper input is refused rather than risking the stack.
inline constexpr size_t MAX_JSON_DEPTH = 512;

// The text of a JSON string; throws InvalidValue, the gateway's generic answer, for any other
// type.
const std::string& text_of(const Json& value);

// Bytes that the parser reads past the end of a text, whatever they hold. A reader that keeps
// this room free behind what it reads lets a long text be parsed where it lies.
inline constexpr size_t JSON_READ_AHEAD = 64;

// Parses one JSON text in strict UTF-8; throws JsonError when it is not valid JSON. `capacity`
// is how many bytes may be read from text.data() (a std::string's capacity(), a LineReader's
// line); with JSON_READ_AHEAD of them beyond the text, it is parsed where it lies, not copied.
Json parse_json(std::string_view text, size_t capacity = 0);
// parse_json of a text that the caller gives up: the text is freed as soon as the parser holds
// its values, before they are built (a state file of tens of megabytes would be held twice).
Json parse_json_freeing(std::string&& text);

// parse_json of a JSON object text, keeping only the members named in `kept`: the others are
// checked as JSON but never built, which spares a large value that the caller does not need.
// A text that is not an object is parsed whole. Throws JsonError when it is not valid JSON.
Json parse_json_members(std::string_view text, std::initializer_list<std::string_view> kept,
                        size_t capacity = 0);

// The exact text of the value of the last member named `key` of a JSON object text that
// parse_json accepted; nothing when the object has no such member. Lets a caller echo a number
// as it was written (2^64, 1e2, -0), which the parsed value cannot keep.
std::optional<std::string_view> raw_member(std::string_view object_text, std::string_view key);

// Writes a value in the given layout.
std::string write_json(const Json& value, JsonLayout layout);

// Writes one JSON string literal (quotes included) as the non-ASCII layouts do.
void write_json_string(std::string& out, std::string_view utf8, bool ascii_only = false);

// A JSON value of the number 1, 2.0, ... formatted as canonical JSON writes it.
std::string format_number(const Json& number);

// Appends a value in the given layout as written at nesting depth `level` of a larger value (the
// indentation of the canonical layout), for a caller that writes the rest itself.
void write_json_at(std::string& out, const Json& value, JsonLayout layout, size_t level);

// The members of an object in canonical order (by key, code point by code point), as pointers
// into it; an object already in that order is not sorted again.
std::vector<const Json::object_t::value_type*> members_in_key_order(const Json& object);

// One object of the canonical layout written member by member into `out`, for members held
// elsewhere than in a Json value: the caller gives the keys in canonical order (sorted by code
// point, no key twice), each followed by its value written at depth value_level().
//
//   CanonicalObject object(out, 1);
//   for (...) { object.key(k); write_json_string(out, v); }
//   object.close();  // "{}" when no member was given
class CanonicalObject {
 public:
  CanonicalObject(std::string& out, size_t level) : m_out(out), m_level(level) {}
  void key(std::string_view key);
  void close();
  size_t value_level() const { return m_level + 1; }

 private:
  std::string& m_out;
  size_t m_level;
  bool m_empty = true;
};

}  // namespace vardelin
