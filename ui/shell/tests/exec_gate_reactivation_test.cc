// The launch-time re-activation of the exec gate, on a fake clock: how many capability requests
// it makes, the 10 s pauses after failures, and what reaches the re-submission.
#include "ui/shell/exec_gate_reactivation.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <future>
#include <mutex>
#include <vector>

#include "shared/runtime/runtime.h"

namespace {

namespace gate = vantrel_ui_shell::exec_gate_reactivation;
using namespace std::chrono_literals;
using vantrel_runtime::Result;

struct Reactivation {
  vantrel_runtime::Runtime runtime;
  vantrel_runtime::FakeClock clock;
  std::atomic<int> requests{0};
  std::mutex mutex;
  std::vector<gate::GateState> resubmitted;
  std::future<std::uint32_t> done;

  // The daemon answers from the `answer_on`-th request on (0: never).
  void start(int answer_on, gate::GateState state) {
    auto request = [this, answer_on, state]() -> asio::awaitable<Result<gate::GateState>> {
      int n = ++requests;
      if (answer_on == 0 || n < answer_on) co_return vantrel_runtime::fail("no daemon client");
      co_return state;
    };
    auto resubmit = [this](const gate::GateState& s) {
      std::lock_guard lock(mutex);
      resubmitted.push_back(s);
    };
    done = asio::co_spawn(runtime.executor(), gate::run(clock, request, resubmit), asio::use_future);
  }
  bool finished() { return done.wait_for(0s) == std::future_status::ready; }
  // Lets the task reach its next pause, then moves the clock on.
  void pass(std::chrono::milliseconds d) {
    ASSERT_TRUE(clock.wait_for_sleepers(1, 5s));
    clock.advance(d);
  }
};

TEST(ExecGateReactivation, ApprovedStatesAreTheThreeTheGateHasSeen) {
  for (const char* s :
       {"EXEC_GATE_STATE_ENABLED", "EXEC_GATE_STATE_NOT_ENTITLED", "EXEC_GATE_STATE_NO_FULL_DISK_ACCESS"})
    EXPECT_TRUE(gate::approved(s)) << s;
  for (const char* s : {"EXEC_GATE_STATE_WAITING_FOR_APPROVAL", "EXEC_GATE_STATE_NOT_SET_UP",
                        "EXEC_GATE_STATE_UNSPECIFIED", "exec_gate_state_enabled", ""})
    EXPECT_FALSE(gate::approved(s)) << s;
}

TEST(ExecGateReactivation, AnAnswerAtOnceIsHandedOverAfterOneRequest) {
  for (gate::GateState state : {gate::GateState("EXEC_GATE_STATE_ENABLED"), gate::GateState()}) {
    Reactivation r;
    r.start(1, state);
    EXPECT_EQ(r.done.get(), 1u);
    ASSERT_EQ(r.resubmitted.size(), 1u);
    EXPECT_EQ(r.resubmitted[0], state);
  }
}

TEST(ExecGateReactivation, ADaemonThatAnswersOnTheFourthRequestWaitsThreePauses) {
  Reactivation r;
  r.start(4, "EXEC_GATE_STATE_NO_FULL_DISK_ACCESS");
  for (int i = 0; i < 3; ++i) {
    r.pass(9999ms);
    EXPECT_EQ(r.requests.load(), i + 1) << "a request before its pause was over";
    r.pass(1ms);
  }
  EXPECT_EQ(r.done.get(), 4u);
  ASSERT_EQ(r.resubmitted.size(), 1u);
  EXPECT_EQ(r.resubmitted[0], "EXEC_GATE_STATE_NO_FULL_DISK_ACCESS");
}

TEST(ExecGateReactivation, NoDaemonForAMinuteMeansSixRequestsThenTheEnd) {
  Reactivation r;
  r.start(0, std::nullopt);
  for (int i = 0; i < 5; ++i) r.pass(10s);
  // The sixth request has failed too; the task still waits its last pause out.
  r.pass(9999ms);
  EXPECT_EQ(r.requests.load(), 6);
  EXPECT_FALSE(r.finished());
  r.pass(1ms);
  EXPECT_EQ(r.done.get(), 6u);
  EXPECT_TRUE(r.resubmitted.empty());
}

}  // namespace
