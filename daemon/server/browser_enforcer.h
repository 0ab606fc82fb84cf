// The daemon's unsupported-browser enforcer: the server builds one at start-up, tells it of every
// saved block-strictness change, hands it the desktop tracker's focus changes and answers the
// browser-protection requests from it.
#pragma once

#include "daemon/backend/browsers/unsupported_browser_enforcer.h"

namespace vantrel_daemon_server {

using UnsupportedBrowserEnforcer =
    vantrel_daemon_backend::unsupported_browser_enforcer::UnsupportedBrowserEnforcer;

}  // namespace vantrel_daemon_server
