// Internal to src/http: libcurl, loaded when the first request needs it.
//
// libcurl brings about thirty shared libraries with it (TLS, SSH, LDAP,
// Kerberos, IDN, ...). Linked in, they cost every start of the program
// about 8 ms of loading and relocation, more than a whole index run of a
// small project that finds nothing to upload. Loaded on demand, they cost
// only the runs that talk to a server.
#pragma once

#include <curl/curl.h>

#include <string>

#include "base/error.h"

namespace korvo::http::detail {

// The libcurl functions src/http calls.
struct CurlApi {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_version_info) version_info = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_share_init) share_init = nullptr;
  decltype(&::curl_share_setopt) share_setopt = nullptr;
  decltype(&::curl_share_cleanup) share_cleanup = nullptr;
  decltype(&::curl_share_strerror) share_strerror = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_timeout) multi_timeout = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_strerror) multi_strerror = nullptr;
};

// Loads libcurl and runs its global initialisation, once per process
// (thread-safe; later calls give the first call's outcome). Fails with
// "HTTP is not available: " and the reason when the library, one of its
// functions or a recent enough version (7.85, for the protocol allow-lists)
// is missing.
Result<const CurlApi*> load_curl();

// The library load_curl loaded. Only for code that holds a handle, which
// proves the load succeeded.
const CurlApi& curl();

}  // namespace korvo::http::detail
