// A backend writing profiles.json from several threads at once (so writes are coalesced) is killed at
// random moments, 200 times; every restart must find every create and update it acknowledged, and each
// acknowledged create marked for the push (the mark is written once the row is durable and before the
// create is acknowledged, as the create handler does). And 4 writers of profiles and block lists, each
// created with its mark in one write as the handlers do, updated and deleted, killed 100 times: no
// file of marks ever names a row neither store holds.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "daemon/backend/backend.h"
#include "daemon/backend/storage/catalog_store.h"
#include "daemon/backend/storage/pref_stores.h"
#include "daemon/backend/storage/tests/store_fixture.h"
#include "daemon/executor/test_executor.h"
#include "shared/types/telemetry/tests/capture.h"

namespace vantrel_daemon_backend::testing {
namespace {

using namespace storage;

// What the child reports for each acknowledged write: a create of `id`, or `id` updated to `priority`.
struct Acked {
  char id[32];
  std::uint32_t priority;  // 0 for a create
};

constexpr int kThreads = 6;

[[noreturn]] void write_until_killed(int report, int round) {
  reset_store_registries_for_test();
  auto loaded = load_profiles();
  if (loaded.degraded) ::_exit(3);
  BackendDeps deps;
  deps.executor = std::make_shared<vantrel_daemon_executor::ExecutorCell>(
      std::make_unique<vantrel_daemon_executor::test_executor::TestExecutor>());
  deps.stores = StoreAccess::from_storage();
  deps.block_lists = load_block_lists().lists;
  Backend backend(std::move(deps));
  backend.hydrate_persisted_profiles(loaded.profiles);
  std::mutex report_mutex;
  auto send = [&](const std::string& id, std::uint32_t priority) {
    Acked a{};
    std::strncpy(a.id, id.c_str(), sizeof a.id - 1);
    a.priority = priority;
    std::lock_guard lock(report_mutex);
    if (::write(report, &a, sizeof a) != sizeof a) ::_exit(5);
  };
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      std::string last;
      for (std::uint32_t i = 1;; ++i) {
        const std::string id =
            "r" + std::to_string(round) + "t" + std::to_string(t) + "n" + std::to_string(i);
        Profile p = sample_profile(id, "created");
        p.lock.reset();
        auto made = backend.register_profile_guarded(p, RegisterGuard::stored_equals(std::nullopt),
                                                     LocalDirtyChange::Keep);
        if (!made || !*made) ::_exit(4);
        backend.mark_local_dirty(id);
        send(id, 0);
        if (!last.empty()) {
          Profile update = *backend.get_profile(last);
          update.priority = i;
          bool pass = false;
          if (!backend.update_profile_checked(last, update, false, {}, pass)) ::_exit(6);
          send(last, i);
        }
        last = id;
      }
    });
  for (auto& w : writers) w.join();
  ::_exit(7);
}

// Creates (row and mark in one write), updates and deletes of profiles and block lists, on 4
// threads, until killed.
[[noreturn]] void mark_until_killed(int started, int round) {
  reset_store_registries_for_test();
  auto loaded = load_profiles();
  if (loaded.degraded) ::_exit(3);
  BackendDeps deps;
  deps.executor = std::make_shared<vantrel_daemon_executor::ExecutorCell>(
      std::make_unique<vantrel_daemon_executor::test_executor::TestExecutor>());
  deps.stores = StoreAccess::from_storage();
  deps.block_lists = load_block_lists().lists;
  Backend backend(std::move(deps));
  backend.hydrate_persisted_profiles(loaded.profiles);
  const char go = 1;
  if (::write(started, &go, 1) != 1) ::_exit(5);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      for (std::uint32_t i = 1;; ++i) {
        const std::string id =
            "r" + std::to_string(round) + "t" + std::to_string(t) + "n" + std::to_string(i);
        if (t % 2 == 0) {
          Profile p = sample_profile(id, "created");
          p.lock.reset();
          auto made = backend.register_profile_guarded(p, RegisterGuard::stored_equals(std::nullopt),
                                                       LocalDirtyChange::Mark);
          if (!made || !*made) ::_exit(4);
          if (i % 3 == 0) {
            Profile update = *backend.get_profile(id);
            update.priority = i;
            bool pass = false;
            if (!backend.update_profile_checked(id, update, false, {}, pass)) ::_exit(6);
            backend.mark_local_dirty(id);
          }
          if (i % 4 == 0 && !backend.remove_profile_checked(id)) ::_exit(6);
        } else {
          BlockList list{id, "list " + id, BlockListKind::Websites, {id + ".example"}};
          if (!backend.edit_block_list(list)) ::_exit(4);
          if (i % 4 == 0) (void)backend.delete_block_list(id);
        }
      }
    });
  for (auto& w : writers) w.join();
  ::_exit(7);
}

