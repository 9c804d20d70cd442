#pragma once

// Module-private: one PDF document opened from bytes in memory on a context of its own, its
// memory and the work of interpreting its pages counted against the module's bounds.

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <cstddef>
#include <string_view>

#include "pdf/memory.h"
#include "pdf/mupdf_handles.h"
#include "pdf/pdf.h"

namespace vardelin::pdf::detail {

// The reason given to guarded by most MuPDF calls: a failure there makes the file unreadable.
inline constexpr const char* UNREADABLE = REASON_UNREADABLE.data();

// An open PDF document with the context and buffers it rests on; closing happens in the
// destructor, on every path.
class OpenDocument {
 public:
  // Opens `bytes`, which must outlive the document. Throws PdfError (unavailable, unreadable,
  // protected).
  explicit OpenDocument(std::string_view bytes);

  fz_context* ctx() const { return m_ctx.get(); }
  pdf_document* pdf() const { return m_pdf; }
  int page_count() const { return m_page_count; }

  // Counts the work of interpreting page `number` against what is left of the document's
  // bound, before it is interpreted: past the bound, the document is unreadable.
  void charge_page(int number) const;

  // Page `number` (from 0). Throws PdfError (unreadable).
  PagePtr load_page(int number) const;

 private:
  // Declared in the order of creation, so they are dropped in reverse.
  MemoryAccount m_memory;
  // Counts down as pages are interpreted, on a document that is otherwise only read.
  mutable size_t m_work_left;
  ContextPtr m_ctx;
  BufferPtr m_buffer;
  StreamPtr m_stream;
  DocumentPtr m_document;
  pdf_document* m_pdf = nullptr;
  int m_page_count = 0;
};

}  // namespace vardelin::pdf::detail
