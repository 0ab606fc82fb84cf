#include "shared/types/telemetry/runtime_tasks.h"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <chrono>
#include <stdexcept>

#include "shared/runtime/notify.h"
#include "shared/runtime/post.h"
#include "shared/runtime/runtime.h"
#include "shared/runtime/task_set.h"
#include "shared/types/telemetry/tests/capture.h"

namespace vantrel_types::logging {
namespace {

TEST(RuntimeTasks, FailuresAreLoggedAsErrorsAndAbortsAtDebugLevel) {
  testing::CapturedLines lines;
  testing::install_capture(lines, "debug");
  report_runtime_tasks();
  {
    vantrel_runtime::Runtime rt({.name = "rtlog", .worker_threads = 1, .blocking_threads = 1});
    vantrel_runtime::TaskSet tasks(rt.executor());
    vantrel_runtime::Notify never;
    tasks.spawn("doomed", []() -> asio::awaitable<void> {
      co_await vantrel_runtime::post();
      throw std::runtime_error("disk full");
    }());
    auto id = tasks.spawn(
        "parked", [](vantrel_runtime::Notify& n) -> asio::awaitable<void> { co_await n.wait(); }(never));
    while (never.waiter_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    tasks.abort(id);
    ASSERT_TRUE(tasks.wait_idle(std::chrono::seconds(10)));
  }
  vantrel_runtime::set_task_end_hook({});
  auto logged = lines.json();
  testing::uninstall();
  ASSERT_EQ(logged.size(), 2u);
  for (const auto& line : logged) {
    EXPECT_EQ(line["target"], "vantrel_runtime::task_set");
    if (line["fields"]["task"] == "doomed") {
      EXPECT_EQ(line["level"], "ERROR");
      EXPECT_EQ(line["fields"]["message"], "task failed");
      EXPECT_EQ(line["fields"]["error"], "disk full");
    } else {
      EXPECT_EQ(line["fields"]["task"], "parked");
      EXPECT_EQ(line["level"], "DEBUG");
      EXPECT_EQ(line["fields"]["message"], "task aborted");
    }
  }
}

}  // namespace
}  // namespace vantrel_types::logging
