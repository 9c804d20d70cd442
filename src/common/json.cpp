#include "common/json.h"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/errors.h"
#include "common/utf8.h"

namespace vardelin {
namespace {

// The first quotation mark or backslash at or after `from`, or the text's size. Blocks of
// bytes are tested without branches, so that the loop is vectorised: the strings of a request
// run to megabytes.
size_t quote_or_backslash(std::string_view text, size_t from) {
  constexpr size_t BLOCK = 32;
  size_t i = from;
  for (; i + BLOCK <= text.size(); i += BLOCK) {
    unsigned found = 0;
#pragma GCC unroll 1
    for (size_t k = 0; k < BLOCK; ++k) {
      found |=
          static_cast<unsigned>(text[i + k] == '"') | static_cast<unsigned>(text[i + k] == '\\');
    }
    if (found != 0) {
      break;
    }
  }
  while (i < text.size() && text[i] != '"' && text[i] != '\\') {
    ++i;
  }
  return i;
}

// Refuses input nested deeper than MAX_JSON_DEPTH before the parser sees it.
void check_depth(std::string_view text) {
  // The nesting cannot go deeper than the number of opening brackets. Found by memchr, which
  // skips whole vectors at once, they spare walking through long strings in nearly every text.
  if (text.empty()) {
    return;
  }
  size_t opening = 0;
  for (const char bracket : {'[', '{'}) {
    for (const char* at = text.data(); opening <= MAX_JSON_DEPTH; ++at, ++opening) {
      at = static_cast<const char*>(
          std::memchr(at, bracket, static_cast<size_t>(text.data() + text.size() - at)));
      if (at == nullptr) {
        break;
      }
    }
  }
  if (opening <= MAX_JSON_DEPTH) {
    return;
  }
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (in_string) {
      i = quote_or_backslash(text, i);
      if (i < text.size() && text[i] == '\\') {
        ++i;
      } else {
        in_string = false;
      }
      continue;
    }
    const char c = text[i];
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > MAX_JSON_DEPTH) {
        throw JsonError("JSON nested too deeply");
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
}

constexpr char HEX[] = "0123456789abcdef";

// Where the blocks of bytes that all go out as they are end, from `from`: the last block
// examined may still hold plain bytes before the first byte to escape. Each block is tested
// without branches, so that the loop is vectorised: the texts sent to the model are read at
// several gigabytes a second instead of one byte per step.
size_t plain_blocks_end(std::string_view utf8, size_t from, bool ascii_only) {
  constexpr size_t BLOCK = 32;
  const auto* bytes = reinterpret_cast<const unsigned char*>(utf8.data());
  const unsigned high = ascii_only ? 1 : 0;
  size_t i = from;
  for (; i + BLOCK <= utf8.size(); i += BLOCK) {
    unsigned special = 0;
    // Kept as a loop: unrolled first, it would not be vectorised.
#pragma GCC unroll 1
    for (size_t k = 0; k < BLOCK; ++k) {
      const unsigned b = bytes[i + k];
      special |= static_cast<unsigned>(b < 0x20) | static_cast<unsigned>(b == '"') |
                 static_cast<unsigned>(b == '\\') | (static_cast<unsigned>(b >= 0x80) & high);
    }
    if (special != 0) {
      break;
    }
  }
  return i;
}

// From this length on, a string literal's room is counted before it is written.
constexpr size_t LONG_LITERAL = 65536;
// Room left after a long literal for what follows it on a line: the other members, a line feed.
constexpr size_t LINE_TAIL = 4096;

// Room enough for the literal of `utf8`, quotes included: an escape takes at most six bytes for
// a control byte, two for a quote or a backslash, and, ASCII only, six for a two-byte sequence
// and twelve for a four-byte one, at most three per byte. Counted a block at a time in bytes
// (at most 32 x 5), so that the loop is vectorised.
size_t literal_room(std::string_view utf8, bool ascii_only) {
  constexpr size_t BLOCK = 32;
  const auto* bytes = reinterpret_cast<const unsigned char*>(utf8.data());
  const unsigned char high = ascii_only ? 2 : 0;
  const auto extra_of = [high](unsigned char b) {
    return static_cast<unsigned char>((b < 0x20) * 5 + (b == '"') + (b == '\\') +
                                      (b >= 0x80) * high);
  };
  size_t extra = 0;
  size_t i = 0;
  for (; i + BLOCK <= utf8.size(); i += BLOCK) {
    unsigned char block = 0;
    for (size_t k = 0; k < BLOCK; ++k) {
      block = static_cast<unsigned char>(block + extra_of(bytes[i + k]));
    }
    extra += block;
  }
  for (; i < utf8.size(); ++i) {
    extra += extra_of(bytes[i]);
  }
  return utf8.size() + extra + 2;
}

void append_u_escape(std::string& out, unsigned unit) {
  out += "\\u";
  out += HEX[(unit >> 12) & 0xF];
  out += HEX[(unit >> 8) & 0xF];
  out += HEX[(unit >> 4) & 0xF];
  out += HEX[unit & 0xF];
}

std::string format_double(double d) {
  if (std::isnan(d)) {
    return "NaN";
  }
  if (std::isinf(d)) {
    return d < 0 ? "-Infinity" : "Infinity";
  }
  // Shortest round-trip digits in scientific form, e.g. "1.5e+16" or "-2e-05".
  char buffer[64];
  auto res = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::scientific);
  std::string sci(buffer, res.ptr);
  const size_t e_pos = sci.find('e');
  std::string mantissa = sci.substr(0, e_pos);
  const int exponent = std::stoi(sci.substr(e_pos + 1));
  std::string sign;
  if (!mantissa.empty() && mantissa[0] == '-') {
    sign = "-";
    mantissa.erase(0, 1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') {
      digits += c;
    }
  }
  if (exponent < -4 || exponent >= 16) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) {
      out += "." + digits.substr(1);
    }
    const int magnitude = exponent < 0 ? -exponent : exponent;
    out += exponent < 0 ? "e-" : "e+";
    if (magnitude < 10) {
      out += '0';
    }
    out += std::to_string(magnitude);
    return out;
  }
  std::string out;
  if (exponent < 0) {
    out = "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
  } else {
    const auto point = static_cast<size_t>(exponent) + 1;
    if (digits.size() <= point) {
      out = digits + std::string(point - digits.size(), '0') + ".0";
    } else {
      out = digits.substr(0, point) + "." + digits.substr(point);
    }
  }
  return sign + out;
}

