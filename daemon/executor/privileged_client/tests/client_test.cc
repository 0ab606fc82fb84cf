#include "daemon/executor/privileged_client/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "daemon/executor/testing/fake_privileged.h"
#include "shared/runtime/runtime.h"
#include "shared/runtime/task_set.h"
#include "shared/types/telemetry/dispatch.h"

namespace {

namespace pc = vantrel_daemon_executor::privileged_client;
namespace batch = vantrel_daemon_executor::policy_batch;
using vantrel_daemon_executor::testing::FakePrivilegedService;
using vantrel_daemon_executor::testing::HelperAnswer;
using Methods = std::vector<std::string>;
using namespace std::chrono_literals;

namespace logging = vantrel_types::logging;

// Records every span as it is made: its name and the name of its contextual parent.
class SpanRecorder final : public logging::Sink {
 public:
  struct Made {
    std::string name;
    std::uint64_t id;
    std::string parent;
    std::uint64_t parent_id;
  };
  bool enabled(logging::Level, std::string_view, bool, std::string_view) const override { return true; }
  std::uint8_t most_verbose() const override { return 0; }
  void on_new_span(logging::detail::SpanData& span) override {
    std::lock_guard lock(mutex_);
    made_.push_back(
        {span.name, span.id, span.parent ? span.parent->name : "", span.parent ? span.parent->id : 0});
  }
  std::vector<Made> named(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<Made> out;
    for (const auto& m : made_)
      if (m.name == name) out.push_back(m);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Made> made_;
};

// A client of its own over a channel to a fake helper, its pushes on a task set of its own.
class PushTest : public ::testing::Test {
 protected:
  PushTest() { client.attach(&tasks); }
  ~PushTest() override {
    helper.stop();
    tasks.abort_all();
    // Every task has ended before the client and the channel it uses go, however slow the machine:
    // a task left running would use them after they are destroyed.
    EXPECT_TRUE(tasks.wait_idle(120s));
    rt.shutdown();
  }
  void settle() { ASSERT_TRUE(tasks.wait_idle(60s)); }

