// The channel that holds gRPC's callback queue points at a socket that is never there. It tries that
// socket once and then leaves it alone: a channel that reconnected every few seconds for the life of
// the process filled the daemon's console with gRPC's own lines. A binary of its own, so that the
// anchor is made here, under the test's eyes.
#include <grpc/support/log.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "daemon/executor/privileged_client/channel.h"

namespace {

std::atomic<int> attempts{0};

void count_anchor_connects(gpr_log_func_args* args) {
  if (args == nullptr || args->message == nullptr) return;
  if (std::strstr(args->message, "vantrel-callback-anchor") != nullptr &&
      std::strstr(args->message, "connect failed") != nullptr)
    ++attempts;
}

TEST(CallbackAnchor, TriesItsMissingSocketOnceAndThenLeavesItAlone) {
  gpr_set_log_function(count_anchor_connects);
  gpr_set_log_verbosity(GPR_LOG_SEVERITY_DEBUG);
  vantrel_daemon_executor::privileged_client::hold_callback_queue();
  // gRPC's default backoff would try again after 1 s, then about 1.6 s, 2.6 s...: within 6 s it
  // would have tried three times more.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  EXPECT_LE(attempts.load(), 1);
}

}  // namespace
