#include "daemon/backend/browsers/unsupported_browser_enforcer.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <shared_mutex>
#include <system_error>

#include "daemon/backend/activity/connection_watcher.h"
#include "daemon/backend/activity/desktop_tracker.h"
#include "shared/daemon_shared/unique_fd.h"
#include "shared/runtime/timer.h"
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

namespace {

namespace ah = vantrel_daemon_shared::addon_health;
namespace cw = close_warning;
using browser_setup::SetupGrant;

std::uint64_t after(std::uint64_t t, std::uint64_t d) {
  return t > UINT64_MAX - d ? UINT64_MAX : t + d;
}
std::uint64_t since(std::uint64_t now, std::uint64_t t) {
  return now > t ? now - t : 0;
}
std::string n(std::uint64_t v) {
  return std::to_string(v);
}

std::string key_of(const BrowserFocusUpdate& f) {
  return f.health_key.empty() ? health_key_of(f.browser_key, f.executable_path) : f.health_key;
}

}  // namespace

std::string health_key_of(std::string_view browser_key, const std::optional<std::string>& executable_path) {
  return ah::install_scoped_key(browser_key, executable_path ? ah::health_install_id(*executable_path) : "");
}

std::shared_ptr<UnsupportedBrowserEnforcer> UnsupportedBrowserEnforcer::spawn(EnforcerDeps deps,
                                                                              vantrel_runtime::TaskSet* tasks,
                                                                              vantrel_runtime::Clock* clock) {
  auto e = std::make_shared<UnsupportedBrowserEnforcer>(std::move(deps));
  VLOG_INFO(kTarget, "[unsupported_browser] enforcer spawned",
            {"block_unsupported_browsers", e->preferences().block_unsupported_browsers});
  if (tasks && clock) tasks->spawn("unsupported-browser enforcer", e->run_loop(*clock));
  return e;
}

UnsupportedBrowserEnforcer::UnsupportedBrowserEnforcer(EnforcerDeps deps) : deps_(std::move(deps)) {
  if (!deps_.registry) deps_.registry = std::make_shared<ah::SharedAddonHealth>();
  if (!deps_.website_block_gate) deps_.website_block_gate = std::make_shared<std::atomic<bool>>(false);
  if (!deps_.setup) deps_.setup = std::make_shared<browser_setup::BrowserSetup>();
  if (!deps_.now_ms) deps_.now_ms = [] { return ah::AddonHealthRegistry::now_ms(); };
  if (!deps_.family) {
    deps_.family = [](const BrowserFocusUpdate& f) {
      auto table = vantrel_platform::processes::linux_process_table();
      return family_pids(f, *table);
    };
  }
  if (!deps_.close) {
    deps_.close = [](const BrowserFocusUpdate& f, const std::vector<pid_t>& pids, std::string_view reason) {
      close_browser(f, pids, reason);
    };
  }
  preferences_ = deps_.preferences;
}

std::uint64_t UnsupportedBrowserEnforcer::now() const {
  return deps_.now_ms();
}

void UnsupportedBrowserEnforcer::attach_close_warnings(std::shared_ptr<cw::CloseWarningSurface> surface) {
  std::lock_guard lock(surface_mutex_);
  if (surface_) {
    VLOG_WARN(kTarget, "[unsupported_browser] a close-warning surface was already attached");
    return;
  }
  surface_ = std::move(surface);
}

std::shared_ptr<cw::CloseWarningSurface> UnsupportedBrowserEnforcer::surface() const {
  std::lock_guard lock(surface_mutex_);
  return surface_;
}

void UnsupportedBrowserEnforcer::hide_warning() {
  if (auto s = surface()) s->hide();
}

void UnsupportedBrowserEnforcer::send(std::optional<BrowserFocusUpdate> item) {
  {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(std::move(item));
  }
  queued_.notify_one();
}

