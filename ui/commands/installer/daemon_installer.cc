#include "ui/commands/installer/daemon_installer.h"

#include "platform/paths/paths.h"

namespace vantrel_ui_commands::daemon_installer {
namespace {

namespace rt = vantrel_runtime;
// Where this system's helper units would live: the daemon as a systemd user unit, the privileged
// helper as a system unit, the logs in the user's state folder.
class NotInstalled final : public Installer {
 public:
  rt::Result<daemon_outcomes::DaemonStatus> daemon_status() override {
    daemon_outcomes::DaemonStatus s;
    auto home = vantrel_platform::paths::process_paths().home_dir();
    s.plist_path = home ? (*home / ".config/systemd/user/com.vantrel.daemon.service").string()
                        : std::string("/etc/systemd/user/com.vantrel.daemon.service");
    s.log_path = home ? (*home / ".local/state/vantrel/logs").string() : std::string("/var/log/vantrel");
    s.privileged_plist_path = "/etc/systemd/system/com.vantrel.privileged.service";
    return s;
  }
  bool guarded_tier_installed() override { return false; }
  bool privileged_helper_present() override { return false; }
  rt::Result<void> install_launch_agent_files() override { return rt::fail(missing_helper_text(kDaemon)); }
  rt::Result<bool> refresh_stale_standard_copy() override { return false; }
  rt::Result<daemon_outcomes::DaemonStatus> install_system_daemon() override {
    return rt::fail(missing_helper_text(kDaemon));
  }
  rt::Result<daemon_outcomes::DaemonStatus> install_privileged_helper() override {
    return rt::fail(missing_helper_text(kPrivileged));
  }
  rt::Result<daemon_outcomes::DaemonStatus> install_system_daemon_and_privileged() override {
    return rt::fail(missing_helper_text(kDaemon));
  }
  rt::Result<void> uninstall_daemon() override { return rt::fail(std::string(kNothingInstalled)); }
  rt::Result<void> uninstall_system_daemon() override { return rt::fail(std::string(kNothingInstalled)); }
  rt::Result<void> uninstall_launch_agent() override { return rt::fail(std::string(kNothingInstalled)); }
  rt::Result<void> run_guarded_script_as_admin(const std::vector<std::string>&, const std::string&) override {
    return rt::fail(std::string(kNothingInstalled));
  }
  void restore_the_resolvers_the_user_had_before_the_proxy() override {}
  rt::Result<void> uninstall_vantrel_from_this_machine() override {
    return rt::fail(std::string(kNothingInstalled));
  }

 private:
  static constexpr std::string_view kDaemon = "com.vantrel.daemon";
  static constexpr std::string_view kPrivileged = "com.vantrel.privileged";
};

}  // namespace

std::string missing_helper_text(std::string_view label) {
  return "the helper program " + std::string(label) + " is missing from this copy of Vantrel";
}

std::shared_ptr<Installer> not_installed() {
  return std::make_shared<NotInstalled>();
}

}  // namespace vantrel_ui_commands::daemon_installer
