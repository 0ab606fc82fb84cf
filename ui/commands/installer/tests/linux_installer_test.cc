#include "ui/commands/installer/linux_installer.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "platform/code_identity/testing/test_key.h"
#include "platform/service_manager/service_manager.h"
#include "platform/service_manager/unit_files.h"
#include "shared/daemon_shared/teardown_refusal.h"
#include "shared/daemon_shared/tests/temp_dir.h"

namespace di = vantrel_ui_commands::daemon_installer;
namespace tr = vantrel_daemon_shared::teardown_refusal;
namespace sm = vantrel_platform::service_manager;
namespace fs = std::filesystem;
namespace ci = vantrel_platform::code_identity;

namespace {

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

struct Rig {
  TempDir dir;
  fs::path home = dir.path() / "home/u";
  fs::path carried = dir.path() / "app";
  fs::path root = dir.path() / "root";
  std::shared_ptr<sm::FakeServiceManager> user = std::make_shared<sm::FakeServiceManager>();
  std::shared_ptr<sm::FakeServiceManager> system = std::make_shared<sm::FakeServiceManager>();
  std::optional<std::string> refusal;
  std::vector<std::vector<std::string>> admin_runs;
  std::optional<std::function<vantrel_runtime::Result<void>(const std::vector<std::string>&)>> admin_outcome;
  std::shared_ptr<di::Installer> installer;
  std::optional<std::vector<fs::path>> erased;
  di::UserLocations loc = di::UserLocations::of_home(home);

  Rig() {
    fs::create_directories(home);
    write(carried / di::kDaemonExecutable, "daemon v2");
    di::InstallerDeps d;
    d.user_units = user;
    d.system_units = system;
    d.home = [this] { return std::optional<fs::path>(home); };
    d.carried_dir = [this] { return std::optional<fs::path>(carried); };
    d.root = root;
    d.refuse_teardown = [this](std::string_view) { return refusal; };
    d.run_admin_tool = [this](const std::vector<std::string>& args) -> vantrel_runtime::Result<void> {
      admin_runs.push_back(args);
      if (admin_outcome) return (*admin_outcome)(args);
      return {};
    };
    d.signing_key = ci::testing::test_key().public_key;
    d.data_dir = [this] { return std::optional<fs::path>(dir.path() / "moved-data"); };
    d.erase_later = [this](const std::vector<fs::path>& paths) { erased = paths; };
    d.proc = dir.path() / "no-proc";
    installer = di::linux_installer(std::move(d));
  }
  void put_system(std::string_view rel) { write(root / rel, "x"); }
};

sm::UnitState running(std::string fragment = "") {
  sm::UnitState s;
  s.loaded = s.active = true;
  s.unit_file_state = "enabled";
  s.fragment_path = std::move(fragment);
  return s;
}

TEST(DaemonStatus, RowsFollowTheTierFilesAndTheUnits) {
  const std::string guarded_daemon = std::string(di::kGuardedDir) + "/vantrel-daemon-server";
  const std::string guarded_helper = std::string(di::kGuardedDir) + "/vantrel-privileged-server";
  const std::string guard_unit = std::string(di::kSystemUnitDir) + "/vantrel-guard.service";
  const std::string helper_unit = std::string(di::kSystemUnitDir) + "/vantrel-privileged.service";
  struct Row {
    const char* name;
    bool user_unit, user_daemon, guard_file, guarded_exe, helper_exe, helper_unit_file;
    bool daemon_active, daemon_from_root_unit, guard_active, helper_active;
    // expected
    const char* mode;
    bool installed, loaded, launch_daemon_loaded, privileged_installed, dns;
  } rows[] = {
      {"nothing", false, false, false, false, false, false, false, false, false, false, "none", false, false,
       false, false, false},
      {"standard, stopped", true, true, false, false, false, false, false, false, false, false, "launchAgent",
       true, false, false, false, false},
      {"standard, running", true, true, false, false, false, false, true, false, false, false, "launchAgent",
       true, true, false, false, false},
      {"guard file without its daemon copy", true, true, true, false, false, false, true, false, true, false,
       "launchAgent", true, true, false, false, false},
      {"guarded, held by the guard", false, false, true, true, true, true, true, true, true, true,
       "launchDaemon", true, true, true, true, true},
      {"guarded, daemon from the user's own unit", false, false, true, true, false, false, true, false, true,
       false, "launchDaemon", true, true, false, false, false},
      {"guarded, guard stopped", false, false, true, true, true, true, true, true, false, false,
       "launchDaemon", true, true, false, true, false},
  };
  for (const auto& r : rows) {
    Rig rig;
    if (r.user_unit) write(rig.loc.daemon_unit, "[Unit]\n");
    if (r.user_daemon) write(rig.loc.daemon, "d");
    if (r.guard_file) rig.put_system(guard_unit);
    if (r.guarded_exe) rig.put_system(guarded_daemon);
    if (r.helper_exe) rig.put_system(guarded_helper);
    if (r.helper_unit_file) rig.put_system(helper_unit);
    const std::string root_user_unit = (rig.root / di::kSystemUserUnitDir / sm::kDaemonUnit).string();
    if (r.daemon_active)
      rig.user->set("vantrel-daemon.service",
                    running(r.daemon_from_root_unit ? root_user_unit : rig.loc.daemon_unit.string()));
    if (r.guard_active) rig.system->set("vantrel-guard.service", running());
    if (r.helper_active) rig.system->set("vantrel-privileged.service", running());
    auto s = rig.installer->daemon_status();
    ASSERT_TRUE(s.has_value()) << r.name;
    EXPECT_EQ(s->persistence_mode, r.mode) << r.name;
    EXPECT_EQ(s->installed, r.installed) << r.name;
    EXPECT_EQ(s->loaded, r.loaded) << r.name;
    EXPECT_EQ(s->launch_agent_loaded, r.loaded) << r.name;
    EXPECT_EQ(s->launch_daemon_loaded, r.launch_daemon_loaded) << r.name;
    EXPECT_EQ(s->privileged_installed, r.privileged_installed) << r.name;
    EXPECT_EQ(s->dns_enforcement_available, r.dns) << r.name;
    EXPECT_EQ(rig.installer->guarded_tier_installed(), r.guard_file && r.guarded_exe) << r.name;
    if (std::string(r.mode) == "launchDaemon") {
      EXPECT_EQ(s->daemon_path, (rig.root / guarded_daemon).string()) << r.name;
      EXPECT_EQ(s->plist_path, root_user_unit) << r.name;
    } else {
      EXPECT_EQ(s->plist_path, rig.loc.daemon_unit.string()) << r.name;
      EXPECT_EQ(s->daemon_path.has_value(), r.user_daemon) << r.name;
    }
    EXPECT_EQ(s->log_path, rig.loc.log_dir.string()) << r.name;
  }
}

TEST(StandardTier, InstallCopiesTheDaemonStagedWritesItsUnitAndStartsIt) {
  Rig rig;
  write(rig.loc.staged, "half a copy from an interrupted install");
  write(rig.loc.daemon, "daemon v1");
  ASSERT_TRUE(rig.installer->install_launch_agent_files().has_value());
  EXPECT_EQ(read(rig.loc.daemon), "daemon v2");
  EXPECT_FALSE(fs::exists(rig.loc.staged));
  struct stat st {};
  ASSERT_EQ(::stat(rig.loc.daemon.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  const auto unit = read(rig.loc.daemon_unit);
  EXPECT_NE(unit.find("ExecStart=\"" + rig.loc.daemon.string() + "\"\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("WatchdogSec=10\n"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(rig.loc.log_dir));
  EXPECT_EQ(rig.user->calls(),
            (std::vector<std::string>{"daemon-reload", "enable-restart vantrel-daemon.service"}));
  auto status = rig.installer->daemon_status();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->persistence_mode, "launchAgent");
  EXPECT_TRUE(status->loaded);
}

TEST(StandardTier, ACarriedCopyThatIsMissingOrEmptyChangesNothing) {
  {
    Rig rig;
    fs::remove(rig.carried / di::kDaemonExecutable);
    auto r = rig.installer->install_launch_agent_files();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, di::missing_helper_text("com.vantrel.daemon"));
  }
  {
    Rig rig;
    write(rig.loc.daemon, "daemon v1");
    write(rig.carried / di::kDaemonExecutable, "");
    auto r = rig.installer->install_launch_agent_files();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "the daemon's program at " + (rig.carried / di::kDaemonExecutable).string() +
                                     " could not be read or is empty; the running one was left alone");
    EXPECT_EQ(read(rig.loc.daemon), "daemon v1");
    EXPECT_TRUE(rig.user->calls().empty());
  }
  {
    Rig rig;
    rig.user->unreachable = true;
    auto r = rig.installer->install_launch_agent_files();
    ASSERT_FALSE(r.has_value());  // the manager's failure is not answered as success
  }
}

TEST(StandardTier, RemovalIsRefusedWhileLockedAndTakesEverythingOtherwise) {
  Rig rig;
  ASSERT_TRUE(rig.installer->install_launch_agent_files().has_value());
  write(rig.loc.agent_unit, "[Unit]\n");
  rig.refusal = tr::refusal_text("remove the Vantrel daemon");
  auto refused = rig.installer->uninstall_launch_agent();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, *rig.refusal);
  EXPECT_TRUE(fs::exists(rig.loc.daemon_unit) && fs::exists(rig.loc.daemon) &&
              fs::exists(rig.loc.agent_unit));
  EXPECT_FALSE(rig.installer->uninstall_daemon().has_value());  // nothing guarded: the same check

  rig.refusal.reset();
  ASSERT_TRUE(rig.installer->uninstall_launch_agent().has_value());
  EXPECT_FALSE(fs::exists(rig.loc.daemon_unit));
  EXPECT_FALSE(fs::exists(rig.loc.daemon));
  EXPECT_FALSE(fs::exists(rig.loc.agent_unit));
  const auto calls = rig.user->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "disable-stop vantrel-daemon.service"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "disable-stop vantrel-location-agent.service"),
            calls.end());
}

