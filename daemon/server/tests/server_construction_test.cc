// What the server's construction starts: the task that writes again a store that could not be
// written (after 1, 2, 4, ... 32 s, then every 60 s, until it is on disk), and this device's cloud id,
// loaded before the remote-leaf source that carries it is made.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/server/store_rewrites.h"
#include "daemon/server/tests/server_fixture.h"
#include "shared/runtime/clock.h"
#include "shared/runtime/notify.h"
#include "shared/runtime/runtime.h"
#include "shared/runtime/task_set.h"
#include "sync/engine/testing/log_capture.h"

namespace vantrel_daemon_server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::InstanceDir;
using testing::ServerFixture;
using vantrel_types::logging::Level;

constexpr const char* kOnDisk = "a store that could not be written is on disk again";

// The rewrite task on a clock of its own, with rewrites that answer as the test scripts them.
class StoreRewrites : public ::testing::Test {
 protected:
  void SetUp() override {
    signal_ = std::make_shared<vantrel_runtime::Notify>();
    tasks_.spawn("store rewrites", store_rewrites::keep_rewriting_stores_behind(
                                       [this]() -> std::optional<bool> {
                                         std::lock_guard lock(mutex_);
                                         ++attempts_;
                                         if (gone_) return std::nullopt;
                                         return on_disk_;
                                       },
                                       signal_, clock_));
  }
  void TearDown() override {
    tasks_.abort_all();
    EXPECT_TRUE(tasks_.wait_idle(std::chrono::seconds(10)));
  }
  // A failed save: the task is asleep before its first attempt when this returns.
  void raise() {
    signal_->notify_one();
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
  }
  int attempts() {
    std::lock_guard lock(mutex_);
    return attempts_;
  }
  void set_on_disk(bool on_disk) {
    std::lock_guard lock(mutex_);
    on_disk_ = on_disk;
  }
  void set_gone() {
    std::lock_guard lock(mutex_);
    gone_ = true;
  }
  std::vector<std::string> caught_up() const {
    std::vector<std::string> out;
    for (const auto& e : log_.events())
      if (e.level == Level::Info && e.message == kOnDisk) out.push_back(e.fields.at("attempts"));
    return out;
  }

  vantrel_sync::engine::testing::LogCapture log_;
  vantrel_runtime::FakeClock clock_;
  vantrel_runtime::Runtime runtime_{{.name = "store-rewrites", .worker_threads = 1}};
  vantrel_runtime::TaskSet tasks_{runtime_.executor()};
  std::shared_ptr<vantrel_runtime::Notify> signal_;
  std::mutex mutex_;
  int attempts_ = 0;
  bool on_disk_ = false;
  bool gone_ = false;
};

TEST_F(StoreRewrites, AfterOneTwoFourToThirtyTwoSecondsThenEverySixtyUntilOnDisk) {
  raise();
  // The attempts, in seconds after the signal, each checked on both sides; the ninth lands.
  const std::vector<int> attempts_at{1, 3, 7, 15, 31, 63, 123, 183, 243};
  std::chrono::milliseconds now{0};
  for (std::size_t i = 0; i < attempts_at.size(); ++i) {
    SCOPED_TRACE("attempt " + std::to_string(i + 1));
    const auto due = std::chrono::seconds(attempts_at[i]);
    clock_.advance(due - 1ms - now);
    EXPECT_EQ(attempts(), static_cast<int>(i));
    if (i + 1 == attempts_at.size()) set_on_disk(true);
    clock_.advance(1ms);
    now = due;
    EXPECT_EQ(attempts(), static_cast<int>(i) + 1);
    EXPECT_EQ(caught_up().empty(), i + 1 < attempts_at.size());
  }
  EXPECT_EQ(caught_up(), (std::vector<std::string>{"9"}));
  // Caught up: nothing more without a signal.
  clock_.advance(600s);
  EXPECT_EQ(attempts(), 9);
}

TEST_F(StoreRewrites, SignalsDuringACatchUpAreOneMoreCatchUpAfterIt) {
  raise();
  clock_.advance(1s);  // the first attempt fails
  ASSERT_EQ(attempts(), 1);
  // Two more failures while it waits for the second attempt: its delays go on as they were.
  signal_->notify_one();
  signal_->notify_one();
  set_on_disk(true);
  clock_.advance(2s);
  EXPECT_EQ(attempts(), 2);
  EXPECT_EQ(caught_up(), (std::vector<std::string>{"2"}));
  // The signals left pending start one catch-up at once: its first attempt 1 s later, told with
  // attempts 1 although nothing was behind any more.
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  clock_.advance(999ms);
  EXPECT_EQ(attempts(), 2);
  clock_.advance(1ms);
  EXPECT_EQ(attempts(), 3);
  EXPECT_EQ(caught_up(), (std::vector<std::string>{"2", "1"}));
  clock_.advance(600s);
  EXPECT_EQ(attempts(), 3) << "several signals count as one";
}

TEST_F(StoreRewrites, TheTaskEndsOnceTheBackendIsGone) {
  set_gone();
  raise();
  clock_.advance(1s);
  EXPECT_EQ(attempts(), 1);
  EXPECT_TRUE(tasks_.wait_idle(std::chrono::seconds(10)));
  EXPECT_TRUE(caught_up().empty());
}

// The remote-leaf source carries this device's id as the checkpoint holds it: minted and kept by the
// first start, loaded by the next.
TEST(ServerConstruction, TheRemoteLeafSourceCarriesTheDeviceIdLoadedBeforeIt) {
  InstanceDir dir;
  std::string first;
  {
    ServerFixture f("device-id");
    first = f.server().cloud_device_id();
    ASSERT_FALSE(first.empty());
    auto source = f.server().backend().remote_leaf_source();
    ASSERT_TRUE(source);
    EXPECT_EQ(source->device_id(), first);
  }
  ServerFixture again("device-id");
  EXPECT_EQ(again.server().cloud_device_id(), first);
  auto source = again.server().backend().remote_leaf_source();
  ASSERT_TRUE(source);
  EXPECT_EQ(source->device_id(), first);
}

}  // namespace
}  // namespace vantrel_daemon_server
