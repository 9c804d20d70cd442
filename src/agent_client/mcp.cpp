/*
 * Serves JSON-RPC over lines: serve_mcp reads each line with read_characters, mcp_reply validates
 * and dispatches it, and every reply is written with a line feed and flushed. Replies are
 * assembled as text by reply_line, so a numeric id is echoed exactly as the request wrote it.
 * initialize, ping, tools/list and tools/call are answered, and any other method gets -32601. Tool
 * calls go through the ToolCall callback, and every failure there becomes the same fixed error
 * result; messages without an id get no reply.
 */
#include "agent_client/mcp.h"

#include <algorithm>

#include "agent_catalog/catalog.h"
#include "common/errors.h"
#include "common/utf8.h"
#include "common/version.h"

namespace vardelin {
namespace {

// How many bytes a sequence that starts with this byte should have; 1 for a stray byte.
int sequence_length(unsigned char lead) {
  // Continuation bytes, the leads 0xC0 and 0xC1 and bytes above 0xF4 fall through as single stray
  // bytes.
  if (lead >= 0xC2 && lead <= 0xDF) {
    return 2;
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    return 4;
  }
  return 1;
}

// The reply's id as JSON text: a number keeps the text that the request wrote (2^64, 1e2, -0),
// which its parsed value would change; any other id is written in the reply's layout.
std::string id_text(std::string_view line, const Json& id, JsonLayout layout) {
  // Falls back to re-serialising the parsed id when raw_member yields no text.
  if (id.is_number()) {
    if (const auto raw = raw_member(line, "id")) {
      return std::string(*raw);
    }
  }
  return write_json(id, layout);
}

// A reply with the id's text spliced in; `tail` is the member after the id, as "key": value.
std::string reply_line(const std::string& id, std::string_view tail) {
  // With id "7" and tail "\"result\": {}" the line is {"jsonrpc": "2.0", "id": 7, "result": {}}.
  std::string line = R"({"jsonrpc": "2.0", "id": )";
  line += id;
  line += ", ";
  line += tail;
  line += '}';
  return line;
}

std::string success(const std::string& id, const Json& result) {
  return reply_line(id, R"("result": )" + write_json(result, JsonLayout::wire));
}

std::string error_reply(const std::string& id, int code, std::string_view message,
                        JsonLayout layout) {
  Json error = Json::object();
  error["code"] = code;
  error["message"] = std::string(message);
  return reply_line(id, R"("error": )" + write_json(error, layout));
}

std::string invalid_request(const std::string& id) {
  return error_reply(id, -32600, "Requête invalide.", JsonLayout::wire);
}

Json text_content(std::string text) {
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  return Json::array({std::move(item)});
}

Json failure_result() {
  Json result = Json::object();
  result["content"] = text_content(std::string(FAILURE_TEXT));
  result["isError"] = true;
  return result;
}

// The data is serialised into the text item before it is moved into structuredContent, so agents
// get both forms.
Json tool_result(Json data) {
  Json result = Json::object();
  result["content"] = text_content(write_json(data, JsonLayout::wire));
  result["structuredContent"] = std::move(data);
  result["isError"] = false;
  return result;
}

// A missing, non-string or unknown tool name, or non-object arguments, fails without calling;
// absent arguments become an empty object.
Json call_tool(const Json& params, const ToolCall& call) {
  const auto name = params.find("name");
  const auto arguments = params.find("arguments");
  if (name == params.end() || !name->is_string() ||
      find_tool(name->get_ref<const std::string&>()) == nullptr) {
    return failure_result();
  }
  const Json args = arguments == params.end() ? Json::object() : *arguments;
  if (!args.is_object()) {
    return failure_result();
  }
  try {
    return tool_result(call(name->get_ref<const std::string&>(), args));
  } catch (...) {
    // The agent sees one fixed text whatever failed; the reasons stay with the application.
    return failure_result();
  }
}

// A non-string value or an unlisted version falls back to the default instead of an error; arrays
// and objects were already rejected in mcp_reply.
Json initialize_result(const Json& requested) {
  std::string version(DEFAULT_PROTOCOL_VERSION);
  if (requested.is_string()) {
    const auto& asked = requested.get_ref<const std::string&>();
    if (std::find(std::begin(PROTOCOL_VERSIONS), std::end(PROTOCOL_VERSIONS), asked) !=
        std::end(PROTOCOL_VERSIONS)) {
      version = asked;
    }
  }
  Json result = Json::object();
  result["protocolVersion"] = version;
  result["capabilities"] = Json{{"tools", Json::object()}};
  Json info = Json::object();
  info["name"] = "vardelin";
  info["version"] = std::string(PRODUCT_VERSION);
  result["serverInfo"] = std::move(info);
  result["instructions"] = std::string(INSTRUCTIONS);
  return result;
}

}  // namespace

// The limit is checked before a byte that starts a new character is consumed, and sgetc only
// peeks, so that byte stays in the stream. With max_chars 2 and input "aé b", 'a' and the two
// bytes of 'é' are read, and the space stays for the next call.
size_t read_characters(std::streambuf& source, size_t max_chars, ReadUntil until,
                       std::string& out) {
  out.clear();
  size_t chars = 0;
  int continuation = 0;
  for (;;) {
    const int next = source.sgetc();
    if (next == std::char_traits<char>::eof()) {
      return chars;
    }
    const auto byte = static_cast<unsigned char>(next);
    if (continuation > 0 && (byte & 0xC0) == 0x80) {
      --continuation;
    } else {
      if (chars == max_chars) {
        return chars;
      }
      ++chars;
      continuation = sequence_length(byte) - 1;
    }
    out += static_cast<char>(byte);
    source.sbumpc();
    // The line feed is kept in out.
    if (byte == '\n' && until == ReadUntil::line_feed) {
      return chars;
    }
  }
}

std::optional<std::string> mcp_reply(std::string_view line, const ToolCall& call) {
  const std::string null_id = "null";
  // The JSON reader would skip a byte-order mark, which no JSON text may begin with.
  if (line.size() > LIMIT || !is_valid_utf8(line) || line.starts_with(BYTE_ORDER_MARK)) {
    return invalid_request(null_id);
  }
  Json message;
  try {
    message = parse_json(line);
  } catch (const InvalidValue&) {
    return invalid_request(null_id);
  }
  if (!message.is_object()) {
    return invalid_request(null_id);
  }
  const auto jsonrpc = message.find("jsonrpc");
  if (jsonrpc == message.end() || *jsonrpc != "2.0") {
    return invalid_request(null_id);
  }
  const auto id_member = message.find("id");
  // A message without an id is a notification and gets no reply, whatever its method or params.
  if (id_member == message.end()) {
    return std::nullopt;
  }
  const std::string id = id_text(line, *id_member, JsonLayout::wire);
  const auto method_member = message.find("method");
  const auto params_member = message.find("params");
  // From here on, errors carry the request's id.
  if (params_member != message.end() && !params_member->is_object()) {
    return invalid_request(id);
  }
  const Json params = params_member == message.end() ? Json::object() : *params_member;
  // A missing or non-string method becomes empty and reaches the unknown-method reply.
  const std::string method = method_member != message.end() && method_member->is_string()
                                 ? method_member->get<std::string>()
                                 : std::string();
  if (method == "initialize") {
    const auto requested = params.find("protocolVersion");
    if (requested != params.end() && (requested->is_array() || requested->is_object())) {
      return invalid_request(id);
    }
    return success(id, initialize_result(requested == params.end() ? Json() : *requested));
  }
  if (method == "ping") {
    return success(id, Json::object());
  }
  if (method == "tools/list") {
    Json result = Json::object();
    result["tools"] = tool_definitions();
    return success(id, std::move(result));
  }
  if (method == "tools/call") {
    return success(id, call_tool(params, call));
  }
  // This one reply is written in ASCII, its message and a text id included.
  return error_reply(id_text(line, *id_member, JsonLayout::wire_ascii), -32601, "Méthode inconnue.",
                     JsonLayout::wire_ascii);
}

int serve_mcp(const ToolCall& call, std::istream& source, std::ostream& destination) {
  std::string piece;
  // Reading LIMIT + 1 characters lets an overlong line reach mcp_reply and fail its size test; the
  // loop ends only when nothing is left, so a last line without a line feed is still served.
  while (read_characters(*source.rdbuf(), LIMIT + 1, ReadUntil::line_feed, piece) > 0) {
    const std::optional<std::string> reply = mcp_reply(piece, call);
    if (!reply) {
      continue;
    }
    destination << *reply << '\n';
    destination.flush();
    // Tested after the flush, so a write failure ends serving with 1.
    if (!destination) {
      return 1;
    }
  }
  return 0;
}

}  // namespace vardelin
