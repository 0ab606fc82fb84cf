#include "daemon/executor/test_executor.h"

#include <gtest/gtest.h>

#include "core/compile.h"
#include "daemon/executor/policy_batch.h"

namespace vantrel_daemon_executor::test_executor {
namespace {

std::vector<std::string> described(const std::vector<Call>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(describe(c));
  return out;
}

TEST(TestExecutor, OneBatchRecordsTheExactCallLogInReplayOrder) {
  auto owned = std::make_unique<TestExecutor>();
  TestExecutor* test = owned.get();
  ExecutorCell cell(std::move(owned));

  vantrel_core::compile::CompiledEnforcement plan;
  plan.own_website_patterns = {"vantrel.example"};
  plan.blocked_websites = {"news.example", "video.example"};
  plan.website_exceptions = {"docs.video.example"};
  plan.blocked_apps = {"game.desktop", "chat.desktop"};
  // Inserted out of order: remaps reach map_dns sorted by their source name.
  plan.dns_remapping = {{"z.example", "safe.z.example"}, {"a.example", "safe.a.example"}};
  plan.blocked_dns_domains = {"ads.example", "(broken", "track.example"};
  plan.internet_blocked = true;
  plan.locked_files = {"/etc/hosts", "/home/u/.profile"};
  plan.safe_search = true;
  plan.youtube_suggestions_json = R"({"hide":true})";
  plan.reddit_distraction_json = "not json";

  replay_plan(cell, /*lock_held=*/true, plan, [](const std::vector<std::string>& entries) {
    std::vector<std::string> kept;
    for (const auto& e : entries)
      if (e.find('(') == std::string::npos) kept.push_back(e);
    return kept;
  });

  EXPECT_EQ(described(test->call_list()),
            (std::vector<std::string>{
                "SetLockHeld(true)",
                "ClearBlocks",
                "PrepareGoogleSearchSafeActive(true)",
                "ReplaceUrlBlocks(vantrel.example, news.example|video.example, docs.video.example)",
                "BlockApp(game.desktop|chat.desktop)",
                "MapDns(a.example -> safe.a.example)",
                "MapDns(z.example -> safe.z.example)",
                "BlockDns(ads.example|track.example)",
                "BlockInternet",
                "LockFile(\"/etc/hosts\")",
                "LockFile(\"/home/u/.profile\")",
                "SetMergedYoutubeSuggestions({\"hide\":true})",
                "SetMergedRedditDistraction(none)",
                "SetMergedInstagramDistraction(none)",
                "SetMergedYoutubeChannels(none)",
            }));
  EXPECT_EQ(test->url_blocks(), (std::vector<std::string>{"news.example", "video.example"}));
  EXPECT_FALSE(policy_batch::batch_open());
}

TEST(TestExecutor, AnEmptyPlanStillStatesEveryChannel) {
  auto owned = std::make_unique<TestExecutor>();
  TestExecutor* test = owned.get();
  ExecutorCell cell(std::move(owned));
  replay_plan(cell, false, {});
  EXPECT_EQ(
      described(test->call_list()),
      (std::vector<std::string>{"SetLockHeld(false)", "ClearBlocks", "PrepareGoogleSearchSafeActive(false)",
                                "ReplaceUrlBlocks(, , )", "UnblockInternet",
                                "SetMergedYoutubeSuggestions(none)", "SetMergedRedditDistraction(none)",
                                "SetMergedInstagramDistraction(none)", "SetMergedYoutubeChannels(none)"}));
}

TEST(TestExecutor, DnsEdgeCases) {
  // Only a remap: map_dns and no block_dns. Blocked names that all fail to parse: an empty compound.
  auto owned = std::make_unique<TestExecutor>();
  TestExecutor* test = owned.get();
  ExecutorCell cell(std::move(owned));
  vantrel_core::compile::CompiledEnforcement remap_only;
  remap_only.dns_remapping = {{"a.example", "b.example"}};
  replay_plan(cell, false, remap_only);
  auto calls = described(test->call_list());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "MapDns(a.example -> b.example)"), calls.end());
  for (const auto& c : calls) EXPECT_NE(c.rfind("BlockDns", 0), 0u) << c;

  test->clear_log();
  vantrel_core::compile::CompiledEnforcement unparsable;
  unparsable.blocked_dns_domains = {"(", "["};
  replay_plan(cell, false, unparsable,
              [](const std::vector<std::string>&) { return std::vector<std::string>{}; });
  calls = described(test->call_list());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "BlockDns()"), calls.end());
}

TEST(TestExecutor, TeardownRecordsItselfThenClearAndUnblock) {
  auto owned = std::make_unique<TestExecutor>();
  TestExecutor* test = owned.get();
  ExecutorCell cell(std::move(owned));
  test->block_url("a.example|b.example");
  EXPECT_EQ(test->url_blocks(), (std::vector<std::string>{"a.example|b.example"}));
  test->clear_log();
  teardown(cell);
  EXPECT_EQ(
      described(test->call_list()),
      (std::vector<std::string>{"TeardownEnforcement", "ClearBlocks", "UnblockInternet",
                                "SetMergedYoutubeSuggestions(none)", "SetMergedRedditDistraction(none)",
                                "SetMergedInstagramDistraction(none)", "SetMergedYoutubeChannels(none)"}));
  EXPECT_TRUE(test->url_blocks().empty());
}

TEST(TestExecutor, ReplaceUrlBlocksSplitsAndTrimsTheBlockedCompoundOnly) {
  TestExecutor test;
  test.replace_url_blocks("prio.example", "  one.example \t|   | two.example|", "ex.example");
  EXPECT_EQ(test.url_blocks(), (std::vector<std::string>{"one.example", "two.example"}));
  test.unblock_url("one.example");
  EXPECT_EQ(test.url_blocks().size(), 2u);  // unblock_url keeps the entry
}

TEST(TestExecutor, TheLogKeepsTheNewest4096Calls) {
  TestExecutor test;
  test.block_app("first");
  for (int i = 0; i < 4095; ++i) test.set_lock_held(true);
  EXPECT_EQ(test.calls().dropped, 0u);
  test.unblock_internet();  // the 4097th call
  const CallLog log = test.calls();
  EXPECT_EQ(log.entries.size(), 4096u);
  EXPECT_EQ(log.dropped, 1u);
  EXPECT_EQ(log.entries.front(), Call(call::SetLockHeld{true}));
  EXPECT_EQ(log.entries.back(), Call(call::UnblockInternet{}));
}

}  // namespace
}  // namespace vantrel_daemon_executor::test_executor
