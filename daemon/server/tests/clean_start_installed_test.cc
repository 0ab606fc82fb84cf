// The daemon's first step as an installed build compiles it: the settings that would point it at
// another root helper or other certificates, run it without enforcement or move its hours are
// dropped with the loader's, and the development switch for namespaces is not honoured.
#include <gtest/gtest.h>

#include "daemon/server/clean_start.h"

namespace {

namespace cs = vantrel_daemon_server::clean_start;

TEST(CleanStartInstalled, TheSettingsThatWeakenEnforcementAreDropped) {
  ASSERT_FALSE(cs::is_development_build());
  const auto v = cs::judge_environment(
      {"LANG=C.UTF-8", "VANTREL_PRIVILEGED_GRPC_ADDR=https://127.0.0.1:1", "VANTREL_MTLS_DIR=/tmp/m",
       "VANTREL_DAEMON_EXECUTOR=test", "TZ=Pacific/Kiritimati", "VANTREL_LOG=debug"},
      false);
  EXPECT_EQ(v.kept, (std::vector<std::string>{"LANG=C.UTF-8", "VANTREL_LOG=debug"}));
  EXPECT_EQ(v.dropped, (std::vector<std::string>{"VANTREL_PRIVILEGED_GRPC_ADDR", "VANTREL_MTLS_DIR",
                                                 "VANTREL_DAEMON_EXECUTOR", "TZ"}));
  // Dropped before anything reads them: no fresh start is needed for these.
  EXPECT_FALSE(v.start_again);
}

TEST(CleanStartInstalled, HomeFoldersAndSearchPathComeFromTheAccountNotTheEnvironment) {
  const auto v = cs::judge_environment(
      {"HOME=/home/u/empty", "XDG_DATA_HOME=/home/u/empty", "XDG_CONFIG_HOME=/tmp/c",
       "XDG_RUNTIME_DIR=/tmp/r", "XDG_FUTURE_HOME=/x", "PATH=/home/u/bin:/usr/bin",
       "DBUS_SESSION_BUS_ADDRESS=unix:path=/tmp/bus", "OPENSSL_CONF=/home/u/engine.cnf",
       "GRPC_DEFAULT_SSL_ROOTS_FILE_PATH=/home/u/ca.pem", "TZDIR=/home/u/zones", "DISPLAY=:0",
       "WAYLAND_DISPLAY=wayland-0", "NOTIFY_SOCKET=/run/user/1000/systemd/notify"},
      false);
  EXPECT_EQ(v.kept, (std::vector<std::string>{"DISPLAY=:0", "WAYLAND_DISPLAY=wayland-0",
                                              "NOTIFY_SOCKET=/run/user/1000/systemd/notify"}));
  EXPECT_FALSE(v.start_again);

  EXPECT_EQ(cs::account_environment(1000, "/home/u", true, true),
            (std::vector<std::string>{"HOME=/home/u", "PATH=" + std::string(cs::kSystemPath),
                                      "XDG_RUNTIME_DIR=/run/user/1000",
                                      "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus"}));
  // No runtime folder of the user's: the paths layer's own fallback, and no bus.
  EXPECT_EQ(cs::account_environment(1000, "/home/u", false, true),
            (std::vector<std::string>{"HOME=/home/u", "PATH=" + std::string(cs::kSystemPath)}));
  // No home the account database knows: the daemon cannot tell where its profiles are.
  EXPECT_EQ(cs::account_environment(1000, std::nullopt, true, true), std::nullopt);
  EXPECT_EQ(cs::account_environment(1000, std::string("relative"), true, true), std::nullopt);
}

TEST(CleanStartInstalled, TheNamespaceSwitchIsNotHonoured) {
  EXPECT_TRUE(cs::namespace_refusal({4026532400, cs::kInitialPidNamespace}, false, true));
}

}  // namespace
