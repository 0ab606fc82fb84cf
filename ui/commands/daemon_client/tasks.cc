#include "ui/commands/daemon_client/tasks.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "shared/runtime/task_set.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_ui_commands::tasks {

struct AbortHandle::State {
  vantrel_runtime::TaskSet* set = nullptr;
  vantrel_runtime::TaskSet::TaskId id = 0;
  std::atomic<bool> finished{false};
};

namespace {

namespace logging = vantrel_types::logging;

struct Installed {
  RuntimeHandle handle;
  std::unique_ptr<vantrel_runtime::TaskSet> set;
};

std::once_flag& install_once() {
  static std::once_flag flag;
  return flag;
}

std::atomic<Installed*>& installed() {
  static std::atomic<Installed*> value{nullptr};
  return value;
}

vantrel_runtime::SystemClock& system_clock() {
  static vantrel_runtime::SystemClock clock;
  return clock;
}

std::atomic<vantrel_runtime::Clock*>& clock_slot() {
  static std::atomic<vantrel_runtime::Clock*> value{nullptr};
  return value;
}

struct BackgroundList {
  std::mutex mutex;
  std::vector<AbortHandle> handles;
};

BackgroundList& background() {
  static BackgroundList* list = new BackgroundList();  // never destroyed: used up to exit
  return *list;
}

// Set once the application shuts down: every task spawned from then on is aborted at once.
std::atomic<bool>& closed() {
  static std::atomic<bool> value{false};
  return value;
}

// Marks the handle finished however the task ends (abort included).
struct FinishMark {
  std::shared_ptr<AbortHandle::State> state;
  ~FinishMark() { state->finished.store(true, std::memory_order_release); }
};

asio::awaitable<void> run_marked(std::shared_ptr<AbortHandle::State> state, asio::awaitable<void> task) {
  FinishMark mark{std::move(state)};
  co_await std::move(task);
}

}  // namespace

void AbortHandle::abort() const {
  if (state_ && state_->set && !state_->finished.load(std::memory_order_acquire))
    state_->set->abort(state_->id);
}

bool AbortHandle::finished() const {
  return state_ == nullptr || state_->finished.load(std::memory_order_acquire);
}

void install_runtime(RuntimeHandle handle) {
  std::call_once(install_once(), [&] {
    // Never destroyed: tasks may still reach the set while the process exits.
    auto* entry = new Installed{handle, std::make_unique<vantrel_runtime::TaskSet>(handle.executor)};
    installed().store(entry, std::memory_order_release);
  });
}

bool runtime_installed() {
  return installed().load(std::memory_order_acquire) != nullptr;
}

const RuntimeHandle& runtime() {
  auto* entry = installed().load(std::memory_order_acquire);
  if (entry == nullptr) {
    std::fputs(
        "spawn_tracked called with no runtime: install one with install_runtime() at start-up; a private "
        "runtime is not started instead, because its tasks would keep running where "
        "abort_background_tasks() cannot see them\n",
        stderr);
    std::abort();
  }
  return entry->handle;
}

vantrel_runtime::Clock& clock() {
  auto* c = clock_slot().load(std::memory_order_acquire);
  return c ? *c : system_clock();
}

void set_clock(vantrel_runtime::Clock* c) {
  clock_slot().store(c, std::memory_order_release);
}

AbortHandle spawn_tracked(std::string name, asio::awaitable<void> task) {
  (void)runtime();
  auto* entry = installed().load(std::memory_order_acquire);
  auto state = std::make_shared<AbortHandle::State>();
  state->set = entry->set.get();
  // Nobody else sees the handle before it is registered below, so the id is stored by then.
  AbortHandle handle(state);
  state->id = entry->set->spawn(std::move(name), run_marked(state, std::move(task)));
  register_background_task(handle);
  // Registered under the list's lock, so a close either aborted it with the list or is seen here.
  if (closed().load(std::memory_order_acquire)) handle.abort();
  return handle;
}

void register_background_task(AbortHandle handle) {
  if (handle.empty()) return;
  auto& list = background();
  std::lock_guard lock(list.mutex);
  std::erase_if(list.handles, [](const AbortHandle& h) { return h.finished(); });
  list.handles.push_back(std::move(handle));
}

std::size_t abort_background_tasks() {
  auto& list = background();
  std::vector<AbortHandle> taken;
  {
    std::lock_guard lock(list.mutex);
    taken.swap(list.handles);
  }
  for (const auto& handle : taken) handle.abort();
  if (!taken.empty())
    VLOG_INFO("vantrel_ui_commands::tasks",
              "graceful shutdown: aborted " + std::to_string(taken.size()) + " background watch task(s)",
              {"count", taken.size()});
  return taken.size();
}

std::size_t close_background_tasks() {
  {
    auto& list = background();
    std::lock_guard lock(list.mutex);
    closed().store(true, std::memory_order_release);
  }
  return abort_background_tasks();
}

bool wait_background_idle(std::chrono::milliseconds timeout) {
  auto* entry = installed().load(std::memory_order_acquire);
  if (entry == nullptr) return true;
  return entry->set->wait_idle(timeout);
}

std::size_t registered_count() {
  auto& list = background();
  std::lock_guard lock(list.mutex);
  return list.handles.size();
}

}  // namespace vantrel_ui_commands::tasks
