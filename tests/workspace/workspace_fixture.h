#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/errors.h"
#include "common/json.h"
#include "storage/files.h"
#include "testing/temp_dir.h"
#include "workspace/workspace.h"

namespace vardelin::testing {

// A source folder and a workspace folder side by side, with helpers to prepare and to read
// the state as stored.
class WorkspaceTest : public TempDir {
 protected:
  fs::path source() const { return root() / "source"; }
  fs::path work() const { return root() / "work"; }

  std::unique_ptr<Workspace> prepare(const Json& rules = Json(nullptr),
                                     const ProgressCallback& progress = {},
                                     const Detector& detector = {},
                                     const std::optional<std::string>& id = std::nullopt) {
    return Workspace::prepare(source(), work(), rules, progress, detector, id);
  }

  Json stored_state() const { return parse_json(read_file(work() / "state.json")); }

  static Json rules_with(const std::string& kind, std::vector<std::string> values) {
    return Json{{"entities", Json::array({Json{{"kind", kind}, {"values", values}}})}};
  }
};

// Expects `f` to throw a WorkspaceError with exactly `message`.
template <typename F>
void expect_refusal(F&& f, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "expected the refusal: " << message;
  } catch (const WorkspaceError& e) {
    EXPECT_EQ(e.what(), message);
  }
}

// A detector that reports each listed value wherever it occurs in the text.
inline Detector gazetteer(std::vector<std::pair<std::string, std::string>> entries) {
  return [entries](const std::string& text) {
    Json answer = Json::array();
    for (const auto& [kind, value] : entries) {
      if (text.find(value) != std::string::npos) {
        answer.push_back(Json{{"kind", kind}, {"value", value}});
      }
    }
    return answer;
  };
}

}  // namespace vardelin::testing
