#include "safari_extension/extension_state.h"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "shared/types/telemetry/log.h"

namespace vantrel_safari_extension::extension_state {

namespace {
constexpr std::string_view kTarget = "vantrel_safari_extension::extension_state";

struct Box {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::optional<ExtensionState> state;
};
}  // namespace

std::optional<ExtensionState> wait_for_state(ExtensionStateSource& source, std::string_view identifier,
                                             std::chrono::milliseconds limit) {
  auto box = std::make_shared<Box>();
  source.get_state(identifier, [box](StateAnswer answer) {
    if (answer.error) {
      VLOG_ERROR(kTarget, "getStateOfSafariExtension failed: " + *answer.error, {"subsystem", "bridge"},
                 {"peer_browser", "safari"});
    }
    std::lock_guard lock(box->mutex);
    if (box->done) return;
    box->done = true;
    if (!answer.error) box->state = answer.state;
    box->cv.notify_all();
  });
  std::unique_lock lock(box->mutex);
  box->cv.wait_for(lock, limit, [&] { return box->done; });
  // Whatever comes after the wait ran out finds `done` set and changes nothing.
  box->done = true;
  return box->state;
}

}  // namespace vantrel_safari_extension::extension_state
