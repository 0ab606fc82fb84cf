#include "daemon/executor/linux_executor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "daemon/browser_bridge/browser_rules_executor.h"
#include "daemon/executor/testing/fake_privileged.h"
#include "platform/exec_gate/fake_gate_server.h"
#include "shared/runtime/runtime.h"
#include "shared/runtime/task_set.h"

namespace {

namespace le = vantrel_daemon_executor::linux_executor;
namespace pc = vantrel_daemon_executor::privileged_client;
namespace batch = vantrel_daemon_executor::policy_batch;
namespace gate_push = vantrel_daemon_executor::exec_gate_push;
namespace bb = vantrel_daemon_browser_bridge;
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
    auto made = le::LinuxExecutor::create({.apps = apps, .helper = &client, .gate = gate});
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

bool wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    ::usleep(10'000);
  }
  return done();
}

// The lock state is told at once to the helper and to the exec gate: the first statement too,
// though it says "not held"; a repeat tells nobody.
TEST(LinuxExecutorLockState, TheFirstStatementAndEachChangePingHelperAndGateAndARepeatNobody) {
  namespace fs = std::filesystem;
  std::string dir_template = (fs::temp_directory_path() / "lexec-gate-XXXXXX").string();
  const fs::path dir = ::mkdtemp(dir_template.data());
  FakePrivilegedService helper;
  vantrel_platform::exec_gate::FakeGateServer gate_server(dir / "gate.sock");
  vantrel_runtime::Runtime rt{{.name = "lexec", .worker_threads = 2}};
  pc::HelperChannel channel{helper.settings()};
  pc::PrivilegedClient client{channel};
  vantrel_runtime::TaskSet tasks{rt.executor()};
  client.attach(&tasks);
  auto gate = gate_push::GatePush::create(
      {.socket_path = gate_server.path(),
       .resolver = [](const List&) { return std::vector<gate_push::BundleRoot>{}; },
       .trusted_peer = [](uid_t) { return true; }});
  gate->start_worker(std::chrono::hours(1));  // no periodic beat within the test: every ping is a told change
  auto made =
      le::LinuxExecutor::create({.apps = std::make_shared<RecordingApps>(), .helper = &client, .gate = gate});
  ASSERT_TRUE(made);
  auto& executor = **made;
  ASSERT_TRUE(tasks.wait_idle(10s));
  helper.clear_calls();
  auto helper_pings = [&] {
    List out;
    for (const auto& c : helper.calls())
      if (c.method == "Ping") out.push_back(c.lock_held ? "held" : "not held");
    return out;
  };
  auto gate_pings = [&] {
    List out;
    for (bool held : gate_server.pings()) out.push_back(held ? "held" : "not held");
    return out;
  };

  executor.set_lock_held(false);
  ASSERT_TRUE(wait_until([&] { return helper_pings().size() == 1 && gate_pings().size() == 1; }))
      << "helper " << helper_pings().size() << ", gate " << gate_pings().size();
  EXPECT_EQ(helper_pings(), (List{"not held"}));
  EXPECT_EQ(gate_pings(), (List{"not held"}));

  executor.set_lock_held(false);
  ASSERT_TRUE(tasks.wait_idle(10s));
  executor.set_lock_held(true);
  ASSERT_TRUE(wait_until([&] { return helper_pings().size() == 2 && gate_pings().size() == 2; }));
  EXPECT_EQ(helper_pings(), (List{"not held", "held"})) << "the repeat sent nothing";
  EXPECT_EQ(gate_pings(), (List{"not held", "held"})) << "the repeat sent nothing";

  helper.stop();
  tasks.abort_all();
  tasks.wait_idle(5s);
  gate.reset();
  fs::remove_all(dir);
}

// One evaluation as the backend replays it: the staged rules become live together at the close, the
// application list leaves once, complete and ascending, and of the DNS stream only the newest
// statement reaches the helper.
TEST_F(LinuxExecutorTest, OneEvaluationPushesEachRouteOnceWhenTheBatchCloses) {
  // As the daemon runs it: the browser bridge's URL rules around the executor.
  auto hub = bb::browser_rules::BrowserRulesHub::create();
  bb::browser_rules_executor::BrowserRulesExecutor wrapped(std::move(executor), hub);
  auto& inner = static_cast<le::LinuxExecutor&>(wrapped.inner());
  wrapped.block_app("old.App");
  wrapped.replace_url_blocks("", "old.test", "");
  apps->pushes.clear();
  {
    auto open = batch::IssueBatch::open();
    wrapped.set_lock_held(true);
    wrapped.clear_blocks();
    wrapped.prepare_google_search_safe_active(true);
    wrapped.replace_url_blocks("", "new.test", "");
    wrapped.block_app("zeta|alpha|(?:mid|dle)");
    wrapped.map_dns("from.test", "to.test");
    wrapped.block_locked_dns("locked.test");
    wrapped.block_dns("blocked.test|other.test");
    wrapped.block_internet();
    // Readers still see the rules before the batch.
    EXPECT_EQ(inner.live_app_patterns(), (List{"old.App"}));
    EXPECT_TRUE(wrapped.is_blocked("https://old.test/"));
    EXPECT_FALSE(wrapped.is_blocked("https://new.test/"));
    EXPECT_TRUE(apps->taken().empty());
  }
  EXPECT_EQ(apps->taken(), (std::vector<List>{{"(?:mid|dle)", "alpha", "zeta"}}));
  EXPECT_FALSE(wrapped.is_blocked("https://old.test/"));
  EXPECT_TRUE(wrapped.is_blocked("https://new.test/"));
  settle();
  // Of each stream the newest statement, in the order they were stated.
  auto calls = helper.calls();
  List sent;
  for (const auto& c : calls)
    if (c.method != "Ping") sent.push_back(c.method);
  EXPECT_EQ(sent, (List{"ApplyDnsPolicy", "BlockInternet"}));
  for (const auto& c : calls) {
    if (c.method != "ApplyDnsPolicy") continue;
    // The locked profiles' names lead, marked so.
    EXPECT_EQ(c.dns_blocked_pipes, (List{"locked.test", "blocked.test|other.test"}));
    EXPECT_EQ(c.locked_pipes, 1u);
    EXPECT_EQ(c.dns_remapping.at("from.test"), "to.test");
  }
  EXPECT_TRUE(client.lock_held());

  // The next evaluation without a lock: nothing locked lingers from the last.
  helper.clear_calls();
  {
    auto open = batch::IssueBatch::open();
    wrapped.set_lock_held(false);
    wrapped.clear_blocks();
    wrapped.block_dns("later.test");
  }
  settle();
  calls = helper.calls();
  std::erase_if(calls, [](const auto& c) { return c.method != "ApplyDnsPolicy"; });
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].dns_blocked_pipes, (List{"later.test"}));
  EXPECT_EQ(calls[0].locked_pipes, 0u);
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
  // One statement on each stream, in the order they were made.
  EXPECT_EQ(helper.methods(), (List{"ClearDnsPolicy", "UnblockInternet"}));
}

}  // namespace
