#pragma once

// The detection function of an agent publication: the model's answers kept on disk, one
// canonical JSON file per text, so that a text already seen never costs a second inference.
//
//   Detector cached = vardelin::caching_detector(model, DETECTOR_ID, root / "detections" / id,
//   root); Json answer = cached(text);  // the model is asked only the first time

#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "redaction/redactor.h"

namespace vardelin {

// The cache key of a text: SHA-256 hex of the detector identifier, a line feed and the text.
std::string detection_key(std::string_view detector_id, std::string_view text);

// The cache keys that a preparation looked up, gathered from any of its threads.
class KeyLog {
 public:
  void add(std::string key);
  // Every key added, in ascending order.
  std::vector<std::string> keys() const;

 private:
  mutable std::mutex m_mutex;
  std::set<std::string> m_keys;
};

// The answers that caching_detector stored, read without asking the model: the stored answer
// of a text, parsed, or nothing. Safe to call from any thread; throws as caching_detector does.
// Each key looked up is added to `used` when one is given.
Recall stored_answers(std::string detector_id, std::filesystem::path folder,
                      std::filesystem::path root, std::shared_ptr<KeyLog> used = nullptr);

// Wraps `detector`: an answer stored in `folder` / key ".json" is read back (guarded read under
// `root`) and parsed; otherwise the model's answer is stored as received and returned. Answers
// are validated by their user on every use, never here. A damaged file throws JsonError. Each
// key looked up is added to `used` when one is given.
Detector caching_detector(Detector detector, std::string detector_id, std::filesystem::path folder,
                          std::filesystem::path root, std::shared_ptr<KeyLog> used = nullptr);

}  // namespace vardelin
