#pragma once

// The pipe to one `vardelin-engine` child process, spoken as the desktop application
// speaks it: one request at a time, and exactly one reply line for every inference event.
//
//   vardelin::desk::EngineLink engine(engine_path, {"--private-root", root});
//   Json state = engine.call("open", {{"source", folder}}, handlers);  // throws EngineRefusal

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "storage/fd.h"
#include "storage/line_reader.h"

namespace vardelin::desk {

// What the caller does with the events that come before a response.
struct EngineHandlers {
  // Receives the payload of every progress event.
  std::function<void(const Json&)> progress;
  // Answers an inference event with the reply object to write back; absent, the reply
  // reports a model failure.
  std::function<Json(const std::string&)> infer;
};

// What a call keeps of its response: the result, or only whether the engine refused.
enum class Keep { result, outcome };

class EngineLink {
 public:
  // Starts `engine` with `args`; its standard error is ours. Throws DeskError when it cannot
  // be started.
  EngineLink(const std::filesystem::path& engine, const std::vector<std::string>& args);
  // Ends the engine by closing its input, and waits for it.
  ~EngineLink();
  EngineLink(const EngineLink&) = delete;
  EngineLink& operator=(const EngineLink&) = delete;

  // Sends one request and returns its `result` (null with Keep::outcome, which never builds
  // it), after handing every event to `handlers`. Throws EngineRefusal with the engine's message
  // when the response carries `error`, and DeskError when the engine goes away or answers out
  // of protocol.
  Json call(const std::string& method, Json params, const EngineHandlers& handlers,
            Keep keep = Keep::result);

  // Closes the engine's input and returns its exit status (128 + signal when killed).
  int finish();

 private:
  void write_line(const Json& value);
  // The next line of the engine's output; throws DeskError at its end.
  std::string read_line();

  pid_t m_pid = -1;
  UniqueFd m_in;
  UniqueFd m_out;
  std::optional<LineReader> m_lines;
  long long m_next_id = 0;
};

}  // namespace vardelin::desk
