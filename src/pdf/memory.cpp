/*
 * Counts each MuPDF allocation against a per-account limit by writing the block's size into a
 * header just before the block, so reallocate and release can adjust the running total without any
 * side table. The three static callbacks are installed in an fz_alloc_context whose user pointer
 * is the account itself. reserve is the one place where the limit is checked and the peak is
 * raised. When the account is destroyed, its peak goes to a thread-local value that
 * last_peak_memory reads.
 */
#include "pdf/memory.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "pdf/pdf.h"

namespace vardelin::pdf {

namespace detail {

namespace {

// Each block starts with its size, kept on a boundary suitable for any object.
constexpr size_t HEADER = alignof(std::max_align_t) > sizeof(size_t) ? alignof(std::max_align_t)
                                                                     : sizeof(size_t);

// Per thread: each thread reads the peak of the last account destroyed on that thread.
thread_local size_t last_peak = 0;

// Reads the size from the header in front of the block, so the block must come from allocate or
// reallocate.
size_t size_of(void* block) {
  size_t size = 0;
  std::memcpy(&size, static_cast<char*>(block) - HEADER, sizeof size);
  return size;
}

}  // namespace

MemoryAccount::MemoryAccount(size_t limit) : m_limit(limit) {
  m_alloc.user = this;
  m_alloc.malloc = allocate;
  m_alloc.realloc = reallocate;
  m_alloc.free = release;
}

MemoryAccount::~MemoryAccount() {
  record_peak(m_peak);
}

// Compared as more against the room left, so the sum cannot overflow; this holds because m_current
// never passes m_limit. With limit 100 and current 90, 10 is accepted and 11 refused.
bool MemoryAccount::reserve(size_t more) {
  if (more > m_limit - m_current) {
    return false;
  }
  m_current += more;
  if (m_current > m_peak) {
    m_peak = m_current;
  }
  return true;
}

void* MemoryAccount::allocate(void* self, size_t size) {
  auto* account = static_cast<MemoryAccount*>(self);
  // The first test keeps HEADER + size from wrapping; a null return refuses the allocation.
  if (size > SIZE_MAX - HEADER || !account->reserve(size)) {
    return nullptr;
  }
  char* raw = static_cast<char*>(std::malloc(HEADER + size));
  if (raw == nullptr) {
    // The reservation is undone so that the count covers only live blocks.
    account->m_current -= size;
    return nullptr;
  }
  std::memcpy(raw, &size, sizeof size);
  return raw + HEADER;
}

void* MemoryAccount::reallocate(void* self, void* old, size_t size) {
  if (old == nullptr) {
    return allocate(self, size);
  }
  auto* account = static_cast<MemoryAccount*>(self);
  const size_t before = size_of(old);
  // Only growth is reserved up front: going from 100 to 160 reserves 60. A shrink is credited only
  // after realloc succeeds, because on failure the old block stays whole.
  if (size > before && (size > SIZE_MAX - HEADER || !account->reserve(size - before))) {
    return nullptr;
  }
  char* raw = static_cast<char*>(std::realloc(static_cast<char*>(old) - HEADER, HEADER + size));
  if (raw == nullptr) {
    if (size > before) {
      account->m_current -= size - before;
    }
    return nullptr;
  }
  if (size < before) {
    account->m_current -= before - size;
  }
  // The header takes the new size, so that later calls to size_of see it.
  std::memcpy(raw, &size, sizeof size);
  return raw + HEADER;
}

void MemoryAccount::release(void* self, void* block) {
  if (block == nullptr) {
    return;
  }
  const size_t size = size_of(block);
  static_cast<MemoryAccount*>(self)->m_current -= size;
#ifndef NDEBUG
  // MuPDF is built without the sanitiser: a use of a freed block in it goes unseen, unless the
  // block no longer holds what it held.
  std::memset(block, 0xDD, size);
#endif
  std::free(static_cast<char*>(block) - HEADER);
}

void record_peak(size_t bytes) {
  last_peak = bytes;
}

}  // namespace detail

size_t last_peak_memory() {
  return detail::last_peak;
}

}  // namespace vardelin::pdf