class Writer {
 public:
  explicit Writer(JsonLayout layout) : m_layout(layout) {}

  void value(const Json& v, size_t level) {
    switch (v.type()) {
      case Json::value_t::object:
        object(v, level);
        break;
      case Json::value_t::array:
        array(v, level);
        break;
      case Json::value_t::string:
        write_json_string(m_out, v.get_ref<const std::string&>(),
                          m_layout == JsonLayout::wire_ascii);
        break;
      case Json::value_t::boolean:
        m_out += v.get<bool>() ? "true" : "false";
        break;
      case Json::value_t::null:
      case Json::value_t::discarded:
        m_out += "null";
        break;
      default:
        m_out += format_number(v);
        break;
    }
  }

  std::string take() { return std::move(m_out); }

 private:
  void newline(size_t level) {
    m_out += '\n';
    m_out.append(2 * level, ' ');
  }

  void object(const Json& v, size_t level) {
    if (v.empty()) {
      m_out += "{}";
      return;
    }
    std::vector<const Json::object_t::value_type*> members;
    if (m_layout == JsonLayout::canonical) {
      members = members_in_key_order(v);
    } else {
      members.reserve(v.size());
      for (const auto& member : v.get_ref<const Json::object_t&>()) {
        members.push_back(&member);
      }
    }
    m_out += '{';
    bool first = true;
    for (const auto* member : members) {
      separator(first, level + 1);
      write_json_string(m_out, member->first, m_layout == JsonLayout::wire_ascii);
      m_out += ": ";
      value(member->second, level + 1);
    }
    close(level, '}');
  }

