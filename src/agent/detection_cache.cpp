/*
 * Keys each text by a digest of the detector id and the text, and builds closures over that key.
 * stored_answers reads a saved answer from the folder, and caching_detector asks the model only
 * when none is found and then writes its answer there. The key is logged before the read, so
 * misses are recorded too.
 */
#include "agent/detection_cache.h"

#include <system_error>
#include <utility>

#include "storage/digest.h"
#include "storage/files.h"

namespace vardelin {

std::string detection_key(std::string_view detector_id, std::string_view text) {
  return digest({detector_id, "\n", text});
}

// The set drops duplicates, so a key looked up by many threads appears once in keys().
void KeyLog::add(std::string key) {
  const std::lock_guard lock(m_mutex);
  m_keys.insert(std::move(key));
}

std::vector<std::string> KeyLog::keys() const {
  const std::lock_guard lock(m_mutex);
  return {m_keys.begin(), m_keys.end()};
}

Recall stored_answers(std::string detector_id, std::filesystem::path folder,
                      std::filesystem::path root, std::shared_ptr<KeyLog> used) {
  return [detector_id = std::move(detector_id), folder = std::move(folder), root = std::move(root),
          used = std::move(used)](const std::string& text) -> std::optional<Json> {
    const std::string key = detection_key(detector_id, text);
    if (used) {
      used->add(key);
    }
    std::string bytes;
    try {
      bytes = read_regular(folder / (key + ".json"), root);
    } catch (const std::system_error& e) {
      // No answer stored; anything else there (a link, a folder) is refused by the read.
      if (e.code() == std::errc::no_such_file_or_directory) {
        // Only absence counts as a miss; every other read error, including read_regular's
        // refusals, propagates.
        return std::nullopt;
      }
      throw;
    }
    return parse_json(bytes);
  };
}

Detector caching_detector(Detector detector, std::string detector_id, std::filesystem::path folder,
                          std::filesystem::path root, std::shared_ptr<KeyLog> used) {
  return [detector = std::move(detector),
          stored = stored_answers(detector_id, folder, root, std::move(used)), detector_id,
          folder = std::move(folder)](const std::string& text) -> Json {
    if (std::optional<Json> answer = stored(text)) {
      return std::move(*answer);
    }
    Json answer = detector(text);
    // The model's answer is stored unvalidated, encoded as received, and a later read parses it
    // back.
    atomic_write(folder / (detection_key(detector_id, text) + ".json"), encoded(answer));
    return answer;
  };
}

}  // namespace vardelin
