// The daemon calls of what this machine can enforce: capabilities, browser protection, permissions.
#include <atomic>

#include "platform/service_manager/service_manager.h"
#include "platform/service_manager/unit_files.h"
#include "shared/types/telemetry/log.h"
#include "ui/commands/daemon_client/call_json.h"
#include "ui/commands/daemon_client/daemon_calls.h"

namespace vantrel_ui_commands::grpc_client {
namespace {

namespace pb = vantrel_daemon_protobuf;
using call_json::opt_text;

// For a page whose daemon does not answer: whether the user's service manager runs the daemon (and
// so starts it again by itself), and the root helper's service as the system's manager tells it
// ("unknown" where no manager answers, as in a run from the source tree).
// Whether the user's service manager could be asked at all, for the terminal line below.
std::atomic<bool> manager_answered{false};

void add_service_facts(ordered_json& out) {
  namespace sm = vantrel_platform::service_manager;
  sm::Systemctl user(sm::Scope::User), system(sm::Scope::System);
  auto daemon = user.show(std::string(sm::kDaemonUnit));
  out["managed"] = daemon.has_value() && daemon->loaded && !daemon->masked();
  manager_answered.store(daemon.has_value());
  auto helper = system.show("vantrel-privileged.service");
  out["helper"] = !helper || !helper->loaded ? "unknown" : helper->active ? "running" : "stopped";
}

// The one terminal line of a daemon that went away and the one of its return, however many calls
// failed meanwhile: the connection check is asked every half second while it is away.
void tell_reachability(bool reachable, const ordered_json& out) {
  static std::atomic<int> last{-1};  // -1: not known yet, 0: away, 1: answering
  const int now = reachable ? 1 : 0;
  const int before = last.exchange(now);
  if (before == now) return;
  constexpr const char* kTarget = "vantrel_ui_commands::grpc_client";
  if (!reachable) {
    const bool managed = out.contains("managed") && out["managed"].get<bool>();
    // How to start it by hand only when the service manager said it does not run it: a manager
    // that could not be asked (busy reloading its units) may well be starting it again.
    VLOG_WARN(kTarget, managed ? "waiting for the daemon (systemd starts it again; systemctl --user status "
                                 "vantrel-daemon shows how it stands)"
                       : manager_answered.load()
                           ? "waiting for the daemon (start it with " + daemon_start_command() + ")"
                           : std::string("waiting for the daemon"));
  } else if (before == 0) {
    VLOG_INFO(kTarget, "the daemon answers again");
  }
}

}  // namespace

// ---- Capabilities ---------------------------------------------------------------------------------

std::optional<ordered_json> exec_gate_payload(const pb::ExecGateReport* report) {
  static constexpr std::string_view names[] = {"",
                                               "EXEC_GATE_STATE_NOT_SET_UP",
                                               "EXEC_GATE_STATE_NOT_TURNED_ON",
                                               "EXEC_GATE_STATE_WAITING_FOR_APPROVAL",
                                               "EXEC_GATE_STATE_NO_FULL_DISK_ACCESS",
                                               "EXEC_GATE_STATE_NOT_ENTITLED",
                                               "EXEC_GATE_STATE_OS_TOO_OLD",
                                               "EXEC_GATE_STATE_ENABLED",
                                               "EXEC_GATE_STATE_NOT_RUNNING"};
  if (report == nullptr) return std::nullopt;
  int state = static_cast<int>(report->state());
  if (state < 1 || state > 8) return std::nullopt;
  return ordered_json{{"state", names[state]}, {"reason", report->reason()}};
}

Outcome<ordered_json> capabilities_payload(const pb::GetDaemonCapabilitiesResponse& reply) {
  static constexpr std::string_view kinds[] = {"CONDITION_TYPE_UNSPECIFIED",
                                               "",
                                               "IN_TIME_WINDOW",
                                               "LIMIT_REACHED",
                                               "PRODUCTIVE_TIME_REACHED",
                                               "DAY_OF_WEEK",
                                               "DAY_OF_MONTH",
                                               "MONTH",
                                               "WEEK_OF_YEAR",
                                               "GEOFENCE",
                                               "ON_NETWORK"};
  static constexpr std::string_view statuses[] = {
      "CONDITION_SENSING_STATUS_UNSPECIFIED", "CONDITION_SENSING_STATUS_SENSED",
      "CONDITION_SENSING_STATUS_UNREADABLE", "CONDITION_SENSING_STATUS_UNSENSABLE",
      "CONDITION_SENSING_STATUS_SENSED_WHILE_OPEN"};
  static constexpr std::string_view causes[] = {"CONDITION_SENSING_CAUSE_UNSPECIFIED",
                                                "CONDITION_SENSING_CAUSE_LOCATION_AGENT_UNREACHABLE",
                                                "CONDITION_SENSING_CAUSE_LOCATION_OS_REFUSED",
                                                "CONDITION_SENSING_CAUSE_LOCATION_OS_NOT_DELIVERING",
                                                "CONDITION_SENSING_CAUSE_LOCATION_AWAITING_FIRST_FIX",
                                                "CONDITION_SENSING_CAUSE_USAGE_NOTHING_PICKED"};
  auto gate = exec_gate_payload(reply.has_exec_gate() ? &reply.exec_gate() : nullptr);
  if (!reply.has_capabilities()) return std::unexpected(std::string("daemon returned no capabilities"));
  const auto& c = reply.capabilities();
  ordered_json sensing = ordered_json::array();
  for (const auto& entry : c.condition_sensing()) {
    int kind = static_cast<int>(entry.type());
    int status = static_cast<int>(entry.status());
    int cause = static_cast<int>(entry.cause());
    if (kind < 0 || kind > 10 || kind == 1) continue;
    if (status < 0 || status > 4) continue;
    sensing.push_back(ordered_json{{"kind", kinds[kind]},
                                   {"status", statuses[status]},
                                   {"reason", entry.reason()},
                                   {"durable", entry.durable()},
                                   {"cause", cause >= 1 && cause <= 5 ? causes[cause] : causes[0]}});
  }
  return ordered_json{{"platform", c.platform()},
                      {"appBlockingAvailable", c.app_blocking_available()},
                      {"internetDnsBlockingAvailable", c.internet_dns_blocking_available()},
                      {"tamperResistant", c.tamper_resistant()},
                      {"reason", opt_text(c.has_reason(), c.reason())},
                      {"browserEnforcementBlind", c.browser_enforcement_blind()},
                      {"browserEnforcementBlindReason", opt_text(c.has_browser_enforcement_blind_reason(),
                                                                 c.browser_enforcement_blind_reason())},
                      {"dnsProxyFault", opt_text(c.has_dns_proxy_fault(), c.dns_proxy_fault())},
                      {"conditionSensing", std::move(sensing)},
                      {"execGate", gate ? std::move(*gate) : ordered_json(nullptr)}};
}

asio::awaitable<Outcome<ordered_json>> get_daemon_capabilities() {
  auto reply = co_await daemon_call<pb::GetDaemonCapabilitiesResponse>("GetDaemonCapabilities",
                                                                       pb::GetDaemonCapabilitiesRequest());
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return capabilities_payload(*reply);
}

std::string_view channel_state_name(int state) {
  switch (state) {
    case GRPC_CHANNEL_IDLE:
      return "idle";
    case GRPC_CHANNEL_CONNECTING:
      return "connecting";
    case GRPC_CHANNEL_READY:
      return "ready";
    case GRPC_CHANNEL_TRANSIENT_FAILURE:
      return "transient_failure";
    case GRPC_CHANNEL_SHUTDOWN:
      return "shutdown";
    default:
      return "none";
  }
}

asio::awaitable<Outcome<ordered_json>> get_daemon_connection() {
  ordered_json out;
  auto client = co_await get_client();
  if (!client) {
    out["reachable"] = false;
    out["channel"] = "none";
    out["startCommand"] = daemon_start_command();
    add_service_facts(out);
    tell_reachability(false, out);
    co_return out;
  }
  auto reply = co_await call_status<pb::GetDaemonCapabilitiesResponse>(*client, "GetDaemonCapabilities",
                                                                       pb::GetDaemonCapabilitiesRequest());
  const int code = reply ? 0 : reply.error().code;
  const auto state = client->channel()->GetState(false);
  constexpr int kUnavailable = 14;
  out["reachable"] = reply.has_value() || (code != kUnavailable && state == GRPC_CHANNEL_READY);
  out["code"] = code;
  out["channel"] = channel_state_name(state);
  out["startCommand"] = daemon_start_command();
  if (!out["reachable"].get<bool>()) add_service_facts(out);
  tell_reachability(out["reachable"].get<bool>(), out);
  co_return out;
}

}  // namespace vantrel_ui_commands::grpc_client
