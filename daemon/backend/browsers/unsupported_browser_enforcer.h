// Closing a browser that runs without its add-on. While the user asks for it (the block-strictness
// preference) and a website block is active, the foreground browser is checked every 500 ms against
// the add-on health the browser bridge keeps; a browser whose add-on is missing, disconnected or
// kept out of private windows gets a 15 s warning and is then closed. A setup window (see
// browser_setup.h) keeps it open while its user installs or allows the add-on.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/backend/activity/tracker_store.h"
#include "daemon/backend/browsers/browser_setup.h"
#include "daemon/backend/browsers/close_warning.h"
#include "daemon/backend/storage/block_strictness.h"
#include "platform/processes/processes.h"
#include "shared/daemon_shared/addon_health.h"
#include "shared/runtime/clock.h"
#include "shared/runtime/notify.h"
#include "shared/runtime/task_set.h"

namespace vantrel_daemon_backend::unsupported_browser_enforcer {

// The foreground browser as the desktop tracker reports it. `anchor_pid` comes from the window's
// own claim (any client can set it); `executable_path` was read from that pid's /proc entry.
struct BrowserFocusUpdate {
  std::string browser_key;
  std::uint32_t anchor_pid = 0;
  std::optional<std::string> executable_path;
  std::uint64_t focus_started_ms = 0;
  // The install-scoped key of the browser's add-on health; made from the two above when empty.
  std::string health_key;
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

inline constexpr std::uint64_t kWarningMs = 15000;
inline constexpr std::uint64_t kStaleDeadlineMs = 60000;
inline constexpr std::chrono::milliseconds kPollPeriod{500};

struct ArmStatus {
  bool armed = false;
  std::string status;
};

enum class IncognitoAccess { Unknown, Allowed, Denied };

struct BrowserProtectionView {
  std::string family;
  std::string install_id;
  bool addon_connected = false;
  IncognitoAccess incognito_access = IncognitoAccess::Unknown;
  bool stale = false;
  bool focused = false;
};

struct FocusedBrowserProtection {
  std::string family;
  std::string reason;
  bool is_protected = false;
  bool addon_connected = false;
  bool incognito_access_denied = false;
  bool private_unprotected = false;
};

struct ProtectionSnapshot {
  std::vector<BrowserProtectionView> browsers;
  std::vector<browser_setup::SetupWindowView> setup_windows;
  std::optional<FocusedBrowserProtection> focused;
  bool block_unsupported_browsers = false;
  bool require_incognito_access = false;
  bool enforcing = false;
};

// The health key of a focus: the family with the install id of its executable.
std::string health_key_of(std::string_view browser_key, const std::optional<std::string>& executable_path);

struct EnforcerDeps {
  using Preferences = block_strictness::BlockStrictnessPreferences;
  std::shared_ptr<vantrel_daemon_shared::addon_health::SharedAddonHealth> registry;
  std::shared_ptr<std::atomic<bool>> website_block_gate;
  std::shared_ptr<browser_setup::BrowserSetup> setup;
  Preferences preferences;
  // Unix milliseconds; the registry's wall clock when empty.
  std::function<std::uint64_t()> now_ms;
  // The processes to close for a focus; `family_pids` over this machine's processes when empty.
  std::function<std::vector<pid_t>(const BrowserFocusUpdate&)> family;
  // Ends them; `close_browser` when empty.
  std::function<void(const BrowserFocusUpdate&, const std::vector<pid_t>&, std::string_view)> close;
};

class UnsupportedBrowserEnforcer : public std::enable_shared_from_this<UnsupportedBrowserEnforcer> {
 public:
  using Preferences = EnforcerDeps::Preferences;

  // Builds the enforcer and, when `tasks` is given, starts its loop there (ticks on `clock`).
  static std::shared_ptr<UnsupportedBrowserEnforcer> spawn(EnforcerDeps deps, vantrel_runtime::TaskSet* tasks,
                                                           vantrel_runtime::Clock* clock);
  explicit UnsupportedBrowserEnforcer(EnforcerDeps deps);

  // The first surface stays; a later one is dropped.
  void attach_close_warnings(std::shared_ptr<close_warning::CloseWarningSurface> surface);
  // Every focus change of the desktop tracker; never blocks.
  void notify_focus(const std::optional<WindowSnapshot>& focus, std::uint64_t focus_started_ms);
  void set_preferences(const Preferences& preferences);
  Preferences preferences() const;
  browser_setup::SetupGrant begin_addon_install(std::string_view browser_key);
  ProtectionSnapshot protection_snapshot();
  // The preference is on and a website block is active.
  bool enforcing() const;

  ArmStatus arm_status(const BrowserFocusUpdate& focus, std::uint64_t now_ms);
  // The loop's two steps, public so tests can turn it by hand: take every queued focus report, and
  // one tick (finish the setups of protected browsers, then check the focused browser).
  void take_focus_reports();
  void tick();
  std::optional<BrowserFocusUpdate> focus() const;

 private:
  asio::awaitable<void> run_loop(vantrel_runtime::Clock& clock);
  void send(std::optional<BrowserFocusUpdate> item);
  void poll_and_maybe_kill(const BrowserFocusUpdate& focus);
  close_warning::CloseWarning close_warning_panel(const BrowserFocusUpdate& focus,
                                                  close_warning::WarningKind kind, std::uint64_t deadline_ms,
                                                  std::uint64_t now_ms);
  void finish_setups_of_protected_browsers(std::uint64_t now_ms);
  std::shared_ptr<close_warning::CloseWarningSurface> surface() const;
  void hide_warning();
  std::uint64_t now() const;

  EnforcerDeps deps_;
  mutable std::mutex preferences_mutex_;
  Preferences preferences_;

  std::mutex queue_mutex_;
  std::deque<std::optional<BrowserFocusUpdate>> queue_;
  vantrel_runtime::Notify queued_;

  std::optional<BrowserFocusUpdate> current_;  // the loop's own
  mutable std::mutex focus_mutex_;
  std::optional<BrowserFocusUpdate> focus_;  // published copy of current_
  struct PollVerdict {
    std::string health_key;
    bool armed = false;
  };
  std::optional<PollVerdict> last_verdict_;
  std::map<std::string, std::uint64_t> close_deadlines_;
  mutable std::mutex surface_mutex_;
  std::shared_ptr<close_warning::CloseWarningSurface> surface_;
  std::mutex tick_mutex_;  // one turn at a time
};

}  // namespace vantrel_daemon_backend::unsupported_browser_enforcer
