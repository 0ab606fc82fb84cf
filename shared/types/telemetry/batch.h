// A batch processor with its own export thread, honouring the standard batch settings
// (OTEL_BSP_* for spans, OTEL_BLRP_* for log records). Producers never block: a full queue drops.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shared/types/telemetry/http_client.h"

namespace vantrel_types::telemetry {

struct BatchSettings {
  std::size_t max_queue_size = 2048;
  std::chrono::milliseconds schedule_delay{5000};
  std::size_t max_export_batch_size = 512;
  std::chrono::milliseconds export_timeout{30000};  // per export; 0 sets no bound of its own

  // Reads <prefix>MAX_QUEUE_SIZE, SCHEDULE_DELAY, MAX_EXPORT_BATCH_SIZE, EXPORT_TIMEOUT.
  static BatchSettings from_env(const std::string& prefix, std::chrono::milliseconds default_delay);
};

// Limit of one export call: the settings' export time-out (0 = none of its own), cut to what is
// left of a pending shutdown or flush. kNoExportLimit means the exporter's own bound decides.
std::chrono::milliseconds export_limit(std::chrono::milliseconds export_timeout,
                                       std::optional<std::chrono::steady_clock::time_point> deadline,
                                       std::chrono::steady_clock::time_point now);

template <class T>
class BatchProcessor {
 public:
  // `exporter` runs on the export thread; it is given each batch in order, with the longest the
  // export may take (see export_limit). It must own everything it uses: a shutdown that runs out
  // of time leaves the export thread to finish on its own.
  using Exporter = std::function<void(std::vector<T>&, std::chrono::milliseconds limit)>;

  BatchProcessor(BatchSettings settings, Exporter exporter, const char* thread_name)
      : state_(std::make_shared<State>()) {
    if (settings.max_export_batch_size == 0) settings.max_export_batch_size = 1;
    if (settings.max_export_batch_size > settings.max_queue_size)
      settings.max_export_batch_size = settings.max_queue_size;
    state_->settings = settings;
    state_->exporter = std::move(exporter);
    worker_ = std::thread([state = state_, thread_name] {
      pthread_setname_np(pthread_self(), thread_name);
      run(*state);
    });
  }
  ~BatchProcessor() { shutdown(std::chrono::milliseconds(1000)); }
  BatchProcessor(const BatchProcessor&) = delete;
  BatchProcessor& operator=(const BatchProcessor&) = delete;

  void push(T item) {
    State& s = *state_;
    std::lock_guard lock(s.mu);
    if (s.stopped || s.queue.size() >= s.settings.max_queue_size) {
      ++s.dropped;
      return;
    }
    s.queue.push_back(std::move(item));
    // A zero delay exports as soon as anything is queued; otherwise only a full batch wakes early.
    if (s.queue.size() >= s.settings.max_export_batch_size || s.settings.schedule_delay.count() <= 0)
      s.cv.notify_all();
  }

  // Exports everything queued before the call; false when that did not finish in time.
  bool force_flush(std::chrono::milliseconds timeout) {
    State& s = *state_;
    std::unique_lock lock(s.mu);
    if (s.stopped) return true;
    std::uint64_t target = ++s.flush_requested;
    s.tighten(std::chrono::steady_clock::now() + timeout);
    s.cv.notify_all();
    return s.done_cv.wait_for(lock, timeout, [&] { return s.flush_done >= target || s.stopped; });
  }

  // Exports what is queued and stops the export thread; every export it starts now ends within
  // `timeout`. False when the thread did not stop in time (it is then left to finish alone).
  bool shutdown(std::chrono::milliseconds timeout) {
    State& s = *state_;
    std::lock_guard join_lock(join_mu_);  // later callers wait for the first, then see its outcome
    if (!worker_.joinable()) {
      std::lock_guard lock(s.mu);
      return s.stopped;
    }
    bool ok;
    {
      std::unique_lock lock(s.mu);
      s.stopping = true;
      s.tighten(std::chrono::steady_clock::now() + timeout);
      s.cv.notify_all();
      ok = s.done_cv.wait_for(lock, timeout, [&] { return s.stopped; });
    }
    if (ok)
      worker_.join();
    else
      worker_.detach();  // a stuck export never holds up exit
    return ok;
  }

  std::size_t dropped() const {
    std::lock_guard lock(state_->mu);
    return state_->dropped;
  }

 private:
  // Shared with the export thread, so a detached thread never outlives what it touches.
  struct State {
    BatchSettings settings;
    Exporter exporter;
    std::mutex mu;
    std::condition_variable cv, done_cv;
    std::deque<T> queue;
    std::size_t dropped = 0;
    std::uint64_t flush_requested = 0, flush_seen = 0, flush_done = 0;
    // The earliest end of a pending shutdown or flush; exports started meanwhile end before it.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    bool stopping = false, stopped = false;

    void tighten(std::chrono::steady_clock::time_point t) {
      if (!deadline || t < *deadline) deadline = t;
    }
  };

  static void run(State& s) {
    std::unique_lock lock(s.mu);
    auto woken = [&] {
      return s.stopping || s.flush_requested > s.flush_seen ||
             s.queue.size() >= s.settings.max_export_batch_size;
    };
    for (;;) {
      // A zero delay must still sleep until there is something to do: a timed wait of zero
      // would return at once and spin.
      if (s.settings.schedule_delay.count() <= 0)
        s.cv.wait(lock, [&] { return woken() || !s.queue.empty(); });
      else
        s.cv.wait_for(lock, s.settings.schedule_delay, woken);
      std::uint64_t flush_target = s.flush_requested;
      bool draining = s.stopping || flush_target > s.flush_seen;
      do {
        auto limit = export_limit(s.settings.export_timeout, s.deadline, std::chrono::steady_clock::now());
        if (limit.count() <= 0) {
          // Out of time: at shutdown what is left is lost; a flush leaves it for the next round.
          if (s.stopping) {
            s.dropped += s.queue.size();
            s.queue.clear();
          }
          break;
        }
        std::vector<T> batch;
        while (!s.queue.empty() && batch.size() < s.settings.max_export_batch_size) {
          batch.push_back(std::move(s.queue.front()));
          s.queue.pop_front();
        }
        if (batch.empty()) break;
        lock.unlock();
        try {
          s.exporter(batch, limit);
        } catch (...) {
        }
        lock.lock();
      } while (draining && !s.queue.empty());
      s.flush_seen = s.flush_done = flush_target;
      if (!s.stopping && s.flush_requested == flush_target) s.deadline.reset();
      s.done_cv.notify_all();
      // A shutdown that arrived during an ordinary export still gets its drain next round.
      if (s.stopping && draining) {
        s.stopped = true;
        s.done_cv.notify_all();
        return;
      }
    }
  }

  std::shared_ptr<State> state_;
  std::mutex join_mu_;
  std::thread worker_;
};

}  // namespace vantrel_types::telemetry
