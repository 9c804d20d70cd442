#pragma once

// File stamps as proofs kept in a cache file: their stored form, and when one proves anything.
// A stamp taken at a time t proves that the file is unchanged since then only once it is older
// than the granularity of file times at t: a rewrite within the same tick keeps it.
//
//   const int64_t began = vardelin::now_ns();
//   if (vardelin::settled(reader.stamp(file), began, fine_devices)) { keep(stamp_json(stamp)); }

#include <cstdint>
#include <vector>

#include "common/json.h"
#include "storage/files.h"

namespace vardelin {

// A stamp on a file system that keeps file times to the kernel's clock tick (a few
// milliseconds) settles after this; elsewhere after two seconds.
inline constexpr int64_t FINE_SETTLED_NS = 50000000;

// The wall-clock time now, in nanoseconds, as file times are kept.
int64_t now_ns();

// True when the stamp is old enough at `began_ns` that a change after it would show. The stamps
// of `fine_devices` (see fine_time_device) settle after FINE_SETTLED_NS.
bool settled(const FileStamp& stamp, int64_t began_ns, const std::vector<uint64_t>& fine_devices);

// [device, inode, size, mtime, ctime], and back; stamp_from throws InvalidValue on any other form.
Json stamp_json(const FileStamp& stamp);
FileStamp stamp_from(const Json& j);

}  // namespace vardelin
