#pragma once

// Drives the real engine as the desktop application does: one request at a time, every
// inference event answered by a gazetteer (or by a scripted failure).
//
//   Desk desk(private_root, /*automatic=*/true);
//   desk.gazetteer = {{"VARDELIN", "Jean Dupont"}};
//   Json state = desk.result("open", {{"source", folder}});

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "testing/engine_process.h"

namespace vardelin::testing {

class Desk {
 public:
  Desk(const std::filesystem::path& private_root, bool automatic);
  // The engine run under a limit on the size of every file it writes, as a full disk would
  // stop its writes.
  Desk(const std::filesystem::path& private_root, size_t file_size_limit);

  // Sends a request; returns its response, keeping the progress events and the texts of the
  // inference events it produced.
  Json call(const std::string& method, Json params = Json::object());
  // The request's result; fails the test when it carries an error.
  Json result(const std::string& method, Json params = Json::object());
  // The request's error message; fails the test when it carries a result.
  std::string error(const std::string& method, Json params = Json::object());

  // An agent tool call through "agent_call".
  Json tool(const std::string& name, Json args = Json::object());
  std::string tool_error(const std::string& name, Json args = Json::object());

  // Ends the engine's input and returns its exit status.
  int finish();
  ChildProcess& engine() { return m_engine; }

  std::vector<std::pair<std::string, std::string>> gazetteer;
  bool fail_detection = false;
  std::vector<Json> progress;
  std::vector<std::string> inferences;

 private:
  void answer(const std::string& text);

  ChildProcess m_engine;
  int m_next = 0;
};

}  // namespace vardelin::testing
