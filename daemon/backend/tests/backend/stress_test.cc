// Several threads edit, switch and delete profiles while compilations run from every source (the
// usage task, condition readings, explicit recompiles); afterwards the stored catalog is the
// in-memory one. Run under `make tsan` for the data-race verdict.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "daemon/backend/tests/backend/backend_fixture.h"

namespace vantrel_daemon_backend::testing {
namespace {

TEST(BackendStress, ConcurrentEditsAndCompilationsLeaveStoreAndMemoryEqual) {
  BackendHarness h;
  constexpr int kIds = 6;
  constexpr int kThreads = 4;
  constexpr int kOps = 400;
  const Expr sensed = network("home");
  std::atomic<int> aborted{0};
  std::atomic<bool> stop{false};

  // Background compilation sources: usage snapshots and leaf readings.
  std::thread feeder([&] {
    std::uint32_t n = 0;
    while (!stop.load()) {
      DesktopStatisticsSnapshot snap;
      snap.day_key = 1;
      snap.exe_path_seconds["/usr/bin/app"] = n++;
      h.desktop().publish(snap);
      h.sensors().push(sensed, 0, n % 2 ? LeafState::True : LeafState::False);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });

  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      std::mt19937 rng(1234 + t);
      for (int op = 0; op < kOps; ++op) {
        const std::string id = "p" + std::to_string(rng() % kIds);
        switch (rng() % 5) {
          case 0:
          case 1: {
            Profile p = make_profile(id, rng() % 2 == 0, rng() % 2 ? sensed : always());
            p.name = "t" + std::to_string(t) + "-" + std::to_string(op);
            p.rules.blocked_websites = {"site" + std::to_string(rng() % 4) + ".example"};
            bool used = false;
            auto r = h.backend().update_profile_checked(id, p, true, {}, used);
            if (!r && r.error().code == status_code::kAborted) ++aborted;
            break;
          }
          case 2: {
            if (auto stored = h.backend().get_profile(id)) {
              stored->enabled = !stored->enabled;
              bool used = false;
              (void)h.backend().update_profile_checked(id, *stored, true, {}, used);
            }
            break;
          }
          case 3:
            (void)h.backend().remove_profile_checked(id);
            break;
          default:
            h.backend().recompile();
            break;
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  stop = true;
  feeder.join();

  std::map<std::string, Profile> memory;
  for (auto& p : h.backend().get_all_profiles()) memory.emplace(p.id, p);
  EXPECT_FALSE(h.backend().any_store_behind());
  std::map<std::string, Profile> stored;
  {
    std::lock_guard lock(h.stores().mutex);
    stored = h.stores().profiles;
  }
  EXPECT_EQ(stored, memory);
  // Every entry's leaf-readings table is there, and no table outlives its entry.
  std::shared_lock readings(h.backend().leaf_readings()->mutex);
  EXPECT_EQ(h.backend().leaf_readings()->tables.size(), memory.size());
}

}  // namespace
}  // namespace vantrel_daemon_backend::testing
