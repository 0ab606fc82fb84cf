// The platform's answer to whether the browser has the extension enabled, behind a small layer of
// ours. The platform answers asynchronously on its main queue; `wait_for_state` turns that into a
// bounded wait for callers on other threads.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel_safari_extension::extension_state {

struct ExtensionState {
  bool is_enabled = false;
};

// Either the state (none when the platform had no state object) or the platform's error text.
struct StateAnswer {
  std::optional<ExtensionState> state;
  std::optional<std::string> error;
};

class ExtensionStateSource {
 public:
  virtual ~ExtensionStateSource() = default;
  // Asks for the state of the extension `identifier`; `done` is called at most once, on any thread,
  // possibly long after (or never).
  virtual void get_state(std::string_view identifier, std::function<void(StateAnswer)> done) = 0;
};

// The answer within `limit`, or none after it (a later answer changes nothing). An error is logged
// and gives none as well.
std::optional<ExtensionState> wait_for_state(ExtensionStateSource& source, std::string_view identifier,
                                             std::chrono::milliseconds limit);

}  // namespace vantrel_safari_extension::extension_state
