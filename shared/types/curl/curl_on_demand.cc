// The libcurl calls this tree makes, defined here under libcurl's own names and forwarded to the
// library opened on the first call. Linking these instead of libcurl keeps libcurl, and the TLS,
// Kerberos, LDAP and SSH libraries it brings, out of a process until it first speaks HTTP: the
// daemon may never do so (no exporter, no sign-in). The call sites stay libcurl's.
//
// When libcurl cannot be opened, every call fails as libcurl reports failure (a null handle,
// CURLE_FAILED_INIT), and curl_easy_strerror gives the loader's reason, which callers pass on.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <string>

namespace {

#define VANTREL_CURL_CALLS(F) \
  F(curl_global_init)         \
  F(curl_easy_init)           \
  F(curl_easy_setopt)         \
  F(curl_easy_perform)        \
  F(curl_easy_getinfo)        \
  F(curl_easy_cleanup)        \
  F(curl_easy_strerror)       \
  F(curl_slist_append)        \
  F(curl_slist_free_all)

struct Curl {
#define VANTREL_CURL_MEMBER(name) decltype(&::name) name = nullptr;
  VANTREL_CURL_CALLS(VANTREL_CURL_MEMBER)
#undef VANTREL_CURL_MEMBER
  bool usable = false;
  std::string failure;  // why it is not
};

Curl open_curl() {
  Curl curl;
  void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    curl.failure = std::string("libcurl is not installed: ") + (why ? why : "libcurl.so.4");
    return curl;
  }
#define VANTREL_CURL_RESOLVE(name)                                           \
  curl.name = reinterpret_cast<decltype(curl.name)>(::dlsym(handle, #name)); \
  if (curl.name == nullptr) {                                                \
    curl.failure = "libcurl.so.4 has no " #name " (an unexpected version?)"; \
    return curl;                                                             \
  }
  VANTREL_CURL_CALLS(VANTREL_CURL_RESOLVE)
#undef VANTREL_CURL_RESOLVE
  curl.usable = true;
  return curl;
}

// Opened once, by the first call from any thread.
const Curl& curl() {
  static const Curl opened = open_curl();
  return opened;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  return curl().usable ? curl().curl_global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  return curl().usable ? curl().curl_easy_init() : nullptr;
}

// The two variadic calls keep libcurl's own declarations, whose last named parameter is an enum:
// callers pass it as the int it promotes to, which is how libcurl's own definitions read it, so the
// compilers' warning about va_start after a promoted parameter does not apply to these two.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wvarargs"

// The option's number says the type of its one argument (CURLOPTTYPE_*): a long, an object or
// function pointer, or a curl_off_t. It is read as that type and passed on as that type.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  if (!curl().usable) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode code;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    code = curl().curl_easy_setopt(handle, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    code = curl().curl_easy_setopt(handle, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    code = curl().curl_easy_setopt(handle, option, va_arg(args, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    code = curl().curl_easy_setopt(handle, option, va_arg(args, curl_off_t));
  } else {
    code = curl().curl_easy_setopt(handle, option, va_arg(args, void*));
  }
  va_end(args);
  return code;
}

CURLcode curl_easy_perform(CURL* handle) {
  return curl().usable ? curl().curl_easy_perform(handle) : CURLE_FAILED_INIT;
}

// Every piece of information is written through the one pointer that follows `info`.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  if (!curl().usable) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  const CURLcode code = curl().curl_easy_getinfo(handle, info, va_arg(args, void*));
  va_end(args);
  return code;
}

#pragma GCC diagnostic pop

void curl_easy_cleanup(CURL* handle) {
  if (curl().usable) curl().curl_easy_cleanup(handle);
}

const char* curl_easy_strerror(CURLcode code) {
  return curl().usable ? curl().curl_easy_strerror(code) : curl().failure.c_str();
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  return curl().usable ? curl().curl_slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (curl().usable) curl().curl_slist_free_all(list);
}

}  // extern "C"