  FakePrivilegedService helper;
  vantrel_runtime::FakeClock clock;
  vantrel_runtime::Runtime rt{{.name = "push", .worker_threads = 2}};
  pc::HelperChannel channel{helper.settings()};
  pc::PrivilegedClient client{channel};
  vantrel_runtime::TaskSet tasks{rt.executor()};
};

// A push of the other stream is in flight at the fake (holding the queue's turn) while the
// statements under test are made.
TEST_F(PushTest, OnlyTheNewestWaitingStatementOfAStreamIsSent) {
  helper.hold("ClearDnsPolicy");
  client.clear_dns_policy_background();
  ASSERT_TRUE(helper.wait_for_calls(1, 10s, "ClearDnsPolicy"));
  client.block_internet_background();
  client.unblock_internet_background();
  helper.release("ClearDnsPolicy");
  settle();
  EXPECT_EQ(helper.methods(), (Methods{"ClearDnsPolicy", "UnblockInternet"}));
  EXPECT_EQ(client.internet_policy().latest_op(), "UnblockInternet");
}

TEST_F(PushTest, APushInFlightIsNotCutShortByANewerStatement) {
  helper.hold("BlockInternet");
  client.block_internet_background();
  ASSERT_TRUE(helper.wait_for_calls(1, 10s, "BlockInternet"));
  client.unblock_internet_background();
  helper.release("BlockInternet");
  settle();
  EXPECT_EQ(helper.methods(), (Methods{"BlockInternet", "UnblockInternet"}));
}

TEST_F(PushTest, ClearingOvertakesAWaitingApplyAndStreamsNeverSupersedeEachOther) {
  helper.hold("BlockInternet");
  client.block_internet_background();
  ASSERT_TRUE(helper.wait_for_calls(1, 10s, "BlockInternet"));
  client.apply_dns_policy_background({"a.test"}, {});
  client.clear_dns_policy_background();
  client.apply_dns_policy_background({"b.test|c.test"}, {{"from.test", "to.test"}});
  client.unblock_internet_background();
  helper.release("BlockInternet");
  settle();
  // The held push first; then each stream's newest statement, in the order they were stated.
  EXPECT_EQ(helper.methods(), (Methods{"BlockInternet", "ApplyDnsPolicy", "UnblockInternet"}));
  for (const auto& c : helper.calls()) {
    if (c.method != "ApplyDnsPolicy") continue;
    EXPECT_EQ(c.dns_blocked_pipes, (std::vector<std::string>{"b.test|c.test"}));
    EXPECT_EQ(c.dns_remapping.at("from.test"), "to.test");
  }
}

// Pushes of both streams leave first come first served, a superseded one dropped from its place.
// Each sequence is stated while a clear holds the turn, and repeated: a race between the streams
// would show as another order now and then.
TEST_F(PushTest, PushesOfBothStreamsLeaveInTheOrderTheyWereStated) {
  struct Case {
    std::vector<std::string> stated;
    Methods sent;
  } cases[] = {
      {{"BlockInternet", "ApplyDnsPolicy"}, {"BlockInternet", "ApplyDnsPolicy"}},
      {{"ApplyDnsPolicy", "BlockInternet"}, {"ApplyDnsPolicy", "BlockInternet"}},
      {{"ApplyDnsPolicy", "UnblockInternet", "ClearDnsPolicy"}, {"UnblockInternet", "ClearDnsPolicy"}},
      {{"BlockInternet", "ApplyDnsPolicy", "UnblockInternet"}, {"ApplyDnsPolicy", "UnblockInternet"}},
  };
  for (const auto& c : cases) {
    for (int round = 0; round < 5; ++round) {
      helper.clear_calls();
      helper.hold("ClearDnsPolicy");
      client.clear_dns_policy_background();
      ASSERT_TRUE(helper.wait_for_calls(1, 10s, "ClearDnsPolicy"));
      for (const auto& op : c.stated) {
        if (op == "BlockInternet") client.block_internet_background();
        if (op == "UnblockInternet") client.unblock_internet_background();
        if (op == "ApplyDnsPolicy") client.apply_dns_policy_background({"x.test"}, {});
        if (op == "ClearDnsPolicy") client.clear_dns_policy_background();
      }
      helper.release("ClearDnsPolicy");
      settle();
      auto sent = helper.methods();
      ASSERT_FALSE(sent.empty());
      sent.erase(sent.begin());  // the held clear
      EXPECT_EQ(sent, c.sent) << ::testing::PrintToString(c.stated) << " round " << round;
    }
  }
}

TEST_F(PushTest, StatementsOfAnOpenBatchLeaveWhenItClosesNewestOnly) {
  {
    auto open = batch::IssueBatch::open();
    client.apply_dns_policy_background({"a.test"}, {});
    client.block_internet_background();
    client.clear_dns_policy_background();
    ASSERT_FALSE(helper.wait_for_calls(1, 200ms));
  }
  settle();
  // Each stream's newest statement, in the order they were stated.
  EXPECT_EQ(helper.methods(), (Methods{"BlockInternet", "ClearDnsPolicy"}));
}

// Each push's span is entered while its call runs, so the channel's call span is its child; a push
// is no child of the one sent before it.
TEST_F(PushTest, TheCallOfAPushIsAChildOfItsPushSpan) {
  auto recorder = std::make_unique<SpanRecorder>();
  auto* spans = recorder.get();
  std::vector<std::unique_ptr<logging::Sink>> sinks;
  sinks.push_back(std::move(recorder));
  logging::replace_dispatcher_for_test(std::make_unique<logging::Dispatcher>(std::move(sinks)));
  client.block_internet_background();
  client.apply_dns_policy_background({"a.test"}, {});
  client.ensure_dns_proxy_background();
  settle();
  logging::replace_dispatcher_for_test(nullptr);

  auto pushes = spans->named("privileged.push");
  auto calls = spans->named("grpc.client");
  ASSERT_EQ(pushes.size(), 3u);
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& push : pushes) {
    EXPECT_EQ(push.parent, "") << "a push span made inside another span";
    EXPECT_EQ(
        std::count_if(calls.begin(), calls.end(), [&](const auto& c) { return c.parent_id == push.id; }), 1);
  }
  for (const auto& call : calls) EXPECT_EQ(call.parent, "privileged.push");
}

// A refusal is an error of kind "rejected" with the helper's words, else the fallback; a refused
// clear is no success either.
TEST_F(PushTest, RefusalsAreRejections) {
  struct Case {
    std::string method;
    HelperAnswer answer;
    std::string text;
  } cases[] = {
      {"BlockInternet", {.ok = false}, "BlockInternet rejected"},
      {"UnblockInternet", {.ok = false, .message = "nft: lowering failed"}, "nft: lowering failed"},
      {"ApplyDnsPolicy", {.ok = false}, "ApplyDnsPolicy rejected"},
      {"ClearDnsPolicy", {.ok = false}, "ClearDnsPolicy rejected"},
      {"ClearDnsPolicy", {.ok = false, .message = "steering still up"}, "steering still up"},
      {"EnsureDnsProxy", {.ok = false}, "privileged DNS proxy not running"},
      {"EnsureDnsProxy", {.ok = false, .message = "port 53 taken"}, "port 53 taken"},
  };
  for (const auto& c : cases) {
    helper.script(c.method, c.answer);
    auto call = [this](const std::string& m) -> asio::awaitable<pc::HelperResult<void>> {
      if (m == "BlockInternet") return client.block_internet();
      if (m == "UnblockInternet") return client.unblock_internet();
      if (m == "ApplyDnsPolicy") return client.apply_dns_policy({"x.test"}, {});
      if (m == "ClearDnsPolicy") return client.clear_dns_policy();
      return client.ensure_dns_proxy();
    };
    auto got = rt.block_on(call(c.method));
    ASSERT_FALSE(got) << c.method;
    EXPECT_EQ(got.error().kind(), "rejected");
    EXPECT_EQ(got.error().message(), c.text);
    helper.script(c.method, {});
    EXPECT_TRUE(rt.block_on(call(c.method))) << c.method;
  }
}

TEST_F(PushTest, WithoutATaskSetNothingIsSentButTheStatementIsKeptForTheNextInstance) {
  client.attach(nullptr);
  client.apply_dns_policy_background({"kept.test"}, {});
  client.block_internet_background();
  EXPECT_EQ(client.dns_policy().latest_op(), "ApplyDnsPolicy");
  client.attach(&tasks);
  EXPECT_FALSE(helper.wait_for_calls(1, 200ms));

  ASSERT_TRUE(rt.block_on(client.heartbeat()));  // the first instance seen is new
  settle();
  auto calls = helper.calls();
  ASSERT_EQ(helper.methods(), (Methods{"Ping", "ApplyDnsPolicy", "BlockInternet"}));
  EXPECT_EQ(calls[1].dns_blocked_pipes, (std::vector<std::string>{"kept.test"}));
}

TEST_F(PushTest, ANewInstanceGetsTheProxyRequestAndEachStreamsLatestStatement) {
  client.ensure_dns_proxy_background();
  client.apply_dns_policy_background({"a.test"}, {{"r.test", "s.test"}});
  client.block_internet_background();
  ASSERT_TRUE(rt.block_on(client.heartbeat()));
  settle();
  helper.clear_calls();

  // The same instance again: nothing re-stated.
  ASSERT_TRUE(rt.block_on(client.heartbeat()));
  settle();
  EXPECT_EQ(helper.methods(), (Methods{"Ping"}));

  // The helper restarted: a new instance, everything it held in memory is told again.
  helper.restart();
  helper.clear_calls();
  // The old connection may fail once (and is forgotten) before the new instance answers.
  bool answered = false;
  for (int i = 0; i < 3 && !answered; ++i) answered = rt.block_on(client.heartbeat()).has_value();
  ASSERT_TRUE(answered);
  settle();
  auto calls = helper.calls();
  auto rest = helper.methods();
  std::erase(rest, "Ping");
  // EnsureDnsProxy runs outside the queue; the two replays keep their order.
  ASSERT_EQ(rest.size(), 3u) << ::testing::PrintToString(rest);
  EXPECT_EQ(std::count(rest.begin(), rest.end(), "EnsureDnsProxy"), 1);
  std::erase(rest, "EnsureDnsProxy");
  EXPECT_EQ(rest, (Methods{"ApplyDnsPolicy", "BlockInternet"}));
  for (const auto& c : calls) {
    if (c.method == "ApplyDnsPolicy") {
      EXPECT_EQ(c.dns_remapping.at("r.test"), "s.test");
    }
  }
  EXPECT_EQ(client.helper_instance().last(), "fake-2");
}

// A large policy can take a new helper seconds to compile: the locked profiles' names go to it alone
// first, ahead of whatever waits in the queue, and the whole policy follows.
TEST_F(PushTest, ANewInstanceIsToldTheLockedNamesAloneFirstAheadOfWaitingPushes) {
  ASSERT_TRUE(rt.block_on(client.heartbeat()));  // the first instance seen: nothing to restate yet
  settle();
  {
    // As the daemon states it: inside a policy batch.
    auto open = batch::IssueBatch::open();
    client.apply_dns_policy_background({"locked.test", "rest.test"}, {{"r.test", "s.test"}}, 1);
  }
  settle();
  // An ordinary push carries the whole policy at once, the locked compound marked.
  auto calls = helper.calls();
  std::erase_if(calls, [](const auto& c) { return c.method != "ApplyDnsPolicy"; });
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].dns_blocked_pipes, (std::vector<std::string>{"locked.test", "rest.test"}));
  EXPECT_EQ(calls[0].locked_pipes, 1u);

  helper.restart();
  helper.clear_calls();
  // A push in flight to the new instance holds the queue's turn; another waits behind it.
  helper.hold("BlockInternet");
  client.block_internet_background();
  ASSERT_TRUE(helper.wait_for_calls(1, 10s, "BlockInternet"));
  client.unblock_internet_background();
  bool answered = false;
  for (int i = 0; i < 3 && !answered; ++i) answered = rt.block_on(client.heartbeat()).has_value();
  ASSERT_TRUE(answered);
  helper.release("BlockInternet");
  settle();
  calls = helper.calls();
  std::erase_if(calls, [](const auto& c) { return c.method == "Ping"; });
  Methods sent;
  for (const auto& c : calls) sent.push_back(c.method);
  ASSERT_GE(sent.size(), 4u) << ::testing::PrintToString(sent);
  EXPECT_EQ(sent[0], "BlockInternet");
  EXPECT_EQ(sent[1], "ApplyDnsPolicy") << ::testing::PrintToString(sent);
  EXPECT_EQ(calls[1].dns_blocked_pipes, (std::vector<std::string>{"locked.test"}));
  EXPECT_EQ(calls[1].locked_pipes, 1u);
  EXPECT_EQ(calls[1].dns_remapping.at("r.test"), "s.test");
  EXPECT_EQ(sent[2], "UnblockInternet");
  std::erase_if(calls, [](const auto& c) { return c.method != "ApplyDnsPolicy"; });
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].dns_blocked_pipes, (std::vector<std::string>{"locked.test", "rest.test"}));
  EXPECT_EQ(calls[1].locked_pipes, 1u);
}

