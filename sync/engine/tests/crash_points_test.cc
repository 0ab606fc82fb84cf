// A process killed between two steps of a round: whatever point it dies at, the next start, from what
// is on disk (the catalog and the checkpoint), keeps every edit the user was told was saved.
//
// The scenario: a profile is renamed and the round pushing the name runs; while its push is on the
// wire the user renames it again. The round ends at one point (a table of every point a round
// passes), as a crash would, and later rounds start from the saved checkpoint alone.
#include <gtest/gtest.h>

#include "sync/engine/testing/log_capture.h"
#include "sync/engine/tests/engine_fixture.h"

namespace {

using namespace vantrel_sync::engine;
using namespace vantrel_sync::engine::testing;

struct Case {
  const char* name;
  RoundPoint point;
  bool with_list;  // a pending list edit too: the profile waits for the main push, not push-first
};
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class CrashPoint : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { device_.env.transport = cloud_.factory(); }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  FullSync round() { return device_.round(rt_, token_store()); }

  vantrel_runtime::Runtime rt_{{.name = "crash-points", .worker_threads = 2}};
  std::filesystem::path dir_ = scratch_dir("crash-points");
  Device device_{dir_};
  ModelCloud cloud_;
};

TEST_P(CrashPoint, ARenameMadeWhileTheOlderOneIsPushedSurvivesACrashThere) {
  const Case c = GetParam();
  LogCapture log;
  MemoryCatalog& catalog = device_.catalog;
  Profile p = profile("p", {"site.test"});
  p.name = "first";
  catalog.put_profile(p, true);
  ASSERT_FALSE(round().error);
  ASSERT_TRUE(catalog.pending_profiles().empty());

  Profile second = p, third = p;
  second.name = "second";
  third.name = "third";
  catalog.put_profile(second, true);
  if (c.with_list) catalog.put_list(list("l", {"x.test"}), true);
  // The push carrying "second" lands, and "third" is saved here while its answer is on the way.
  cloud_.push_scripts.push_back([&catalog, third](fake::Account& a, const pb::PushChangesRequest& r)
                                    -> std::expected<pb::PushChangesResponse, std::string> {
    bool changed = false;
    auto answer = fake::push(a, r, &changed);
    catalog.put_profile(third, true);
    return answer;
  });
  bool stopped = false;
  device_.env.stop_at = [&stopped, at = c.point](RoundPoint point) {
    if (stopped || point != at) return false;
    stopped = true;
    return true;
  };
  (void)round();
  ASSERT_TRUE(stopped) << "the round never reached the point";
  device_.env.stop_at = nullptr;

  // Started again from disk: a few rounds settle everything.
  for (int i = 0; i < 4 && (!catalog.pending_profiles().empty() || !catalog.pending_lists().empty()); ++i)
    ASSERT_FALSE(round().error);
  EXPECT_TRUE(catalog.pending_profiles().empty());
  EXPECT_EQ(catalog.profiles().at("p").name, "third") << "the crash took the user's rename back";
  EXPECT_EQ(cloud_.account.profiles.at("p").profile.name(), "third");
  for (const auto& e : log.events())
    EXPECT_EQ(e.message.find("CONCURRENT EDIT"), std::string::npos) << "logged: " << e.message;
}

INSTANTIATE_TEST_SUITE_P(EveryPointOfTheRound, CrashPoint,
                         ::testing::Values(Case{"PushFirstReady", RoundPoint::PushFirstReady, false},
                                           Case{"PushFirstAnswered", RoundPoint::PushFirstAnswered, false},
                                           Case{"PushFirstSettled", RoundPoint::PushFirstSettled, false},
                                           Case{"PullAnsweredAfterPushFirst", RoundPoint::PullAnswered,
                                                false},
                                           Case{"PullAppliedAfterPushFirst", RoundPoint::PullApplied, false},
                                           Case{"PullAnswered", RoundPoint::PullAnswered, true},
                                           Case{"PullApplied", RoundPoint::PullApplied, true},
                                           Case{"PushReady", RoundPoint::PushReady, true},
                                           Case{"PushAnswered", RoundPoint::PushAnswered, true},
                                           Case{"PushSettled", RoundPoint::PushSettled, true}),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
