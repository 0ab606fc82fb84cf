#include "ui/commands/installer/daemon_outcomes.h"

namespace vantrel_ui_commands::daemon_outcomes {
namespace {

nlohmann::ordered_json text_or_null(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

void record_declared(const logging::SpanHandle& span, const logging::Field& field) {
  if (span.data()->declares(field.key)) span.record(field);
}

}  // namespace

nlohmann::ordered_json DaemonStatus::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["installed"] = installed;
  out["loaded"] = loaded;
  out["persistenceMode"] = persistence_mode;
  out["daemonPath"] = text_or_null(daemon_path);
  out["plistPath"] = plist_path;
  out["logPath"] = log_path;
  out["runAsUser"] = text_or_null(run_as_user);
  out["launchAgentInstalled"] = launch_agent_installed;
  out["launchAgentLoaded"] = launch_agent_loaded;
  out["launchDaemonInstalled"] = launch_daemon_installed;
  out["launchDaemonLoaded"] = launch_daemon_loaded;
  out["privilegedInstalled"] = privileged_installed;
  out["privilegedLoaded"] = privileged_loaded;
  out["privilegedPath"] = text_or_null(privileged_path);
  out["privilegedPlistPath"] = privileged_plist_path;
  out["dnsEnforcementAvailable"] = dns_enforcement_available;
  out["protectionUpdateWaiting"] = protection_update_waiting;
  return out;
}

void DaemonStatus::record(const logging::SpanHandle& span) const {
  if (!span.is_enabled()) return;
  record_declared(span, {"installed", installed});
  record_declared(span, {"loaded", loaded});
  record_declared(span, {"persistence_mode", known(std::string_view(persistence_mode), kPersistenceModes)});
  record_declared(span, {"privileged_installed", privileged_installed});
  record_declared(span, {"privileged_loaded", privileged_loaded});
  record_declared(span, {"dns_enforcement_available", dns_enforcement_available});
}

std::string_view operation_name(DaemonCommand kind) {
  switch (kind) {
    case DaemonCommand::Status:
      return "vantrel_daemon_status";
    case DaemonCommand::InstallStandard:
      return "install_vantrel_daemon_standard";
    case DaemonCommand::InstallSystemDaemon:
      return "install_vantrel_system_daemon";
    case DaemonCommand::InstallPrivilegedHelper:
      return "install_vantrel_privileged_helper";
    case DaemonCommand::InstallFullSystem:
      return "install_vantrel_full_system";
    case DaemonCommand::Install:
      return "install_vantrel_daemon";
    case DaemonCommand::UninstallSystemDaemon:
      return "uninstall_vantrel_system_daemon";
    case DaemonCommand::UninstallPrivilegedHelper:
      return "uninstall_vantrel_privileged_helper";
    case DaemonCommand::UninstallStandard:
      return "uninstall_vantrel_daemon_standard";
    case DaemonCommand::Uninstall:
      return "uninstall_vantrel_daemon";
  }
  return "unknown";
}

logging::SpanHandle span(DaemonCommand kind) {
  std::string name = "shell.";
  name.append(operation_name(kind));
  return logging::SpanHandle::create(
      logging::Level::Info, "vantrel_ui_commands::uicmd", name,
      {logging::Field::empty("trace_id"), logging::Field::empty("installed"), logging::Field::empty("loaded"),
       logging::Field::empty("persistence_mode"), logging::Field::empty("privileged_installed"),
       logging::Field::empty("privileged_loaded"), logging::Field::empty("dns_enforcement_available")});
}

std::string_view known(std::optional<std::string_view> value,
                       std::initializer_list<std::string_view> labels) {
  if (value)
    for (auto label : labels)
      if (label == *value) return label;
  return "other";
}

}  // namespace vantrel_ui_commands::daemon_outcomes
