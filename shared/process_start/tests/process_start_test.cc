#include "shared/process_start/process_start.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shared/types/telemetry/dispatch.h"

namespace ps = vantrel_process_start;
using namespace std::chrono_literals;

namespace {

ps::ProcessSpec spec_with(std::vector<int> signals) {
  ps::ProcessSpec spec;
  spec.component = "test";
  spec.runtime.name = "pstest";
  spec.runtime.worker_threads = 2;
  spec.runtime.blocking_threads = 1;
  spec.stop_signals = std::move(signals);
  spec.teardown_budget = 5000ms;
  return spec;
}

int run(const ps::ProcessSpec& spec, const ps::StartStep& start) {
  return ps::run_process_with(spec, start, std::make_unique<vantrel_runtime::FakeClock>(),
                              std::make_unique<vantrel_runtime::FakeRandom>(1), false);
}

// Sleeps until aborted; counts how many ended.
asio::awaitable<void> park(vantrel_runtime::Clock& clock, std::atomic<int>& ended) {
  struct Count {
    std::atomic<int>& n;
    ~Count() { n.fetch_add(1); }
  } count{ended};
  co_await clock.sleep_for(std::chrono::hours(1));
}

}  // namespace

TEST(ProcessStart, AFailedStartEndsWithOneAfterTheTeardown) {
  std::atomic<int> ended{0};
  std::vector<std::string> order;
  int code = run(spec_with({}), [&](ps::Process& p) -> vantrel_runtime::Result<void> {
    p.tasks().spawn("parked", park(p.clock(), ended));
    p.add_teardown("first", [&] { order.push_back("first"); });
    p.add_teardown("second", [&] { order.push_back("second"); });
    return vantrel_runtime::fail("no listener");
  });
  EXPECT_EQ(code, 1);
  EXPECT_EQ(order, (std::vector<std::string>{"second", "first"}));
  EXPECT_EQ(ended.load(), 1);
  struct sigaction sa {};
  ::sigaction(SIGPIPE, nullptr, &sa);
  EXPECT_EQ(sa.sa_handler, SIG_IGN);
}

TEST(ProcessStart, AFailedLoggingStepEndsWithOneBeforeTheStartStep) {
  auto spec = spec_with({});
  std::vector<std::string> order;
  spec.before_logging = [&] { order.push_back("before logging"); };
  spec.start_logging = [&]() -> vantrel_runtime::Result<void> {
    order.push_back("logging");
    return vantrel_runtime::fail("the log file could not be opened");
  };
  testing::internal::CaptureStderr();
  int code = ps::run_process_with(
      spec,
      [&](ps::Process&) -> vantrel_runtime::Result<void> {
        order.push_back("start");
        return {};
      },
      std::make_unique<vantrel_runtime::FakeClock>(), std::make_unique<vantrel_runtime::FakeRandom>(1), true);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 1);
  EXPECT_EQ(order, (std::vector<std::string>{"before logging", "logging"}));
  EXPECT_NE(err.find("exited with error: the log file could not be opened"), std::string::npos) << err;
}

TEST(ProcessStart, RunsUntilTheStopTokenWithTheFirstCode) {
  int code = run(spec_with({}), [](ps::Process& p) -> vantrel_runtime::Result<void> {
    auto stopper = [](ps::Process* self) -> asio::awaitable<void> {
      co_await self->clock().sleep_for(0ms);  // the fake clock stands still: yields once
      self->request_stop(3);
      self->request_stop(4);  // the first request's code stays
    };
    p.tasks().spawn("stopper", stopper(&p));
    return {};
  });
  EXPECT_EQ(code, 3);
}

TEST(ProcessStart, TheFirstSignalRunsItsStepAndLaterOnesAreSwallowed) {
  std::atomic<int> steps{0};
  std::atomic<bool> step_started{false};
  std::atomic<bool> release{false};
  std::thread sender;
  int code = run(spec_with({SIGUSR1}), [&](ps::Process& p) -> vantrel_runtime::Result<void> {
    p.on_signal([&, rt = &p.runtime()](int number) -> asio::awaitable<int> {
      EXPECT_EQ(number, SIGUSR1);
      steps.fetch_add(1);
      step_started = true;
      // The step's blocking work runs on the blocking pool while more signals arrive.
      auto wait = [&] {
        while (!release) std::this_thread::sleep_for(1ms);
      };
      co_await rt->spawn_blocking(wait);
      co_return 7;
    });
    sender = std::thread([&] {
      ::kill(::getpid(), SIGUSR1);
      while (!step_started) std::this_thread::sleep_for(1ms);
      ::kill(::getpid(), SIGUSR1);  // during the step: changes nothing
      std::this_thread::sleep_for(50ms);
      release = true;
    });
    return {};
  });
  sender.join();
  EXPECT_EQ(code, 7);
  EXPECT_EQ(steps.load(), 1);
}

TEST(ProcessStart, ATeardownOverItsBudgetEndsTheProcessAtOnce) {
  // The process under test is this test program started again for this one case: a fork alone
  // would copy a process whose earlier cases left threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EXIT(
      {
        auto spec = spec_with({});
        spec.teardown_budget = 200ms;
        run(spec, [](ps::Process& p) -> vantrel_runtime::Result<void> {
          p.add_teardown("hung", [] { std::this_thread::sleep_for(30s); });
          p.request_stop(5);
          return {};
        });
        ::_exit(99);
      },
      ::testing::ExitedWithCode(5), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

namespace {

struct Lines final : vantrel_types::logging::Sink {
  std::mutex* mutex;
  std::vector<std::string>* out;
  bool enabled(vantrel_types::logging::Level, std::string_view, bool, std::string_view) const override {
    return true;
  }
  std::uint8_t most_verbose() const override { return 0; }
  void on_event(const vantrel_types::logging::Event& e) override {
    std::lock_guard lock(*mutex);
    out->push_back(std::string(e.message));
  }
};

}  // namespace

// A signal the system refuses to catch is a warning, not the end of the process: the start step
// still runs, nothing watches signals, and the stop code is the one asked for.
TEST(ProcessStart, ASignalThatCannotBeCaughtIsLoggedAndTheProcessRunsOn) {
  std::mutex mutex;
  std::vector<std::string> lines;
  auto sink = std::make_unique<Lines>();
  sink->mutex = &mutex;
  sink->out = &lines;
  std::vector<std::unique_ptr<vantrel_types::logging::Sink>> sinks;
  sinks.push_back(std::move(sink));
  vantrel_types::logging::replace_dispatcher_for_test(
      std::make_unique<vantrel_types::logging::Dispatcher>(std::move(sinks)));
  bool started = false;
  int code = run(spec_with({SIGTERM, 4096}), [&](ps::Process& p) -> vantrel_runtime::Result<void> {
    started = true;
    p.request_stop(3);
    return {};
  });
  vantrel_types::logging::replace_dispatcher_for_test(nullptr);
  EXPECT_TRUE(started);
  EXPECT_EQ(code, 3);
  std::lock_guard lock(mutex);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "failed to install signal 4096 handler: Invalid argument");
}