void UnsupportedBrowserEnforcer::notify_focus(const std::optional<WindowSnapshot>& focus,
                                              std::uint64_t focus_started_ms) {
  if (!focus) {
    VLOG_INFO(kTarget, "[unsupported_browser] browser focus cleared", {"focus_started_ms", focus_started_ms});
    send(std::nullopt);
    return;
  }
  if (!is_browser_process(focus->process_name)) {
    VLOG_DEBUG(kTarget, "[unsupported_browser] focus ignored (not a browser)",
               {"process_name", focus->process_name}, {"pid", std::uint64_t{focus->pid.value_or(0)}});
    VLOG_INFO(kTarget, "[unsupported_browser] browser focus cleared (non-browser foreground)",
              {"focus_started_ms", focus_started_ms});
    send(std::nullopt);
    return;
  }
  auto key = ah::browser_key_from_process_name(focus->process_name);
  if (!key) {
    VLOG_INFO(kTarget, "[unsupported_browser] browser focus cleared (non-browser foreground)",
              {"focus_started_ms", focus_started_ms});
    send(std::nullopt);
    return;
  }
  BrowserFocusUpdate u{*key, focus->pid.value_or(0), focus->exe_path, focus_started_ms, ""};
  u.health_key = health_key_of(u.browser_key, u.executable_path);
  // Executable paths reach the logs only at debug.
  VLOG_INFO(kTarget, "[unsupported_browser] browser focus detected", {"browser_key", u.browser_key},
            {"anchor_pid", std::uint64_t{u.anchor_pid}}, {"process_name", focus->process_name},
            {"focus_started_ms", focus_started_ms});
  VLOG_DEBUG(kTarget, "[unsupported_browser] focused browser executable",
             {"executable_path", u.executable_path.value_or("")});
  send(std::move(u));
}

void UnsupportedBrowserEnforcer::set_preferences(const Preferences& preferences) {
  VLOG_INFO(kTarget, "[unsupported_browser] preferences updated",
            {"block_unsupported_browsers", preferences.block_unsupported_browsers});
  std::lock_guard lock(preferences_mutex_);
  preferences_ = preferences;
}

UnsupportedBrowserEnforcer::Preferences UnsupportedBrowserEnforcer::preferences() const {
  std::lock_guard lock(preferences_mutex_);
  return preferences_;
}

bool UnsupportedBrowserEnforcer::enforcing() const {
  return preferences().block_unsupported_browsers && deps_.website_block_gate->load();
}

std::optional<BrowserFocusUpdate> UnsupportedBrowserEnforcer::focus() const {
  std::lock_guard lock(focus_mutex_);
  return focus_;
}

