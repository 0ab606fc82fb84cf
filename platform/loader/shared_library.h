// Native libraries opened on first use rather than at the process's start. A library the daemon
// links directly is mapped, relocated and initialised before main, and stays resident for the
// process's life; the desktop's (X11, the accessibility bus, notices) are never called by a daemon
// without a display. Each user keeps a table of the calls it makes, filled once from the library it
// opens here; a library or a call that is missing is an error naming it, never a crash.
//
//   #define XSS_CALLS(F) F(XScreenSaverQueryExtension) F(XScreenSaverQueryInfo)
//   struct XssCalls { XSS_CALLS(VANTREL_LOADED_CALL) };
//   Result<XssCalls> load() {
//     auto lib = VANTREL_TRY(loader::open_library({"libXss.so.1"}));
//     XssCalls calls;
//     XSS_CALLS(VANTREL_RESOLVE_CALL)   // with `lib` and `calls` in scope
//     return calls;
//   }
#pragma once

#include <dlfcn.h>

#include <initializer_list>
#include <string>

#include "shared/runtime/error.h"

namespace vantrel_platform::loader {

// An opened library: its handle and the name it was opened by (for errors). Never closed: the calls
// taken from it stay valid for the process's life.
struct Library {
  void* handle = nullptr;
  std::string soname;
};

// Opens the first of `sonames` that loads (RTLD_NOW | RTLD_LOCAL); an error naming them all with the
// loader's reason when none does. Thread-safe; opening a library again returns the same handle.
vantrel_runtime::Result<Library> open_library(std::initializer_list<const char*> sonames);

// The address of the call `name` in `library`, or an error naming the call and the library.
vantrel_runtime::Result<void*> find_call(const Library& library, const char* name);

// The address of `name` as a pointer to the function type `Fn`.
template <class Fn>
vantrel_runtime::Result<Fn> find_call_as(const Library& library, const char* name) {
  auto address = find_call(library, name);
  if (!address) return std::unexpected(std::move(address).error());
  return reinterpret_cast<Fn>(*address);
}

}  // namespace vantrel_platform::loader

// A member of a table of calls: `name`, a pointer of the type of the C function `name` as the
// included header declares it (decltype does not refer to the symbol, so nothing is linked).
#define VANTREL_LOADED_CALL(name) decltype(&::name) name = nullptr;

// Fills `calls.name` from `lib`, or returns the error from the enclosing function (which returns a
// vantrel_runtime::Result).
#define VANTREL_RESOLVE_CALL(name)                                                                    \
  {                                                                                                   \
    auto vantrel_found_ = ::vantrel_platform::loader::find_call_as<decltype(calls.name)>(lib, #name); \
    if (!vantrel_found_) return std::unexpected(std::move(vantrel_found_).error());                   \
    calls.name = *vantrel_found_;                                                                     \
  }
