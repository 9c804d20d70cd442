/*
 * Starts this program again through /proc/self/exe with HEAP_TUNABLES set, once; execv returns
 * only on failure.
 */
#include "common/heap_pages.h"

#include <unistd.h>

#include <cstdlib>

namespace vardelin {

void restart_with_huge_heap_pages(char** argv) {
  // Set already, by a user or by the earlier restart: so the process restarts at most once.
  if (std::getenv("GLIBC_TUNABLES") != nullptr) {
    return;
  }
  if (::setenv("GLIBC_TUNABLES", HEAP_TUNABLES, 1) != 0) {
    return;
  }
  ::execv("/proc/self/exe", argv);
  ::unsetenv("GLIBC_TUNABLES");
}

}  // namespace vardelin