class StoreCrash : public StoreTest {};

TEST_F(StoreCrash, KilledCoalescingWritersLoseNothingTheyAcknowledged) {
  std::mt19937 rng(4711);
  std::map<std::string, std::uint32_t> acked;  // id -> the highest acknowledged priority
  std::size_t writes_seen = 0;
  for (int round = 0; round < 200; ++round) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      write_until_killed(pipe_fds[1], round);
    }
    ::close(pipe_fds[1]);
    auto take = [&](const Acked& a) {
      auto& highest = acked[a.id];
      highest = std::max(highest, a.priority);
      ++writes_seen;
    };
    // The kill comes at a random moment after the first acknowledged write (a loaded machine can take
    // longer to start a writer than the whole window), or once the writer has had 20 s.
    Acked a{};
    pollfd first{pipe_fds[0], POLLIN, 0};
    if (::poll(&first, 1, 20'000) == 1 && ::read(pipe_fds[0], &a, sizeof a) == sizeof a) take(a);
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 140000)(rng)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << ": the writer ended by itself with status "
                                     << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    while (::read(pipe_fds[0], &a, sizeof a) == sizeof a) take(a);
    ::close(pipe_fds[0]);

    reset_store_registries_for_test();
    auto loaded = load_profiles();
    ASSERT_FALSE(loaded.degraded) << "round " << round;
    const auto marks = load_local_dirty();
    for (const auto& [id, priority] : acked) {
      EXPECT_TRUE(marks.profiles.contains(id))
          << "round " << round << ": acknowledged create of " << id << " not marked for the push";
      auto it = loaded.profiles.find(id);
      ASSERT_NE(it, loaded.profiles.end())
          << "round " << round << ": acknowledged create of " << id << " lost";
      // The sample's own priority (5) until an update; a later, unacknowledged update may have landed.
      if (priority > 0) {
        EXPECT_GE(it->second.priority, priority)
            << "round " << round << ": acknowledged update of " << id << " lost";
      }
    }
    // Keep the store small: start afresh now and then (what was acknowledged was checked above).
    if (loaded.profiles.size() > 200) {
      for (const char* name : {"profiles.json", "profiles.json.bak", "vantrel_local_dirty.json"})
        fs::remove(file(name));
      acked.clear();
    }
  }
  EXPECT_GT(writes_seen, 200u) << "the writers hardly ever got a write acknowledged";
}

