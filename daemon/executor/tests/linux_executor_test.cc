#include "daemon/executor/linux_executor.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "daemon/executor/testing/fake_privileged.h"
#include "shared/runtime/runtime.h"
#include "shared/runtime/task_set.h"

namespace {

namespace le = vantrel_daemon_executor::linux_executor;
namespace pc = vantrel_daemon_executor::privileged_client;
namespace batch = vantrel_daemon_executor::policy_batch;
namespace gate_push = vantrel_daemon_executor::exec_gate_push;
using vantrel_daemon_executor::testing::FakePrivilegedService;
using List = std::vector<std::string>;
using namespace std::chrono_literals;

class RecordingApps final : public le::AppPatternsSink {
 public:
  void replace_patterns(const List& patterns) override {
    std::lock_guard lock(mutex);
    pushes.push_back(patterns);
  }
  std::vector<List> taken() {
    std::lock_guard lock(mutex);
    return pushes;
  }
  std::mutex mutex;
  std::vector<List> pushes;
};

class LinuxExecutorTest : public ::testing::Test {
 protected:
  LinuxExecutorTest() {
    client.attach(&tasks);
    auto made =
        le::LinuxExecutor::create({.apps = apps, .browser = browser, .helper = &client, .gate = gate});
    EXPECT_TRUE(made);
    executor = std::move(*made);
    settle();
    // The helper instance is known from here on: no re-statement mixes into the tests' pushes.
    EXPECT_TRUE(rt.block_on(client.heartbeat()));
    settle();
    helper.clear_calls();
  }
  ~LinuxExecutorTest() override {
    helper.stop();
    tasks.abort_all();
    tasks.wait_idle(5s);
  }
  void settle() { ASSERT_TRUE(tasks.wait_idle(10s)); }

  FakePrivilegedService helper;
  vantrel_runtime::Runtime rt{{.name = "lexec", .worker_threads = 2}};
  pc::HelperChannel channel{helper.settings()};
  pc::PrivilegedClient client{channel};
  vantrel_runtime::TaskSet tasks{rt.executor()};
  std::shared_ptr<RecordingApps> apps = std::make_shared<RecordingApps>();
  std::shared_ptr<le::NoBrowserBridge> browser = std::make_shared<le::NoBrowserBridge>();
  // A gate whose socket does not exist: it is told the lock state, nothing is sent.
  std::shared_ptr<gate_push::GatePush> gate =
      gate_push::GatePush::create({.socket_path = "/nonexistent/vantrel-exec-gate.sock"});
  std::unique_ptr<le::LinuxExecutor> executor;
};

TEST(LinuxExecutorStart, AsksTheHelperForItsDnsProxy) {
  FakePrivilegedService helper;
  vantrel_runtime::Runtime rt{{.name = "lexec", .worker_threads = 2}};
  pc::HelperChannel channel{helper.settings()};
  pc::PrivilegedClient client{channel};
  vantrel_runtime::TaskSet tasks{rt.executor()};
  client.attach(&tasks);
  auto made = le::LinuxExecutor::create({.apps = std::make_shared<RecordingApps>(), .helper = &client});
  ASSERT_TRUE(made);
  ASSERT_TRUE(tasks.wait_idle(10s));
  EXPECT_EQ(helper.methods(), (List{"EnsureDnsProxy"}));
  EXPECT_TRUE(client.dns_proxy_ensure_issued());
}

// One evaluation as the backend replays it: the staged rules become live together at the close, the
// application list leaves once, complete and ascending, and of the DNS stream only the newest
// statement reaches the helper.
TEST_F(LinuxExecutorTest, OneEvaluationPushesEachRouteOnceWhenTheBatchCloses) {
  executor->block_app("old.App");
  executor->replace_url_blocks("", "old.test", "");
  apps->pushes.clear();
  auto predicate = executor->url_predicate();
  {
    auto open = batch::IssueBatch::open();
    executor->set_lock_held(true);
    executor->clear_blocks();
    executor->prepare_google_search_safe_active(true);
    executor->replace_url_blocks("", "new.test", "");
    executor->block_app("zeta|alpha|(?:mid|dle)");
    executor->map_dns("from.test", "to.test");
    executor->block_dns("blocked.test|other.test");
    executor->block_internet();
    // Readers still see the rules before the batch.
    EXPECT_EQ(executor->live_app_patterns(), (List{"old.App"}));
    EXPECT_TRUE(predicate("https://old.test/"));
    EXPECT_FALSE(predicate("https://new.test/"));
    EXPECT_TRUE(apps->taken().empty());
  }
  EXPECT_EQ(apps->taken(), (std::vector<List>{{"(?:mid|dle)", "alpha", "zeta"}}));
  EXPECT_FALSE(predicate("https://old.test/"));
  EXPECT_TRUE(predicate("https://new.test/"));
  EXPECT_FALSE(predicate(""));
  settle();
  auto calls = helper.calls();
  List sent;
  for (const auto& c : calls)
    if (c.method != "Ping") sent.push_back(c.method);
  std::sort(sent.begin(), sent.end());  // one per stream, the streams in either order
  EXPECT_EQ(sent, (List{"ApplyDnsPolicy", "BlockInternet"}));
  for (const auto& c : calls) {
    if (c.method != "ApplyDnsPolicy") continue;
    EXPECT_EQ(c.dns_blocked_pipes, (List{"blocked.test|other.test"}));
    EXPECT_EQ(c.dns_remapping.at("from.test"), "to.test");
  }
  EXPECT_TRUE(client.lock_held());
}

TEST_F(LinuxExecutorTest, OutsideABatchAppPatternsLeaveAtOnceAndPatternsWithoutLegsChangeNothing) {
  executor->block_app("b.App|a.App");
  executor->block_app("a.App");
  executor->block_app("|");
  executor->block_app("");
  executor->unblock_app("b.App");
  EXPECT_EQ(apps->taken(), (std::vector<List>{{"a.App", "b.App"}, {"a.App", "b.App"}, {"a.App"}}));
}

TEST_F(LinuxExecutorTest, DnsStatementsCarryTheWholePolicy) {
  executor->block_dns("");
  settle();
  EXPECT_EQ(helper.count("ApplyDnsPolicy"), 0u);
  executor->map_dns("a.test", "first.test");
  settle();
  executor->map_dns("a.test", "second.test");
  executor->block_dns("x.test");
  settle();
  auto calls = helper.calls();
  ASSERT_GE(helper.count("ApplyDnsPolicy"), 2u);
  const auto& last = calls.back();
  EXPECT_EQ(last.method, "ApplyDnsPolicy");
  EXPECT_EQ(last.dns_remapping, (std::map<std::string, std::string>{{"a.test", "second.test"}}));
  EXPECT_EQ(last.dns_blocked_pipes, (List{"x.test"}));
}

TEST_F(LinuxExecutorTest, TeardownClearsTheDnsPolicyLiftsTheSwitchAndEmptiesTheAppList) {
  executor->block_app("a.App");
  executor->block_internet();
  settle();
  helper.clear_calls();
  apps->pushes.clear();
  vantrel_daemon_executor::ExecutorCell cell(std::move(executor));
  vantrel_daemon_executor::teardown(cell);
  EXPECT_EQ(apps->taken(), (std::vector<List>{List{}}));
  settle();
  // One statement on each stream; the two streams' pushes reach the queue in either order.
  auto sent = helper.methods();
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (List{"ClearDnsPolicy", "UnblockInternet"}));
}