// The first helper a daemon sees may hold the policy of a daemon before it (killed): it is never
// told the locked names alone, which would take the other names out of it for a moment.
TEST_F(PushTest, TheFirstInstanceSeenIsNeverToldTheLockedNamesAlone) {
  {
    auto open = batch::IssueBatch::open();
    client.apply_dns_policy_background({"locked.test", "rest.test"}, {}, 1);
  }
  ASSERT_TRUE(rt.block_on(client.heartbeat()));  // the first instance seen is new
  settle();
  auto calls = helper.calls();
  std::erase_if(calls, [](const auto& c) { return c.method != "ApplyDnsPolicy"; });
  ASSERT_FALSE(calls.empty());
  for (const auto& c : calls)
    EXPECT_EQ(c.dns_blocked_pipes, (std::vector<std::string>{"locked.test", "rest.test"}));
}

// Nothing follows the locked names, or nothing is locked: one push, as before.
TEST_F(PushTest, APolicyWithoutARestIsReStatedOnce) {
  for (std::size_t locked : {0u, 1u}) {
    client.apply_dns_policy_background({"only.test"}, {}, locked);
    ASSERT_TRUE(rt.block_on(client.heartbeat()));
    settle();
    helper.restart();
    helper.clear_calls();
    bool answered = false;
    for (int i = 0; i < 3 && !answered; ++i) answered = rt.block_on(client.heartbeat()).has_value();
    ASSERT_TRUE(answered);
    settle();
    auto calls = helper.calls();
    std::erase_if(calls, [](const auto& c) { return c.method != "ApplyDnsPolicy"; });
    ASSERT_EQ(calls.size(), 1u) << locked;
    EXPECT_EQ(calls[0].locked_pipes, locked);
  }
}

