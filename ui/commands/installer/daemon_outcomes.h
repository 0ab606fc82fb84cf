// What the page's commands that install, remove and inspect the background service tiers have in
// common: each runs its installer operation inside its own span, marks the span failed when the
// operation fails, and records the resulting installation state on the span, so that a trace of
// the page's action shows what the system looked like afterwards.
//
//   auto status = daemon_outcomes::run(DaemonCommand::Status, vn_trace_id, [&] { return installer.status();
//   });
//
// Span fields carry only booleans and labels from fixed sets, never a path or a free text.
#pragma once

#include <array>
#include <expected>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "shared/types/telemetry/log.h"
#include "ui/commands/dispatch/ui_telemetry.h"

namespace vantrel_ui_commands::daemon_outcomes {

namespace logging = vantrel_types::logging;

// The installation state of the background service tiers, as the page receives it.
struct DaemonStatus {
  bool installed = false;
  bool loaded = false;
  std::string persistence_mode = "none";
  std::optional<std::string> daemon_path;
  std::string plist_path;
  std::string log_path;
  std::optional<std::string> run_as_user;
  bool launch_agent_installed = false;
  bool launch_agent_loaded = false;
  bool launch_daemon_installed = false;
  bool launch_daemon_loaded = false;
  bool privileged_installed = false;
  bool privileged_loaded = false;
  std::optional<std::string> privileged_path;
  std::string privileged_plist_path;
  bool dns_enforcement_available = false;
  bool protection_update_waiting = false;

  // camelCase keys in the record's order; absent paths and user are null.
  nlohmann::ordered_json to_json() const;
  // Fills the span's state fields (only those it declares); the persistence mode as a label.
  void record(const logging::SpanHandle& span) const;
};

enum class DaemonCommand {
  Status,
  InstallStandard,
  InstallSystemDaemon,
  InstallPrivilegedHelper,
  InstallFullSystem,
  Install,
  UninstallSystemDaemon,
  UninstallPrivilegedHelper,
  UninstallStandard,
  Uninstall,
};

inline constexpr std::array<DaemonCommand, 10> kDaemonCommands = {
    DaemonCommand::Status,
    DaemonCommand::InstallStandard,
    DaemonCommand::InstallSystemDaemon,
    DaemonCommand::InstallPrivilegedHelper,
    DaemonCommand::InstallFullSystem,
    DaemonCommand::Install,
    DaemonCommand::UninstallSystemDaemon,
    DaemonCommand::UninstallPrivilegedHelper,
    DaemonCommand::UninstallStandard,
    DaemonCommand::Uninstall,
};

// "vantrel_daemon_status", "install_vantrel_daemon_standard", ...: the span is "shell." + this, the
// page's command this + "_command".
std::string_view operation_name(DaemonCommand kind);
// The INFO span of the kind (parent: the current span) with its seven fields declared empty.
logging::SpanHandle span(DaemonCommand kind);

inline constexpr std::array<std::string_view, 6> kPersistenceModes = {
    "none", "launchAgent", "launchDaemon", "userService", "systemService", "userLogon"};

// The label equal to `value` (byte for byte), else "other".
std::string_view known(std::optional<std::string_view> value, std::initializer_list<std::string_view> labels);
template <std::size_t N>
std::string_view known(std::optional<std::string_view> value, const std::array<std::string_view, N>& labels) {
  if (value)
    for (auto label : labels)
      if (label == *value) return label;
  return "other";
}

// The body of every daemon command: opens and enters the kind's span, adopts the page's trace id,
// runs `op` (returning std::expected of a DaemonStatus or void, its error a text or a
// vantrel_runtime::Error) through traced_sync and, on a status, records it. The result goes back unchanged.
template <class F>
auto run(DaemonCommand kind, const std::optional<std::string>& vn_trace_id, F&& op) -> decltype(op()) {
  auto s = span(kind);
  auto entered = s.enter();
  ui_telemetry::adopt_vn_trace_id(s, vn_trace_id);
  auto result = ui_telemetry::traced_sync(std::forward<F>(op));
  if constexpr (!std::is_void_v<typename decltype(result)::value_type>) {
    if (result) result->record(s);
  }
  return result;
}

}  // namespace vantrel_ui_commands::daemon_outcomes
