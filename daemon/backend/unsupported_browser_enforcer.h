// Closing a browser that runs without its add-on: which processes are the browser's, and the signals
// that end them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/processes/processes.h"

namespace vantrel_daemon_backend::unsupported_browser_enforcer {

// The foreground browser as the desktop tracker reports it. `anchor_pid` comes from the window's
// own claim (any client can set it); `executable_path` was read from that pid's /proc entry.
struct BrowserFocusUpdate {
  std::string browser_key;
  std::uint32_t anchor_pid = 0;
  std::optional<std::string> executable_path;
  std::uint64_t focus_started_ms = 0;
};

// The processes to close: every process under the focused executable's application root, else the
// anchor pid alone (when it is not 0), else none.
std::vector<pid_t> family_pids(const BrowserFocusUpdate& focus,
                               vantrel_platform::processes::ProcessTable& table);

// What happened to one pid of the family.
enum class CloseOutcome {
  Gone,         // not running any more: nothing sent
  NotABrowser,  // its executable is not under the browser's root: spared
  Terminated,   // SIGTERM delivered
  Killed,       // SIGTERM could not be delivered, SIGKILL was
  Failed,       // neither signal could be delivered
};

// Ends each pid of `family_pids` (0 skipped) whose executable, read while the process is held by a
// pidfd, is the browser's executable or lies under its application root, and only when that
// executable's name is a browser's. Signals go through the pidfd, so a pid reused by another process
// meanwhile is never hit; SIGKILL is sent only when SIGTERM could not be delivered to a live process.
// Without an executable path no process can be checked and none is signalled.
std::vector<CloseOutcome> close_browser(const BrowserFocusUpdate& focus,
                                        const std::vector<pid_t>& family_pids, std::string_view reason);

}  // namespace vantrel_daemon_backend::unsupported_browser_enforcer
