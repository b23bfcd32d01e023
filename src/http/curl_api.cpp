/*
 * Opens libcurl at run time, looks up each function src/http calls into a CurlApi table, checks
 * the library's version and runs its global initialisation. load_curl does this once per process
 * under std::call_once and keeps the first outcome, so every later call returns the same pointer
 * or the same error. The table is copied into `loaded` only after every step succeeds, and curl()
 * hands out that same table.
 */
#include "http/curl_api.h"

#include <dlfcn.h>

#include <mutex>
#include <type_traits>

namespace korvo::http::detail {
namespace {

constexpr const char* kLibrary = "libcurl.so.4";
constexpr unsigned kOldestVersion = 0x075500;  // 7.85.0: CURLOPT_PROTOCOLS_STR

CurlApi loaded;

// Every function or the name of the first one missing.
std::string bind_all(void* lib, CurlApi& api) {
  std::string missing;
  // Every name is looked up even after one is missing, so only the first missing name is reported,
  // and a missing symbol leaves its member null.
  auto bind = [&](auto& fn, const char* name) {
    void* p = ::dlsym(lib, name);
    if (p == nullptr && missing.empty()) missing = name;
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(p);
  };
  bind(api.global_init, "curl_global_init");
  bind(api.version_info, "curl_version_info");
  bind(api.easy_init, "curl_easy_init");
  bind(api.easy_cleanup, "curl_easy_cleanup");
  bind(api.easy_reset, "curl_easy_reset");
  bind(api.easy_setopt, "curl_easy_setopt");
  bind(api.easy_perform, "curl_easy_perform");
  bind(api.easy_getinfo, "curl_easy_getinfo");
  bind(api.easy_strerror, "curl_easy_strerror");
  bind(api.slist_append, "curl_slist_append");
  bind(api.slist_free_all, "curl_slist_free_all");
  bind(api.share_init, "curl_share_init");
  bind(api.share_setopt, "curl_share_setopt");
  bind(api.share_cleanup, "curl_share_cleanup");
  bind(api.share_strerror, "curl_share_strerror");
  bind(api.multi_init, "curl_multi_init");
  bind(api.multi_cleanup, "curl_multi_cleanup");
  bind(api.multi_add_handle, "curl_multi_add_handle");
  bind(api.multi_remove_handle, "curl_multi_remove_handle");
  bind(api.multi_perform, "curl_multi_perform");
  bind(api.multi_poll, "curl_multi_poll");
  bind(api.multi_timeout, "curl_multi_timeout");
  bind(api.multi_info_read, "curl_multi_info_read");
  bind(api.multi_strerror, "curl_multi_strerror");
  return missing;
}

// Empty on success, else why libcurl cannot be used.
std::string load() {
  // The library stays loaded for the life of the process.
  void* lib = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    // dlerror can return null, hence the fallback text.
    const char* why = ::dlerror();
    return std::string("cannot load ") + kLibrary + ": " + (why != nullptr ? why : "unknown error");
  }
  CurlApi api;
  if (std::string missing = bind_all(lib, api); !missing.empty())
    return std::string(kLibrary) + " has no " + missing;
  const curl_version_info_data* version = api.version_info(CURLVERSION_NOW);
  // version_num is libcurl's packed version number, compared against kOldestVersion; a null info
  // block counts as too old.
  if (version == nullptr || version->version_num < kOldestVersion) {
    return std::string("libcurl 7.85.0 or later is needed, found ") +
           (version != nullptr && version->version != nullptr ? version->version : "an unknown version");
  }
  if (CURLcode rc = api.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
    return std::string("libcurl failed to initialise: ") + api.easy_strerror(rc);
  // Reached only after every check passed, so a failed load leaves all members of `loaded` null.
  loaded = api;
  return {};
}

}  // namespace

Result<const CurlApi*> load_curl() {
  static std::once_flag once;
  static std::string error;
  std::call_once(once, [] {
    if (std::string why = load(); !why.empty()) error = "HTTP is not available: " + why;
  });
  // The error text is fixed by the first call, so a failed load is never retried.
  if (!error.empty()) return fail(error);
  return &loaded;
}

const CurlApi& curl() { return loaded; }

}  // namespace korvo::http::detail
