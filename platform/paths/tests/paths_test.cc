#include "platform/paths/paths.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "platform/paths/fake_paths.h"

namespace vantrel_platform::paths {
namespace {

struct Machine {
  std::map<std::string, std::string> env;
  uid_t uid = 501;
  std::optional<std::string> db_home = "/home/db";
  bool run_user_exists = false;

  LinuxPaths paths() const {
    SystemView v;
    v.getenv = [env = env](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    v.real_uid = [uid = uid] { return uid; };
    v.user_db_home = [home = db_home](uid_t) { return home; };
    v.is_directory = [exists = run_user_exists](const fs::path&) { return exists; };
    return LinuxPaths(std::move(v));
  }
};

TEST(PathsTest, SystemStateAndMtls) {
  Machine m;
  EXPECT_EQ(m.paths().system_state_dir(), "/var/lib/vantrel");
  EXPECT_EQ(m.paths().mtls_dir(), "/var/lib/vantrel/mtls");
  m.env["VANTREL_MTLS_DIR"] = " \t/opt/m tls\n";
  EXPECT_EQ(m.paths().mtls_dir(), "/opt/m tls");
  m.env["VANTREL_MTLS_DIR"] = "   ";
  EXPECT_EQ(m.paths().mtls_dir(), "/var/lib/vantrel/mtls");
  m.env["VANTREL_MTLS_DIR"] = "/bad\xff";
  EXPECT_EQ(m.paths().mtls_dir(), "/var/lib/vantrel/mtls") << "not valid UTF-8 counts as unset";
}

TEST(PathsTest, RuntimeDirectoryAndSockets) {
  Machine m;
  EXPECT_EQ(m.paths().runtime_dir(), "/tmp/vantrel-501");
  EXPECT_EQ(m.paths().socket_path(Socket::Daemon), "/tmp/vantrel-501/daemon.sock");
  m.run_user_exists = true;
  EXPECT_EQ(m.paths().runtime_dir(), "/run/user/501/vantrel");
  m.env["XDG_RUNTIME_DIR"] = "  /run/x \t";
  EXPECT_EQ(m.paths().runtime_dir(), "/run/x/vantrel");
  EXPECT_EQ(m.paths().socket_path(Socket::BrowserBridge), "/run/x/vantrel/bridge.sock");
  EXPECT_EQ(m.paths().socket_path(Socket::LocationAgent), "/run/x/vantrel/location-agent.sock");
  m.env["XDG_RUNTIME_DIR"] = "   ";
  EXPECT_EQ(m.paths().runtime_dir(), "/run/user/501/vantrel") << "a blank value is ignored";
  m.env["VANTREL_DAEMON_SOCK"] = " /tmp/dev.sock ";
  EXPECT_EQ(m.paths().socket_path(Socket::Daemon), "/tmp/dev.sock");
  m.env["VANTREL_BROWSER_BRIDGE_SOCK"] = "rel/bridge";
  EXPECT_EQ(m.paths().socket_path(Socket::BrowserBridge), "rel/bridge") << "used unchanged";
  m.env["VANTREL_LOCATION_AGENT_SOCK"] = "\xc3";
  EXPECT_EQ(m.paths().socket_path(Socket::LocationAgent), "/run/user/501/vantrel/location-agent.sock");
}

TEST(PathsTest, DaemonTreeByLayout) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<std::string> db_home;
    std::optional<DaemonDirs> want;
  };
  const std::vector<Case> cases = {
      {"instance dir, trimmed",
       {{"VANTREL_DAEMON_INSTANCE_DIR", "  /srv/inst \t"}, {"HOME", "/home/u"}},
       "/home/db",
       DaemonDirs{"/srv/inst/data", "/srv/inst/config", "/srv/inst/config/crypto"}},
      {"relative instance dir stays relative",
       {{"VANTREL_DAEMON_INSTANCE_DIR", "inst"}},
       std::nullopt,
       DaemonDirs{"inst/data", "inst/config", "inst/config/crypto"}},
      {"blank instance dir falls back to home",
       {{"VANTREL_DAEMON_INSTANCE_DIR", "  "}, {"HOME", "/home/u"}},
       std::nullopt,
       DaemonDirs{"/home/u/.local/share/vantrel", "/home/u/.config/vantrel_daemon",
                  "/home/u/.config/vantrel_daemon/crypto"}},
      {"XDG folders do not move it: an installed daemon starts without them",
       {{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/x/data"}, {"XDG_CONFIG_HOME", "/x/cfg"}},
       std::nullopt,
       DaemonDirs{"/home/u/.local/share/vantrel", "/home/u/.config/vantrel_daemon",
                  "/home/u/.config/vantrel_daemon/crypto"}},
      {"relative XDG folders are ignored",
       {{"HOME", "/home/u"}, {"XDG_DATA_HOME", "x"}, {"XDG_CONFIG_HOME", "y"}},
       std::nullopt,
       DaemonDirs{"/home/u/.local/share/vantrel", "/home/u/.config/vantrel_daemon",
                  "/home/u/.config/vantrel_daemon/crypto"}},
      {"no HOME: the user database",
       {},
       "/home/db",
       DaemonDirs{"/home/db/.local/share/vantrel", "/home/db/.config/vantrel_daemon",
                  "/home/db/.config/vantrel_daemon/crypto"}},
      {"relative HOME: the user database",
       {{"HOME", "home/u"}},
       "/home/db",
       DaemonDirs{"/home/db/.local/share/vantrel", "/home/db/.config/vantrel_daemon",
                  "/home/db/.config/vantrel_daemon/crypto"}},
      {"no home at all", {{"HOME", ""}}, std::nullopt, std::nullopt},
      {"XDG folders without a home give none",
       {{"XDG_DATA_HOME", "/x/data"}, {"XDG_CONFIG_HOME", "/x/cfg"}, {"HOME", ""}},
       std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    Machine m;
    m.env = c.env;
    m.db_home = c.db_home;
    auto got = m.paths().daemon_dirs();
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->data, c.want->data) << c.name;
    EXPECT_EQ(got->config, c.want->config) << c.name;
    EXPECT_EQ(got->crypto, c.want->crypto) << c.name;
  }
}

TEST(PathsTest, DesktopConfiguration) {
  Machine m;
  m.env["HOME"] = "/home/u";
  EXPECT_EQ(m.paths().app_config_dir(), fs::path("/home/u/.config/com.vantrel.vantrelui"));
  // Where the daemon, started without the XDG variables, and every other process look too.
  m.env["XDG_CONFIG_HOME"] = "/cfg";
  EXPECT_EQ(m.paths().app_config_dir(), fs::path("/home/u/.config/com.vantrel.vantrelui"));
  // The moved folder is still known, for what an earlier build wrote there.
  EXPECT_EQ(m.paths().moved_base("XDG_CONFIG_HOME", ".config"), fs::path("/cfg"));
  m.env["XDG_CONFIG_HOME"] = "/home/u/.config/";
  EXPECT_EQ(m.paths().moved_base("XDG_CONFIG_HOME", ".config"), std::nullopt) << "the default is no move";
  m.env["XDG_CONFIG_HOME"] = "cfg";
  EXPECT_EQ(m.paths().moved_base("XDG_CONFIG_HOME", ".config"), std::nullopt) << "relative: ignored";
  m.env.erase("XDG_CONFIG_HOME");
  EXPECT_EQ(m.paths().moved_base("XDG_CONFIG_HOME", ".config"), std::nullopt);
  m.env.clear();
  m.db_home.reset();
  EXPECT_EQ(m.paths().app_config_dir(), std::nullopt);
}

TEST(PathsTest, FakeKeepsEverythingUnderItsRoot) {
  FakePaths f("/tmp/t");
  const Paths& p = f;
  EXPECT_EQ(p.mtls_dir(), "/tmp/t/system/mtls");
  EXPECT_EQ(p.socket_path(Socket::Daemon), "/tmp/t/run/daemon.sock");
  f.daemon.reset();
  EXPECT_EQ(p.daemon_dirs().has_value(), false);
}

// A thread nothing joins may ask for the process's paths while the process exits: the shared
// instance outlives the exit handlers. The handler registered first runs after every later
// static's destructor, and holds the exit there while the thread keeps asking.
TEST(PathsDeathTest, TheProcessPathsServeAThreadStillRunningWhileTheProcessExits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static std::atomic<bool> asking{false};
        std::atexit([] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); });
        (void)process_paths().home_dir();
        std::thread([] {
          for (;;) {
            (void)process_paths().home_dir();
            asking = true;
          }
        }).detach();
        while (!asking) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vantrel_platform::paths
