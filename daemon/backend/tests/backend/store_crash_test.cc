// A backend writing profiles.json from several threads at once (so writes are coalesced) is killed at
// random moments, 200 times; every restart must find every create and update it acknowledged, and each
// acknowledged create marked for the push (the mark is written once the row is durable and before the
// create is acknowledged, as the create handler does).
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
#include <thread>

#include "daemon/backend/backend.h"
#include "daemon/backend/storage/catalog_store.h"
#include "daemon/backend/storage/pref_stores.h"
#include "daemon/backend/storage/tests/store_fixture.h"
#include "daemon/executor/test_executor.h"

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

}  // namespace
}  // namespace vantrel_daemon_backend::testing