TEST(GuardedTier, InstallsNeedASignedCopyAndRemovalsGoThroughTheAdministratorTool) {
  Rig rig;
  // Unsigned, signed by another key, or changed after signing: refused before any prompt.
  auto r = rig.installer->install_system_daemon();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, di::kUnsignedText);
  ASSERT_TRUE(ci::sign_folder(rig.carried, ci::testing::test_key(9).secret_key));
  EXPECT_EQ(rig.installer->install_system_daemon().error().message, di::kUnsignedText);
  ASSERT_TRUE(ci::sign_folder(rig.carried, ci::testing::test_key().secret_key));
  write(rig.carried / di::kDaemonExecutable, "daemon v3");
  EXPECT_EQ(rig.installer->install_system_daemon().error().message, di::kUnsignedText);
  auto helper = rig.installer->install_privileged_helper();
  ASSERT_FALSE(helper.has_value());
  EXPECT_EQ(helper.error().message, di::missing_helper_text("com.vantrel.privileged"));
  EXPECT_TRUE(rig.admin_runs.empty());

  // Signed: the script gets the table's arguments, and the user's copy goes once root's is in place.
  write(rig.carried / di::kPrivilegedExecutable, "helper v1");
  ASSERT_TRUE(ci::sign_folder(rig.carried, ci::testing::test_key().secret_key));
  ASSERT_TRUE(rig.installer->install_launch_agent_files());
  const std::string uid = std::to_string(::getuid()), team = ci::key_id(ci::testing::test_key().public_key);
  rig.admin_outcome = [&](const std::vector<std::string>&) -> vantrel_runtime::Result<void> {
    rig.put_system(std::string(di::kSystemUnitDir) + "/vantrel-guard.service");
    rig.put_system(std::string(di::kGuardedDir) + "/vantrel-daemon-server");
    return vantrel_runtime::fail("the new domain blocker would not start; the previous one is running again");
  };
  auto all = rig.installer->install_system_daemon_and_privileged();
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().message, "the new domain blocker would not start; the previous one is running again");
  ASSERT_EQ(rig.admin_runs.size(), 1u);
  EXPECT_EQ(rig.admin_runs[0], (std::vector<std::string>{"install-all", rig.carried.string(),
                                                         rig.carried.string(), uid, rig.loc.log_dir.string(),
                                                         (rig.dir.path() / "moved-data").string(), team}));
  EXPECT_FALSE(fs::exists(rig.loc.daemon)) << "the guarded daemon replaced the user's copy";
  EXPECT_FALSE(fs::exists(rig.loc.daemon_unit));
  rig.admin_outcome.reset();
  ASSERT_TRUE(rig.installer->install_privileged_helper());
  EXPECT_EQ(rig.admin_runs.back(),
            (std::vector<std::string>{"install-dns", rig.carried.string(), uid, team}));
  fs::remove_all(rig.root);
  rig.admin_runs.clear();

  // Only the guard's unit file, no root copy: nothing guarded, so the lock check decides.
  rig.put_system(std::string(di::kSystemUnitDir) + "/vantrel-guard.service");
  rig.refusal = "locked";
  EXPECT_FALSE(rig.installer->uninstall_daemon().has_value());
  EXPECT_TRUE(rig.admin_runs.empty());
  // With the root copy present the lock check still comes first, before any password is asked for.
  rig.put_system(std::string(di::kGuardedDir) + "/vantrel-daemon-server");
  EXPECT_FALSE(rig.installer->uninstall_daemon().has_value());
  EXPECT_FALSE(rig.installer->uninstall_system_daemon().has_value());
  EXPECT_TRUE(rig.admin_runs.empty());
  rig.refusal.reset();
  EXPECT_TRUE(rig.installer->uninstall_daemon().has_value());
  ASSERT_EQ(rig.admin_runs.size(), 1u);
  EXPECT_EQ(rig.admin_runs[0], (std::vector<std::string>{"uninstall-all", std::to_string(::getuid())}));
}

