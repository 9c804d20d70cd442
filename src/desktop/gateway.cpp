/*
 * Serves the desktop JSON line protocol. run reads request lines through LineReader, handle parses
 * each, dispatch forwards it to the DesktopSession, and write_line sends one compact JSON line
 * back. In automatic mode the session's detector calls infer, which writes an inference event and
 * reads the very next input line as its reply, so requests and detection replies share one input
 * stream in strict order. Progress events are written mid-request the same way. Failures become an
 * "error" field, except a closed output, which ends run with status 1.
 */
#include "desktop/gateway.h"

#include <unistd.h>

#include <cerrno>

#include "common/errors.h"
#include "common/utf8.h"

namespace vardelin {
namespace {

// A failure that the gateway answers with its generic message.
[[noreturn]] void fail_generic(const char* why) { throw InvalidValue(why); }

// A missing name throws InvalidValue, which handle answers with the generic message.
Json required(const Json& params, const char* name) {
  if (!params.contains(name)) {
    fail_generic("missing parameter");
  }
  return params.at(name);
}

// Only an absent key takes the fallback; a key present with null keeps null.
Json optional_param(const Json& params, const char* name, Json fallback) {
  return params.contains(name) ? params.at(name) : fallback;
}

}  // namespace

// Lines come without their '\n', but a '\r' is kept; an unterminated final line is returned at end
// of input, and read errors other than EINTR count as end of input.
std::optional<std::string> LineReader::next() {
  // Bytes before `scan` hold no line feed: a long line is scanned once, not once per chunk.
  size_t scan = m_pos;
  for (;;) {
    const size_t newline = m_buffer.find('\n', scan);
    if (newline != std::string::npos) {
      std::string line = m_buffer.substr(m_pos, newline - m_pos);
      m_pos = newline + 1;
      return line;
    }
    // Appended bytes start at the old size, so the next search begins there.
    scan = m_buffer.size();
    if (m_eof) {
      if (m_pos < m_buffer.size()) {
        std::string line = m_buffer.substr(m_pos);
        m_pos = m_buffer.size();
        return line;
      }
      return std::nullopt;
    }
    // Keep the unread tail only, so a long session does not grow the buffer forever.
    m_buffer.erase(0, m_pos);
    // Shifted by what was erased so it still marks the first unscanned byte: m_pos 100 and scan
    // 250 become 0 and 150.
    scan -= m_pos;
    m_pos = 0;
    char chunk[65536];
    const ssize_t n = ::read(m_fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      m_eof = true;
    } else if (n == 0) {
      m_eof = true;
    } else {
      m_buffer.append(chunk, static_cast<size_t>(n));
    }
  }
}

Gateway::Gateway(const std::filesystem::path& private_root, bool automatic, int in_fd, int out_fd)
    : m_in(in_fd), m_out(out_fd) {
  Detector detector;
  std::optional<std::string> detector_id;
  if (automatic) {
    // Left empty unless automatic; the lambda captures this, so detection writes and reads through
    // this gateway's descriptors.
    detector = [this](const std::string& text) { return infer(text); };
    detector_id = std::string(DETECTOR_ID);
  }
  m_session = std::make_unique<DesktopSession>(private_root, detector, detector_id);
}

void Gateway::write_line(const Json& value) {
  std::string line = write_json(value, JsonLayout::wire);
  line += '\n';
  std::string_view rest = line;
  // write may take only part of the line, so it loops until every byte is out; errors other than
  // EINTR throw OutputClosed.
  while (!rest.empty()) {
    const ssize_t n = ::write(m_out, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw OutputClosed();
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

Json Gateway::infer(const std::string& text) {
  Json event = Json::object();
  event["event"] = "inference";
  event["text"] = text;
  write_line(event);
  const std::string failed(DETECTION_FAILED);
  // Reads from the same LineReader as run, so the reply must be the next line the application
  // sends.
  const auto line = m_in.next();
  if (!line) {
    throw DetectionError(failed);
  }
  Json reply;
  try {
    reply = parse_json(*line);
  } catch (const InvalidValue&) {
    throw DetectionError(failed);
  }
  // Every malformed reply, including one carrying "error", gets the same DetectionError message.
  if (!reply.is_object() || !reply.contains("method") || reply["method"] != "inference_result" ||
      reply.contains("error") || !reply.contains("entities")) {
    throw DetectionError(failed);
  }
  return reply["entities"];
}

Json Gateway::dispatch(const std::string& method, const Json& params_in) {
  // Only these two take no parameters, so for them params need not be an object.
  const bool has_params = method != "state" && method != "clear_archived_originals";
  const Json& params = params_in;
  if (has_params && !params.is_object()) {
    fail_generic("params is not an object");
  }
  // Written at once, before the response line of the current request.
  const auto progress = [this](const Json& payload) {
    Json event = Json::object();
    event["event"] = "progress";
    event["payload"] = payload;
    write_line(event);
  };
  DesktopSession& s = *m_session;
  if (method == "open") {
    // Read first so that parameters are checked in a fixed order, since C++ leaves argument
    // evaluation order unspecified.
    const Json source = required(params, "source");
    return s.open(source, optional_param(params, "rules", nullptr));
  }
  if (method == "state") {
    return s.state();
  }
  if (method == "prepare") {
    return s.prepare(optional_param(params, "rules", nullptr), progress);
  }
  if (method == "preview") {
    return s.preview(required(params, "file_id"));
  }
  if (method == "approve") {
    const Json file_id = required(params, "file_id");
    return s.approve(file_id, required(params, "revision"));
  }
  if (method == "add_term") {
    const Json value = required(params, "value");
    return s.add_term(value, optional_param(params, "kind", "CONFIDENTIEL"), progress);
  }
  if (method == "rename_alias") {
    const Json alias = required(params, "alias");
    return s.rename_alias(alias, required(params, "label"), progress);
  }
  if (method == "merge_aliases") {
    const Json source = required(params, "source");
    return s.merge_aliases(source, required(params, "target"), progress);
  }
  if (method == "clear_archived_originals") {
    return s.clear_archived_originals();
  }
  if (method == "export") {
    const Json output = required(params, "output");
    return s.export_copies(output, optional_param(params, "destination", nullptr));
  }
  if (method == "restore_preview") {
    return s.restore_preview(required(params, "text"));
  }
  if (method == "restore_save") {
    const Json output = required(params, "output");
    return s.restore_save(output, required(params, "revision"));
  }
  // Its message, unlike a generic failure, reaches the client in the error field.
  throw WorkspaceError(std::string(UNKNOWN_OPERATION));
}

Json Gateway::handle(const std::string& line) {
  // Stays null in the reply when the request fails before its id is read (not UTF-8, bad JSON, no
  // id).
  Json id = nullptr;
  Json response = Json::object();
  try {
    if (!is_valid_utf8(line)) {
      fail_generic("request is not UTF-8");
    }
    const Json request = parse_json(line);
    if (!request.is_object() || !request.contains("id")) {
      fail_generic("request without id");
    }
    id = request["id"];
    // Absent params default to an empty object.
    const Json params = request.contains("params") ? request["params"] : Json::object();
    if (!request.contains("method")) {
      fail_generic("request without method");
    }
    const Json& method = request["method"];
    if (!method.is_string()) {
      throw WorkspaceError(std::string(UNKNOWN_OPERATION));
    }
    Json result = dispatch(method.get<std::string>(), params);
    response["id"] = id;
    response["result"] = std::move(result);
    return response;
  } catch (const OutputClosed&) {
    // Rethrown so that run stops; every other failure becomes a response.
    throw;
  } catch (const WorkspaceError& e) {
    response["id"] = id;
    response["error"] = e.what();
  } catch (const DetectionError& e) {
    response["id"] = id;
    response["error"] = e.what();
  } catch (...) {
    response["id"] = id;
    response["error"] = std::string(GENERIC_ERROR);
  }
  return response;
}

int Gateway::run() {
  try {
    // End of input ends the loop with status 0.
    while (const auto line = m_in.next()) {
      write_line(handle(*line));
    }
  } catch (const OutputClosed&) {
    return 1;
  }
  return 0;
}

}  // namespace vardelin
