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

#include "daemon/backend/sensing/condition_sensing.h"
#include "daemon/executor/app_blocker/blocker.h"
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

// The backend's sensing rows number their status from 0 (sensed, unreadable, unsensable); the
// protocol keeps 0 for unspecified. Type, reason, durable and cause go out as the row has them.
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
    if (reach.reached && reach.dns_proxy_fault) c->set_dns_proxy_fault(*reach.dns_proxy_fault);
  }
  // An app blocker that cannot read the process table ends nothing until it can: it says so here.
  if (auto fault = vantrel_daemon_executor::app_blocker::scan_fault()) {
    c->set_app_blocking_available(false);
    const std::string why = "app blocking cannot read the process table (" + *fault + ")";
    c->set_reason(c->reason().empty() ? why : c->reason() + "; " + why);
  }

  std::vector<vantrel_daemon_backend::ConditionSensingEntry> rows;
  { rows = vantrel_daemon_backend::condition_sensing(backend_->sensing_inputs()); }
  for (const auto& row : rows) {
    auto* s = c->add_condition_sensing();
    s->set_type(static_cast<pb::ConditionType>(row.condition_type));
    s->set_status(sensing_status(row.status));
    s->set_reason(row.reason);
    s->set_durable(row.durable);
    s->set_cause(static_cast<pb::ConditionSensingCause>(row.cause));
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
  namespace ube = vantrel_daemon_backend::unsupported_browser_enforcer;
  pb::GetBrowserProtectionStatusResponse out;
  const auto snap = browser_enforcer_->protection_snapshot();
  for (const auto& b : snap.browsers) {
    auto* e = out.add_browsers();
    e->set_family(b.family);
    e->set_install_id(b.install_id);
    e->set_addon_connected(b.addon_connected);
    e->set_incognito_access_known(b.incognito_access != ube::IncognitoAccess::Unknown);
    e->set_incognito_access_allowed(b.incognito_access == ube::IncognitoAccess::Allowed);
    e->set_stale(b.stale);
    e->set_focused(b.focused);
  }
  out.set_block_unsupported_browsers(snap.block_unsupported_browsers);
  out.set_require_incognito_access(snap.require_incognito_access);
  out.set_focused_present(snap.focused.has_value());
  if (snap.focused) {
    out.set_focused_family(snap.focused->family);
    out.set_focused_protected(snap.focused->is_protected);
    out.set_focused_addon_connected(snap.focused->addon_connected);
    out.set_focused_incognito_access_denied(snap.focused->incognito_access_denied);
    out.set_focused_private_unprotected(snap.focused->private_unprotected);
    out.set_focused_reason(snap.focused->reason);
  }
  const auto blind =
      focus_health_->enforcement_outage_reason(unix_ms(*env_.clock), website_block_gate_->load());
  out.set_enforcement_blind(blind.has_value());
  if (blind) out.set_enforcement_blind_reason(*blind);
  out.set_enforcing(snap.enforcing);
  for (const auto& w : snap.setup_windows) {
    auto* s = out.add_setup_windows();
    s->set_family(w.family);
    s->set_remaining_ms(w.remaining_ms);
    s->set_retry_in_ms(w.retry_in_ms);
  }
  co_return out;
}

asio::awaitable<Reply<pb::BeginAddonInstallResponse>> VantrelDaemonServer::begin_addon_install(
    Request<pb::BeginAddonInstallRequest> request) {
  using Kind = vantrel_daemon_backend::browser_setup::SetupGrant::Kind;
  pb::BeginAddonInstallResponse out;
  // Writes the ledger file: on the blocking pool when there is one.
  auto grant_of = [enforcer = browser_enforcer_, family = request.message.family()] {
    return enforcer->begin_addon_install(family);
  };
  vantrel_daemon_backend::browser_setup::SetupGrant grant;
  if (env_.runtime) {
    grant = co_await env_.runtime->spawn_blocking(std::move(grant_of));
  } else {
    grant = grant_of();
  }
  switch (grant.kind) {
    case Kind::Granted:
    case Kind::AlreadyOpen:
      out.set_granted(true);
      out.set_window_remaining_ms(grant.value);
      break;
    case Kind::UsedUp:
      out.set_retry_in_ms(grant.value);
      break;
    case Kind::NotNeeded:
      out.set_not_needed(true);
      break;
    case Kind::UnknownBrowser:
      break;  // every field false or zero
  }
  co_return out;
}

asio::awaitable<Reply<pb::RequestAccessibilityPermissionResponse>>
VantrelDaemonServer::request_accessibility_permission(Request<pb::RequestAccessibilityPermissionRequest>) {
  std::optional<std::string> probe_reason;
  { probe_reason = backend_->sensing_inputs().window_probe_reason; }
  // No prompt exists to show; the permission is missing only when the probe says so.
  const bool trusted = probe_reason != "accessibility";
  VLOG_INFO(kTarget, "Accessibility permission requested from the app", {"trusted", trusted});
  pb::RequestAccessibilityPermissionResponse out;
  out.set_trusted(trusted);
  co_return out;
}

}  // namespace vantrel_daemon_server
