/*
 * Drives the engine as a child process over line-delimited JSON. `call` numbers each request,
 * sends it, then reads lines until one carries an "id". Every line before that is an event:
 * progress payloads are kept, and any other event is treated as an inference and answered at once
 * by `answer` before the next line is read. The second constructor runs the engine under `prlimit`
 * with a file size limit, so its writes fail as on a full disk.
 */
#include "testing/desk_driver.h"

namespace vardelin::testing {
namespace {

// "--automatic" is added only when asked for.
std::vector<std::string> engine_args(const std::filesystem::path& root, bool automatic) {
  std::vector<std::string> a = {"--private-root", root.string()};
  if (automatic) {
    a.push_back("--automatic");
  }
  return a;
}

// prlimit's own option comes first, then the engine's path and arguments; this form never passes
// "--automatic".
std::vector<std::string> limited(const std::filesystem::path& root, size_t limit) {
  std::vector<std::string> a = {"--fsize=" + std::to_string(limit),
                                built_program("vardelin-engine")};
  for (auto& arg : engine_args(root, false)) {
    a.push_back(std::move(arg));
  }
  return a;
}

}  // namespace

Desk::Desk(const std::filesystem::path& private_root, bool automatic)
    : m_engine(built_program("vardelin-engine"), engine_args(private_root, automatic)) {}

Desk::Desk(const std::filesystem::path& private_root, size_t file_size_limit)
    : m_engine("/usr/bin/prlimit", limited(private_root, file_size_limit)) {}

Json Desk::call(const std::string& method, Json params) {
  Json request = Json::object();
  // Ids count up from 1, and each response is checked against the id just sent.
  request["id"] = ++m_next;
  request["method"] = method;
  request["params"] = std::move(params);
  m_engine.send(request);
  // Cleared on each call, so they hold only the events of this request.
  progress.clear();
  inferences.clear();
  for (;;) {
    Json line = m_engine.read_json();
    // A null line means the output ended or timed out; read_json has already failed the test.
    if (line.is_null()) {
      return line;
    }
    if (line.contains("id")) {
      EXPECT_EQ(line["id"], m_next);
      return line;
    }
    if (line["event"] == "progress") {
      progress.push_back(line["payload"]);
    } else {
      // One answer per inference event, sent before more output is read.
      inferences.push_back(line["text"].get<std::string>());
      answer(inferences.back());
    }
  }
}

Json Desk::result(const std::string& method, Json params) {
  Json r = call(method, std::move(params));
  EXPECT_TRUE(r.contains("result")) << write_json(r, JsonLayout::wire);
  // A missing result gives a null Json, so the test can go on after the recorded failure.
  return r.contains("result") ? r["result"] : Json();
}

std::string Desk::error(const std::string& method, Json params) {
  Json r = call(method, std::move(params));
  EXPECT_TRUE(r.contains("error")) << write_json(r, JsonLayout::wire);
  return r.contains("error") ? r["error"].get<std::string>() : std::string();
}

Json Desk::tool(const std::string& name, Json args) {
  return result("agent_call", Json{{"name", name}, {"args", std::move(args)}});
}

std::string Desk::tool_error(const std::string& name, Json args) {
  return error("agent_call", Json{{"name", name}, {"args", std::move(args)}});
}

int Desk::finish() {
  m_engine.close_input();
  return m_engine.wait();
}

// Adds one entity per gazetteer pair whose value occurs as a substring of the text. A pair listed
// twice gives two entities, and an empty gazetteer gives an empty array.
void Desk::answer(const std::string& text) {
  if (fail_detection) {
    m_engine.send(std::string("{\"method\": \"inference_result\", \"error\": \"panne\"}"));
    return;
  }
  Json entities = Json::array();
  for (const auto& [kind, value] : gazetteer) {
    if (text.find(value) != std::string::npos) {
      entities.push_back(Json{{"kind", kind}, {"value", value}});
    }
  }
  m_engine.send(Json{{"method", "inference_result"}, {"entities", entities}});
}

}  // namespace vardelin::testing