// Back from the guarded tier to the standard one: refused while a profile is locked, without a
// password asked for; otherwise root's copy goes through the administrator tool and the user's own
// standard tier takes over.
TEST(GuardedTier, TheGuardedTierGoesBackToTheStandardTierAfterThePasswordUnlessLocked) {
  Rig rig;
  rig.put_system(std::string(di::kSystemUnitDir) + "/vantrel-guard.service");
  rig.put_system(std::string(di::kGuardedDir) + "/vantrel-daemon-server");
  rig.refusal = "locked";
  auto r = rig.installer->uninstall_system_daemon();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "locked");
  EXPECT_TRUE(rig.admin_runs.empty());
  // A wrong password leaves the guarded tier in place.
  rig.refusal.reset();
  rig.admin_outcome = [](const std::vector<std::string>&) -> vantrel_runtime::Result<void> {
    return vantrel_runtime::fail(std::string(di::kPasswordRefusedText));
  };
  r = rig.installer->uninstall_system_daemon();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, di::kPasswordRefusedText);
  EXPECT_FALSE(fs::exists(rig.loc.daemon_unit));
  rig.admin_outcome = [&](const std::vector<std::string>&) -> vantrel_runtime::Result<void> {
    fs::remove_all(rig.root);
    return {};
  };
  ASSERT_TRUE(rig.installer->uninstall_system_daemon());
  EXPECT_EQ(rig.admin_runs.back(), (std::vector<std::string>{"uninstall", std::to_string(::getuid())}));
  EXPECT_EQ(read(rig.loc.daemon), "daemon v2");
  auto st = rig.installer->daemon_status();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->persistence_mode, "launchAgent");
}