ArmStatus UnsupportedBrowserEnforcer::arm_status(const BrowserFocusUpdate& focus, std::uint64_t now) {
  const auto prefs = preferences();
  if (!prefs.block_unsupported_browsers) return {false, "feature_disabled"};
  if (!deps_.website_block_gate->load()) return {false, "no_active_website_blocks"};
  const bool require = prefs.require_incognito_access;
  auto& shared = *deps_.registry;

  if (focus.browser_key == "safari") {
    ah::AddonHealthRegistry::SafariVerdict verdict;
    bool live = false;
    std::optional<std::uint64_t> lost;
    {
      std::shared_lock lock(shared.mutex);
      verdict = shared.registry.safari_should_kill(now);
      live = shared.registry.has_live_bridge_connection("safari");
      lost = shared.registry.heartbeat_lost_at_ms("safari");
    }
    const std::string reason(verdict.reason);
    if (!verdict.kill) return {false, reason};
    if (reason == "safari_is_incognito_enabled_false") {
      if (require) return {true, reason};
      return {false, "incognito_access_not_required"};
    }
    if (live) return {false, "grpc_connected prior=" + reason};
    if (auto r = deps_.setup->remaining_ms("safari", now))
      return {false, "addon_install remaining_ms=" + n(*r) + " prior=" + reason};
    const auto g = ah::cold_start_grace_ms("safari");
    if (reason == "safari_no_pong" && after(focus.focus_started_ms, g) > now)
      return {false, "cold_start_grace remaining_ms=" + n(after(focus.focus_started_ms, g) - now) +
                         " grace_ms=" + n(g) + " prior=" + reason};
    const auto dg = ah::disconnect_grace_ms("safari");
    if (lost && after(*lost, dg) > now)
      return {false, "disconnect_grace remaining_ms=" + n(after(*lost, dg) - now) + " grace_ms=" + n(dg) +
                         " prior=" + reason};
    return {true, reason};
  }

  const auto key = key_of(focus);
  bool private_gap = false;
  bool incognito_gap = false;
  bool live = false;
  {
    std::shared_lock lock(shared.mutex);
    if (require) {
      private_gap = shared.registry.is_focused_private_without_incognito_access(key);
      incognito_gap = shared.registry.is_incognito_access_denied(key) || private_gap;
    }
    live = shared.registry.has_live_bridge_connection(key);
  }
  if (!incognito_gap) {
    if (live) return {false, "grpc_connected"};
    if (auto r = deps_.setup->remaining_ms(focus.browser_key, now))
      return {false, "addon_install remaining_ms=" + n(*r)};
    const auto g = ah::cold_start_grace_ms(focus.browser_key);
    if (after(focus.focus_started_ms, g) > now)
      return {false,
              "grace_period remaining_ms=" + n(after(focus.focus_started_ms, g) - now) + " grace_ms=" + n(g)};
  } else if (live && !private_gap) {
    if (auto r = deps_.setup->remaining_ms(focus.browser_key, now))
      return {false, "addon_install remaining_ms=" + n(*r) + " private_windows_pending"};
  }
  std::string reason;
  bool unprotected = false;
  std::optional<std::uint64_t> lost;
  {
    std::shared_lock lock(shared.mutex);
    reason = shared.registry.enforcer_protection_reason(key, now);
    unprotected = require ? shared.registry.is_unprotected_for_enforcer(key)
                          : shared.registry.is_addon_session_unprotected(key);
    lost = shared.registry.heartbeat_lost_at_ms(key);
  }
  if (!unprotected) return {false, reason};
  const auto dg = ah::disconnect_grace_ms(focus.browser_key);
  if (!incognito_gap && lost && after(*lost, dg) > now)
    return {false, "disconnect_grace remaining_ms=" + n(after(*lost, dg) - now) + " grace_ms=" + n(dg) +
                       " ms_since_disconnect=" + n(since(now, *lost)) + " prior=" + reason};
  return {true, "armed " + reason};
}

void UnsupportedBrowserEnforcer::take_focus_reports() {
  std::deque<std::optional<BrowserFocusUpdate>> items;
  {
    std::lock_guard lock(queue_mutex_);
    items.swap(queue_);
  }
  if (items.empty()) return;
  for (auto& item : items) {
    if (!item) {
      VLOG_INFO(kTarget, "[unsupported_browser] disarmed (no browser focus)");
      current_.reset();
      continue;
    }
    if (item->health_key.empty()) item->health_key = health_key_of(item->browser_key, item->executable_path);
    VLOG_INFO(kTarget, "[unsupported_browser] browser focus updated", {"browser_key", item->browser_key},
              {"anchor_pid", std::uint64_t{item->anchor_pid}}, {"focus_started_ms", item->focus_started_ms});
    // A re-report of the same browser process keeps its start, so its grace is not restarted.
    if (current_ && current_->browser_key == item->browser_key && current_->anchor_pid == item->anchor_pid)
      item->focus_started_ms = current_->focus_started_ms;
    current_ = std::move(*item);
  }
  std::lock_guard lock(focus_mutex_);
  focus_ = current_;
}

void UnsupportedBrowserEnforcer::tick() {
  std::lock_guard turn(tick_mutex_);
  take_focus_reports();
  finish_setups_of_protected_browsers(now());
  if (!current_) {
    hide_warning();
    return;
  }
  poll_and_maybe_kill(*current_);
}

