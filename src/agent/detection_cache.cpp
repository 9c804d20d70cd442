#include "agent/detection_cache.h"

#include <system_error>
#include <utility>

#include "storage/digest.h"
#include "storage/files.h"

namespace vardelin {

std::string detection_key(std::string_view detector_id, std::string_view text) {
  return digest({detector_id, "\n", text});
}

Detector caching_detector(Detector detector, std::string detector_id, std::filesystem::path folder,
                          std::filesystem::path root) {
  return [detector = std::move(detector), detector_id = std::move(detector_id),
          folder = std::move(folder), root = std::move(root)](const std::string& text) -> Json {
    const auto file = folder / (detection_key(detector_id, text) + ".json");
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(file, ec))) {
      return parse_json(read_regular(file, root));
    }
    Json answer = detector(text);
    atomic_write(file, encoded(answer));
    return answer;
  };
}

}  // namespace vardelin
