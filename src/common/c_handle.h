#pragma once

// Ownership of a C library's handle by the function that frees it.
//
//   using CodePtr = vardelin::CHandle<pcre2_code, pcre2_code_free>;
//   CodePtr code(pcre2_compile(...));  // pcre2_code_free runs when `code` goes

#include <memory>

namespace vardelin {

// Frees a handle with `Free`, which is never given a null pointer; its result is ignored.
template <auto Free>
struct CFree {
  template <typename T>
  void operator()(T* handle) const noexcept {
    if (handle != nullptr) {
      Free(handle);
    }
  }
};

// A handle of type T that `Free` frees.
template <typename T, auto Free>
using CHandle = std::unique_ptr<T, CFree<Free>>;

}  // namespace vardelin
