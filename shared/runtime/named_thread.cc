#include "shared/runtime/named_thread.h"

#include <system_error>

#include "shared/runtime/runtime.h"

namespace vantrel_runtime {

Result<std::thread> start_named_thread(const std::string& name, std::function<void()> body,
                                       const ThreadStart& start) {
  auto named = [name, body = std::move(body)] {
    set_current_thread_name(name);
    body();
  };
  try {
    if (start) return start(std::move(named));
    return std::thread(std::move(named));
  } catch (const std::system_error& e) {
    return fail(std::string("cannot start thread ") + name + ": " + e.what());
  }
}

}  // namespace vantrel_runtime