TEST(RemovalFromThisComputer, RootsPartsNeedThePasswordTheUsersTheLockCheckAndTheAppGoesToTheTrash) {
  Rig rig;
  const std::string uid = std::to_string(::getuid());
  write(rig.carried / "vantrel", "the app");
  ASSERT_TRUE(ci::sign_folder(rig.carried, ci::testing::test_key().secret_key));
  ASSERT_TRUE(rig.installer->install_launch_agent_files());
  const fs::path manifest = rig.home / ".config/google-chrome/NativeMessagingHosts/com.vantrel.bridge.json";
  write(manifest, "{}");
  write(rig.home / ".config/google-chrome/NativeMessagingHosts/org.other.json", "{}");

  // Standard tier only, a lock in force: refused, nothing touched.
  rig.refusal = "locked";
  auto r = rig.installer->uninstall_vantrel_from_this_machine();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "locked");
  EXPECT_TRUE(fs::exists(rig.loc.daemon) && fs::exists(manifest) && fs::exists(rig.carried));
  EXPECT_FALSE(rig.erased);

  // The guarded tier: the lock check still comes before the password is asked for.
  rig.put_system(std::string(di::kSystemUnitDir) + "/vantrel-guard.service");
  r = rig.installer->uninstall_vantrel_from_this_machine();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "locked");
  EXPECT_TRUE(rig.admin_runs.empty());
  // Unlocked, the password decides, and a cancelled prompt changes nothing.
  rig.refusal.reset();
  rig.admin_outcome = [](const std::vector<std::string>&) -> vantrel_runtime::Result<void> {
    return vantrel_runtime::fail("Authorization canceled");
  };
  r = rig.installer->uninstall_vantrel_from_this_machine();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Authorization canceled");
  ASSERT_EQ(rig.admin_runs.size(), 1u);
  EXPECT_EQ(rig.admin_runs[0], (std::vector<std::string>{"uninstall-everything", uid, rig.carried.string()}));
  EXPECT_TRUE(fs::exists(rig.loc.daemon) && fs::exists(rig.carried));

  // Allowed: the user's parts go, the folder moves to the Trash beside an earlier one of that name,
  // and the data is handed to the eraser.
  rig.admin_outcome.reset();
  rig.refusal.reset();
  fs::remove_all(rig.root);
  write(rig.home / ".local/share/Trash/files/app/old", "an earlier copy");
  ASSERT_TRUE(rig.installer->uninstall_vantrel_from_this_machine());
  EXPECT_FALSE(fs::exists(rig.loc.daemon));
  EXPECT_FALSE(fs::exists(rig.loc.daemon_unit));
  EXPECT_FALSE(fs::exists(manifest));
  EXPECT_TRUE(fs::exists(rig.home / ".config/google-chrome/NativeMessagingHosts/org.other.json"));
  EXPECT_FALSE(fs::exists(rig.carried));
  std::optional<fs::path> trashed;
  for (const auto& e : fs::directory_iterator(rig.home / ".local/share/Trash/files"))
    if (e.path().filename() != "app") trashed = e.path();
  ASSERT_TRUE(trashed);
  EXPECT_TRUE(trashed->filename().string().starts_with("app ")) << *trashed;
  EXPECT_EQ(read(*trashed / "vantrel"), "the app");
  const std::string info =
      read(rig.home / ".local/share/Trash/info" / (trashed->filename().string() + ".trashinfo"));
  EXPECT_TRUE(info.starts_with("[Trash Info]\nPath=" + rig.carried.string() + "\nDeletionDate=")) << info;
  ASSERT_TRUE(rig.erased);
  EXPECT_NE(std::find(rig.erased->begin(), rig.erased->end(), rig.home / ".local/share/vantrel"),
            rig.erased->end());
  EXPECT_EQ(rig.erased->back(), fs::path("/tmp/vantrel-" + uid));
}

// A copy `make install` put in place has root's parts without the guarded tier too: its removal goes
// through the administrator tool, whose removal asks the lock check as root.
TEST(RemovalFromThisComputer, AMakeInstallCopyIsRemovedThroughTheAdministratorTool) {
  Rig rig;
  const std::string uid = std::to_string(::getuid());
  rig.carried = rig.root / "usr/local/lib/vantrel";
  write(rig.carried / di::kDaemonExecutable, "daemon");
  write(rig.carried / "vantrel", "the app");
  ASSERT_TRUE(ci::sign_folder(rig.carried, ci::testing::test_key().secret_key));
  write(rig.root / "usr/local/libexec/vantrel/vantrel-install-system", "the removal");
  rig.refusal = "locked (the user's check)";

  // Without the install's record the folder is no make-install copy: the user's lock check decides.
  auto r = rig.installer->uninstall_vantrel_from_this_machine();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "locked (the user's check)");
  EXPECT_TRUE(rig.admin_runs.empty());

  // With it, the user's check still comes first: no password is asked for.
  rig.put_system(di::kMakeInstallRecord);
  r = rig.installer->uninstall_vantrel_from_this_machine();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "locked (the user's check)");
  EXPECT_TRUE(rig.admin_runs.empty());
  // Root's check of every account's locks may refuse after it.
  rig.refusal.reset();
  rig.admin_outcome = [](const std::vector<std::string>&) -> vantrel_runtime::Result<void> {
    return vantrel_runtime::fail("locked (root's check)");
  };
  r = rig.installer->uninstall_vantrel_from_this_machine();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "locked (root's check)");
  ASSERT_EQ(rig.admin_runs.size(), 1u);
  EXPECT_EQ(rig.admin_runs[0], (std::vector<std::string>{"uninstall-everything", uid, rig.carried.string()}));
  EXPECT_TRUE(fs::exists(rig.carried));
  EXPECT_FALSE(rig.erased);

  // Allowed: the tool removed the folder; nothing goes to the Trash and the user's data is erased.
  rig.admin_outcome = [&](const std::vector<std::string>&) -> vantrel_runtime::Result<void> {
    fs::remove_all(rig.carried);
    return {};
  };
  ASSERT_TRUE(rig.installer->uninstall_vantrel_from_this_machine());
  EXPECT_EQ(rig.admin_runs.size(), 2u);
  EXPECT_FALSE(fs::exists(rig.home / ".local/share/Trash/files"));
  EXPECT_TRUE(rig.erased);
}

TEST(GuardedTier, ControlDnsIsSwitchedOffOnceAndANoAnswerDoesNotHoldTheRemoval) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  std::atomic<int> requests{0};
  auto answering = [&](std::expected<void, std::string> answer) {
    return [&requests, answer]() -> asio::awaitable<std::expected<void, std::string>> {
      ++requests;
      co_return answer;
    };
  };
  di::switch_control_dns_off(io.get_executor(), answering({}));
  di::switch_control_dns_off(io.get_executor(), answering(std::unexpected(std::string("gRPC error: down"))));
  EXPECT_EQ(requests, 2);
  const auto before = std::chrono::steady_clock::now();
  di::switch_control_dns_off(
      io.get_executor(),
      [&]() -> asio::awaitable<std::expected<void, std::string>> {
        ++requests;
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(2));
        co_await t.async_wait(asio::use_awaitable);
        co_return std::expected<void, std::string>();
      },
      std::chrono::milliseconds(50));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
  work.reset();
  io.stop();
  runner.join();
}

