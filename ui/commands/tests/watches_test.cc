// Activation watches, the catalog and usage watchers and the background task list, against the
// fake daemon; and the registry under concurrent starts and stops (run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "profiles.pb.h"
#include "shared/types/telemetry/tests/capture.h"
#include "ui/commands/daemon_client/daemon_calls.h"
#include "ui/commands/daemon_client/watchers.h"
#include "ui/commands/tests/harness.h"

namespace vantrel_ui_commands {
namespace {

namespace pb = vantrel_daemon_protobuf;
using nlohmann::json;
using testing::FakeDaemonTest;
using testing::RecordingEmitter;
using testing::Reply;
using testing::run;

pb::ActivationState state(bool active, std::optional<bool> enabled, std::string id = "p1") {
  pb::ActivationState s;
  s.set_profile_id(std::move(id));
  s.set_active(active);
  if (enabled) s.set_enabled(*enabled);
  return s;
}

asio::awaitable<std::size_t> entry_count() {
  auto registry = uictx::stream_registry();
  auto guard = co_await registry->mutex.lock();
  co_return registry->entries.size();
}

class WatchTest : public FakeDaemonTest {
 protected:
  std::shared_ptr<RecordingEmitter> emitter = std::make_shared<RecordingEmitter>();
};

TEST_F(WatchTest, OnlyChangesAreEmittedAndAFailureEndsTheWatchButKeepsItsEntry) {
  auto a = state(true, true), b = state(true, true), c = state(false, true),
       d = state(false, std::nullopt, "other");
  daemon.script("WatchActivation", Reply::stream({&a, &b, &c, &d}, Reply::End::Finish,
                                                 grpc::Status(grpc::StatusCode::INTERNAL, "boom")));
  run(uictx::start_watching_profile("p1", emitter));
  ASSERT_TRUE(emitter->wait_for(4));
  auto events = emitter->events();
  ASSERT_EQ(events.size(), 4u);
  // The page receives the keys in the order of the payload's table.
  EXPECT_EQ(events[0].text, R"({"profile_id":"p1","is_active":true,"enabled":true})");
  EXPECT_EQ(events[1].text, R"({"profile_id":"p1","is_active":false,"enabled":true})");
  // enabled present -> absent is a change; the payload names the watched id, not the item's.
  EXPECT_EQ(events[2].text, R"({"profile_id":"p1","is_active":false})");
  EXPECT_EQ(events[3].name, "profile-activation-error");
  EXPECT_EQ(events[3].text, R"({"profile_id":"p1","error":"status: 'Internal error', self: \"boom\""})");

