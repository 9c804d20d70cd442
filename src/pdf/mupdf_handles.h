#pragma once

// Module-private: RAII owners of MuPDF objects and the bridge from MuPDF's setjmp-based
// errors to C++ exceptions. Only the pdf module's .cpp files include this header.

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <memory>
#include <string>
#include <type_traits>

#include "common/c_handle.h"
#include "common/errors.h"

namespace vardelin::pdf::detail {

// How each kind of MuPDF object is dropped; every drop function tolerates null.
template <typename T>
struct Drop;
#define VARDELIN_MUPDF_DROP(type, function)                                   \
  template <>                                                                 \
  struct Drop<type> {                                                         \
    static void run(fz_context* ctx, type* object) { function(ctx, object); } \
  }
VARDELIN_MUPDF_DROP(fz_buffer, fz_drop_buffer);
VARDELIN_MUPDF_DROP(fz_stream, fz_drop_stream);
VARDELIN_MUPDF_DROP(fz_document, fz_drop_document);
VARDELIN_MUPDF_DROP(fz_stext_page, fz_drop_stext_page);
VARDELIN_MUPDF_DROP(fz_device, fz_drop_device);
VARDELIN_MUPDF_DROP(fz_output, fz_drop_output);
VARDELIN_MUPDF_DROP(fz_font, fz_drop_font);
VARDELIN_MUPDF_DROP(pdf_obj, pdf_drop_obj);
VARDELIN_MUPDF_DROP(fz_pixmap, fz_drop_pixmap);
#undef VARDELIN_MUPDF_DROP
template <>
struct Drop<pdf_page> {
  static void run(fz_context* ctx, pdf_page* page) {
    fz_drop_page(ctx, page ? &page->super : nullptr);
  }
};

// Drops one MuPDF object through the context it came from.
template <typename T>
struct Dropper {
  fz_context* ctx = nullptr;
  void operator()(T* object) const noexcept { Drop<T>::run(ctx, object); }
};

// An owned reference to a MuPDF object.
template <typename T>
using Owned = std::unique_ptr<T, Dropper<T>>;

using BufferPtr = Owned<fz_buffer>;
using StreamPtr = Owned<fz_stream>;
using DocumentPtr = Owned<fz_document>;
using PagePtr = Owned<pdf_page>;
using StextPagePtr = Owned<fz_stext_page>;
using DevicePtr = Owned<fz_device>;
using OutputPtr = Owned<fz_output>;
using FontPtr = Owned<fz_font>;
using ObjPtr = Owned<pdf_obj>;
using PixmapPtr = Owned<fz_pixmap>;

// Wraps a reference returned by MuPDF so that it is dropped with `ctx`.
template <typename T>
Owned<T> own(fz_context* ctx, T* object) {
  return Owned<T>(object, Dropper<T>{ctx});
}

// Owner of a MuPDF context; it must outlive every object made with it.
using ContextPtr = CHandle<fz_context, fz_drop_context>;

// Runs `body` under fz_try and returns its result; a MuPDF error becomes PdfError(`reason`).
// `body` calls MuPDF and may be left by longjmp: it must own no object with a destructor,
// and must not throw.
template <typename Body>
auto guarded(fz_context* ctx, const char* reason, Body&& body) -> decltype(body()) {
  using Result = decltype(body());
  int failed = 0;
  if constexpr (std::is_void_v<Result>) {
    fz_try(ctx) {
      body();
    }
    fz_catch(ctx) {
      failed = 1;
    }
    if (failed) {
      throw PdfError(reason);
    }
  } else {
    static_assert(std::is_trivially_copyable_v<Result>, "keep C++ objects out of fz_try");
    Result result{};
    fz_var(result);
    fz_try(ctx) {
      result = body();
    }
    fz_catch(ctx) {
      failed = 1;
    }
    if (failed) {
      throw PdfError(reason);
    }
    return result;
  }
}

}  // namespace vardelin::pdf::detail