TEST_F(StoreCrash, KilledWritersOfRowsAndMarksNeverLeaveAMarkWithoutItsRow) {
  std::mt19937 rng(1147);
  std::size_t marks_seen = 0, without_row = 0;
  for (int round = 0; round < 100; ++round) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      mark_until_killed(pipe_fds[1], round);
    }
    ::close(pipe_fds[1]);
    char go = 0;
    pollfd started{pipe_fds[0], POLLIN, 0};
    if (::poll(&started, 1, 20'000) == 1) (void)!::read(pipe_fds[0], &go, 1);
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(2000, 120000)(rng)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(pipe_fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << ": the writer ended by itself with status "
                                     << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);

    // The files as the kill left them, before any start could drop a mark.
    reset_store_registries_for_test();
    const auto loaded = load_profiles();
    ASSERT_FALSE(loaded.degraded) << "round " << round;
    const auto lists = load_block_lists();
    const auto marks = load_local_dirty();
    for (const auto& id : marks.profiles) {
      ++marks_seen;
      if (!loaded.profiles.contains(id)) {
        ++without_row;
        ADD_FAILURE() << "round " << round << ": a mark names profile " << id << ", which no store holds";
      }
    }
    for (const auto& id : marks.block_lists) {
      ++marks_seen;
      if (!lists.lists.contains(id)) {
        ++without_row;
        ADD_FAILURE() << "round " << round << ": a mark names block list " << id << ", which no store holds";
      }
    }
    if (loaded.profiles.size() + lists.lists.size() > 300) {
      for (const char* name : {"profiles.json", "profiles.json.bak", "block_lists.json",
                               "block_lists.json.bak", "vantrel_local_dirty.json"})
        fs::remove(file(name));
    }
  }
  std::printf("100 kills of 4 writers: %zu marks on disk after the kills, %zu without a row\n", marks_seen,
              without_row);
  EXPECT_GT(marks_seen, 100u) << "the writers hardly ever got a mark written";
  EXPECT_EQ(without_row, 0u);
}

// A mark that names a row neither store holds (left by an older build) is dropped at start, with a
// warning, and the file of marks no longer holds it.
TEST_F(StoreCrash, AMarkNamingNoRowIsDroppedAtStartWithAWarning) {
  auto rows = std::vector<std::string>{render_profile_row(sample_profile("kept"))};
  std::vector<std::string_view> views(rows.begin(), rows.end());
  bool given = false;
  ASSERT_TRUE(save_profile_rows({views.size(),
                                 [&]() -> vantrel_runtime::Result<std::span<const std::string_view>> {
                                   if (std::exchange(given, true)) return std::span<const std::string_view>();
                                   return std::span<const std::string_view>(views);
                                 }})
                  .has_value());
  LocalDirtyState stale;
  stale.profiles = {"kept", "ghost"};
  stale.block_lists = {"ghost-list"};
  ASSERT_TRUE(save_local_dirty(stale).has_value());

  reset_store_registries_for_test();
  auto loaded = load_profiles();
  BackendDeps deps;
  deps.executor = std::make_shared<vantrel_daemon_executor::ExecutorCell>(
      std::make_unique<vantrel_daemon_executor::test_executor::TestExecutor>());
  deps.stores = StoreAccess::from_storage();
  deps.block_lists = load_block_lists().lists;
  namespace logcap = vantrel_types::logging::testing;
  logcap::CapturedLines lines;
  logcap::install_capture(lines, "warn");
  Backend backend(std::move(deps));
  backend.hydrate_persisted_profiles(loaded.profiles);
  logcap::uninstall();
  std::set<std::string> warned;
  for (const auto& j : lines.json())
    if (j["fields"]["message"].get<std::string>().starts_with(
            "local-dirty: a mark names a row no store holds"))
      warned.insert(j["fields"]["id"].get<std::string>());
  EXPECT_EQ(warned, (std::set<std::string>{"ghost", "ghost-list"}));
  EXPECT_TRUE(backend.is_local_dirty("kept"));
  EXPECT_FALSE(backend.is_local_dirty("ghost"));
  EXPECT_FALSE(backend.is_local_block_list_dirty("ghost-list"));
  reset_store_registries_for_test();
  const auto marks = load_local_dirty();
  EXPECT_EQ(marks.profiles, std::set<std::string>{"kept"});
  EXPECT_TRUE(marks.block_lists.empty());
}

}  // namespace
}  // namespace vantrel_daemon_backend::testing
