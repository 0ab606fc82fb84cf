// The browser enforcer's share of the block-strictness preferences: the value it checks browsers
// against. Closing browsers that run without the add-on belongs to the desktop subsystem, which this
// build does not have yet; until then this keeps the preferences it would be handed, so the server
// tells it of every saved change in the same order as the executor.
#pragma once

#include <mutex>

#include "daemon/backend/block_strictness.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_daemon_server {

class UnsupportedBrowserEnforcer {
 public:
  using Preferences = vantrel_daemon_backend::block_strictness::BlockStrictnessPreferences;

  // Takes the value for the next checks.
  void set_preferences(const Preferences& preferences) {
    VLOG_INFO("vantrel_daemon_server::browser_enforcer", "[unsupported_browser] preferences updated",
              {"block_unsupported_browsers", preferences.block_unsupported_browsers});
    std::lock_guard lock(mutex_);
    preferences_ = preferences;
  }
  Preferences preferences() const {
    std::lock_guard lock(mutex_);
    return preferences_;
  }

 private:
  mutable std::mutex mutex_;
  Preferences preferences_;
};

}  // namespace vantrel_daemon_server