  void array(const Json& v, size_t level) {
    if (v.empty()) {
      m_out += "[]";
      return;
    }
    m_out += '[';
    bool first = true;
    for (const auto& element : v) {
      separator(first, level + 1);
      value(element, level + 1);
    }
    close(level, ']');
  }

  void separator(bool& first, size_t inner_level) {
    if (m_layout == JsonLayout::canonical) {
      if (!first) {
        m_out += ',';
      }
      newline(inner_level);
    } else if (!first) {
      m_out += ", ";
    }
    first = false;
  }

  void close(size_t level, char bracket) {
    if (m_layout == JsonLayout::canonical) {
      newline(level);
    }
    m_out += bracket;
  }

  JsonLayout m_layout;
  std::string m_out;
};

// The value of a document that simdjson accepted. `zero` is set when an integer 0 was met: the
// document does not tell 0 (unsigned for nlohmann) from -0 (signed).
Json from_simdjson(simdjson::dom::element element, bool& zero) {
  using simdjson::dom::element_type;
  switch (element.type()) {
    case element_type::ARRAY: {
      Json array = Json::array();
      for (simdjson::dom::element item : simdjson::dom::array(element)) {
        array.push_back(from_simdjson(item, zero));
      }
      return array;
    }
    case element_type::OBJECT: {
      Json object = Json::object();
      for (simdjson::dom::key_value_pair member : simdjson::dom::object(element)) {
        // A repeated key keeps its first place and takes the last value, as nlohmann's parser.
        object[std::string(member.key)] = from_simdjson(member.value, zero);
      }
      return object;
    }
    case element_type::INT64: {
      const auto value = int64_t(element);
      zero = zero || value == 0;
      return value >= 0 ? Json(static_cast<uint64_t>(value)) : Json(value);
    }
    case element_type::UINT64:
      return Json(uint64_t(element));
    case element_type::DOUBLE:
      return Json(double(element));
    case element_type::STRING:
      return Json(std::string(std::string_view(element)));
    case element_type::BOOL:
      return Json(bool(element));
    case element_type::NULL_VALUE:
      break;
  }
  return Json(nullptr);
}

