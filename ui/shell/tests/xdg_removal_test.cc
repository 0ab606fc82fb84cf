// A user whose XDG_CONFIG_HOME and XDG_DATA_HOME move their folders away from the home's defaults,
// where the daemon (started without those variables) looks. The real window's start takes over the
// sign-in files an earlier build kept below the moved folder; a sign-in and the record of where the
// application is land at the defaults; and a removal from this computer leaves no token file and no
// record anywhere, at the defaults or below the moved folders.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/service_manager/service_manager.h"
#include "shared/daemon_shared/tests/temp_dir.h"
#include "ui/commands/installer/linux_installer.h"
#include "ui/commands/oidc/session.h"
#include "ui/shell/client_storage.h"
#include "ui/shell/startup_chores.h"
#include "ui/shell/tests/child_process.h"

namespace {

namespace fs = std::filesystem;
namespace di = vantrel_ui_commands::daemon_installer;
namespace oidc = vantrel_ui_commands::oidc;
namespace sm = vantrel_platform::service_manager;
using namespace std::chrono_literals;
using vantrel_daemon_shared::testing::TempDir;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(XdgFoldersMoved, SignInThenRemovalFromThisComputerLeavesNoTokenAndNoRecordAnywhere) {
  TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path config = dir.path() / "xdg-config";
  const fs::path data = dir.path() / "xdg-data";
  const fs::path cache = dir.path() / "xdg-cache";
  fs::create_directories(home);

  // What an earlier build, which followed the variables, kept below the moved folders.
  write(config / "com.vantrel.vantrelui" / oidc::kRefreshTokenFile, "earlier-refresh");
  write(data / "vantrel/bin/source-app", "/opt/earlier/vantrel\n");
  write(data / "com.vantrel.vantrelui/logs/vantrel.log", "a line\n");
  write(cache / "com.vantrel.vantrelui/WebKitCache/entry", "x");

  const std::vector<std::pair<const char*, fs::path>> env{{"HOME", home},
                                                          {"XDG_CONFIG_HOME", config},
                                                          {"XDG_DATA_HOME", data},
                                                          {"XDG_CACHE_HOME", cache},
                                                          {"XDG_RUNTIME_DIR", dir.path() / "run"}};
  fs::create_directories(dir.path() / "run");

  // The real window, started without a display: before anything reads them it moves the sign-in
  // files to where every process of the user looks.
  {
    std::vector<std::string> set{"VANTREL_OTEL=0", "VANTREL_ERROR_REPORTS=0"};
    for (const auto& [name, value] : env) set.push_back(std::string(name) + "=" + value.string());
    auto app = vantrel_ui_shell::testing::spawn({vantrel_ui_shell::testing::bin("vantrel")}, set,
                                                {"DISPLAY", "WAYLAND_DISPLAY", "VANTREL_DEV_LOG_DIR",
                                                 "OTEL_EXPORTER_OTLP_ENDPOINT", "XDG_STATE_HOME"});
    auto code = app->wait_for(60s);
    ASSERT_TRUE(code.has_value()) << "did not end";
    EXPECT_EQ(*code, 0) << app->stderr_text();
    EXPECT_EQ(read(home / ".config/com.vantrel.vantrelui" / oidc::kRefreshTokenFile), "earlier-refresh")
        << app->stderr_text();
    EXPECT_FALSE(fs::exists(config / "com.vantrel.vantrelui"));
  }

  // From here this process is the window, in the user's environment.
  for (const auto& [name, value] : env) ::setenv(name, value.c_str(), 1);
  ::unsetenv("XDG_STATE_HOME");
  ::unsetenv("VANTREL_DAEMON_INSTANCE_DIR");

  // The sign-in writes its files through the window's own configuration folder.
  const oidc::App sign_in{vantrel_ui_shell::client_storage::default_config_dir, nullptr, {}};
  auto storage = oidc::auth_storage_dir(sign_in);
  ASSERT_TRUE(storage) << storage.error().message;
  EXPECT_EQ(*storage, home / ".config/com.vantrel.vantrelui");
  ASSERT_TRUE(oidc::persist_token(*storage / oidc::kAccessTokenFile, "access"));
  ASSERT_TRUE(oidc::persist_token(*storage / oidc::kRefreshTokenFile, "refresh"));
  oidc::write_profile_name(sign_in, "Ada");
  // The record of where the application is, where the daemon's watch reads it.
  ASSERT_TRUE(vantrel_ui_shell::startup_chores::system_chores()->record_where_this_app_is());
  EXPECT_TRUE(fs::exists(home / ".local/share/vantrel/bin/source-app"));

  // Remove from this computer (the standard tier: no root parts, no lock).
  di::InstallerDeps d;
  d.user_units = std::make_shared<sm::FakeServiceManager>();
  d.system_units = std::make_shared<sm::FakeServiceManager>();
  d.home = [home] { return std::optional<fs::path>(home); };
  const fs::path carried = dir.path() / "app";
  write(carried / "vantrel", "the app");
  d.carried_dir = [carried] { return std::optional<fs::path>(carried); };
  d.root = dir.path() / "root";
  d.refuse_teardown = [](std::string_view) { return std::optional<std::string>(); };
  d.proc = dir.path() / "no-proc";
  d.moved_bases = di::moved_bases_of_this_process;
  std::vector<fs::path> erased;
  // At once rather than 7 s later; nothing outside the test's folder is touched.
  d.erase_later = [&](const std::vector<fs::path>& paths) {
    for (const auto& p : paths) {
      if (!p.string().starts_with(dir.path().string() + "/")) continue;
      std::error_code ec;
      fs::remove_all(p, ec);
      erased.push_back(p);
    }
  };
  auto removed = di::linux_installer(std::move(d))->uninstall_vantrel_from_this_machine();
  ASSERT_TRUE(removed) << removed.error().message;

  // No token file, no profile name and no record anywhere below the test's folder; nothing of the
  // window below the moved folders.
  const std::set<std::string> sign_in_files{oidc::kAccessTokenFile, oidc::kRefreshTokenFile,
                                            oidc::kProfileNameFile, "source-app"};
  for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
    EXPECT_FALSE(sign_in_files.contains(entry.path().filename().string())) << entry.path();
  for (const auto& moved : {config, data, cache})
    for (const char* name : {"com.vantrel.vantrelui", "vantrel"})
      EXPECT_FALSE(fs::exists(moved / name)) << moved / name;
  EXPECT_FALSE(fs::exists(home / ".config/com.vantrel.vantrelui"));
  EXPECT_FALSE(fs::exists(home / ".local/share/vantrel"));
}

}  // namespace
