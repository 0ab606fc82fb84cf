// Where the app blocker hands a caught disguised copy of a blocked application (in the daemon, the
// block log, which records it and passes it on to the partner reports).
#pragma once

#include <string_view>

#include "shared/daemon_shared/location.h"

namespace vantrel_daemon_executor::app_blocker {

class DisguiseSink {
 public:
  virtual ~DisguiseSink() = default;
  // A caught copy: its event, the fingerprint kind that identified it and what it is a copy of.
  virtual void record_disguise(vantrel_daemon_shared::disguise::DisguiseEvent event,
                               std::string_view fingerprint, std::string_view copy_of) = 0;
};

}  // namespace vantrel_daemon_executor::app_blocker