// Whether the text may hold the number -0: "-0" after the start, "[", ":" or "," (spaces
// between), and not followed by more of a number. Inside a string only after such a character.
bool may_hold_negative_zero(std::string_view text) {
  for (size_t at = text.find("-0"); at != std::string_view::npos; at = text.find("-0", at + 1)) {
    const size_t after = at + 2;
    if (after < text.size() &&
        std::string_view("0123456789.eE").find(text[after]) != std::string_view::npos) {
      continue;
    }
    if (at == 0) {
      return true;
    }
    const size_t before = text.find_last_not_of(" \t\r\n", at - 1);
    if (before == std::string_view::npos ||
        std::string_view("[:,").find(text[before]) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// nlohmann's lexer reads a character at a time, a tenth of what simdjson reads; the texts that
// the gateway and vardelin-desk exchange run to tens of megabytes. simdjson is only a fast road
// to the same value: whatever it refuses (a byte-order mark, integers beyond 64 bits, every
// error) and the one thing its document cannot tell (-0) go to nlohmann, whose value and errors
// stay the reference. With `kept`, a top-level object gets only the members named there.
// With `consumed` (the text's own string), the text is freed once simdjson's document holds the
// values, unless nlohmann may still have to read it.
std::optional<Json> parse_fast(std::string_view text, size_t capacity,
                               const std::initializer_list<std::string_view>* kept = nullptr,
                               std::string* consumed = nullptr) {
  simdjson::dom::document document;
  simdjson::dom::element root;
  {
    // simdjson reads up to SIMDJSON_PADDING (64) bytes past the text, whatever they hold; it
    // copies a text that lacks them into a padded buffer of its own. The parser (that copy and
    // its index of the text, together the text's size twice over) goes before the values are
    // built: for a state file of tens of megabytes, that is the peak of the process.
    simdjson::dom::parser parser;
    static_assert(JSON_READ_AHEAD == simdjson::SIMDJSON_PADDING);
    const bool padded = capacity >= text.size() + JSON_READ_AHEAD;
    if (parser
            .parse_into_document(document, reinterpret_cast<const uint8_t*>(text.data()),
                                 text.size(), !padded)
            .get(root) != simdjson::SUCCESS) {
      return std::nullopt;
    }
  }
  const bool negative_zero = consumed != nullptr && may_hold_negative_zero(text);
  if (consumed != nullptr && !negative_zero) {
    std::string().swap(*consumed);
  }
  bool zero = false;
  Json value;
  if (kept != nullptr && root.type() == simdjson::dom::element_type::OBJECT) {
    value = Json::object();
    for (simdjson::dom::key_value_pair member : simdjson::dom::object(root)) {
      if (std::find(kept->begin(), kept->end(), member.key) != kept->end()) {
        value[std::string(member.key)] = from_simdjson(member.value, zero);
      }
    }
  } else {
    value = from_simdjson(root, zero);
  }
  if (zero && (consumed != nullptr ? negative_zero : may_hold_negative_zero(text))) {
    return std::nullopt;
  }
  return value;
}

// nlohmann's value of the text, or its error: the reference that the fast road must agree with.
Json parse_reference(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    throw JsonError(e.what());
  }
}

}  // namespace

Json parse_json(std::string_view text, size_t capacity) {
  check_depth(text);
  if (std::optional<Json> value = parse_fast(text, capacity)) {
    return std::move(*value);
  }
  return parse_reference(text);
}

Json parse_json_freeing(std::string&& text) {
  check_depth(text);
  if (std::optional<Json> value = parse_fast(text, text.capacity(), nullptr, &text)) {
    return std::move(*value);
  }
  return parse_reference(text);
}

Json parse_json_members(std::string_view text, std::initializer_list<std::string_view> kept,
                        size_t capacity) {
  check_depth(text);
  if (std::optional<Json> value = parse_fast(text, capacity, &kept)) {
    return std::move(*value);
  }
  // What the fast road cannot answer exactly is parsed whole, then cut.
  Json whole = parse_reference(text);
  if (!whole.is_object()) {
    return whole;
  }
  Json object = Json::object();
  for (auto& [key, value] : whole.items()) {
    if (std::find(kept.begin(), kept.end(), key) != kept.end()) {
      object[key] = std::move(value);
    }
  }
  return object;
}

std::vector<const Json::object_t::value_type*> members_in_key_order(const Json& object) {
  std::vector<const Json::object_t::value_type*> members;
  members.reserve(object.size());
  for (const auto& member : object.get_ref<const Json::object_t&>()) {
    members.push_back(&member);
  }
  const auto by_key = [](const auto* a, const auto* b) { return a->first < b->first; };
  if (!std::is_sorted(members.begin(), members.end(), by_key)) {
    std::sort(members.begin(), members.end(), by_key);
  }
  return members;
}

void write_json_string(std::string& out, std::string_view utf8, bool ascii_only) {
  if (utf8.size() >= LONG_LITERAL) {
    // Sized once rather than by doubling, which would copy a long text several times into
    // fresh memory, with room for the rest of a line after it.
    out.reserve(out.size() + literal_room(utf8, ascii_only) + LINE_TAIL);
  }
  out += '"';
  // Bytes that go out as they are, appended a run at a time: the texts sent to the model are
  // tens of megabytes, almost all of it plain.
  const auto plain = [ascii_only](unsigned char c) {
    return c >= 0x20 && c != '"' && c != '\\' && (c < 0x80 || !ascii_only);
  };
  size_t i = 0;
  while (i < utf8.size()) {
    size_t run = plain_blocks_end(utf8, i, ascii_only);
    while (run < utf8.size() && plain(static_cast<unsigned char>(utf8[run]))) {
      ++run;
    }
    out.append(utf8, i, run - i);
    if (run == utf8.size()) {
      break;
    }
    i = run;
    const auto c = static_cast<unsigned char>(utf8[i]);
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      default:
        break;
    }
    if (c < 0x20) {
      append_u_escape(out, c);
      continue;
    }
    // Not ASCII, in the ASCII-only layout: the whole sequence as one or two UTF-16 escapes.
    const size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
    const std::u32string cp = decode_utf8(utf8.substr(i - 1, len));
    char32_t code = cp.at(0);
    if (code >= 0x10000) {
      code -= 0x10000;
      append_u_escape(out, 0xD800 + (code >> 10));
      append_u_escape(out, 0xDC00 + (code & 0x3FF));
    } else {
      append_u_escape(out, code);
    }
    i += len - 1;
  }
  out += '"';
}

