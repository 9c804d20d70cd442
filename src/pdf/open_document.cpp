/*
 * Opens a PDF from caller-owned bytes on a MuPDF context of its own, whose allocator is the
 * document's MemoryAccount. Each MuPDF call runs under guarded, so a failure becomes a PdfError.
 * The steps go in order: context, handlers, buffer, stream, document, password check, page count.
 * Each owner is set before the next step, so a throw drops whatever already exists. charge_page
 * spends the document's content-work budget before a page is interpreted.
 */
#include "pdf/open_document.h"

#include <string>

#include "common/errors.h"
#include "pdf/content_work.h"

namespace vardelin::pdf {

namespace {

// MuPDF's cache of decoded fonts and images; what it holds counts towards MAX_MUPDF_BYTES.
constexpr size_t STORE_BYTES = 64u << 20;

// When nonzero, this replaces MAX_CONTENT_WORK for documents opened afterwards on this thread; it
// is set through testing::limit_content_work.
thread_local size_t content_work_for_testing = 0;

// MuPDF reports through its own callbacks; the engine writes nothing to stderr.
void ignore_message(void*, const char*) {}

}  // namespace

namespace detail {

OpenDocument::OpenDocument(std::string_view bytes)
    : m_memory(MAX_MUPDF_BYTES),
      m_work_left(content_work_for_testing > 0 ? content_work_for_testing : MAX_CONTENT_WORK) {
  // A null context is reported as unavailable, not as unreadable.
  m_ctx.reset(fz_new_context(m_memory.allocator(), nullptr, STORE_BYTES));
  if (!m_ctx) {
    throw PdfError(std::string(REASON_UNAVAILABLE));
  }
  fz_context* ctx = m_ctx.get();
  fz_set_error_callback(ctx, ignore_message, nullptr);
  fz_set_warning_callback(ctx, ignore_message, nullptr);
  guarded(ctx, REASON_UNAVAILABLE.data(), [&] { fz_register_document_handlers(ctx); });

  // The bytes outlive the document, so MuPDF may read them in place.
  m_buffer = own(ctx, guarded(ctx, UNREADABLE, [&] {
                   return fz_new_buffer_from_shared_data(
                       ctx, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
                 }));
  fz_buffer* buffer = m_buffer.get();
  m_stream = own(ctx, guarded(ctx, UNREADABLE, [&] { return fz_open_buffer(ctx, buffer); }));
  fz_stream* stream = m_stream.get();
  m_document = own(ctx, guarded(ctx, UNREADABLE, [&] {
                     return fz_open_document_with_stream(ctx, "application/pdf", stream);
                   }));
  // A null result means the opened document is not a PDF document, so it is refused as unreadable.
  m_pdf = guarded(ctx, UNREADABLE,
                  [&] { return pdf_document_from_fz_document(ctx, m_document.get()); });
  if (m_pdf == nullptr) {
    throw PdfError(std::string(REASON_UNREADABLE));
  }
  // Only the empty password is tried. A file that opens with it is read; one that needs any other
  // password is refused as protected.
  const bool locked = guarded(ctx, UNREADABLE, [&] {
    return fz_needs_password(ctx, m_document.get()) &&
           !fz_authenticate_password(ctx, m_document.get(), "");
  });
  if (locked) {
    throw PdfError(std::string(REASON_PROTECTED));
  }
  m_page_count = guarded(ctx, UNREADABLE, [&] { return fz_count_pages(ctx, m_document.get()); });
}

void OpenDocument::charge_page(int number) const {
  fz_context* ctx = m_ctx.get();
  // page_work is given what is left of the budget, and a result above that refuses the whole
  // document. Otherwise the budget shrinks, so work adds up over every page charged: with 1000
  // left, a page costing 300 leaves 700.
  pdf_obj* page = guarded(ctx, UNREADABLE, [&] { return pdf_lookup_page_obj(ctx, m_pdf, number); });
  const size_t work = page_work(ctx, page, m_work_left);
  if (work > m_work_left) {
    throw PdfError(std::string(REASON_UNREADABLE));
  }
  m_work_left -= work;
}

PagePtr OpenDocument::load_page(int number) const {
  fz_context* ctx = m_ctx.get();
  return own(ctx, guarded(ctx, UNREADABLE, [&] { return pdf_load_page(ctx, m_pdf, number); }));
}

}  // namespace detail

namespace testing {

void limit_content_work(size_t work) {
  content_work_for_testing = work;
}

}  // namespace testing

}  // namespace vardelin::pdf
