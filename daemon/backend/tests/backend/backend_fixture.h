// A backend on a real runtime with the recording test executor, in-memory stores that can be told to
// fail, scripted leaf sensors and a settable clock.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/backend/backend.h"
#include "daemon/executor/test_executor.h"
#include "shared/runtime/channel.h"
#include "shared/runtime/runtime.h"
#include "shared/runtime/task_set.h"

namespace vantrel_daemon_backend::testing {

using vantrel_core::domain::Expr;
using vantrel_daemon_executor::test_executor::Call;
using vantrel_daemon_executor::test_executor::TestExecutor;

// Stores kept in memory; each can be told to fail its writes.
struct MemoryStores {
  std::mutex mutex;
  std::map<std::string, Profile> profiles;
  std::map<std::string, std::string> profile_rows;  // the rows of the last write, as written
  std::map<std::string, BlockList> block_lists;
  LocalDirtyState local_dirty;
  storage::PasswordTriesMap password_tries;
  bool password_tries_unreadable = false;
  int password_tries_writes = 0;
  int profile_writes = 0;
  int block_list_writes = 0;
  int local_dirty_writes = 0;
  bool fail_profiles = false;     // "disk full", as a full disk answers
  bool fail_block_lists = false;  // "read-only file system"
  bool fail_local_dirty = false;  // "quota exceeded"
  // How long each profiles.json write takes (outside the mutex), so that writers overlap.
  std::atomic<int> profile_write_ms{0};
  // Called before each write of the wrong-password counts, outside the mutex.
  std::function<void()> on_password_tries_write;
  // After every write: the marks on "disk" that name no row there ("profile:id", "list:id").
  std::vector<std::string> marks_without_rows;

  StoreAccess access();
};

// Leaf sensors a test drives: every condition tree built gets one channel per leaf.
class ScriptedSensors {
 public:
  ConditionStreamBuilder builder();
  // Sends a reading to leaf `leaf` of the most recent tree built for an expression; false when none.
  bool push(const Expr& expr, std::uint32_t leaf, LeafState state);
  int builds() const;
  // Runs inside every build, after the streams are made (the catalog lock is not held then).
  void set_on_build(std::function<void()> hook);
  // The freshness the leaves of trees built from now on report.
  void set_freshness(LeafFreshness freshness);

 private:
  std::function<void()> on_build_;
  LeafFreshness freshness_ = LeafFreshness::Lasting;
  mutable std::mutex mutex_;
  int builds_ = 0;
  std::vector<std::pair<Expr, std::vector<vantrel_runtime::ChannelSender<LeafState>>>> trees_;
};

struct HarnessOptions {
  std::map<std::string, BlockList> block_lists;
  bool background_tasks = true;
  std::uint64_t now_ms = 1'800'000'000'000;  // a Friday, 2027
  // The stores of an earlier harness, to stand for the same daemon restarted; fresh ones when null.
  std::shared_ptr<MemoryStores> stores;
};

class BackendHarness {
 public:
  explicit BackendHarness(HarnessOptions options = {});
  ~BackendHarness();

  Backend& backend() { return *backend_; }
  TestExecutor& executor() { return *executor_; }
  // The URL blocks of the last plan applied whole: read under the shared side of the lock a plan is
  // applied under, so never a plan half replayed (cleared, not yet replaced).
  std::vector<std::string> applied_url_blocks() {
    return cell_->shared([this](vantrel_daemon_executor::Executor&) { return executor_->url_blocks(); });
  }
  std::vector<std::string> calls() const;  // described, oldest first
  void clear_calls() { executor_->clear_log(); }
  void set_now_ms(std::uint64_t ms) { now_ms_->store(ms); }
  std::uint64_t now_ms() const { return now_ms_->load(); }
  MemoryStores& stores() { return *stores_; }
  const std::shared_ptr<MemoryStores>& shared_stores() const { return stores_; }
  ScriptedSensors& sensors() { return *sensors_; }
  DesktopTracker& desktop() { return *desktop_; }
  vantrel_runtime::Runtime& runtime() { return runtime_; }

  // Waits (real time) until `done` holds; false after the limit.
  static bool eventually(const std::function<bool()>& done,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

 private:
  vantrel_runtime::Runtime runtime_;
  std::unique_ptr<vantrel_runtime::TaskSet> tasks_;
  TestExecutor* executor_ = nullptr;
  std::shared_ptr<vantrel_daemon_executor::ExecutorCell> cell_;
  std::shared_ptr<MemoryStores> stores_ = std::make_shared<MemoryStores>();
  std::shared_ptr<ScriptedSensors> sensors_ = std::make_shared<ScriptedSensors>();
  std::shared_ptr<DesktopTracker> desktop_ = std::make_shared<DesktopTracker>();
  std::shared_ptr<std::atomic<std::uint64_t>> now_ms_;
  std::unique_ptr<Backend> backend_;
};

// Profile builders.
Expr always();  // an and-node without children: always true
Expr window(const char* start, const char* end);
Expr network(const char* hash);
Profile make_profile(const std::string& id, bool enabled = true, Expr activation = always());
BlockList make_list(const std::string& id, vantrel_core::domain::BlockListKind kind,
                    std::vector<std::string> entries);

}  // namespace vantrel_daemon_backend::testing
