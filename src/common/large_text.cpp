#include "common/large_text.h"

#include <sys/mman.h>

#include <cstdint>

namespace vardelin {
namespace {

constexpr uintptr_t HUGE_PAGE = uintptr_t{2} << 20;
// Below this size the page faults are too few to matter.
constexpr size_t LARGE_BYTES = HUGE_PAGE;

}  // namespace

void advise_huge_pages(const void* data, size_t bytes) {
#ifdef MADV_HUGEPAGE
  if (bytes < LARGE_BYTES) {
    return;
  }
  // Only the whole huge pages inside the block.
  const auto begin = reinterpret_cast<uintptr_t>(data);
  const uintptr_t first = (begin + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  const uintptr_t last = (begin + bytes) & ~(HUGE_PAGE - 1);
  if (last > first) {
    madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
    // Mapped in one call rather than by one fault per page, which costs far more under
    // virtualisation; an older kernel refuses it and the pages come by faults as before.
    madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#endif
  }
#else
  (void)data;
  (void)bytes;
#endif
}

void reserve_large(std::u32string& text, size_t size) {
  text.reserve(size);
  advise_huge_pages(text.data(), text.capacity() * sizeof(char32_t));
}

void reserve_large(std::string& text, size_t size) {
  text.reserve(size);
  advise_huge_pages(text.data(), text.capacity());
}

}  // namespace vardelin
