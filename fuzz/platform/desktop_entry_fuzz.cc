// A .desktop file as the application list reads it: any text gives an application or none, never a
// crash; an application has a name, and its program is an absolute path or nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/applications/applications.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace apps = vantrel_platform::applications;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // A search path with nothing in it: the fuzzer must not find programs on this machine.
  if (auto app = apps::parse_entry(text, "org.example.Fuzzed", "/nonexistent-fuzz-path")) {
    if (app->name.empty() || app->file_id != "org.example.Fuzzed") std::abort();
    if (!app->exec.empty() && app->exec.front() != '/') std::abort();
  }
  // The Exec value alone, as a launcher line.
  (void)apps::exec_program(text);
  return 0;
}