asio::awaitable<void> UnsupportedBrowserEnforcer::run_loop(vantrel_runtime::Clock& clock) {
  using namespace asio::experimental::awaitable_operators;
  auto self = shared_from_this();  // the task keeps the enforcer
  vantrel_runtime::Interval ticks(clock, kPollPeriod);
  for (;;) {
    auto woke = co_await (ticks.tick() || queued_.wait());
    if (woke.index() == 1) {
      std::lock_guard turn(tick_mutex_);
      take_focus_reports();
      continue;
    }
    tick();
  }
}

void UnsupportedBrowserEnforcer::poll_and_maybe_kill(const BrowserFocusUpdate& focus) {
  const auto now = this->now();
  const auto status = arm_status(focus, now);
  const auto family = deps_.family(focus);
  const auto key = key_of(focus);
  const bool gate = deps_.website_block_gate->load();
  const bool changed =
      !last_verdict_ || last_verdict_->health_key != key || last_verdict_->armed != status.armed;
  if (changed) last_verdict_ = PollVerdict{key, status.armed};
  const auto level = changed ? ::vantrel_types::logging::Level::Info : ::vantrel_types::logging::Level::Debug;
  VANTREL_LOG(level, kTarget, "[unsupported_browser] poll", {"browser_key", focus.browser_key},
              {"health_key", key}, {"armed", status.armed}, {"status", status.status},
              {"anchor_pid", std::uint64_t{focus.anchor_pid}},
              {"family_pid_count", std::uint64_t{family.size()}},
              {"focus_age_ms", since(now, focus.focus_started_ms)}, {"has_active_website_blocks", gate});

  const auto prefs = preferences();
  if (!status.armed) {
    hide_warning();
    bool live = false;
    {
      std::shared_lock lock(deps_.registry->mutex);
      live = deps_.registry->registry.has_live_bridge_connection(key);
    }
    // A grace period or setup window is running for a browser still without its add-on: the pending
    // close stays.
    if (!(enforcing() && !live)) close_deadlines_.erase(key);
    return;
  }
  if (family.empty()) {
    VLOG_WARN(kTarget, "[unsupported_browser] armed but PID family empty; skipping kill",
              {"browser_key", focus.browser_key});
    return;
  }
  std::string reason;
  cw::WarningKind kind = cw::WarningKind::AddonMissing;
  bool denied = false;
  bool private_gap = false;
  if (prefs.require_incognito_access) {
    std::shared_lock lock(deps_.registry->mutex);
    denied = deps_.registry->registry.is_incognito_access_denied(key);
    private_gap = deps_.registry->registry.is_focused_private_without_incognito_access(key);
  }
  if (focus.browser_key == "safari") {
    reason = "unsupported browser (" + status.status + ")";
    kind = cw::WarningKind::SafariExtension;
  } else if (denied) {
    reason = "unsupported browser (incognito access disabled)";
    kind = cw::WarningKind::PrivateWindows;
  } else if (private_gap) {
    reason = "unsupported browser (private window without incognito access)";
    kind = cw::WarningKind::PrivateWindows;
  } else {
    reason = "unsupported browser (no addon bridge session)";
  }
  auto s = surface();
  if (!s) {
    deps_.close(focus, family, reason);
    return;
  }
  auto it = close_deadlines_.find(key);
  if (it != close_deadlines_.end() && now < it->second) {
    s->show(close_warning_panel(focus, kind, it->second, now));
    return;
  }
  if (it != close_deadlines_.end() && now < after(it->second, kStaleDeadlineMs)) {
    s->hide();
    close_deadlines_.erase(it);
    deps_.close(focus, family, reason);
    return;
  }
  VLOG_WARN(kTarget, "[unsupported_browser] warning before closing browser",
            {"browser_key", focus.browser_key}, {"reason", reason}, {"closes_in_ms", kWarningMs});
  const auto deadline = now + kWarningMs;
  close_deadlines_[key] = deadline;
  s->show(close_warning_panel(focus, kind, deadline, now));
}

