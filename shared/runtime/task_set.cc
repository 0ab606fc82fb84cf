#include "shared/runtime/task_set.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/multiple_exceptions.hpp>
#include <asio/post.hpp>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>

namespace vantrel_runtime {

namespace {

std::mutex hook_mutex;
std::shared_ptr<const TaskEndHook> end_hook;

void report(const std::string& name, std::string_view error, bool aborted) {
  std::shared_ptr<const TaskEndHook> hook;
  {
    std::lock_guard lock(hook_mutex);
    hook = end_hook;
  }
  if (hook && *hook) {
    try {
      (*hook)(TaskEnd{name, error, aborted});
    } catch (...) {
      // A hook that throws loses its report; the task set carries on.
    }
    return;
  }
  if (!aborted)
    std::fprintf(stderr, "vantrel_runtime: task %s failed: %.*s\n", name.c_str(),
                 static_cast<int>(error.size()), error.data());
}

void log_task_end(const std::string& name, std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    report(name, e.what(), e.code() == asio::error::operation_aborted);
  } catch (const asio::multiple_exceptions& e) {
    // Both sides of `a || b` ended with exceptions (an abort ends every wait of the task): the task
    // ended the way the first one says.
    log_task_end(name, e.first_exception());
  } catch (const std::exception& e) {
    report(name, e.what(), false);
  } catch (...) {
    report(name, "unknown exception", false);
  }
}

void emit_abort(const std::shared_ptr<detail::TaskEntry>& entry) {
  // Seen at once by every wait of the substrate; asio's own operations learn it on the strand.
  entry->control.aborted.store(true, std::memory_order_release);
  asio::post(entry->strand, [entry] {
    if (!entry->done) entry->signal.emit(asio::cancellation_type::terminal);
  });
}

}  // namespace

void set_task_end_hook(TaskEndHook hook) {
  auto installed = std::make_shared<const TaskEndHook>(std::move(hook));
  std::lock_guard lock(hook_mutex);
  end_hook = std::move(installed);
}

TaskSet::TaskSet(asio::any_io_executor executor)
    : executor_(std::move(executor)), state_(std::make_shared<State>()) {}

TaskSet::~TaskSet() {
  abort_all();
}

TaskSet::TaskId TaskSet::spawn(std::string name, asio::awaitable<void> task) {
  auto entry = std::make_shared<detail::TaskEntry>(std::move(name), asio::make_strand(executor_));
  TaskId id;
  {
    std::lock_guard lock(state_->mutex);
    id = state_->next_id++;
    state_->tasks.emplace(id, entry);
  }
  // The spawn itself runs on the task's strand, so binding the cancellation slot never races with
  // an abort emitted there.
  asio::post(entry->strand, [state = state_, entry, id, task = std::move(task)]() mutable {
    auto on_end = [state, entry, id](std::exception_ptr error) {
      entry->done = true;
      log_task_end(entry->name, error);
      std::unique_lock lock(state->mutex);
      state->tasks.erase(id);
      std::vector<detail::Completion<std::error_code>> joiners;
      if (state->tasks.empty()) joiners = state->joiners.take_all();
      lock.unlock();
      state->idle.notify_all();
      for (auto& j : joiners) j.post_no_give_back(std::error_code());
    };
    detail::CurrentTaskScope scope(&entry->control);  // its first steps run right here
    asio::co_spawn(
        detail::TaskStrandExecutor(entry->strand,
                                   std::shared_ptr<detail::TaskControl>(entry, &entry->control)),
        std::move(task),
        asio::bind_cancellation_slot(entry->signal.slot(), asio::bind_executor(entry->strand, on_end)));
  });
  return id;
}

bool TaskSet::abort(TaskId id) {
  std::shared_ptr<detail::TaskEntry> entry;
  {
    std::lock_guard lock(state_->mutex);
    auto it = state_->tasks.find(id);
    if (it == state_->tasks.end()) return false;
    entry = it->second;
  }
  emit_abort(entry);
  return true;
}

void TaskSet::abort_all() {
  std::vector<std::shared_ptr<detail::TaskEntry>> entries;
  {
    std::lock_guard lock(state_->mutex);
    for (auto& [id, e] : state_->tasks) entries.push_back(e);
  }
  for (auto& e : entries) emit_abort(e);
}

bool TaskSet::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  return state_->idle.wait_for(lock, timeout, [&] { return state_->tasks.empty(); });
}

std::size_t TaskSet::live_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->tasks.size();
}

std::vector<std::string> TaskSet::task_names() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> names;
  for (auto& [id, e] : state_->tasks) names.push_back(e->name);
  return names;
}

}  // namespace vantrel_runtime
