/*
 * Serves the desktop application's JSON protocol, one message per line. run() reads lines, serve()
 * parses each request, and dispatch() finds its method in a static table that lists the parameters
 * in order and forwards them to the session or the agent library. Each answer is written as an
 * object holding the id and either result or error; progress and inference events go out on the
 * same stream, between a request and its answer. With automatic detection on, infer() writes an
 * inference event and reads the application's reply from the same input, inside the current
 * request. A closed output ends the loop with status 1; any other failure becomes an error answer.
 */
#include "gateway/gateway.h"

#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "common/errors.h"
#include "common/utf8.h"
#include "integrations/bundles.h"
#include "storage/fd.h"
#include "storage/files.h"
#include "vocabulary/vocabulary.h"

namespace vardelin {
namespace {

// A failure that the gateway answers with its generic message.
[[noreturn]] void fail_generic(const char* why) {
  throw InvalidValue(why);
}

// One parameter of a method: required, or optional with the value it takes when absent.
struct Param {
  const char* name;
  bool required;
  // An absent optional parameter without a fallback of its own reaches the operation as JSON null.
  Json fallback = nullptr;
};

// What an operation of the table can reach: the session, the agent library, and the progress
// callback (only the four methods that prepare the session's dossier use it).
struct Context {
  DesktopSession& session;
  AgentLibrary& library;
  // Held by reference: the callback lives in dispatch()'s frame, so a Context must not outlive
  // that call.
  const ProgressCallback& progress;
};

// One gateway method: its parameters in the order they are read, whether "params" must be an
// object, and the operation itself.
struct Method {
  std::string_view name;
  // Methods without parameters set this false, so any params value is accepted there and ignored.
  bool object_params;
  std::vector<Param> params;
  // The lambda reads a[0], a[1] and so on in the order of params.
  std::function<Gateway::Answer(Context& context, const std::vector<Json>& args)> run;
};

const std::vector<Method>& methods() {
  using Args = const std::vector<Json>&;
  // Built once, on the first call. restore_preview answers with a pointer into the session, held
  // in Answer as const Json*, so its large result is written without a copy; the session must keep
  // it alive until the answer is written.
  static const std::vector<Method> table = {
      {"open",
       true,
       {{"source", true}, {"rules", false}},
       [](Context& c, Args a) { return c.session.open(a[0], a[1]); }},
      {"state", false, {}, [](Context& c, Args) { return c.session.state(); }},
      {"prepare",
       true,
       {{"rules", false}},
       [](Context& c, Args a) { return c.session.prepare(a[0], c.progress); }},
      {"preview",
       true,
       {{"file_id", true}},
       [](Context& c, Args a) { return c.session.preview(a[0]); }},
      {"render_page",
       true,
       {{"file_id", true}, {"which", true}, {"page", false, 0}},
       [](Context& c, Args a) { return c.session.render_page(a[0], a[1], a[2]); }},
      {"approve",
       true,
       {{"file_id", true}, {"revision", true}},
       [](Context& c, Args a) { return c.session.approve(a[0], a[1]); }},
      {"approve_many",
       true,
       {{"files", true}},
       [](Context& c, Args a) { return c.session.approve_many(a[0]); }},
      {"add_term",
       true,
       {{"value", true}, {"kind", false, KIND_NAMES[CONFIDENTIEL]}},
       [](Context& c, Args a) { return c.session.add_term(a[0], a[1], c.progress); }},
      {"rename_alias",
       true,
       {{"alias", true}, {"label", true}},
       [](Context& c, Args a) { return c.session.rename_alias(a[0], a[1], c.progress); }},
      {"merge_aliases",
       true,
       {{"source", true}, {"target", true}},
       [](Context& c, Args a) { return c.session.merge_aliases(a[0], a[1], c.progress); }},
      {"clear_archived_originals",
       false,
       {},
       [](Context& c, Args) { return c.session.clear_archived_originals(); }},
      {"export",
       true,
       {{"output", true}, {"destination", false}},
       [](Context& c, Args a) { return c.session.export_copies(a[0], a[1]); }},
      {"restore_preview",
       true,
       {{"text", true}},
       [](Context& c, Args a) { return &c.session.restore_preview(a[0]); }},
      {"restore_save",
       true,
       {{"output", true}, {"revision", true}},
       [](Context& c, Args a) { return c.session.restore_save(a[0], a[1]); }},
      {"agent_register",
       true,
       {{"source", true}, {"output", true}},
       [](Context& c, Args a) { return c.library.register_folder(a[0], a[1]); }},
      {"agent_revoke",
       true,
       {{"dossier_id", true}},
       [](Context& c, Args a) { return c.library.revoke(a[0]); }},
      {"agent_state", false, {}, [](Context& c, Args) { return c.library.local_state(); }},
      {"agent_call",
       true,
       {{"name", true}, {"args", false, Json::object()}},
       [](Context& c, Args a) { return c.library.call(a[0], a[1]); }},
      {"agent_bundle",
       true,
       {{"output", true}, {"launcher", true}, {"connection", true}},
       [](Context&, Args a) { return create_bundles(a[0], a[1], a[2]); }},
  };
  return table;
}

}  // namespace

// m_lock takes its path from the created root, so m_private_root must be declared before m_lock.
Gateway::Gateway(const std::filesystem::path& private_root, bool automatic, int in_fd, int out_fd)
    : m_private_root(PrivateRoot::created(private_root)),
      m_lock(m_private_root.path()),
      m_in(in_fd, MAX_REQUEST_LINE),
      m_out(out_fd) {
  Detector detector;
  std::optional<std::string> detector_id;
  if (automatic) {
    // The detector captures this, so the Gateway must outlive the session and library that hold
    // copies of it. When automatic is false, the detector stays empty and detector_id stays unset.
    detector = [this](const std::string& text) { return infer(text); };
    detector_id = std::string(DETECTOR_ID);
  }
  m_session = std::make_unique<DesktopSession>(m_private_root, detector, detector_id);
  // The library sits beside the private root and reads its registry before the first request.
  m_library = std::make_unique<AgentLibrary>(m_private_root, detector, detector_id);
}

void Gateway::write_line(const Json& value) {
  // The protocol ends each message at a newline, so the serialised value must hold none before the
  // one added here.
  std::string line = write_json(value, JsonLayout::wire);
  line += '\n';
  send(line);
}

void Gateway::send(std::string_view bytes) {
  try {
    write_all(m_out, bytes);
  } catch (const std::system_error&) {
    throw OutputClosed();
  }
}

// Runs within a request, between its line and its answer: the very next input line is taken as the
// reply, so the application must answer before it sends anything else. End of input, unparsable
// JSON, a wrong method, an error member or missing entities all become the same DetectionError,
// which is answered to the current request.
Json Gateway::infer(const std::string& text) {
  // Written straight from the text: it runs to megabytes, and a Json value would copy it.
  std::string event = R"({"event": "inference", "text": )";
  write_json_string(event, text);
  event += "}\n";
  send(event);
  const std::string failed(DETECTION_FAILED);
  const auto line = m_in.next();
  if (!line) {
    throw DetectionError(failed);
  }
  Json reply;
  try {
    reply = parse_json(*line, line->capacity());
  } catch (const InvalidValue&) {
    throw DetectionError(failed);
  }
  // An object with method inference_result and entities passes; the same object with an error
  // member fails even though entities is there.
  if (!reply.is_object() || !reply.contains("method") || reply["method"] != "inference_result" ||
      reply.contains("error") || !reply.contains("entities")) {
    throw DetectionError(failed);
  }
  return reply["entities"];
}

// m_raw_id holds a numeric id's text exactly as the request wrote it, so the echo matches it byte
// for byte; other ids are written from the Json value.
void Gateway::write_response(const Json& id, std::string_view key, const Json& value) {
  // The id first, put back as the request wrote it when it is a number.
  std::string head = "{\"id\": ";
  head += m_raw_id.empty() ? write_json(id, JsonLayout::wire) : m_raw_id;
  head += ", \"";
  head += key;
  head += "\": ";
  // The value is written apart from the head, so that a text of many megabytes is not moved.
  std::string rest = write_json(value, JsonLayout::wire);
  rest += "}\n";
  send(head);
  send(rest);
}

// Progress events carry no id; the application links them to the request still awaiting its
// answer.
void Gateway::progress(const Json& payload) {
  Json event = Json::object();
  event["event"] = "progress";
  event["payload"] = payload;
  write_line(event);
}

// Looks the name up linearly and exactly; an unknown name raises UNKNOWN_OPERATION as a
// WorkspaceError, whose text becomes the answer.
Gateway::Answer Gateway::dispatch(const std::string& name, Json params) {
  const auto& table = methods();
  const auto method =
      std::find_if(table.begin(), table.end(), [&](const Method& m) { return m.name == name; });
  if (method == table.end()) {
    throw WorkspaceError(std::string(UNKNOWN_OPERATION));
  }
  if (method->object_params && !params.is_object()) {
    fail_generic("params is not an object");
  }
  std::vector<Json> args;
  args.reserve(method->params.size());
  // render_page with file_id "a" and which "b" yields the arguments "a", "b", 0; a missing file_id
  // fails before any operation runs. Members that no Param names are ignored.
  for (const Param& p : method->params) {
    if (params.contains(p.name)) {
      // Moved: a text to restore may be ten megabytes.
      args.push_back(std::move(params.at(p.name)));
    } else if (p.required) {
      fail_generic("missing parameter");
    } else {
      args.push_back(p.fallback);
    }
  }
  const ProgressCallback progress = [this](const Json& payload) { this->progress(payload); };
  Context context{*m_session, *m_library, progress};
  return method->run(context, args);
}

void Gateway::serve(std::string line) {
  // Cleared for every request, so an earlier numeric id never leaks into this answer; a request
  // that fails before its id is read is answered with id null.
  m_raw_id.clear();
  Json id = nullptr;
  Answer answer;
  std::optional<std::string> error;
  try {
    if (!is_valid_utf8(line)) {
      fail_generic("request is not UTF-8");
    }
    Json request = parse_json(line, line.capacity());
    if (!request.is_object() || !request.contains("id")) {
      fail_generic("request without id");
    }
    id = request["id"];
    if (id.is_number()) {
      // Taken from the raw text before the line is freed below; when nothing is found, the empty
      // value falls back to serialising the id.
      m_raw_id = std::string(raw_member(line, "id").value_or(""));
    }
    // Swapping with an empty string releases the buffer itself, which clear() would keep, so only
    // the parsed request stays in memory while the operation runs.
    std::string().swap(line);
    // A request without params counts as having an empty object, so methods with no parameters
    // accept a bare request.
    Json params = request.contains("params") ? std::move(request["params"]) : Json::object();
    if (!request.contains("method")) {
      fail_generic("request without method");
    }
    const Json& method = request["method"];
    // A method that is not a string is answered as an unknown operation rather than as an invalid
    // request.
    if (!method.is_string()) {
      throw WorkspaceError(std::string(UNKNOWN_OPERATION));
    }
    answer = dispatch(method.get<std::string>(), std::move(params));
  } catch (const OutputClosed&) {
    throw;
  } catch (const WorkspaceError& e) {
    error = e.what();
  } catch (const DetectionError& e) {
    error = e.what();
  } catch (const std::system_error& e) {
    // A system error's own text is never sent: only DISK_FULL or GENERIC_ERROR.
    error = std::string(is_disk_full(e) ? DISK_FULL : GENERIC_ERROR);
  } catch (...) {
    error = std::string(GENERIC_ERROR);
  }
  if (error) {
    write_response(id, "error", *error);
  } else if (const auto* kept = std::get_if<const Json*>(&answer)) {
    write_response(id, "result", **kept);
  } else {
    write_response(id, "result", std::get<Json>(answer));
  }
}

int Gateway::run() {
  // Called once, before the first read, so the engine ends with the application that started it.
  end_with_parent();
  try {
    while (auto line = m_in.next()) {
      // The reader marks a line past MAX_REQUEST_LINE; it gets an answer with a null id, and the
      // loop goes on to the next line.
      if (m_in.too_long()) {
        // Never parsed: answered as a line that is not a request.
        write_line(Json{{"id", nullptr}, {"error", std::string(GENERIC_ERROR)}});
      } else {
        serve(std::move(*line));
      }
    }
  } catch (const OutputClosed&) {
    // 1 when the application's end of the output is gone, 0 at the end of input.
    return 1;
  }
  return 0;
}

}  // namespace vardelin