cw::CloseWarning UnsupportedBrowserEnforcer::close_warning_panel(const BrowserFocusUpdate& focus,
                                                                 cw::WarningKind kind, std::uint64_t deadline,
                                                                 std::uint64_t now) {
  cw::CloseWarning w;
  w.retry_in_ms = deps_.setup->retry_in_ms(focus.browser_key, now);
  w.family = ah::normalize_browser_key(focus.browser_key).value_or(ah::canonical_key(focus.browser_key));
  const auto left = since(deadline, now);
  w.seconds_left = (left + 999) / 1000;
  w.anchor_pid = focus.anchor_pid;
  w.kind = kind;
  return w;
}

void UnsupportedBrowserEnforcer::finish_setups_of_protected_browsers(std::uint64_t now) {
  const bool require = preferences().require_incognito_access;
  std::vector<std::string> keys;
  {
    std::shared_lock lock(deps_.registry->mutex);
    for (const auto& [key, health] : deps_.registry->registry.entries()) {
      if (!health.ws_connected) continue;
      if (require && health.incognito_access_allowed == false) continue;
      keys.push_back(key);
    }
  }
  for (const auto& key : keys) {
    const std::string family(ah::split_health_key(key).first);
    if (deps_.setup->finish(family, now))
      VLOG_INFO(kTarget, "[unsupported_browser] browser set up; its setup window closed", {"family", family});
  }
}

SetupGrant UnsupportedBrowserEnforcer::begin_addon_install(std::string_view browser_key) {
  const auto grant = deps_.setup->begin(browser_key, now(), enforcing());
  VLOG_INFO(kTarget, "[unsupported_browser] browser setup window asked for", {"browser_key", browser_key},
            {"grant", grant.debug()});
  if (grant.kind == SetupGrant::Kind::Granted || grant.kind == SetupGrant::Kind::AlreadyOpen) hide_warning();
  return grant;
}

ProtectionSnapshot UnsupportedBrowserEnforcer::protection_snapshot() {
  const auto now = this->now();
  const auto prefs = preferences();
  const auto focus = this->focus();
  ProtectionSnapshot out;
  out.block_unsupported_browsers = prefs.block_unsupported_browsers;
  out.require_incognito_access = prefs.require_incognito_access;
  {
    std::shared_lock lock(deps_.registry->mutex);
    const auto& r = deps_.registry->registry;
    const auto resolved = focus ? std::optional(r.resolve_key(key_of(*focus))) : std::nullopt;
    for (const auto& [key, h] : r.entries()) {
      auto [family, install] = ah::split_health_key(key);
      BrowserProtectionView v;
      v.family = std::string(family);
      v.install_id = std::string(install);
      v.addon_connected = h.ws_connected;
      v.incognito_access = !h.incognito_access_allowed   ? IncognitoAccess::Unknown
                           : *h.incognito_access_allowed ? IncognitoAccess::Allowed
                                                         : IncognitoAccess::Denied;
      v.stale = h.is_stale_at(now);
      v.focused = resolved && *resolved == key;
      out.browsers.push_back(std::move(v));
    }
  }
  std::sort(out.browsers.begin(), out.browsers.end(), [](const auto& a, const auto& b) {
    return std::tie(a.family, a.install_id) < std::tie(b.family, b.install_id);
  });
  if (focus) {
    FocusedBrowserProtection f;
    f.family = focus->browser_key;
    f.reason = arm_status(*focus, now).status;
    const auto key = key_of(*focus);
    std::shared_lock lock(deps_.registry->mutex);
    const auto& r = deps_.registry->registry;
    f.addon_connected = r.has_live_bridge_connection(key);
    f.incognito_access_denied = r.is_incognito_access_denied(key);
    f.private_unprotected = r.is_focused_private_without_incognito_access(key);
    f.is_protected = !(prefs.require_incognito_access ? r.is_unprotected_for_enforcer(key)
                                                      : r.is_addon_session_unprotected(key));
    out.focused = std::move(f);
  }
  out.enforcing = enforcing();
  out.setup_windows = deps_.setup->views(now);
  return out;
}

}  // namespace vantrel_daemon_backend::unsupported_browser_enforcer