TEST(GuardedTier, AdministratorToolOutcomesBecomeOneText) {
  struct Case {
    int code;
    const char* err;
    const char* want;
  } cases[] = {
      {126, "", di::kPasswordDismissedText.data()},
      {127, "Error executing command as another user: Not authorized\n\nThis incident has been reported.\n",
       di::kPasswordRefusedText.data()},
      // No agent to show the dialog: no password was asked for, and the text says how to get one.
      {127, "Error executing command as another user: No authentication agent found.\n",
       di::kNoPasswordDialogText.data()},
      // The script's own status 127 (a program it runs is missing) keeps its reason.
      {127, "vantrel-guarded: nft: not found\n", "nft: not found"},
      // A text that merely holds -128 is the script's own reason, not a cancelled dialog.
      {1, "vantrel-guarded: could not copy the helper (-128)\n", "could not copy the helper (-128)"},
      {1, "noise\nvantrel-guarded: could not copy the helper\r\nmore", "could not copy the helper"},
      {1, "  something else failed \n", "something else failed"},
      {1, "", "The administrator tool did not run the installer."},
  };
  for (const auto& c : cases) EXPECT_EQ(di::admin_tool_failure_text(c.code, c.err), c.want) << c.err;
}

// The lock check over fixture stores.
struct LockRig {
  TempDir dir;
  std::map<std::string, std::string> env;
  double now = 1'700'000'000;
  int minutes = 12 * 60;
  fs::path recorded = dir.path() / "recorded";
  tr::Inputs inputs() {
    tr::Inputs in;
    in.getenv = [this](const char* n) -> std::optional<std::string> {
      auto it = env.find(n);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    in.now_unix = [this] { return now; };
    in.local_minutes = [this] { return minutes; };
    // The clock on the wall reads UTC here, so the texts do not depend on the machine's zone.
    in.local_time = [](double unix) {
      const auto t = static_cast<std::time_t>(unix);
      std::tm tm{};
      ::gmtime_r(&t, &tm);
      return tm;
    };
    in.recorded_data_folders = recorded;
    return in;
  }
  bool refuses() { return tr::refuse_teardown_if_locked("remove the Vantrel daemon", inputs()).has_value(); }
  fs::path home(const std::string& name) {
    fs::create_directories(dir.path() / "homes" / name);
    env["VANTREL_PROFILES_HOME_ROOTS"] = (dir.path() / "homes").string();
    return dir.path() / "homes" / name;
  }
  void store(const fs::path& home, const std::string& json) {
    write(home / ".local/share/vantrel/profiles.json", json);
  }
};

std::string with_lock(const std::string& lock) {
  return R"({"profiles":[{"id":"a","lock":)" + lock + "}]}";
}

TEST(TeardownRefusal, LocksInForceOrUnreadableRefuse) {
  struct Case {
    const char* name;
    std::string store;
    int minutes;
    bool refuses;
  } cases[] = {
      {"timer in the past", with_lock(R"({"type":"timer","expires_at_unix":1699999999.5})"), 720, false},
      {"timer in the future", with_lock(R"({"type":"timer","expires_at_unix":1700000000.5})"), 720, true},
      {"timer as a string", with_lock(R"({"type":"timer","expires_at_unix":"1800000000"})"), 720, true},
      {"night range at 23:30", with_lock(R"({"type":"time_range","start_time":"22:00","end_time":"06:00"})"),
       23 * 60 + 30, true},
      {"night range at 05:59", with_lock(R"({"type":"time_range","start_time":"22:00","end_time":"06:00"})"),
       5 * 60 + 59, true},
      {"night range at 06:00", with_lock(R"({"type":"time_range","start_time":"22:00","end_time":"06:00"})"),
       360, false},
      {"night range at 12:00", with_lock(R"({"type":"time_range","start_time":"22:00","end_time":"06:00"})"),
       720, false},
      {"day range to 23:59, at 23:58",
       with_lock(R"({"type":"time_range","start_time":"09:00","end_time":"23:59"})"), 23 * 60 + 58, true},
      {"day range to 23:59, at 23:59",
       with_lock(R"({"type":"time_range","start_time":"09:00","end_time":"23:59"})"), 23 * 60 + 59, false},
      {"equal start and end", with_lock(R"({"type":"time_range","start_time":"09:00","end_time":"09:00"})"),
       540, false},
      {"malformed range", with_lock(R"({"type":"time_range","start_time":"9h","end_time":"10:00"})"), 720,
       true},
      {"password lock", with_lock(R"({"type":"password","expires_at_unix":1})"), 720, true},
      {"lock none", with_lock(R"({"type":"none"})"), 720, false},
      {"no lock", R"({"profiles":[{"id":"a"}]})", 720, false},
      {"empty list", "[]", 720, false},
      {"profiles as an object", R"({"profiles":{"a":{"lock":{"type":"hold"}}}})", 720, true},
      {"truncated store", R"({"profiles":[{"id":"a","lock":{"ty)", 720, true},
  };
  for (const auto& c : cases) {
    LockRig rig;
    rig.store(rig.home("u"), c.store);
    rig.minutes = c.minutes;
    EXPECT_EQ(rig.refuses(), c.refuses) << c.name;
  }
}

TEST(TeardownRefusal, TheOverrideIsExactAndExplicitOnlyLimitsTheCandidates) {
  LockRig rig;
  rig.store(rig.home("u"), with_lock(R"({"type":"password"})"));
  for (const char* v : {"true", " 1", "yes"}) {
    rig.env["VANTREL_FORCE_UNINSTALL"] = v;
    EXPECT_TRUE(rig.refuses()) << v;
  }
  rig.env["VANTREL_FORCE_UNINSTALL"] = "1";
  EXPECT_FALSE(rig.refuses());
  rig.env.erase("VANTREL_FORCE_UNINSTALL");
  rig.env["VANTREL_PROFILES_EXPLICIT_ONLY"] = "  Yes ";
  EXPECT_FALSE(rig.refuses());  // neither explicit candidate is set: nothing read
  rig.env["VANTREL_PROFILES_PATH"] = (rig.dir.path() / "homes/u/.local/share/vantrel/profiles.json").string();
  EXPECT_TRUE(rig.refuses());
}

// The refusal names each locked profile and how long or until what its lock holds, says how a locked
// profile ends, and offers no way around it the window could not take.
TEST(TeardownRefusal, TheRefusalNamesEachLockedProfileAndItsEnd) {
  LockRig rig;
  rig.minutes = 23 * 60 + 30;
  rig.store(rig.home("u"), R"({"profiles":[
      {"id":"1","name":"Deep work","lock":{"type":"timer","expires_at_unix":1700007500}},
      {"id":"2","name":"Free","lock":{"type":"timer","expires_at_unix":1699999000}},
      {"id":"3","name":"Nights","lock":{"type":"time_range","start_time":"22:00","end_time":"06:00"}},
      {"id":"4","name":"Study","lock":{"type":"password","password":"x"}},
      {"id":"5","lock":{"type":"hold"}},
      {"id":"6","name":"Week","lock":{"type":"timer","expires_at_unix":1700180000}}]})");
  EXPECT_EQ(
      *tr::refuse_teardown_if_locked("uninstall Vantrel", rig.inputs()),
      "Can't uninstall Vantrel while a profile is locked: \u201cDeep work\u201d is locked for "
      "another 2 h 5 min, until 00:18 on Wed 15 Nov; \u201cNights\u201d is locked every day from 22:00 to "
      "06:00, now for another 6 h 30 min; \u201cStudy\u201d is locked until its password is entered in "
      "Vantrel; a profile without a name is locked until its unlock button is held down in Vantrel; "
      "\u201cWeek\u201d is locked for another 2 days 2 h, until 00:13 on Fri 17 Nov. A locked profile ends "
      "only as its lock allows: when its time runs out, or once it is unlocked in Vantrel the way its lock "
      "asks. Nothing was removed.");
  // Ending later today: the time alone (now is 22:13 UTC).
  rig.store(
      rig.home("u"),
      R"({"profiles":[{"id":"1","name":"Focus","lock":{"type":"timer","expires_at_unix":1700000840}}]})");
  EXPECT_EQ(
      *tr::refuse_teardown_if_locked("uninstall Vantrel", rig.inputs()),
      "Can't uninstall Vantrel while a profile is locked: \u201cFocus\u201d is locked for another 14 min, "
      "until 22:27. A locked profile ends only as its lock allows: when its time runs out, or once it is "
      "unlocked in Vantrel the way its lock asks. Nothing was removed.");
  // A store that cannot be read is named as such.
  rig.store(rig.home("u"), R"({"profiles":[{"id":"a","lock":{"ty)");
  const auto damaged = *tr::refuse_teardown_if_locked("remove the Vantrel daemon", rig.inputs());
  EXPECT_NE(damaged.find("could not be read, so a lock there may be in force"), std::string::npos) << damaged;
  for (const auto& text : {damaged, tr::refusal_text("uninstall Vantrel")}) {
    EXPECT_EQ(text.find("LOCKED"), std::string::npos) << text;
    EXPECT_EQ(text.find("VANTREL_FORCE_UNINSTALL"), std::string::npos) << text;
  }
}

