// A local edit that lands while a round's push or pull is on the wire: whatever the cloud answers,
// or fails to answer, the cloud's copy of this device's older write never takes the edit back.
//
// The scenario: a locked profile is switched off here (a partner's approval paid for it) and the
// round pushing the "off" runs; while it runs the user switches the profile on again. The "on" was
// acknowledged to the user, so after the rounds settle the profile is on, here and in the cloud.
#include <gtest/gtest.h>

#include "sync/engine/testing/log_capture.h"
#include "sync/engine/tests/engine_fixture.h"

namespace {

using namespace vantrel_sync::engine;
using namespace vantrel_sync::engine::testing;

// Where the user's edit lands.
enum class At {
  PushFirstInFlight,          // the push-first request is on the wire and lands
  PushFirstAnswerLost,        // it lands, but its answer never comes back
  PullAfterPushFirst,         // the pull that follows push-first is on the wire
  PushFirstSettling,          // between push-first's answer and its settling of the row
  MainPushInFlight,           // a pending list edit makes the profile wait for the main push
  MainPushAnswerLost,         // the main push lands, its answer is lost
  PullBeforeMainPushInFlight  // the pull ahead of the main push is on the wire
};

struct Case {
  const char* name;
  At at;
};

class InFlightEdit : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { device_.env.transport = cloud_.factory(); }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  FullSync round() { return device_.round(rt_, token_store()); }

  vantrel_runtime::Runtime rt_{{.name = "in-flight", .worker_threads = 2}};
  std::filesystem::path dir_ = scratch_dir("in-flight");
  Device device_{dir_};
  ModelCloud cloud_;
};

TEST_P(InFlightEdit, TheUsersEditSurvivesTheRoundThatPushesTheOlderOne) {
  const At at = GetParam().at;
  LogCapture log;
  MemoryCatalog& catalog = device_.catalog;
  const Profile on = locked(profile("p", {"site.test"}));
  Profile off = on;
  off.enabled = false;

  catalog.put_profile(on, true);
  ASSERT_FALSE(round().error);
  ASSERT_TRUE(catalog.pending_profiles().empty());
  ASSERT_TRUE(cloud_.account.profiles.at("p").profile.enabled());

  // The approval is paid: the profile goes off here, pending its push.
  catalog.put_profile(off, true);
  const bool main_push =
      at == At::MainPushInFlight || at == At::MainPushAnswerLost || at == At::PullBeforeMainPushInFlight;
  if (main_push) catalog.put_list(list("l", {"x.test"}), true);  // push-first waits for the main push

  auto switch_on = [&catalog, &on] { catalog.put_profile(on, true); };
  using PushAnswer = std::expected<pb::PushChangesResponse, std::string>;
  auto landing_push = [switch_on](bool lose) {
    return [switch_on, lose](fake::Account& a, const pb::PushChangesRequest& r) -> PushAnswer {
      bool changed = false;
      auto answer = fake::push(a, r, &changed);
      switch_on();
      if (lose) return std::unexpected(std::string("push_changes: DEADLINE_EXCEEDED: Deadline Exceeded"));
      return answer;
    };
  };
  switch (at) {
    case At::PushFirstInFlight:
    case At::MainPushInFlight:
      cloud_.push_scripts.push_back(landing_push(false));
      break;
    case At::PushFirstAnswerLost:
    case At::MainPushAnswerLost:
      cloud_.push_scripts.push_back(landing_push(true));
      break;
    case At::PullAfterPushFirst:
    case At::PullBeforeMainPushInFlight:
      cloud_.pull_scripts.push_back([switch_on](fake::Account& a, const pb::PullChangesRequest& r)
                                        -> std::expected<pb::PullChangesResponse, std::string> {
        switch_on();
        return fake::pull(a, r);
      });
      break;
    case At::PushFirstSettling: {
      bool once = true;
      catalog.before_change = [&catalog, &on, once](const std::string& id) mutable {
        if (id != "p" || !once) return;
        once = false;
        catalog.put_profile(on, true);
      };
      break;
    }
  }

  (void)round();  // a lost answer fails this round; the next ones recover
  catalog.before_change = nullptr;
  ASSERT_EQ(catalog.profiles().at("p"), on) << "the round took the user's edit back";
  for (int i = 0; i < 3 && !catalog.pending_profiles().empty(); ++i) ASSERT_FALSE(round().error);

  EXPECT_EQ(catalog.profiles().at("p"), on);
  EXPECT_TRUE(catalog.pending_profiles().empty());
  EXPECT_TRUE(cloud_.account.profiles.at("p").profile.enabled());
  // A later round with nothing new keeps it so.
  ASSERT_FALSE(round().error);
  EXPECT_EQ(catalog.profiles().at("p"), on);
  EXPECT_TRUE(cloud_.account.profiles.at("p").profile.enabled());
  if (HasFailure())
    for (const auto& e : log.events())
      if (e.message.starts_with("cloud_sync")) ADD_FAILURE() << "logged: " << e.message;
}

INSTANTIATE_TEST_SUITE_P(EveryPointOfTheRound, InFlightEdit,
                         ::testing::Values(Case{"PushFirstInFlight", At::PushFirstInFlight},
                                           Case{"PushFirstAnswerLost", At::PushFirstAnswerLost},
                                           Case{"PullAfterPushFirst", At::PullAfterPushFirst},
                                           Case{"PushFirstSettling", At::PushFirstSettling},
                                           Case{"MainPushInFlight", At::MainPushInFlight},
                                           Case{"MainPushAnswerLost", At::MainPushAnswerLost},
                                           Case{"PullBeforeMainPushInFlight",
                                                At::PullBeforeMainPushInFlight}),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// A block list's edit undone while the push carrying it lands with its answer lost: the next pull
// brings the device's own write back, and the list stays as the user left it.
TEST(InFlightListEdit, AnEditBackToTheBaseWhileItsLostPushLandsIsKept) {
  vantrel_runtime::Runtime rt{{.name = "in-flight-list", .worker_threads = 2}};
  const auto dir = scratch_dir("in-flight-list");
  Device device{dir};
  ModelCloud cloud;
  device.env.transport = cloud.factory();
  MemoryCatalog& catalog = device.catalog;
  const BlockList before = list("l", {"a.test"});
  BlockList grown = before;
  grown.entries.push_back("b.test");

  catalog.put_list(before, true);
  ASSERT_FALSE(device.round(rt, token_store()).error);
  catalog.put_list(grown, true);
  cloud.push_scripts.push_back([&catalog, &before](fake::Account& a, const pb::PushChangesRequest& r)
                                   -> std::expected<pb::PushChangesResponse, std::string> {
    bool changed = false;
    (void)fake::push(a, r, &changed);
    catalog.put_list(before, true);  // the user takes the entry out again
    return std::unexpected(std::string("push_changes: UNAVAILABLE: the connection was lost"));
  });
  ASSERT_TRUE(device.round(rt, token_store()).error);
  for (int i = 0; i < 3 && !catalog.pending_lists().empty(); ++i)
    ASSERT_FALSE(device.round(rt, token_store()).error);

  EXPECT_EQ(catalog.lists().at("l"), before);
  EXPECT_TRUE(catalog.pending_lists().empty());
  EXPECT_EQ(cloud.account.lists.at("l").list.entries_size(), 1);
  std::filesystem::remove_all(dir);
}

}  // namespace
