// How the helper's DNS policy, its restore paths, the watchdog and start-up raise and lower the
// DNS steering (over the scriptable packet filter).
#include <gtest/gtest.h>

#include "platform/packet_filter/fake_packet_filter.h"
#include "privileged/tests/server_harness.h"

namespace pf = vantrel_platform::packet_filter;
using vantrel_privileged::testing::Harness;

TEST(HelperDnsSteering, FollowsThePolicyEveryRestoreAndTheWatchdog) {
  Harness h;
  auto steered = [&] { return h.filter->steering.present; };

  EXPECT_FALSE(steered());
  EXPECT_TRUE(h.server->apply_dns_policy({"blocked.example"}, {}).ok);
  EXPECT_TRUE(steered());
  EXPECT_TRUE(h.server->apply_dns_policy({}, {{"a.example", "b.example"}}).ok);  // remaps alone count
  EXPECT_TRUE(steered());
  EXPECT_TRUE(h.server->apply_dns_policy({}, {}).ok);  // an empty policy is none
  EXPECT_FALSE(steered());

  EXPECT_TRUE(h.server->apply_dns_policy({"blocked.example"}, {}).ok);
  EXPECT_TRUE(h.server->clear_dns_policy().ok);
  EXPECT_FALSE(steered());

  EXPECT_TRUE(h.server->apply_dns_policy({"blocked.example"}, {}).ok);
  EXPECT_TRUE(h.server->block_internet().ok);
  EXPECT_TRUE(h.server->unblock_internet().ok);
  EXPECT_TRUE(steered());  // the kill switch goes alone
  EXPECT_TRUE(h.server->restore_all().ok);
  EXPECT_FALSE(steered());

  EXPECT_TRUE(h.server->apply_dns_policy({"blocked.example"}, {}).ok);
  h.server->restore_all_now();  // SIGTERM
  EXPECT_FALSE(steered());

  // The watchdog holds the steering with the policy while a lock is held, and releases both.
  auto& live = h.server->liveness();
  auto restore = [&] { (void)h.server->enforcement().restore_all(); };
  h.server->ping(true);
  EXPECT_TRUE(h.server->apply_dns_policy({"blocked.example"}, {}).ok);
  h.advance_ms(3'600'000);
  live.watchdog_tick(restore);
  EXPECT_TRUE(steered());
  h.server->ping(false);
  h.advance_ms(35'001);
  live.watchdog_tick(restore);
  EXPECT_FALSE(steered());
  EXPECT_FALSE(h.server->would_block("blocked.example"));
}

TEST(HelperDnsSteering, AFailureIsReportedAndThePolicyStillApplies) {
  Harness h;
  h.filter->failures["load_dns_steering"] = "nft: not permitted";
  auto answer = h.server->apply_dns_policy({"blocked.example"}, {});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.message, "nft: not permitted");
  EXPECT_TRUE(h.server->would_block("blocked.example"));  // resolvers pointed at the proxy still meet it
  h.filter->failures.clear();
  EXPECT_TRUE(h.server->apply_dns_policy({"blocked.example"}, {}).ok);
  EXPECT_TRUE(h.filter->steering.present);
}

TEST(HelperDnsSteering, StartDropsTheSteeringOfAnEarlierRun) {
  Harness h;
  h.filter->steering = pf::KernelState{true, std::string(pf::kSteeringLabel)};
  h.server->enforcement().adopt_kernel_block_state();  // the first step of start()
  EXPECT_FALSE(h.filter->steering.present);
}