TEST(TeardownRefusal, AStoreMovedWithXdgDataHomeStillRefuses) {
  LockRig rig;
  const fs::path home = rig.home("u");
  const fs::path moved = rig.dir.path() / "elsewhere";
  write(moved / "vantrel/profiles.json", with_lock(R"({"type":"password"})"));
  rig.env["HOME"] = home.string();
  // The application's environment points at an empty folder; the daemon's store is elsewhere.
  rig.env["XDG_DATA_HOME"] = (rig.dir.path() / "empty").string();
  EXPECT_FALSE(rig.refuses());  // without the record the moved store is out of sight
  write(rig.recorded, std::to_string(::getuid()) + "\t" + (moved / "vantrel").string() + "\n");
  EXPECT_TRUE(rig.refuses());
  // The recorded folder is also where XDG_DATA_HOME points: its profile is named once.
  rig.env["XDG_DATA_HOME"] = moved.string();
  write(moved / "vantrel/profiles.json",
        R"({"profiles":[{"id":"a","name":"Focus","lock":{"type":"timer","expires_at_unix":1700000840}}]})");
  const auto once = *tr::refuse_teardown_if_locked("uninstall Vantrel", rig.inputs());
  EXPECT_EQ(once.find("\u201cFocus\u201d"), once.rfind("\u201cFocus\u201d")) << once;
  rig.env["XDG_DATA_HOME"] = (rig.dir.path() / "empty").string();
  // Unlocked there: allowed.
  write(moved / "vantrel/profiles.json", with_lock(R"({"type":"none"})"));
  EXPECT_FALSE(rig.refuses());
  // A recorded folder whose store is gone may have been moved with a lock in it.
  fs::remove_all(moved);
  EXPECT_TRUE(rig.refuses());
  // The moved store found through XDG_DATA_HOME itself refuses too.
  write(rig.dir.path() / "empty/vantrel/profiles.json", with_lock(R"({"type":"code"})"));
  fs::remove(rig.recorded);
  EXPECT_TRUE(rig.refuses());
}

// Runs the check as an unprivileged user in a child (the test runs as root, who reads everything):
// whether it refused, then the accounts it could not check, one a line.
std::string check_as(uid_t uid, const tr::Inputs& in) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
      ::_exit(2);
    const auto checked = tr::check_teardown("remove the Vantrel daemon", in);
    std::string out = checked.refusal ? "refused\n" : "allowed\n";
    for (const auto& a : checked.unchecked_accounts) out += a + "\n";
    if (::write(fds[1], out.data(), out.size()) != static_cast<ssize_t>(out.size())) ::_exit(3);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return out;
}

