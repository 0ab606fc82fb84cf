#include <gtest/gtest.h>

#include <thread>

#include "daemon/backend/tests/backend/backend_fixture.h"
#include "shared/runtime/clock.h"
#include "shared/runtime/timer.h"

namespace vantrel_daemon_backend::testing {
namespace {

using vantrel_core::domain::TimerLock;

// The stream's next pair, or nullopt when it ended; "timeout" when nothing came within the limit.
struct NextPair {
  bool timed_out = false;
  std::optional<std::pair<bool, bool>> pair;
};

NextPair next_pair(BackendHarness& h, ActivationStream& stream,
                   std::chrono::milliseconds limit = std::chrono::seconds(3)) {
  auto task = [&]() -> asio::awaitable<NextPair> {
    vantrel_runtime::SystemClock clock;
    auto r = co_await vantrel_runtime::with_timeout(clock, limit, stream.next());
    if (!r) co_return NextPair{true, std::nullopt};
    co_return NextPair{false, *r};
  };
  return h.runtime().block_on(task());
}

TEST(Registration, RulesOnlyChangeKeepsTheStreamTheReadingsAndTheSensors) {
  BackendHarness h;
  const Expr expr = network("h1");
  Profile p = make_profile("p", true, expr);
  ASSERT_TRUE(h.backend().register_profile(p));
  ASSERT_EQ(h.sensors().builds(), 1);

  auto stream = h.backend().get_profile_stream("p");
  ASSERT_TRUE(stream);
  auto first = next_pair(h, *stream);
  ASSERT_FALSE(first.timed_out);
  EXPECT_EQ(first.pair, (std::pair{true, true}));  // no reading: the leaf does not switch blocking off

  // A reading lands in the table.
  ASSERT_TRUE(h.sensors().push(expr, 0, LeafState::False));
  ASSERT_TRUE(BackendHarness::eventually([&] {
    std::shared_lock lock(h.backend().leaf_readings()->mutex);
    auto table = h.backend().leaf_readings()->tables.at("p");
    std::shared_lock t(table->mutex);
    return table->readings.contains(0);
  }));
  auto after_reading = next_pair(h, *stream);
  ASSERT_FALSE(after_reading.timed_out);
  EXPECT_EQ(after_reading.pair, (std::pair{false, true}));

  p.name = "Renamed";
  p.rules.blocked_websites = {"news.example"};
  p.enabled = false;
  ASSERT_TRUE(h.backend().register_profile(p));
  EXPECT_EQ(h.sensors().builds(), 1);
  auto after_edit = next_pair(h, *stream);
  ASSERT_FALSE(after_edit.timed_out);
  ASSERT_TRUE(after_edit.pair);
  EXPECT_FALSE(after_edit.pair->second);  // the enabled flag as stored now
  std::shared_lock lock(h.backend().leaf_readings()->mutex);
  auto table = h.backend().leaf_readings()->tables.at("p");
  std::shared_lock t(table->mutex);
  EXPECT_TRUE(table->readings.contains(0));
}

TEST(Registration, ChangedExpressionEndsTheStreamAndDropsTheReadings) {
  BackendHarness h;
  Profile p = make_profile("p", true, network("h1"));
  ASSERT_TRUE(h.backend().register_profile(p));
  ASSERT_TRUE(h.sensors().push(network("h1"), 0, LeafState::True));
  auto stream = h.backend().get_profile_stream("p");
  ASSERT_TRUE(stream);
  ASSERT_FALSE(next_pair(h, *stream).timed_out);

  p.activation_condition = network("h2");  // only the leaf's configuration changes
  ASSERT_TRUE(h.backend().register_profile(p));
  EXPECT_EQ(h.sensors().builds(), 2);
  // The old channel closes: the stream ends (after at most the values it had not seen yet).
  bool ended = false;
  for (int i = 0; i < 4 && !ended; ++i) {
    auto r = next_pair(h, *stream);
    ASSERT_FALSE(r.timed_out);
    ended = !r.pair.has_value();
  }
  EXPECT_TRUE(ended);
  std::shared_lock lock(h.backend().leaf_readings()->mutex);
  auto table = h.backend().leaf_readings()->tables.at("p");
  std::shared_lock t(table->mutex);
  EXPECT_TRUE(table->readings.empty());
}

TEST(Registration, UnknownIdHasNoStream) {
  BackendHarness h;
  EXPECT_FALSE(h.backend().get_profile_stream("nobody"));
}

TEST(Registration, TimerLockIsStampedOnceAndInvalidLocksAreRefused) {
  BackendHarness h;
  Profile p = make_profile("t");
  p.lock = TimerLock{600, std::nullopt};
  ASSERT_TRUE(h.backend().register_profile(p));
  const auto stored = h.backend().get_profile("t");
  ASSERT_TRUE(stored);
  EXPECT_EQ(std::get<TimerLock>(*stored->lock).expires_at_unix, h.now_ms() / 1000 + 600);

  Profile kept = make_profile("k");
  kept.lock = TimerLock{600, 42};
  ASSERT_TRUE(h.backend().register_profile(kept));
  EXPECT_EQ(std::get<TimerLock>(*h.backend().get_profile("k")->lock).expires_at_unix, 42u);

  Profile bad = make_profile("bad");
  bad.lock = vantrel_core::domain::PasswordLock{"   "};
  auto r = h.backend().register_profile(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, status_code::kInvalidArgument);
  EXPECT_EQ(r.error().message, "Password lock requires a non-empty password");
  EXPECT_FALSE(h.backend().get_profile("bad"));
}

TEST(Registration, GuardsDecideWhetherTheRowIsReplaced) {
  BackendHarness h;
  Profile p = make_profile("g");
  ASSERT_TRUE(h.backend().register_profile(p));
  Profile stale = p;
  stale.name = "stale";
  Profile next = p;
  next.name = "next";
  EXPECT_EQ(
      h.backend().register_profile_guarded(next, RegisterGuard::stored_equals(stale), LocalDirtyChange::Mark),
      false);
  EXPECT_EQ(h.backend().get_profile("g")->name, p.name);
  EXPECT_FALSE(h.backend().is_local_dirty("g"));
  EXPECT_EQ(
      h.backend().register_profile_guarded(next, RegisterGuard::stored_equals(p), LocalDirtyChange::Mark),
      true);
  EXPECT_TRUE(h.backend().is_local_dirty("g"));
  bool saw_dirty = false;
  auto pulled = next;
  pulled.name = "pulled";
  EXPECT_EQ(h.backend().register_profile_guarded(
                pulled, RegisterGuard::predicate([&](const auto& stored, bool dirty) {
                  saw_dirty = dirty;
                  return stored.has_value() && !dirty;
                }),
                LocalDirtyChange::Clear),
            false);
  EXPECT_TRUE(saw_dirty);
}

TEST(Registration, ChangedAuthoredLockEndsRunningAttempts) {
  BackendHarness h;
  Profile p = make_profile("c");
  vantrel_core::domain::CodeLock code;
  code.unlock_code = {256, 8, 60};
  p.lock = code;
  ASSERT_TRUE(h.backend().register_profile(p));
  vantrel_runtime::FakeRandom random(3);
  auto begin = [&] {
    const auto profile = *h.backend().get_profile("c");
    return h.backend().with_unlock_attempts([&](auto& attempts) {
      return attempts.begin(profile, vantrel_core::unlock_attempt::AttemptPurpose::Unlock, random, 100);
    });
  };
  auto size = [&] {
    return h.backend().with_unlock_attempts([](auto& attempts) { return attempts.size(); });
  };
  {
    auto begun = begin();
    ASSERT_TRUE(begun) << static_cast<int>(begun.error().kind);
  }
  // Device-side state only: the attempt survives.
  auto& stored_code = std::get<vantrel_core::domain::CodeLock>(*p.lock);
  stored_code.emergency.spent_ids = {"a"};
  ASSERT_TRUE(h.backend().register_profile(p));
  EXPECT_EQ(size(), 1u);
  // A new end date is another authored lock.
  stored_code.ends_at_unix = h.now_ms() / 1000 + 86400;
  ASSERT_TRUE(h.backend().register_profile(p));
  EXPECT_EQ(size(), 0u);
}

TEST(Hydration, RestoresEveryStoredProfileWithOneWriteAndOneCompilation) {
  BackendHarness h;
  std::map<std::string, Profile> stored;
  for (const char* id : {"a", "b", "c"}) stored[id] = make_profile(id);
  const int writes = h.stores().profile_writes;
  const auto compiles = h.backend().enforcement_plan().compilations();
  EXPECT_FALSE(h.backend().hydrate_persisted_profiles(stored));
  EXPECT_EQ(h.backend().get_all_profiles().size(), 3u);
  EXPECT_EQ(h.stores().profile_writes, writes + 1);
  EXPECT_EQ(h.backend().enforcement_plan().compilations(), compiles + 1);
  for (const auto& [id, p] : stored) EXPECT_EQ(h.backend().get_profile(id), p);
}

TEST(Hydration, RefusedProfileForcesTheDegradedLockdown) {
  BackendHarness h;
  std::map<std::string, Profile> stored;
  stored["good"] = make_profile("good");
  stored["bad"] = make_profile("bad");
  stored["bad"].lock = vantrel_core::domain::HoldLock{181, 0, 0, {}};
  EXPECT_TRUE(h.backend().hydrate_persisted_profiles(stored));
  EXPECT_TRUE(h.backend().get_profile("good"));
  EXPECT_FALSE(h.backend().get_profile("bad"));
  EXPECT_TRUE(h.backend().get_profile("vantrel-degraded-lockdown"));
  bool cut = false;
  for (const auto& c : h.calls()) cut |= c == "BlockInternet";
  EXPECT_TRUE(cut);
}

// Start-up puts the rows new to the catalog in together; what it makes of each must be what one
// registration after another makes: the same profiles (a timer started, icons kept only for named
// hosts), a row stored under another id registered under its own and replaced by a later row of that
// id, the same sensors and readings tables, and the refused row left out.
TEST(Hydration, RegistersAsOneRegistrationAfterAnother) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "icon";
  std::map<std::string, Profile> stored;
  stored["a"] = make_profile("a", true, network("h1"));
  stored["b"] = make_profile("b");
  stored["b"].lock = TimerLock{600, std::nullopt};
  stored["c"] = make_profile("c");
  stored["c"].rules.blocked_websites = {"named.example"};
  stored["c"].rules.website_icons = {{"named.example", png}, {"unnamed.example", png}};
  stored["d"] = make_profile("z", false);  // stored under another id than its own
  stored["e"] = make_profile("e");
  stored["e"].lock = vantrel_core::domain::HoldLock{181, 0, 0, {}};  // refused
  stored["f"] =
      make_profile("f", true, vantrel_core::domain::make_and({network("h2"), window("09:00", "10:00")}));
  stored["z"] = make_profile("z", true, network("h3"));  // takes the id "d" registered under