TEST_F(PushTest, AnEmptyInstanceIdNeverReStates) {
  helper.set_instance_id("");
  client.block_internet_background();
  settle();
  helper.clear_calls();
  ASSERT_TRUE(rt.block_on(client.heartbeat()));
  settle();
  EXPECT_EQ(helper.methods(), (Methods{"Ping"}));
  EXPECT_FALSE(client.helper_instance().last());
}

TEST_F(PushTest, LockChangesPingAtOnceAndRepeatsAreSilent) {
  client.set_lock_held(false);  // the first statement is a change
  settle();
  ASSERT_EQ(helper.count("Ping"), 1u);
  EXPECT_FALSE(helper.calls()[0].lock_held);
  client.set_lock_held(false);
  settle();
  EXPECT_EQ(helper.count("Ping"), 1u);

  client.set_lock_held(true);
  client.set_lock_held(false);
  client.set_lock_held(true);
  settle();
  auto calls = helper.calls();
  std::vector<bool> pings;
  for (const auto& c : calls)
    if (c.method == "Ping") pings.push_back(c.lock_held);
  ASSERT_EQ(pings.size(), 4u);
  EXPECT_TRUE(pings.back());  // the last to arrive carries the state in force
  EXPECT_TRUE(client.lock_held());
}

TEST_F(PushTest, TheHeartbeatPingsEveryTenSecondsFromTheEndOfTheLast) {
  client.set_lock_held(true);
  settle();
  helper.clear_calls();
  client.spawn_daemon_liveness_heartbeat(clock);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(9999ms);
  EXPECT_FALSE(helper.wait_for_calls(1, 200ms));
  clock.advance(1ms);
  ASSERT_TRUE(helper.wait_for_calls(1));
  EXPECT_TRUE(helper.calls()[0].lock_held);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(10s);
  ASSERT_TRUE(helper.wait_for_calls(2));

  // An unreachable helper costs a tick, not the heartbeat.
  helper.stop();
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(10s);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  helper.restart();
  clock.advance(10s);
  ASSERT_TRUE(helper.wait_for_calls(1, 10s, "Ping"));
}

// Between beats the channel is looked at every 500 ms: a helper that went and came back is pinged at
// the next look, and the new instance is told the policy then, not at the next beat.
TEST_F(PushTest, AChannelThatWentIsNoticedAtTheNextLookNotTheNextBeat) {
  client.set_lock_held(true);
  client.apply_dns_policy_background({"locked.test"}, {}, 1);
  settle();
  ASSERT_TRUE(rt.block_on(client.heartbeat()));
  settle();
  ASSERT_TRUE(channel.ready());
  helper.clear_calls();
  client.spawn_daemon_liveness_heartbeat(clock);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // A ready channel: a look finds nothing to do.
  clock.advance(500ms);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_FALSE(helper.wait_for_calls(1, 200ms));

  helper.restart();
  for (int i = 0; i < 1000 && channel.ready(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(channel.ready());
  clock.advance(499ms);
  EXPECT_FALSE(helper.wait_for_calls(1, 200ms));
  clock.advance(1ms);
  ASSERT_TRUE(helper.wait_for_calls(1, 10s, "ApplyDnsPolicy"));
  EXPECT_TRUE(helper.calls().front().lock_held);
  EXPECT_EQ(client.helper_instance().last(), "fake-2");
}

}  // namespace
