// A process saving its catalog is killed at random moments; every restart must find the last catalog
// it committed or the one before it, whole, never a torn or empty file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "daemon/backend/storage/catalog_store.h"
#include "daemon/backend/storage/tests/store_fixture.h"

namespace vantrel_daemon_backend::testing {
namespace {

using namespace storage;

// A catalog whose every row records the generation it was saved in.
ProfileMap catalog_of(std::uint64_t generation) {
  ProfileMap m;
  for (int i = 0; i < 20; ++i) {
    Profile p = sample_profile("p" + std::to_string(i), "gen " + std::to_string(generation));
    p.priority = static_cast<std::uint32_t>(generation);
    p.rules.blocked_websites.clear();
    for (int k = 0; k < 20; ++k)
      p.rules.blocked_websites.push_back("site" + std::to_string(generation) + ".example");
    m.emplace(p.id, p);
  }
  return m;
}

std::optional<std::uint64_t> generation_of(const ProfileMap& m) {
  if (m.size() != 20) return std::nullopt;
  const std::uint32_t g = m.begin()->second.priority;
  for (const auto& [id, p] : m)
    if (p.priority != g || p != catalog_of(g).at(id)) return std::nullopt;
  return g;
}

class CrashTest : public StoreTest {};

TEST_F(CrashTest, KilledSaversLeaveTheLastCommittedCatalogOrTheOneBefore) {
  std::mt19937 rng(12345);
  std::uint64_t committed = 0;  // the newest generation a saver reported as saved
  ASSERT_TRUE(save_profiles(catalog_of(0)).has_value());
  for (int round = 0; round < 200; ++round) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      // A restarted daemon: load what is there, then keep saving newer catalogs.
      reset_store_registries_for_test();
      auto loaded = load_profiles();
      auto g = generation_of(loaded.profiles);
      if (loaded.degraded || !g) ::_exit(3);
      for (std::uint64_t next = *g + 1;; ++next) {
        if (!save_profiles(catalog_of(next))) ::_exit(4);
        if (::write(pipe_fds[1], &next, sizeof next) != sizeof next) ::_exit(5);
      }
    }
    ::close(pipe_fds[1]);
    // The kill lands at a random point of the saves after the first one, however long the child
    // takes to load and save once (a sanitizer build takes far longer than the window below).
    std::uint64_t reported = 0;
    const bool saved_once = ::read(pipe_fds[0], &reported, sizeof reported) == sizeof reported;
    if (saved_once) {
      committed = reported;
      std::this_thread::sleep_for(
          std::chrono::microseconds(std::uniform_int_distribution<int>(200, 15000)(rng)));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(saved_once && WIFSIGNALED(status))
        << "round " << round << ": the saver ended by itself with status "
        << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    while (::read(pipe_fds[0], &reported, sizeof reported) == sizeof reported) committed = reported;
    ::close(pipe_fds[0]);

    reset_store_registries_for_test();
    auto loaded = load_profiles();
    ASSERT_FALSE(loaded.degraded) << "round " << round;
    auto g = generation_of(loaded.profiles);
    ASSERT_TRUE(g.has_value()) << "round " << round << ": a torn or mixed catalog";
    // The saver may have committed one more generation than it managed to report.
    EXPECT_TRUE(*g == committed || *g == committed + 1)
        << "round " << round << ": loaded " << *g << ", committed " << committed;
    committed = *g;
  }
  EXPECT_GT(committed, 0u);
}

}  // namespace
}  // namespace vantrel_daemon_backend::testing