TEST_F(LinuxExecutorTest, BrowserRulesArePublishedOnlyWhenTheyChange) {
  executor->replace_url_blocks("", "a.test", "");
  const auto after_first = browser->publications();
  executor->publish_browser_url_rules();
  executor->set_google_search_safe_active(false);  // already off
  executor->prepare_google_search_safe_active(true);
  EXPECT_EQ(browser->publications(), after_first);
  executor->set_google_search_safe_active(false);
  executor->set_google_search_safe_active(true);
  EXPECT_EQ(browser->publications(), after_first + 1);
  executor->set_block_embedded_content(false);  // unchanged: nothing
  EXPECT_EQ(browser->publications(), after_first + 1);
}

TEST_F(LinuxExecutorTest, MergedSettingsMoveTheEpochOnlyOnChange) {
  using le::MergedSetting;
  const auto start = browser->epoch();
  executor->set_merged_youtube_channels(vantrel_daemon_executor::Json{{"a", 1}});
  EXPECT_EQ(browser->epoch(), start + 1);
  executor->set_merged_youtube_channels(vantrel_daemon_executor::Json{{"a", 1}});
  EXPECT_EQ(browser->epoch(), start + 1);
  executor->set_merged_youtube_channels(std::nullopt);
  EXPECT_EQ(browser->epoch(), start + 2);
  EXPECT_EQ(browser->cleared_at_epoch(MergedSetting::YoutubeChannels), start + 2);
  executor->set_merged_youtube_channels(std::nullopt);
  EXPECT_EQ(browser->epoch(), start + 2);
  executor->set_merged_youtube_channels(vantrel_daemon_executor::Json{{"a", 2}});
  EXPECT_EQ(browser->cleared_at_epoch(MergedSetting::YoutubeChannels), 0u);
}

}  // namespace
