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
      {"HOME=/home/u", "VANTREL_PRIVILEGED_GRPC_ADDR=https://127.0.0.1:1", "VANTREL_MTLS_DIR=/tmp/m",
       "VANTREL_DAEMON_EXECUTOR=test", "TZ=Pacific/Kiritimati", "VANTREL_LOG=debug"},
      false);
  EXPECT_EQ(v.kept, (std::vector<std::string>{"HOME=/home/u", "VANTREL_LOG=debug"}));
  EXPECT_EQ(v.dropped, (std::vector<std::string>{"VANTREL_PRIVILEGED_GRPC_ADDR", "VANTREL_MTLS_DIR",
                                                 "VANTREL_DAEMON_EXECUTOR", "TZ"}));
  // Dropped before anything reads them: no fresh start is needed for these.
  EXPECT_FALSE(v.start_again);
}

TEST(CleanStartInstalled, TheNamespaceSwitchIsNotHonoured) {
  EXPECT_TRUE(cs::namespace_refusal({4026532400, cs::kInitialPidNamespace}, false, true));
}

}  // namespace
