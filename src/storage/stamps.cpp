#include "storage/stamps.h"

#include <time.h>

#include <algorithm>

#include "common/errors.h"

namespace vardelin {
namespace {

// Older than this, a stamp can no longer be the same after a change: FAT keeps file times to
// two seconds, network and user-space file systems to whatever their server keeps.
constexpr int64_t SECOND_NS = 1000000000;
constexpr int64_t SETTLED_NS = 2 * SECOND_NS;

}  // namespace

int64_t now_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec * SECOND_NS + now.tv_nsec;
}

bool settled(const FileStamp& s, int64_t began_ns, const std::vector<uint64_t>& fine_devices) {
  // Times with nanoseconds on a file system that keeps them to the kernel's clock tick; whole
  // seconds are an inode without room for them (ext3's), which keeps seconds only.
  const bool fine =
      std::find(fine_devices.begin(), fine_devices.end(), s.device) != fine_devices.end() &&
      s.mtime_ns % SECOND_NS != 0 && s.ctime_ns % SECOND_NS != 0;
  const int64_t settle = fine ? FINE_SETTLED_NS : SETTLED_NS;
  return s.mtime_ns < began_ns - settle && s.ctime_ns < began_ns - settle;
}

Json stamp_json(const FileStamp& s) {
  return Json::array({s.device, s.inode, s.size, s.mtime_ns, s.ctime_ns});
}

FileStamp stamp_from(const Json& j) {
  if (!j.is_array() || j.size() != 5) {
    throw InvalidValue("stamp");
  }
  for (size_t i = 0; i < 3; ++i) {
    if (!j[i].is_number_unsigned()) {
      throw InvalidValue("stamp");
    }
  }
  for (size_t i = 3; i < 5; ++i) {
    if (!j[i].is_number_integer()) {
      throw InvalidValue("stamp");
    }
  }
  return {j[0].get<uint64_t>(), j[1].get<uint64_t>(), j[2].get<uint64_t>(), j[3].get<int64_t>(),
          j[4].get<int64_t>()};
}

}  // namespace vardelin
