#pragma once

// How GoogleTest prints the engine's small value types in failure messages.

#include <ostream>

#include "common/regex.h"

namespace vardelin {

inline void PrintTo(const TextSpan& span, std::ostream* out) {
  *out << "[" << span.start << ", " << span.end << ")";
}

}  // namespace vardelin
