// What the daemon can enforce on this machine, how well its browsers are protected, and the
// permissions it holds, for the desktop application. Nothing here changes a profile or a block list,
// so no handler opens a request span or takes the push guard.
//
// On this system:
// - the capabilities name the platform "linux"; applications are enforced by the daemon's blocker,
//   DNS names and the internet switch through the root helper: they count as available only while
//   the helper answers, and `reason` then says what is missing and how to start it;
// - the exec gate is the status report of the app blocker's gate push, read anew for every call on
//   the blocking pool (there is no gate here, so it reads "not set up");
// - the browsers are the add-on installations the browser bridge has heard from. No enforcer closes
//   browsers without an add-on in this build, so none counts as focused, `enforcing` is false, no
//   setup window is ever needed and BeginAddonInstall answers "not needed";
// - Linux has no Accessibility permission to ask for: the daemon is trusted unless its window probe
//   reports that such a permission is missing.
#include <algorithm>
#include <exception>
#include <utility>

#include "daemon/backend/condition_sensing.h"
#include "daemon/server/vantrel_daemon_server.h"
#include "platform/service_manager/guard_hold.h"
#include "shared/daemon_shared/addon_health.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_daemon_server {

namespace addon_health = vantrel_daemon_shared::addon_health;
namespace exec_gate_report = vantrel_daemon_executor::exec_gate_report;

namespace {

constexpr std::string_view kTarget = "vantrel_daemon_server::capabilities";

std::uint64_t unix_ms(vantrel_runtime::Clock& clock) {
  const std::int64_t ms = clock.now_unix_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The backend's sensing rows number their status from 0 (sensable, not sensable now, not sensable
// until this device is let into the vault); the protocol keeps 0 for unspecified.
pb::ConditionSensingStatus sensing_status(std::uint8_t status) {
  switch (status) {
    case 0:
      return pb::CONDITION_SENSING_STATUS_SENSED;
    case 1:
      return pb::CONDITION_SENSING_STATUS_UNREADABLE;
    case 2:
      return pb::CONDITION_SENSING_STATUS_UNSENSABLE;
    default:
      return pb::CONDITION_SENSING_STATUS_UNSPECIFIED;
  }
}

// The add-on installations the bridge knows, as the protection report lists them: by family, then
// by install id, bytewise.
std::vector<pb::BrowserProtectionEntry> browser_entries(
    const std::shared_ptr<vantrel_daemon_browser_bridge::host_facts::SharedAddonHealth>& health,
    std::uint64_t now_ms) {
  std::vector<pb::BrowserProtectionEntry> out;
  if (!health) return out;
  std::vector<std::pair<std::string, addon_health::BrowserAddonHealth>> entries;
  {
    std::shared_lock lock(health->mutex);
    entries = health->registry.entries();
  }
  for (const auto& [key, h] : entries) {
    auto [family, install] = addon_health::split_health_key(key);
    pb::BrowserProtectionEntry e;
    e.set_family(std::string(family));
    e.set_install_id(std::string(install));
    e.set_addon_connected(h.ws_connected);
    e.set_incognito_access_known(h.incognito_access_allowed.has_value());
    e.set_incognito_access_allowed(h.incognito_access_allowed.value_or(false));
    e.set_stale(h.is_stale_at(now_ms));
    // No focus feed runs here, so no browser is known to have the focus.
    e.set_focused(false);
    out.push_back(std::move(e));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return std::tie(a.family(), a.install_id()) < std::tie(b.family(), b.install_id());
  });
  return out;
}

}  // namespace