std::string format_number(const Json& number) {
  switch (number.type()) {
    case Json::value_t::number_integer:
      return std::to_string(number.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(number.get<std::uint64_t>());
    default:
      return format_double(number.get<double>());
  }
}

std::string write_json(const Json& value, JsonLayout layout) {
  Writer writer(layout);
  writer.value(value, 0);
  return writer.take();
}

namespace {

bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The end of the string token that starts at `pos` (its opening quote).
size_t string_end(std::string_view text, size_t pos) {
  for (size_t i = quote_or_backslash(text, pos + 1); i < text.size();
       i = quote_or_backslash(text, i + 2)) {
    if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

// The end of the value that starts at `pos`: a string, a nested object or list, or a scalar.
size_t value_end(std::string_view text, size_t pos) {
  if (text[pos] == '"') {
    return string_end(text, pos);
  }
  if (text[pos] == '{' || text[pos] == '[') {
    size_t depth = 0;
    for (size_t i = pos; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '"') {
        i = string_end(text, i) - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return text.size();
  }
  size_t i = pos;
  while (i < text.size() && !is_json_space(text[i]) && text[i] != ',' && text[i] != '}') {
    ++i;
  }
  return i;
}

}  // namespace

std::optional<std::string_view> raw_member(std::string_view text, std::string_view key) {
  std::optional<std::string_view> found;
  size_t i = 0;
  const auto skip_space = [&] {
    while (i < text.size() && is_json_space(text[i])) {
      ++i;
    }
  };
  skip_space();
  if (i >= text.size() || text[i] != '{') {
    return std::nullopt;
  }
  ++i;
  for (;;) {
    skip_space();
    if (i >= text.size() || text[i] != '"') {
      return found;
    }
    const size_t key_end = string_end(text, i);
    // Keys may be written with escapes ("\u0069d"): compare them decoded.
    const Json name = parse_json(text.substr(i, key_end - i));
    i = key_end;
    skip_space();
    ++i;  // the colon
    skip_space();
    const size_t end = value_end(text, i);
    if (name.get_ref<const std::string&>() == key) {
      found = text.substr(i, end - i);
    }
    i = end;
    skip_space();
    if (i >= text.size() || text[i] != ',') {
      return found;
    }
    ++i;
  }
}

void write_json_at(std::string& out, const Json& value, JsonLayout layout, size_t level) {
  Writer writer(layout);
  writer.value(value, level);
  out += writer.take();
}

void CanonicalObject::key(std::string_view key) {
  m_out += m_empty ? "{\n" : ",\n";
  m_empty = false;
  m_out.append(2 * (m_level + 1), ' ');
  write_json_string(m_out, key);
  m_out += ": ";
}

void CanonicalObject::close() {
  if (m_empty) {
    m_out += "{}";
    return;
  }
  m_out += '\n';
  m_out.append(2 * m_level, ' ');
  m_out += '}';
}

const std::string& text_of(const Json& value) {
  if (!value.is_string()) {
    throw InvalidValue("parameter must be a string");
  }
  return value.get_ref<const std::string&>();
}

}  // namespace vardelin
