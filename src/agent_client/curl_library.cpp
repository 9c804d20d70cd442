/*
 * Loads libcurl with dlopen on the first request, resolves every entry point the loopback client
 * uses into one CurlLibrary table, and runs curl's global initialisation. The function-local
 * static in curl_library makes this happen at most once per process. If the library is missing,
 * any symbol fails to resolve or global init fails, the table is never handed out and callers get
 * nullptr. At exit the destructor runs global cleanup before the handle member is destroyed and
 * closes the library.
 */
#include "agent_client/curl_library.h"

#include <dlfcn.h>

#include <memory>

namespace vardelin {
namespace {

// Deleter for the library handle; unique_ptr skips it when dlopen returned null.
struct Unload {
  void operator()(void* handle) const { ::dlclose(handle); }
};

// Owns the loaded library; ends curl's global state before unloading it.
class LoadedCurl {
 public:
  // RTLD_NOW resolves the library's own symbols at load, so unresolvable dependencies fail here
  // rather than at a later call; RTLD_LOCAL keeps its symbols out of the global scope.
  LoadedCurl() : m_handle(::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL)) {
    if (!m_handle || !resolve()) {
      return;
    }
    m_ready = m_api.global_init(CURL_GLOBAL_NOTHING) == CURLE_OK;
  }
  ~LoadedCurl() {
    if (m_ready) {
      m_api.global_cleanup();
    }
  }
  LoadedCurl(const LoadedCurl&) = delete;
  LoadedCurl& operator=(const LoadedCurl&) = delete;

  // Callers never see a partially resolved or uninitialised table.
  const CurlLibrary* api() const { return m_ready ? &m_api : nullptr; }

 private:
  template <typename F>
  bool bind(F& slot, const char* name) {
    slot = reinterpret_cast<F>(::dlsym(m_handle.get(), name));
    return slot != nullptr;
  }

  bool resolve() {
    // The && chain stops at the first missing name; the later slots stay null from
    // value-initialisation but are never exposed, since m_ready stays false.
    return bind(m_api.global_init, "curl_global_init") &&
           bind(m_api.global_cleanup, "curl_global_cleanup") &&
           bind(m_api.easy_init, "curl_easy_init") && bind(m_api.easy_setopt, "curl_easy_setopt") &&
           bind(m_api.easy_getinfo, "curl_easy_getinfo") &&
           bind(m_api.easy_cleanup, "curl_easy_cleanup") &&
           bind(m_api.slist_append, "curl_slist_append") &&
           bind(m_api.slist_free_all, "curl_slist_free_all") &&
           bind(m_api.multi_init, "curl_multi_init") &&
           bind(m_api.multi_add_handle, "curl_multi_add_handle") &&
           bind(m_api.multi_remove_handle, "curl_multi_remove_handle") &&
           bind(m_api.multi_perform, "curl_multi_perform") &&
           bind(m_api.multi_poll, "curl_multi_poll") &&
           bind(m_api.multi_info_read, "curl_multi_info_read") &&
           bind(m_api.multi_cleanup, "curl_multi_cleanup") && bind(m_api.url, "curl_url") &&
           bind(m_api.url_set, "curl_url_set") && bind(m_api.url_get, "curl_url_get") &&
           bind(m_api.url_cleanup, "curl_url_cleanup") && bind(m_api.free, "curl_free");
  }

  std::unique_ptr<void, Unload> m_handle;
  CurlLibrary m_api{};
  bool m_ready = false;
};

}  // namespace

const CurlLibrary* curl_library() {
  // Thread-safe one-time loading; the bridge makes its calls one at a time anyway.
  static const LoadedCurl loaded;
  return loaded.api();
}

}  // namespace vardelin
