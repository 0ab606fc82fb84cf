// Where the app blocker hands a caught disguised copy of a blocked application (in the daemon, the
// block log, which records it and passes it on to the partner reports).
#pragma once

#include <string_view>

#include "shared/daemon_shared/location.h"

namespace vantrel_daemon_executor::app_blocker {

class DisguiseSink {
 public:
  virtual ~DisguiseSink() = default;
  // A caught copy: its event (its app name the installed application's own, when it is a copy of
  // one), the fingerprint kind that identified it, what it is a copy of and the identifier of that
  // application (empty when it is none), so that one application has one name wherever it is shown.
  virtual void record_disguise(vantrel_daemon_shared::disguise::DisguiseEvent event,
                               std::string_view fingerprint, std::string_view copy_of,
                               std::string_view app_id) = 0;
};

}  // namespace vantrel_daemon_executor::app_blocker