// Homes are private on this system: another account's store is out of this user's reach and holds
// none of this user's locks. It is named as not checked; this user's own unreadable store refuses.
TEST(TeardownRefusal, AnotherAccountsUnreadableStoreIsNamedNotTakenForALock) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make homes of two accounts";
  constexpr uid_t kUser = 65534, kOther = 64999;  // kOther has no account entry: named by its home
  LockRig rig;
  fs::permissions(rig.dir.path(), fs::perms(0755));
  fs::create_directories(rig.dir.path() / "homes");
  fs::permissions(rig.dir.path() / "homes", fs::perms(0755));
  const fs::path me = rig.home("me"), other = rig.home("other");
  rig.store(me, with_lock(R"({"type":"none"})"));
  rig.store(other, with_lock(R"({"type":"password"})"));
  auto own = [](const fs::path& home, uid_t uid, fs::perms mode) {
    for (const auto& e : fs::recursive_directory_iterator(home))
      ASSERT_EQ(::chown(e.path().c_str(), uid, uid), 0);
    ASSERT_EQ(::chown(home.c_str(), uid, uid), 0);
    fs::permissions(home, mode);
  };
  own(me, kUser, fs::perms(0700));
  own(other, kOther, fs::perms(0700));
  rig.env["HOME"] = me.string();
  EXPECT_EQ(check_as(kUser, rig.inputs()), "allowed\nother\n");

  // Readable, the other account's lock still counts as before.
  fs::permissions(other, fs::perms(0755));
  fs::permissions(other / ".local", fs::perms(0755));
  fs::permissions(other / ".local/share", fs::perms(0755));
  fs::permissions(other / ".local/share/vantrel", fs::perms(0755));
  fs::permissions(other / ".local/share/vantrel/profiles.json", fs::perms(0644));
  EXPECT_EQ(check_as(kUser, rig.inputs()), "refused\n");
  fs::permissions(other, fs::perms(0700));

  // This user's own store made unreadable by this user: a lock may be in it.
  fs::permissions(me / ".local/share/vantrel/profiles.json", fs::perms::none);
  EXPECT_EQ(check_as(kUser, rig.inputs()), "refused\n");
  fs::permissions(me / ".local/share/vantrel/profiles.json", fs::perms(0600));
  fs::permissions(me / ".local/share/vantrel", fs::perms::none);
  EXPECT_EQ(check_as(kUser, rig.inputs()), "refused\n");
}

TEST(TeardownRefusal, HoursAndMinutes) {
  EXPECT_EQ(tr::hhmm_to_minutes("25:99"), 1599);
  EXPECT_EQ(tr::hhmm_to_minutes(" +1 : -5 "), 55);
  for (const char* bad : {"", "10", "+:5", "1a:00", "10:0x", "99999999999999999999:00"})
    EXPECT_FALSE(tr::hhmm_to_minutes(bad).has_value()) << bad;
}

}  // namespace

namespace {

// A start refreshes the user's copy only when the standard tier is in place, the guarded tier is
// not, the carried folder is signed with a known key and its version is newer than the copy's.
TEST(StandardTier, AStartRefreshesAStaleCopyOnlyFromANewerSignedFolder) {
  struct Case {
    const char* name;
    bool standard, guarded, signed_folder;
    const char* installed_version;  // nullptr: the copy has none
    const char* carried_version;    // nullptr: the folder has none
    bool refreshed;
  } cases[] = {
      {"newer and signed", true, false, true, "1.2.0", "1.3", true},
      {"the copy's version unreadable", true, false, true, nullptr, "1.3", true},
      {"equal", true, false, true, "1.3", "1.3.0", false},
      {"older", true, false, true, "1.4", "1.3", false},
      {"the carried version unreadable", true, false, true, "1.2", nullptr, false},
      {"not signed with the known key", true, false, false, "1.2", "1.3", false},
      {"no standard tier", false, false, true, "1.2", "1.3", false},
      {"the guarded tier in place", true, true, true, "1.2", "1.3", false},
  };
  for (const auto& c : cases) {
    Rig rig;
    if (c.carried_version) write(rig.carried / "vantrel.version", std::string(c.carried_version) + "\n");
    if (c.signed_folder) {
      ASSERT_TRUE(ci::sign_folder(rig.carried, ci::testing::test_key().secret_key)) << c.name;
    }
    if (c.standard) {
      write(rig.loc.daemon_unit, "[Service]\n");
      write(rig.loc.daemon, "daemon v1");
    }
    if (c.installed_version)
      write(rig.loc.bin_dir / "vantrel.version", std::string(c.installed_version) + "\n");
    if (c.guarded) {
      rig.put_system(std::string(di::kSystemUnitDir) + "/vantrel-guard.service");
      rig.put_system(std::string(di::kGuardedDir) + "/vantrel-daemon-server");
    }
    auto r = rig.installer->refresh_stale_standard_copy();
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    EXPECT_EQ(*r, c.refreshed) << c.name;
    if (c.refreshed) {
      EXPECT_EQ(read(rig.loc.daemon), "daemon v2") << c.name;
      EXPECT_EQ(read(rig.loc.bin_dir / "vantrel.version"), std::string(c.carried_version) + "\n") << c.name;
    } else if (c.standard) {
      EXPECT_EQ(read(rig.loc.daemon), "daemon v1") << c.name;
    }
  }
}

}  // namespace

namespace {

// The first start of an installed window with no tier in place installs the standard tier; a build
// tree's window (its folder not signed), a tier already in place, or the guarded tier, nothing.
TEST(StandardTier, TheFirstStartOfAnInstalledWindowInstallsTheStandardTier) {
  struct Case {
    const char* name;
    bool signed_folder, standard, guarded, installs;
  } cases[] = {
      {"installed, nothing in place", true, false, false, true},
      {"a build tree's window", false, false, false, false},
      {"the standard tier in place", true, true, false, false},
      {"the guarded tier in place", true, false, true, false},
  };
  for (const auto& c : cases) {
    Rig rig;
    if (c.signed_folder) {
      ASSERT_TRUE(ci::sign_folder(rig.carried, ci::testing::test_key().secret_key)) << c.name;
    }
    if (c.standard) write(rig.loc.daemon_unit, "[Service]\n");
    if (c.guarded) {
      rig.put_system(std::string(di::kSystemUnitDir) + "/vantrel-guard.service");
      rig.put_system(std::string(di::kGuardedDir) + "/vantrel-daemon-server");
    }
    auto r = rig.installer->install_standard_tier_on_first_start();
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    EXPECT_EQ(*r, c.installs) << c.name;
    EXPECT_EQ(fs::exists(rig.loc.daemon), c.installs) << c.name;
    if (c.installs) {
      EXPECT_NE(read(rig.loc.daemon_unit).find("ExecStart="), std::string::npos) << c.name;
    }
  }
}

}  // namespace