  // The ended watch keeps its entry: a plain start does nothing, a restart starts anew.
  EXPECT_EQ(run(entry_count()), 1u);
  run(uictx::start_watching_profile("p1", emitter));
  EXPECT_EQ(daemon.calls("WatchActivation"), 1u);
  run(uictx::restart_profile_activation_watch("p1", "ui_watch_request", emitter));
  EXPECT_TRUE(daemon.wait_for_calls("WatchActivation", 3)) << "one snapshot, one watch";
}

// The daemon down when a watch starts: the task that failed at once leaves no entry behind, so the
// next start watches the profile.
TEST_F(WatchTest, AWatchThatDiesAtOnceLeavesNoEntrySoTheNextStartWatches) {
  daemon.script("WatchActivation", Reply::error(grpc::StatusCode::UNAVAILABLE, "down"));
  run(uictx::start_watching_profile("p1", emitter));
  ASSERT_TRUE(daemon.wait_for_calls("WatchActivation", 1));
  ASSERT_TRUE(tasks::wait_background_idle(std::chrono::seconds(10)));
  EXPECT_EQ(run(entry_count()), 0u);
  EXPECT_TRUE(emitter->events().empty());
  auto a = state(true, true);
  daemon.script("WatchActivation", Reply::stream({&a}, Reply::End::Hang));
  run(uictx::start_watching_profile("p1", emitter));
  ASSERT_TRUE(emitter->wait_for(1));
  EXPECT_EQ(daemon.calls("WatchActivation"), 2u);
}

TEST_F(WatchTest, RestartEmitsTheSnapshotThenTheNewWatchesFirstItemAgain) {
  auto a = state(true, true);
  daemon.script("WatchActivation", Reply::stream({&a}, Reply::End::Hang));
  run(uictx::restart_profile_activation_watch("p1", "profile_updated", emitter));
  ASSERT_TRUE(emitter->wait_for(2));
  auto events = emitter->events();
  EXPECT_EQ(events[0].payload, events[1].payload) << "the first item of a new watch is always emitted";
  run(uictx::stop_watching_profile("p1"));
  run(uictx::stop_watching_profile("never-watched"));
  EXPECT_EQ(run(entry_count()), 0u);
}

TEST_F(WatchTest, WithTheDaemonStoppedARestartEmitsNothingAndLeavesNoEntry) {
  daemon.stop();
  run(uictx::restart_profile_activation_watch("p1", "profile_toggled", emitter));
  ASSERT_TRUE(tasks::wait_background_idle(std::chrono::seconds(10)));
  EXPECT_TRUE(emitter->events().empty());
  EXPECT_EQ(run(entry_count()), 0u);
}

// Concurrent starts, stops and restarts of a few profiles: at most one entry per profile, and after a
// last stop of each nothing stays behind and every task ends. Run under ThreadSanitizer by `make tsan`.
TEST_F(WatchTest, RegistryUnderConcurrentStartAndStop) {
  auto a = state(true, true);
  daemon.script("WatchActivation", Reply::stream({&a}, Reply::End::Hang));
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        std::string id = "p" + std::to_string((t + i) % 3);
        if ((i + t) % 3 == 0)
          run(uictx::stop_watching_profile(id));
        else
          run(uictx::start_watching_profile(id, emitter));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(run(entry_count()), 3u);
  for (int i = 0; i < 3; ++i) run(uictx::stop_watching_profile("p" + std::to_string(i)));
  EXPECT_EQ(run(entry_count()), 0u);
  EXPECT_TRUE(tasks::wait_background_idle(std::chrono::seconds(20))) << "every watch and forwarder ended";
  // The generation rule: every spawned task either owned its entry or was aborted, so no stream
  // stays open once the entries are gone.
  for (int i = 0; i < 100 && daemon.open_streams("WatchActivation") > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(daemon.open_streams("WatchActivation"), 0u);
}

// ---- Catalog watcher ------------------------------------------------------------------------------

TEST(CatalogReason, KnownReasonsAreKeptOthersReduced) {
  for (std::string_view r : {"local_delete", "cloud_sync", "account_switch", "account_switch_sync"})
    EXPECT_EQ(watchers::reduced_reason(r), r);
  EXPECT_EQ(watchers::reduced_reason("Cloud_sync"), "other");
  EXPECT_EQ(watchers::reduced_reason(""), "other");
}

TEST_F(WatchTest, ACatalogChangeEmitsThenRestartsEveryListedProfileInOrder) {
  pb::ListProfilesResponse list;
  for (const char* id : {"a", "b", "c"}) list.add_profiles()->set_id(id);
  daemon.script("ListProfiles", Reply::message(list));
  auto s = state(true, true);
  daemon.script("WatchActivation", Reply::stream({&s}, Reply::End::Hang));
  pb::ProfileCatalogChange change;
  change.set_reason("sync by another device");
  run(watchers::catalog_changed(emitter, change));
  // The event, then per profile its snapshot (the watch's first item follows later).
  ASSERT_TRUE(emitter->wait_for(4));
  auto events = emitter->events();
  EXPECT_EQ(events[0].name, "profile-catalog-changed");
  EXPECT_EQ(events[0].payload, (json{{"reason", "sync by another device"}}));
  std::vector<pb::WatchActivationRequest> opened;
  for (const auto& bytes : daemon.requests("WatchActivation")) {
    pb::WatchActivationRequest r;
    r.ParseFromString(bytes);
    opened.push_back(r);
  }
  // Each restart (snapshot, then watch) is awaited before the next profile's.
  ASSERT_TRUE(daemon.wait_for_calls("WatchActivation", 6));
  std::vector<std::string> first_seen;
  for (const auto& r : opened)
    if (std::find(first_seen.begin(), first_seen.end(), r.profile_id()) == first_seen.end())
      first_seen.push_back(r.profile_id());
  EXPECT_EQ(first_seen, (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(WatchTest, ACatalogChangeWithAFailingListOnlyEmitsItsEvent) {
  daemon.script("ListProfiles", Reply::error(grpc::StatusCode::INTERNAL, "x"));
  pb::ProfileCatalogChange change;
  change.set_reason("cloud_sync");
  run(watchers::catalog_changed(emitter, change));
  EXPECT_EQ(emitter->events().size(), 1u);
  EXPECT_EQ(daemon.calls("WatchActivation"), 0u);
}

// The watcher keeps its stream open across a daemon restart: 2 s after the stream broke it connects
// again, and the changes of the restarted daemon reach the page.
TEST_F(WatchTest, CatalogWatcherReconnectsTwoSecondsAfterTheDaemonRestarts) {
  auto& clock = use_fake_clock();
  daemon.script("WatchProfileCatalog", Reply::stream({}, Reply::End::Hang));
  daemon.script("ListProfiles", Reply::message(pb::ListProfilesResponse()));
  std::atomic<bool> started{false};
  EXPECT_FALSE(watchers::start_watch_profile_catalog_on(started, emitter, std::nullopt));
  EXPECT_TRUE(watchers::start_watch_profile_catalog_on(started, emitter, std::nullopt)) << "one watcher";
  ASSERT_TRUE(daemon.wait_for_open_streams("WatchProfileCatalog", 1));

  daemon.stop();
  ASSERT_TRUE(clock.wait_for_sleepers(1)) << "the watcher waits before it connects again";
  ASSERT_TRUE(daemon.start());
  clock.advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(daemon.calls("WatchProfileCatalog"), 1u);
  clock.advance(std::chrono::milliseconds(1));
  // gRPC may still be in its reconnection back-off at this attempt; each later one comes 2 s after.
  for (int i = 0;
       i < 10 && !daemon.wait_for_open_streams("WatchProfileCatalog", 1, std::chrono::milliseconds(500));
       ++i) {
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(watchers::kReconnectDelay);
  }
  ASSERT_TRUE(daemon.wait_for_open_streams("WatchProfileCatalog", 1));
  pb::ProfileCatalogChange change;
  change.set_reason("local_delete");
  daemon.push("WatchProfileCatalog", change);
  ASSERT_TRUE(emitter->wait_for(1));
  EXPECT_EQ(emitter->events()[0].payload, (json{{"reason", "local_delete"}}));
}

TEST_F(WatchTest, UsageWatcherReplacesAndStops) {
  pb::GetDesktopUsageStatisticsResponse snapshot;
  snapshot.add_window_times()->set_bucket_key("editor");
  daemon.script("WatchDesktopUsageStatistics", Reply::stream({&snapshot}, Reply::End::Hang));
  EXPECT_FALSE(run(watchers::start_watch_desktop_usage_statistics(emitter, std::nullopt)));
  ASSERT_TRUE(emitter->wait_for(1));
  EXPECT_EQ(emitter->events()[0].name, "desktop-usage-statistics-updated");
  EXPECT_EQ(emitter->events()[0].payload["windowTimes"][0]["bucketKey"], "editor");
  // The event carries the snapshot's keys in the payload's own order, not sorted.
  auto keys = [](const std::string& text) {
    std::vector<std::string> out;
    const auto parsed = nlohmann::ordered_json::parse(text);
    for (const auto& [key, value] : parsed.items()) out.push_back(key);
    return out;
  };
  EXPECT_EQ(keys(emitter->events()[0].text),
            (std::vector<std::string>{"windowTimes", "executableTimes", "windowFocusSegments", "currentFocus",
                                      "websiteTimes", "probeStatus", "days", "recentBlocks", "profileRuns",
                                      "profileDays", "profileTotals"}));
  EXPECT_TRUE(run(watchers::start_watch_desktop_usage_statistics(emitter, std::nullopt)));
  ASSERT_TRUE(emitter->wait_for(2));
  run(watchers::stop_watch_desktop_usage_statistics());
  run(watchers::stop_watch_desktop_usage_statistics());
  EXPECT_FALSE(run(watchers::start_watch_desktop_usage_statistics(emitter, std::nullopt)));
  run(watchers::stop_watch_desktop_usage_statistics());
}

// ---- Background tasks -----------------------------------------------------------------------------

asio::awaitable<void> forever() {
  vantrel_runtime::FakeClock never;
  co_await never.sleep_for(std::chrono::hours(1));
}

TEST(BackgroundTasks, AbortEndsWaitingTasksAndPrunesFinishedOnes) {
  (void)testing::test_runtime();
  tasks::install_runtime({});  // a second install keeps the first runtime
  tasks::abort_background_tasks();
  EXPECT_EQ(tasks::abort_background_tasks(), 0u) << "an empty list aborts nothing";
  for (int i = 0; i < 3; ++i) tasks::spawn_tracked("quick", []() -> asio::awaitable<void> { co_return; }());
  ASSERT_TRUE(tasks::wait_background_idle(std::chrono::seconds(10)));
  auto waiting = tasks::spawn_tracked("waiting", forever());
  auto also_waiting = tasks::spawn_tracked("waiting too", forever());
  EXPECT_EQ(tasks::registered_count(), 2u) << "finished handles are pruned when one is added";
  vantrel_types::logging::testing::CapturedLines lines;
  vantrel_types::logging::testing::install_capture(lines, "info");
  EXPECT_EQ(tasks::abort_background_tasks(), 2u);
  auto logged = lines.json();
  vantrel_types::logging::testing::uninstall();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["fields"]["message"], "graceful shutdown: aborted 2 background watch task(s)");
  EXPECT_TRUE(tasks::wait_background_idle(std::chrono::seconds(10)));
  EXPECT_TRUE(waiting.finished());
  EXPECT_TRUE(also_waiting.finished());
  EXPECT_EQ(tasks::abort_background_tasks(), 0u);
}

// At shutdown a command still running may start a watch after the list was aborted: once closed,
// such a task is aborted as it starts, so nothing is left waiting when the runtime goes. In a
// child process, since the close is for good.
TEST(BackgroundTasksDeathTest, ATaskSpawnedAfterTheCloseEndsAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        (void)testing::test_runtime();
        tasks::install_runtime({});
        tasks::spawn_tracked("before", forever());
        tasks::close_background_tasks();
        tasks::spawn_tracked("after", forever());
        std::exit(tasks::wait_background_idle(std::chrono::seconds(10)) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vantrel_ui_commands
