// The activation-watch registry under concurrent starts, stops and restarts while the daemon is
// down, so every watch task dies at once: the case where a dead task's handle could be kept and the
// profile never watched again. No gRPC channel is made, so ThreadSanitizer (`make tsan`) sees only
// this library's own synchronisation.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "ui/commands/tests/harness.h"

namespace vantrel_ui_commands {
namespace {

using testing::run;

asio::awaitable<std::size_t> entry_count() {
  auto registry = uictx::stream_registry();
  auto guard = co_await registry->mutex.lock();
  co_return registry->entries.size();
}

TEST(WatchRegistry, ConcurrentStartStopAndRestartLeaveNoDeadEntries) {
  (void)testing::test_runtime();
  char dir[] = "/tmp/vantrel-no-daemon-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  ::setenv("VANTREL_DAEMON_SOCK", (std::string(dir) + "/daemon.sock").c_str(), 1);
  auto emitter = std::make_shared<testing::RecordingEmitter>();

  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        std::string id = "p" + std::to_string((t * 7 + i) % 4);
        switch ((t + i) % 4) {
          case 0:
            run(uictx::stop_watching_profile(id));
            break;
          case 1:
            run(uictx::restart_profile_activation_watch(id, "profile_updated", emitter));
            break;
          default:
            run(uictx::start_watching_profile(id, emitter));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(tasks::wait_background_idle(std::chrono::seconds(30)));
  // Every task found the daemon down and removed its own entry; none was left behind.
  EXPECT_EQ(run(entry_count()), 0u);
  EXPECT_TRUE(emitter->events().empty());
  ::rmdir(dir);
}

}  // namespace
}  // namespace vantrel_ui_commands
