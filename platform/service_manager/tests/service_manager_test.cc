#include "platform/service_manager/service_manager.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string_view>
#include <vector>

#include "platform/service_manager/guard_hold.h"
#include "platform/service_manager/notify.h"
#include "platform/service_manager/unit_files.h"
#include "platform/tool.h"
#include "shared/daemon_shared/tests/temp_dir.h"

namespace sm = vantrel_platform::service_manager;
namespace fs = std::filesystem;

namespace {

using vantrel_daemon_shared::testing::TempDir;

void write(const fs::path& p, const std::string& text) {
  std::ofstream(p) << text;
}

// systemd's own offline check of a unit file, in the scope the unit is meant for.
vantrel_platform::ToolOutput verify(const TempDir& dir, const std::string& name, const std::string& text) {
  write(dir.path() / name, text);
  fs::create_directories(dir.path() / "rt");
  fs::permissions(dir.path() / "rt", fs::perms::owner_all);
  auto out = vantrel_platform::run_tool(
      "/usr/bin/env", {"XDG_RUNTIME_DIR=" + (dir.path() / "rt").string(), "/usr/bin/systemd-analyze",
                       "--user", "verify", "--man=no", (dir.path() / name).string()});
  EXPECT_TRUE(out.has_value());
  return out ? *out : vantrel_platform::ToolOutput{};
}

TEST(UnitFiles, SystemdAcceptsBothUnitsEvenForPathsWithBlanksAndPercent) {
  if (!vantrel_platform::tool_exists("/usr/bin/systemd-analyze"))
    GTEST_SKIP() << "systemd-analyze is not installed";
  TempDir dir;
  for (const std::string name : {"plain", "with blank", "per%cent"}) {
    const fs::path exe = dir.path() / name;
    fs::copy_file("/bin/true", exe, fs::copy_options::overwrite_existing);
    auto d = verify(dir, std::string(sm::kDaemonUnit), sm::daemon_unit_text(exe, dir.path() / "logs"));
    EXPECT_TRUE(d.success) << name << ": " << d.err << d.out;
    auto a = verify(dir, std::string(sm::kLocationAgentUnit), sm::location_agent_unit_text(exe));
    EXPECT_TRUE(a.success) << name << ": " << a.err << a.out;
  }
  // The check is real: a unit naming a program that is not there is refused.
  auto missing =
      verify(dir, std::string(sm::kDaemonUnit), sm::daemon_unit_text(dir.path() / "nowhere", dir.path()));
  EXPECT_FALSE(missing.success);
}

TEST(UnitFiles, DaemonUnitRestartsAlwaysAndWatchesItsKeepAlives) {
  const auto t = sm::daemon_unit_text("/home/u/.local/lib/vantrel/vantrel-daemon-server", "/home/u/logs");
  for (const char* line : {"Type=notify\n", "Restart=always\n", "RestartSec=1\n", "WatchdogSec=10\n",
                           "StartLimitIntervalSec=0\n", "WantedBy=default.target\n",
                           "StandardOutput=append:/home/u/logs/daemon.log\n"})
    EXPECT_NE(t.find(line), std::string::npos) << line;
  EXPECT_NE(sm::location_agent_unit_text("/x").find("Restart=on-failure\n"), std::string::npos);
}

TEST(ServiceManager, ShowOutputIsRead) {
  const auto s = sm::parse_show(
      "LoadState=loaded\nActiveState=activating\nUnitFileState=masked-runtime\nFragmentPath=/a "
      "b/x.service\r\n");
  EXPECT_TRUE(s.loaded);
  EXPECT_TRUE(s.active);
  EXPECT_TRUE(s.masked());
  EXPECT_FALSE(s.enabled());
  EXPECT_EQ(s.fragment_path, "/a b/x.service");
  const auto gone = sm::parse_show("LoadState=not-found\nActiveState=inactive\nUnitFileState=\n");
  EXPECT_FALSE(gone.loaded);
  EXPECT_FALSE(gone.active);
  EXPECT_TRUE(sm::parse_show("UnitFileState=enabled\n").enabled());
}

// A fake systemctl that logs its arguments and answers `show` from a file.
TEST(ServiceManager, SystemctlIsCalledWithTheUserScopeAndAnArgumentVector) {
  TempDir dir;
  const fs::path tool = dir.path() / "systemctl";
  write(
      tool,
      "#!/bin/sh\nprintf '%s|' \"$@\" >> '" + (dir.path() / "log").string() + "'\necho >> '" +
          (dir.path() / "log").string() +
          "'\ncase \"$2\" in show) echo LoadState=loaded; echo ActiveState=active;; enable) exit 3;; esac\n");
  fs::permissions(tool, fs::perms::owner_all);
  sm::Systemctl user(sm::Scope::User, tool.string());
  auto s = user.show("vantrel-daemon.service");
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->loaded && s->active);
  EXPECT_FALSE(user.enable_and_restart("x; rm -rf /").has_value());
  std::ifstream in(dir.path() / "log");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(all.find("--user|show|-p|LoadState|"), std::string::npos) << all;
  EXPECT_NE(all.find("--user|enable|--|x; rm -rf /|"), std::string::npos) << all;
}

