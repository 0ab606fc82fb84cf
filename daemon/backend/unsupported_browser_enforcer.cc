#include "daemon/backend/unsupported_browser_enforcer.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <system_error>

#include "daemon/backend/connection_watcher.h"
#include "daemon/backend/desktop_tracker.h"
#include "shared/daemon_shared/unique_fd.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_daemon_backend::unsupported_browser_enforcer {
namespace {

constexpr const char* kTarget = "vantrel_daemon_backend::unsupported_browser_enforcer";

int pidfd_open(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u));
}
int pidfd_send_signal(int fd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0u));
}

std::optional<std::string> exe_of(pid_t pid) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return std::nullopt;
  return target.string();
}

// Whether a process running `exe` belongs to the browser whose executable is `browser_exe`.
bool is_browsers(std::string_view exe, std::string_view browser_exe, const std::optional<std::string>& root) {
  if (exe == browser_exe) return true;
  return root && connection_watcher::lies_under(exe, *root);
}

std::string pid_list(const std::vector<pid_t>& pids) {
  std::string out;
  for (auto p : pids) out += (out.empty() ? "" : ",") + std::to_string(p);
  return out;
}

}  // namespace

std::vector<pid_t> family_pids(const BrowserFocusUpdate& focus,
                               vantrel_platform::processes::ProcessTable& table) {
  std::vector<pid_t> pids;
  if (focus.executable_path) pids = connection_watcher::pids_under_bundle_root(*focus.executable_path, table);
  if (pids.empty() && focus.anchor_pid != 0) pids.push_back(static_cast<pid_t>(focus.anchor_pid));
  return pids;
}

std::vector<CloseOutcome> close_browser(const BrowserFocusUpdate& focus, const std::vector<pid_t>& family,
                                        std::string_view reason) {
  VLOG_WARN(kTarget, "[unsupported_browser] killing browser", {"browser_key", focus.browser_key},
            {"family_pids", pid_list(family)}, {"reason", std::string(reason)});
  std::vector<CloseOutcome> outcomes(family.size(), CloseOutcome::NotABrowser);
  const auto& browser_exe = focus.executable_path;
  const bool known_browser =
      browser_exe && is_browser_process(std::filesystem::path(*browser_exe).filename().string());
  if (!known_browser) {
    VLOG_WARN(kTarget, "[unsupported_browser] focused executable is not a known browser; nothing signalled",
              {"browser_key", focus.browser_key});
    return outcomes;
  }
  const auto root = connection_watcher::bundle_root_of(*browser_exe);
  for (std::size_t i = 0; i < family.size(); ++i) {
    const pid_t pid = family[i];
    if (pid <= 0) continue;
    vantrel_daemon_shared::UniqueFd fd(pidfd_open(pid));
    if (!fd) {
      outcomes[i] = CloseOutcome::Gone;
      VLOG_DEBUG(kTarget, "[unsupported_browser] pid already gone", {"pid", std::to_string(pid)},
                 {"reason", std::string(reason)});
      continue;
    }
    // Read the executable while the pidfd holds the process, then check it is still alive: only
    // then was the /proc entry read that process's and not a successor's under the same pid.
    const auto exe = exe_of(pid);
    if (pidfd_send_signal(fd.get(), 0) != 0) {
      outcomes[i] = CloseOutcome::Gone;
      VLOG_DEBUG(kTarget, "[unsupported_browser] pid already gone", {"pid", std::to_string(pid)},
                 {"reason", std::string(reason)});
      continue;
    }
    if (!exe || !is_browsers(*exe, *browser_exe, root)) {
      VLOG_WARN(kTarget, "[unsupported_browser] pid is not the browser's; spared",
                {"pid", std::to_string(pid)}, {"browser_key", focus.browser_key});
      continue;
    }
    VLOG_WARN(kTarget, "[unsupported_browser] sending SIGTERM", {"pid", std::to_string(pid)},
              {"reason", std::string(reason)});
    if (pidfd_send_signal(fd.get(), SIGTERM) == 0) {
      outcomes[i] = CloseOutcome::Terminated;
      continue;
    }
    if (errno == ESRCH) {
      outcomes[i] = CloseOutcome::Gone;
      continue;
    }
    VLOG_WARN(kTarget, "[unsupported_browser] SIGTERM failed; sending SIGKILL", {"pid", std::to_string(pid)},
              {"reason", std::string(reason)});
    outcomes[i] = pidfd_send_signal(fd.get(), SIGKILL) == 0 ? CloseOutcome::Killed : CloseOutcome::Failed;
  }
  return outcomes;
}

}  // namespace vantrel_daemon_backend::unsupported_browser_enforcer