asio::awaitable<Reply<pb::GetDaemonCapabilitiesResponse>> VantrelDaemonServer::get_daemon_capabilities(
    Request<pb::GetDaemonCapabilitiesRequest>) {
  pb::GetDaemonCapabilitiesResponse out;
  auto* c = out.mutable_capabilities();
  c->set_platform("linux");
  c->set_app_blocking_available(true);
  c->set_internet_dns_blocking_available(true);
  // Resists tampering only when the root guard holds this daemon (its user may stop any other).
  c->set_tamper_resistant(vantrel_platform::service_manager::guard_holds_this_daemon());
  if (env_.helper_reach) {
    auto reach = co_await env_.helper_reach();
    c->set_internet_dns_blocking_available(reach.reached);
    if (!reach.reached) c->set_reason(reach.reason);
  }

  std::vector<vantrel_daemon_backend::ConditionSensingEntry> rows;
  {
    std::shared_lock lock(backend_lock_);
    rows = vantrel_daemon_backend::condition_sensing(backend_->sensing_inputs());
  }
  for (const auto& row : rows) {
    auto* s = c->add_condition_sensing();
    s->set_type(static_cast<pb::ConditionType>(row.condition_type));
    s->set_status(sensing_status(row.status));
    s->set_reason(row.reason);
    // The backend's judgement tells neither a lasting problem nor its cause apart.
    s->set_durable(false);
    s->set_cause(pb::CONDITION_SENSING_CAUSE_UNSPECIFIED);
  }

  const auto blind =
      focus_health_->enforcement_outage_reason(unix_ms(*env_.clock), website_block_gate_->load());
  c->set_browser_enforcement_blind(blind.has_value());
  if (blind) c->set_browser_enforcement_blind_reason(*blind);

  // The report reads files and connects a socket: on the blocking pool, never on a runtime worker.
  // A read that fails leaves a report of state 0 and no reason; the call still succeeds.
  auto read = env_.read_exec_gate ? env_.read_exec_gate : exec_gate_report::read_this_machine;
  std::optional<exec_gate_report::GateReport> report;
  try {
    if (env_.runtime) {
      report = co_await env_.runtime->spawn_blocking(std::move(read));
    } else {
      report = read();
    }
  } catch (const std::exception& e) {
    VLOG_WARN(kTarget, "the exec gate's status could not be read", {"error", std::string(e.what())});
  }
  auto* gate = out.mutable_exec_gate();
  if (report) {
    gate->set_state(report->state);
    gate->set_reason(report->text);
  } else {
    gate->set_state(pb::EXEC_GATE_STATE_UNSPECIFIED);
  }
  co_return out;
}

asio::awaitable<Reply<pb::GetBrowserProtectionStatusResponse>>
VantrelDaemonServer::get_browser_protection_status(Request<pb::GetBrowserProtectionStatusRequest>) {
  pb::GetBrowserProtectionStatusResponse out;
  const std::uint64_t now = unix_ms(*env_.clock);
  for (auto& e : browser_entries(env_.addon_health, now)) *out.add_browsers() = std::move(e);
  const auto prefs = browser_enforcer_->preferences();
  out.set_block_unsupported_browsers(prefs.block_unsupported_browsers);
  out.set_require_incognito_access(prefs.require_incognito_access);
  // No browser has the focus as far as this daemon can tell: the focused fields stay empty and false.
  out.set_focused_present(false);
  const auto blind = focus_health_->enforcement_outage_reason(now, website_block_gate_->load());
  out.set_enforcement_blind(blind.has_value());
  if (blind) out.set_enforcement_blind_reason(*blind);
  // Nothing closes a browser without its add-on in this build, so nothing enforces and no setup
  // window is open.
  out.set_enforcing(false);
  co_return out;
}

asio::awaitable<Reply<pb::BeginAddonInstallResponse>> VantrelDaemonServer::begin_addon_install(
    Request<pb::BeginAddonInstallRequest> request) {
  pb::BeginAddonInstallResponse out;
  const auto family = addon_health::normalize_browser_key(request.message.family());
  // A family not recognised gets every field false or zero; any other needs no window, since no
  // enforcer would close the browser meanwhile.
  out.set_not_needed(family.has_value());
  VLOG_INFO(kTarget, "[unsupported_browser] browser setup window asked for",
            {"browser_key", request.message.family()},
            {"grant", std::string(family ? "NotNeeded" : "UnknownBrowser")});
  co_return out;
}

asio::awaitable<Reply<pb::RequestAccessibilityPermissionResponse>>
VantrelDaemonServer::request_accessibility_permission(Request<pb::RequestAccessibilityPermissionRequest>) {
  std::optional<std::string> probe_reason;
  {
    std::shared_lock lock(backend_lock_);
    probe_reason = backend_->sensing_inputs().window_probe_reason;
  }
  // No prompt exists to show; the permission is missing only when the probe says so.
  const bool trusted = probe_reason != "accessibility";
  VLOG_INFO(kTarget, "Accessibility permission requested from the app", {"trusted", trusted});
  pb::RequestAccessibilityPermissionResponse out;
  out.set_trusted(trusted);
  co_return out;
}

}  // namespace vantrel_daemon_server
