#include "platform/loader/shared_library.h"

#include <dlfcn.h>

#include <mutex>

namespace vantrel_platform::loader {

namespace rt = vantrel_runtime;

namespace {
// dlerror's text is per thread but dlopen and dlerror are separate calls: one opener at a time keeps
// each failure's reason with its own call.
std::mutex& opening() {
  static std::mutex m;
  return m;
}
}  // namespace

rt::Result<Library> open_library(std::initializer_list<const char*> sonames) {
  std::lock_guard lock(opening());
  std::string reasons;
  for (const char* soname : sonames) {
    dlerror();
    if (void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL)) return Library{handle, soname};
    const char* why = dlerror();
    if (!reasons.empty()) reasons += "; ";
    reasons += why ? why : soname;
  }
  return rt::fail("a library this needs is not installed: " + reasons);
}

rt::Result<void*> find_call(const Library& library, const char* name) {
  std::lock_guard lock(opening());
  dlerror();
  void* address = ::dlsym(library.handle, name);
  if (address == nullptr) return rt::fail(library.soname + " has no " + name + " (an unexpected version?)");
  return address;
}

}  // namespace vantrel_platform::loader
