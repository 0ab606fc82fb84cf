#include "platform/service_manager/unit_files.h"

#include "platform/service_manager/loader_environment.h"

namespace vantrel_platform::service_manager {

std::string no_specifiers(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

std::string exec_word(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

std::string daemon_unit_text(const std::filesystem::path& executable, const std::filesystem::path& log_dir) {
  std::string t;
  t += "[Unit]\n";
  t += "Description=Vantrel daemon\n";
  // A user who ends the daemon again and again must not exhaust a start limit and leave it down.
  t += "StartLimitIntervalSec=0\n";
  t += "\n[Service]\n";
  t += "Type=notify\n";
  t += "NotifyAccess=main\n";
  t += "ExecStart=" + exec_word(executable.string()) + "\n";
  t += "Restart=always\n";
  t += "RestartSec=1\n";
  t += "WatchdogSec=10\n";
  // Whatever the user's service manager holds (`systemctl --user set-environment`), the daemon starts
  // with none of the loader's variables and none of the settings that would point it elsewhere.
  t += kLoaderUnsetLines;
  t += "StandardOutput=append:" + no_specifiers((log_dir / "daemon.log").string()) + "\n";
  t += "StandardError=append:" + no_specifiers((log_dir / "daemon.err.log").string()) + "\n";
  t += "\n[Install]\n";
  t += "WantedBy=default.target\n";
  return t;
}

std::string location_agent_unit_text(const std::filesystem::path& executable) {
  std::string t;
  t += "[Unit]\n";
  t += "Description=Vantrel location agent\n";
  t += "\n[Service]\n";
  t += "Type=simple\n";
  t += "ExecStart=" + exec_word(executable.string()) + " --run\n";
  t += "Restart=on-failure\n";
  t += "RestartSec=1\n";
  t += "\n[Install]\n";
  t += "WantedBy=default.target\n";
  return t;
}

}  // namespace vantrel_platform::service_manager

namespace vantrel_platform::service_manager {
bool usable_in_unit(const std::filesystem::path& path) {
  const std::string s = path.string();
  if (s.empty() || s[0] != '/') return false;
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') return false;
  return true;
}
}  // namespace vantrel_platform::service_manager