namespace {

// A window of a system installation (its folder PREFIX/lib/vantrel, the install's removal beside it
// and its record in /etc/vantrel, a user unit running its daemon).
struct SystemInstallation {
  Rig rig;
  fs::path unit;
  explicit SystemInstallation(const std::string& prefix = "usr/local", bool record = true) {
    rig.carried = rig.root / prefix / "lib/vantrel";
    write(rig.carried / di::kDaemonExecutable, "the prefix's daemon");
    EXPECT_TRUE(ci::sign_folder(rig.carried, ci::testing::test_key().secret_key));
    write(rig.root / prefix / "libexec/vantrel/vantrel-install-system", "the removal");
    if (record) rig.put_system(di::kMakeInstallRecord);
    unit = prefix.starts_with("usr") ? rig.root / prefix / "lib/systemd/user/vantrel-daemon.service"
                                     : rig.root / "etc/systemd/user/vantrel-daemon.service";
    write(unit,
          "[Service]\nExecStart=" + (rig.carried / di::kDaemonExecutable).string() + "\nRestart=always\n");
  }
};

// With a system installation, the standard tier is its unit running its daemon: the first start puts
// nothing into the home and takes away a unit of the home's that would shadow it; a start, a
// refresh, the page's install and removal all leave the home without a daemon.
TEST(StandardTier, ASystemInstallationsUnitIsTheStandardTierAndNothingIsCopiedIntoTheHome) {
  for (const std::string prefix : {"usr/local", "usr", "opt/vantrel"}) {
    SystemInstallation s(prefix);
    auto& rig = s.rig;
    // What an earlier start of the window left: its own unit and copy, which hide the prefix's.
    write(rig.loc.daemon_unit, sm::daemon_unit_text(rig.loc.daemon, rig.loc.log_dir));
    write(rig.loc.daemon, "a copy the user owns");
    auto r = rig.installer->install_standard_tier_on_first_start();
    ASSERT_TRUE(r) << prefix << ": " << r.error().message;
    EXPECT_TRUE(*r) << prefix;
    EXPECT_FALSE(fs::exists(rig.loc.daemon_unit)) << prefix;
    EXPECT_FALSE(fs::exists(rig.loc.bin_dir)) << prefix << ": no daemon under the home";
    const auto calls = rig.user->calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "enable-restart vantrel-daemon.service"), calls.end())
        << prefix;

    // Running already: the next start changes nothing, and nothing is refreshed into the home.
    rig.user->set(std::string(sm::kDaemonUnit), running(s.unit.string()));
    const auto before = rig.user->calls().size();
    r = rig.installer->install_standard_tier_on_first_start();
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r) << prefix;
    write(rig.carried / "vantrel.version", "9.9\n");
    auto refreshed = rig.installer->refresh_stale_standard_copy();
    ASSERT_TRUE(refreshed);
    EXPECT_FALSE(*refreshed) << prefix;
    EXPECT_FALSE(fs::exists(rig.loc.bin_dir)) << prefix;

    auto st = rig.installer->daemon_status();
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->launch_agent_installed) << prefix;
    EXPECT_EQ(st->persistence_mode, "launchAgent") << prefix;
    EXPECT_EQ(st->plist_path, s.unit.string()) << prefix;
    EXPECT_EQ(st->daemon_path, (rig.carried / di::kDaemonExecutable).string()) << prefix;

    // The page's install restarts the prefix's unit; its removal stops it, after the lock check.
    ASSERT_TRUE(rig.installer->install_launch_agent_files());
    EXPECT_FALSE(fs::exists(rig.loc.bin_dir)) << prefix;
    EXPECT_GT(rig.user->calls().size(), before) << prefix;
    EXPECT_EQ(rig.user->calls().back(), "enable-restart vantrel-daemon.service") << prefix;
    rig.refusal = "locked";
    EXPECT_FALSE(rig.installer->uninstall_launch_agent());
    rig.refusal.reset();
    ASSERT_TRUE(rig.installer->uninstall_launch_agent());
    EXPECT_EQ(rig.user->calls().back(), "disable-stop vantrel-daemon.service") << prefix;
    EXPECT_TRUE(fs::exists(s.unit)) << prefix << ": root's unit stays";
  }
}

// A window run from a build or a read-only mount keeps its own copy in the home: no install record,
// or a unit that runs some other daemon, is no system installation of this folder.
TEST(StandardTier, WithoutASystemInstallationOfItsFolderTheWindowCopiesTheDaemon) {
  struct Case {
    const char* name;
    bool record;
    bool other_daemon;
  } cases[] = {{"no install record", false, false}, {"the unit runs another daemon", true, true}};
  for (const auto& c : cases) {
    SystemInstallation s("usr/local", c.record);
    if (c.other_daemon) write(s.unit, "[Service]\nExecStart=/opt/elsewhere/vantrel-daemon-server\n");
    auto r = s.rig.installer->install_standard_tier_on_first_start();
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    EXPECT_TRUE(*r) << c.name;
    EXPECT_EQ(read(s.rig.loc.daemon), "the prefix's daemon") << c.name;
    EXPECT_TRUE(fs::exists(s.rig.loc.daemon_unit)) << c.name;
  }
}

}  // namespace