  BackendHarness one_by_one;
  int refused = 0;
  for (const auto& [id, p] : stored) refused += one_by_one.backend().register_profile(p) ? 0 : 1;
  ASSERT_EQ(refused, 1);
  // A refusal at start-up forces the degraded lockdown.
  ASSERT_TRUE(one_by_one.backend().register_profile(storage::degraded_lockdown_profile()));

  BackendHarness h;
  EXPECT_TRUE(h.backend().hydrate_persisted_profiles(stored));
  const auto registered = h.backend().get_all_profiles();
  const auto expected = one_by_one.backend().get_all_profiles();
  ASSERT_EQ(registered.size(), expected.size());
  // (The lockdown itself is made afresh each time.)
  for (std::size_t i = 0; i < registered.size(); ++i) {
    if (registered[i].id == "vantrel-degraded-lockdown") continue;
    EXPECT_TRUE(registered[i] == expected[i]) << registered[i].id;
  }
  ASSERT_EQ(registered.size(), 6u);  // a, b, c, f, z and the lockdown
  EXPECT_TRUE(std::get<TimerLock>(*h.backend().get_profile("b")->lock).expires_at_unix);
  EXPECT_EQ(h.backend().get_profile("c")->rules.website_icons.size(), 1u);
  EXPECT_EQ(h.backend().get_profile("z")->enabled, true);
  EXPECT_EQ(h.sensors().builds(), one_by_one.sensors().builds());
  auto tables = [](BackendHarness& of) {
    std::set<std::string> ids;
    std::shared_lock lock(of.backend().leaf_readings()->mutex);
    for (const auto& [id, table] : of.backend().leaf_readings()->tables) ids.insert(id);
    return ids;
  };
  EXPECT_EQ(tables(h), tables(one_by_one));