// The desktop application hands its display to the user's manager: only the variables it has.
TEST(ServiceManager, TheDisplayVariablesSetAreImportedAndAMissingManagerIsAnError) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {}},
      {{{"DISPLAY", ":1"}}, {"import-environment DISPLAY"}},
      {{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", "wayland-0"}}, {"import-environment WAYLAND_DISPLAY"}},
      {{{"WAYLAND_DISPLAY", "wayland-0"}, {"XAUTHORITY", "/run/user/1000/xauth"}, {"DISPLAY", ":0"}},
       {"import-environment DISPLAY XAUTHORITY WAYLAND_DISPLAY"}},
  };
  for (const auto& c : cases) {
    sm::FakeServiceManager units;
    auto getenv = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_TRUE(sm::import_display_environment(units, getenv).has_value());
    EXPECT_EQ(units.calls(), c.want);
  }

  TempDir dir;
  const fs::path tool = dir.path() / "systemctl";
  const fs::path log = dir.path() / "log";
  write(tool, "#!/bin/sh\nprintf '%s|' \"$@\" > '" + log.string() + "'\nprintf '%s' \"$DISPLAY\" >> '" +
                  log.string() + "'\n[ -e '" + (dir.path() / "no-bus").string() +
                  "' ] && { echo 'Failed to connect to bus: No medium found' >&2; exit 1; }\nexit 0\n");
  fs::permissions(tool, fs::perms::owner_all);
  sm::Systemctl user(sm::Scope::User, tool.string());
  auto getenv = [](const char* name) -> const char* {
    return std::string_view(name) == "DISPLAY" ? ":7" : nullptr;
  };
  ::setenv("DISPLAY", ":7", 1);
  EXPECT_TRUE(sm::import_display_environment(user, getenv).has_value());
  {
    std::ifstream in(log);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(all, "--user|import-environment|--|DISPLAY|:7");
  }
  write(dir.path() / "no-bus", "");
  auto failed = sm::import_display_environment(user, getenv);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message.find("Failed to connect to bus"), std::string::npos)
      << failed.error().message;
}

TEST(Notify, ReadinessReachesTheManagersSocketAndTheWatchdogPeriodIsRead) {
  TempDir dir;
  const std::string path = (dir.path() / "notify").string();
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  EXPECT_TRUE(sm::notify_manager("READY=1"));
  char buf[64] = {};
  EXPECT_EQ(::recv(fd, buf, sizeof buf, MSG_DONTWAIT), 7);
  EXPECT_STREQ(buf, "READY=1");
  ::close(fd);
  ::setenv("NOTIFY_SOCKET", "relative", 1);
  EXPECT_FALSE(sm::notify_manager("READY=1"));
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(sm::notify_manager("READY=1"));

  struct Case {
    const char* usec;
    const char* pid;  // nullptr: unset; "self": this process
    std::optional<long long> want;
  } cases[] = {{"10000000", nullptr, 10000000}, {"10000000", "self", 10000000},
               {"10000000", "1", std::nullopt}, {"0", nullptr, std::nullopt},
               {"ten", nullptr, std::nullopt},  {nullptr, nullptr, std::nullopt}};
  for (const auto& c : cases) {
    c.usec ? ::setenv("WATCHDOG_USEC", c.usec, 1) : ::unsetenv("WATCHDOG_USEC");
    if (c.pid == nullptr)
      ::unsetenv("WATCHDOG_PID");
    else
      ::setenv("WATCHDOG_PID", std::string(c.pid) == "self" ? std::to_string(::getpid()).c_str() : c.pid, 1);
    auto got = sm::watchdog_interval();
    EXPECT_EQ(got ? std::optional<long long>(got->count()) : std::nullopt, c.want)
        << (c.usec ? c.usec : "unset");
  }
  ::unsetenv("WATCHDOG_USEC");
  ::unsetenv("WATCHDOG_PID");
}

}  // namespace

namespace {

TEST(GuardHold, OnlyTheGuardedCopyWithRootsUnitsInPlaceIsHeld) {
  TempDir dir;
  sm::GuardHoldView v;
  v.guarded_daemon = dir.path() / "guarded/vantrel-daemon-server";
  v.guard_unit = dir.path() / "vantrel-guard.service";
  v.user_unit = dir.path() / "user-vantrel-daemon.service";
  fs::create_directories(v.guarded_daemon.parent_path());
  for (const auto& p : {v.guarded_daemon, v.guard_unit, v.user_unit}) write(p, "x");
  v.self_exe = v.guarded_daemon;
  bool owned = true;
  v.system_owned = [&](const struct stat&) { return owned; };
  EXPECT_TRUE(sm::guard_holds_this_daemon(v));
  owned = false;  // a copy the user could change
  EXPECT_FALSE(sm::guard_holds_this_daemon(v));
  owned = true;
  // A user's own copy of the same program is not held, nor a link to the guarded one.
  v.self_exe = dir.path() / "copy";
  write(v.self_exe, "x");
  EXPECT_FALSE(sm::guard_holds_this_daemon(v));
  v.self_exe = v.guarded_daemon;
  fs::remove(v.guard_unit);
  EXPECT_FALSE(sm::guard_holds_this_daemon(v));
  fs::create_symlink(v.user_unit, v.guard_unit);
  EXPECT_FALSE(sm::guard_holds_this_daemon(v));
  // This test process runs from the build tree: not held.
  EXPECT_FALSE(sm::guard_holds_this_daemon());
}

}  // namespace
