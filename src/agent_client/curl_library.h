#pragma once

// libcurl, loaded the first time the bridge makes a call rather than when the engine starts:
// its dependencies (TLS, Kerberos, LDAP, SSH, ...) cost every process that loads them several
// milliseconds, and neither the gateway nor the bridge's answers that need no call use it.
// Private to the loopback client.
//
//   const vardelin::CurlLibrary* curl = vardelin::curl_library();  // nullptr: not loadable
//   CURL* handle = curl->easy_init();

#include <curl/curl.h>

namespace vardelin {

// The entry points that the loopback client uses, resolved from the loaded library.
struct CurlLibrary {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_global_cleanup) global_cleanup;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_url) url;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_free) free;
};

// The library, loaded and initialised once for the life of the process; nullptr when it cannot
// be loaded or lacks an entry point.
const CurlLibrary* curl_library();

}  // namespace vardelin
