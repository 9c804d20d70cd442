#pragma once

// Module-private: MuPDF's allocations counted per document, with a ceiling. A document that
// would need more is refused as unreadable instead of taking the machine's memory.

#include <mupdf/fitz.h>

#include <cstddef>

namespace vardelin::pdf::detail {

class MemoryAccount {
 public:
  explicit MemoryAccount(size_t limit);
  ~MemoryAccount();
  MemoryAccount(const MemoryAccount&) = delete;
  MemoryAccount& operator=(const MemoryAccount&) = delete;

  // The allocator to hand to fz_new_context; valid as long as this account.
  const fz_alloc_context* allocator() const { return &m_alloc; }
  size_t peak() const { return m_peak; }

 private:
  static void* allocate(void* self, size_t size);
  static void* reallocate(void* self, void* old, size_t size);
  static void release(void* self, void* block);
  bool reserve(size_t more);

  fz_alloc_context m_alloc{};
  size_t m_limit = 0;
  size_t m_current = 0;
  size_t m_peak = 0;
};

// Records the peak of a finished document for last_peak_memory (pdf.h).
void record_peak(size_t bytes);

}  // namespace vardelin::pdf::detail