  // The hydrated rows' condition tasks run: a reading reaches the table of its own row.
  ASSERT_TRUE(h.sensors().push(network("h3"), 0, LeafState::False));
  EXPECT_TRUE(BackendHarness::eventually([&] {
    std::shared_lock lock(h.backend().leaf_readings()->mutex);
    auto table = h.backend().leaf_readings()->tables.at("z");
    std::shared_lock t(table->mutex);
    return table->readings.contains(0);
  }));
}

TEST(ActivationShape, RendersTheTreeDepthFirst) {
  using namespace vantrel_core::domain;
  EXPECT_EQ(activation_shape(make_and({window("09:00", "17:00"), make_not(network("h"))})),
            "and(InTimeWindow,not(OnNetwork))");
  EXPECT_EQ(activation_shape(make_and({})), "and()");
  EXPECT_EQ(activation_shape(network("h")), "OnNetwork");
}

}  // namespace
}  // namespace vantrel_daemon_backend::testing

namespace vantrel_daemon_backend::testing {
namespace {

TEST(BackgroundTasks, EverySnapshotCompilesOnce) {
  BackendHarness h;
  auto& executor = h.backend().enforcement_plan();
  const auto before = executor.compilations();
  DesktopStatisticsSnapshot snap;
  snap.day_key = 3;
  h.desktop().publish(snap);
  EXPECT_TRUE(BackendHarness::eventually([&] { return executor.compilations() >= before + 1; }));
}

TEST(BackgroundTasks, WakeTaskCompilesWhenThePlanChangesByItself) {
  BackendHarness h;
  Profile p = make_profile("s", /*enabled=*/false);
  // A session that ends one second from now: the plan changes then.
  p.session = vantrel_core::domain::Session{h.now_ms() / 1000 - 10, h.now_ms() / 1000 + 1, false, {}};
  ASSERT_TRUE(h.backend().register_profile(p));
  auto& executor = h.backend().enforcement_plan();
  EXPECT_EQ(executor.subscribe_next_wake().borrow(), static_cast<std::int64_t>(h.now_ms() / 1000 + 1));
  const auto before = executor.compilations();
  h.set_now_ms(h.now_ms() + 1500);  // the harness clock only moves when told: the wake is due now
  ASSERT_TRUE(BackendHarness::eventually([&] { return executor.compilations() > before; }));
}

TEST(ConditionTask, RelayedReadingsValidForNinetySecondsLocalOnesWithoutLimit) {
  auto reading = [](BackendHarness& h, const std::string& id) {
    std::shared_lock lock(h.backend().leaf_readings()->mutex);
    auto table = h.backend().leaf_readings()->tables.at(id);
    std::shared_lock t(table->mutex);
    auto it = table->readings.find(0);
    return it == table->readings.end() ? std::optional<vantrel_core::activation::OpaqueLeaf>() : it->second;
  };
  BackendHarness h;
  h.sensors().set_freshness(LeafFreshness::Expiring);
  ASSERT_TRUE(h.backend().register_profile(make_profile("relayed", true, network("r"))));
  h.sensors().set_freshness(LeafFreshness::Lasting);
  ASSERT_TRUE(h.backend().register_profile(make_profile("local", true, network("l"))));
  ASSERT_TRUE(h.sensors().push(network("r"), 0, LeafState::False));
  ASSERT_TRUE(h.sensors().push(network("l"), 0, LeafState::False));
  ASSERT_TRUE(BackendHarness::eventually([&] { return reading(h, "relayed") && reading(h, "local"); }));
  EXPECT_EQ(reading(h, "relayed")->valid_for_ms, 90'000u);
  EXPECT_EQ(reading(h, "relayed")->observed_at_ms, h.now_ms());
  EXPECT_EQ(reading(h, "local")->valid_for_ms, UINT64_MAX);
  EXPECT_EQ(reading(h, "local")->state, LeafState::False);
}

}  // namespace
}  // namespace vantrel_daemon_backend::testing

namespace vantrel_daemon_backend::testing {
namespace {

// A pulled row stored the way the sync engine stores one: only over the row it read, and only when
// that row carries no local edit. A switch whose profile change is visible before its pending mark
// would let such a store take the switch back (and the mark then pushes the pulled row).
TEST(Registration, ASwitchIsNeverSeenWithoutItsPendingMark) {
  BackendHarness h(HarnessOptions{.background_tasks = false});
  Profile p = make_profile("p", /*enabled=*/false);
  ASSERT_TRUE(h.backend().register_profile(p));
  h.backend().clear_local_dirty_if("p", [](const Profile*, bool) { return true; });
  ASSERT_FALSE(h.backend().is_local_dirty("p"));
  h.stores().profile_write_ms = 300;  // the switch's save of profiles.json takes a while

  std::thread user([&] {
    auto switched = h.backend().set_profile_enabled("p", true);
    EXPECT_TRUE(switched && *switched);
  });
  bool seen_on = false, stored_over = false;
  for (int i = 0; i < 200 && !seen_on; ++i) {
    const std::optional<Profile> local = h.backend().get_profile("p");
    const bool pending = h.backend().is_local_dirty("p");
    if (!local || !local->enabled) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    seen_on = true;
    // The pulled row is the cloud's older copy: off.
    Profile pulled = *local;
    pulled.enabled = false;
    auto stored = h.backend().register_profile_guarded(
        pulled, RegisterGuard::predicate([&](const std::optional<Profile>& current, bool dirty) {
          return current && *current == *local && !dirty && !pending;
        }),
        LocalDirtyChange::Clear);
    stored_over = stored && *stored;
  }
  user.join();
  h.stores().profile_write_ms = 0;
  ASSERT_TRUE(seen_on);
  EXPECT_FALSE(stored_over) << "a pulled row was stored over the switch";
  EXPECT_TRUE(h.backend().get_profile("p")->enabled);
  EXPECT_TRUE(h.backend().is_local_dirty("p"));
}

}  // namespace
}  // namespace vantrel_daemon_backend::testing
