#include "ui/shell/startup_chores.h"

#include <filesystem>
#include <system_error>
#include <thread>

#include "platform/paths/paths.h"
#include "shared/daemon_shared/durable_file.h"
#include "shared/types/telemetry/log.h"
#include "ui/shell/user_helpers.h"

namespace vantrel_ui_shell::startup_chores {

namespace fs = std::filesystem;
constexpr const char* kTarget = "app_lib";

void run(Chores& chores) {
  if (auto r = chores.record_where_this_app_is(); !r)
    VLOG_WARN(kTarget, "could not record where Vantrel is installed: " + r.error().message);
  if (auto r = chores.install_standard_tier_on_first_start(); !r)
    VLOG_WARN(kTarget, "the blocker could not be installed for this user: " + r.error().message);
  else if (*r)
    VLOG_INFO(kTarget, "the blocker was installed as this user's service");
  if (auto r = chores.refresh_stale_standard_copy(); !r)
    VLOG_WARN(kTarget, "the blocker could not be refreshed from this app: " + r.error().message);
  else if (*r)
    VLOG_INFO(kTarget, "the blocker was refreshed from this version of the app");
  if (auto r = chores.install_nm_host(); !r)
    VLOG_WARN(kTarget, "nm-host native-messaging register failed: " + r.error().message);
  // The location agent's warning says "this computer" where the desktop it was first written for
  // said its own name; the rest of the text is as the chores' other readers expect it.
  if (auto r = chores.install_location_agent(); !r)
    VLOG_WARN(
        kTarget,
        "location agent install failed (" + r.error().message +
            "); location conditions on this computer will resolve Unknown and keep blocking until it is "
            "running");
}

vantrel_runtime::Result<void> start_detached(std::shared_ptr<Chores> chores) {
  try {
    std::thread([chores = std::move(chores)] { run(*chores); }).detach();
  } catch (const std::system_error&) {
    return vantrel_runtime::fail("failed to spawn thread");
  }
  return {};
}

namespace {

class SystemChores final : public Chores {
 public:
  // The executable's path, in the per-user record "bin/source-app" beside the daemon's data, so
  // the installer and the daemon know which application installed them.
  vantrel_runtime::Result<void> record_where_this_app_is() override {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return vantrel_runtime::fail(ec.message());
    auto dirs = vantrel_platform::paths::process_paths().daemon_dirs();
    if (!dirs) return vantrel_runtime::fail("no home directory");
    fs::path folder = dirs->data / "bin";
    fs::create_directories(folder, ec);
    if (ec) return vantrel_runtime::fail(ec.message());
    return vantrel_daemon_shared::durable_file::replace_file(
        folder / "source-app", folder / ".source-app.staged", self.string(), {});
  }
  explicit SystemChores(std::function<vantrel_runtime::Result<bool>()> refresh = nullptr,
                        std::function<vantrel_runtime::Result<bool>()> first_start = nullptr,
                        std::function<bool(const fs::path&)> in_place = nullptr)
      : refresh_(std::move(refresh)), first_start_(std::move(first_start)), in_place_(std::move(in_place)) {}

  vantrel_runtime::Result<bool> install_standard_tier_on_first_start() override {
    if (!first_start_) return false;
    return first_start_();
  }

  // The installer's refresh when there is one (the window has it); without one nothing is compared.
  vantrel_runtime::Result<bool> refresh_stale_standard_copy() override {
    if (!refresh_) return false;
    return refresh_();
  }
  vantrel_runtime::Result<void> install_nm_host() override {
    auto places = helper_places();
    if (!places) return std::unexpected(places.error());
    return user_helpers::install_nm_host(*places);
  }
  vantrel_runtime::Result<void> install_location_agent() override {
    auto places = helper_places();
    if (!places) return std::unexpected(places.error());
    vantrel_platform::service_manager::Systemctl units(vantrel_platform::service_manager::Scope::User);
    return user_helpers::install_location_agent(*places, units);
  }

 private:
  std::function<vantrel_runtime::Result<bool>()> refresh_;
  std::function<vantrel_runtime::Result<bool>()> first_start_;
  std::function<bool(const fs::path&)> in_place_;
  // The helpers are carried beside the running executable.
  vantrel_runtime::Result<user_helpers::Places> helper_places() const {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return vantrel_runtime::fail("current_exe: " + ec.message());
    if (!self.has_parent_path()) return vantrel_runtime::fail("current_exe has no parent");
    auto home = vantrel_platform::paths::process_paths().home_dir();
    if (!home) return vantrel_runtime::fail("could not resolve home directory");
    return user_helpers::Places{self.parent_path(), *home, in_place_ && in_place_(self.parent_path())};
  }
};

}  // namespace

std::shared_ptr<Chores> system_chores() {
  return std::make_shared<SystemChores>();
}

std::shared_ptr<Chores> system_chores(
    std::function<vantrel_runtime::Result<bool>()> refresh_stale_standard_copy,
    std::function<vantrel_runtime::Result<bool>()> first_start,
    std::function<bool(const fs::path&)> in_place) {
  return std::make_shared<SystemChores>(std::move(refresh_stale_standard_copy), std::move(first_start),
                                        std::move(in_place));
}

}  // namespace vantrel_ui_shell::startup_chores
