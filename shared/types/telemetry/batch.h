// A batch processor with its own export thread, honouring the standard batch settings
// (OTEL_BSP_* for spans, OTEL_BLRP_* for log records). Producers never block: a full queue drops.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantrel_types::telemetry {

struct BatchSettings {
  std::size_t max_queue_size = 2048;
  std::chrono::milliseconds schedule_delay{5000};
  std::size_t max_export_batch_size = 512;
  std::chrono::milliseconds export_timeout{30000};

  // Reads <prefix>MAX_QUEUE_SIZE, SCHEDULE_DELAY, MAX_EXPORT_BATCH_SIZE, EXPORT_TIMEOUT.
  static BatchSettings from_env(const std::string& prefix, std::chrono::milliseconds default_delay);
};

template <class T>
class BatchProcessor {
 public:
  // `exporter` runs on the export thread; it is given each batch in order.
  using Exporter = std::function<void(std::vector<T>&)>;

  BatchProcessor(BatchSettings settings, Exporter exporter, const char* thread_name)
      : settings_(settings), exporter_(std::move(exporter)) {
    if (settings_.max_export_batch_size == 0) settings_.max_export_batch_size = 1;
    if (settings_.max_export_batch_size > settings_.max_queue_size)
      settings_.max_export_batch_size = settings_.max_queue_size;
    worker_ = std::thread([this, thread_name] {
      pthread_setname_np(pthread_self(), thread_name);
      run();
    });
  }
  ~BatchProcessor() { shutdown(std::chrono::milliseconds(1000)); }
  BatchProcessor(const BatchProcessor&) = delete;
  BatchProcessor& operator=(const BatchProcessor&) = delete;

  void push(T item) {
    std::lock_guard lock(mu_);
    if (stopped_ || queue_.size() >= settings_.max_queue_size) {
      ++dropped_;
      return;
    }
    queue_.push_back(std::move(item));
    if (queue_.size() >= settings_.max_export_batch_size) cv_.notify_all();
  }

  // Exports everything queued before the call; false when that did not finish in time.
  bool force_flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    if (stopped_) return true;
    std::uint64_t target = ++flush_requested_;
    cv_.notify_all();
    return done_cv_.wait_for(lock, timeout, [&] { return flush_done_ >= target || stopped_; });
  }

  bool shutdown(std::chrono::milliseconds timeout) {
    bool ok = true;
    {
      std::unique_lock lock(mu_);
      if (!stopped_ && !stopping_) {
        stopping_ = true;
        cv_.notify_all();
        ok = done_cv_.wait_for(lock, timeout, [&] { return stopped_; });
      }
    }
    if (worker_.joinable()) {
      if (ok)
        worker_.join();
      else
        worker_.detach();  // a stuck export never holds up exit
    }
    return ok;
  }

  std::size_t dropped() const {
    std::lock_guard lock(mu_);
    return dropped_;
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait_for(lock, settings_.schedule_delay, [&] {
        return stopping_ || flush_requested_ > flush_seen_ ||
               queue_.size() >= settings_.max_export_batch_size;
      });
      std::uint64_t flush_target = flush_requested_;
      bool draining = stopping_ || flush_target > flush_seen_;
      do {
        std::vector<T> batch;
        while (!queue_.empty() && batch.size() < settings_.max_export_batch_size) {
          batch.push_back(std::move(queue_.front()));
          queue_.pop_front();
        }
        if (batch.empty()) break;
        lock.unlock();
        try {
          exporter_(batch);
        } catch (...) {
        }
        lock.lock();
      } while (draining && !queue_.empty());
      flush_seen_ = flush_done_ = flush_target;
      done_cv_.notify_all();
      if (stopping_) {
        stopped_ = true;
        done_cv_.notify_all();
        return;
      }
    }
  }

  BatchSettings settings_;
  Exporter exporter_;
  mutable std::mutex mu_;
  std::condition_variable cv_, done_cv_;
  std::deque<T> queue_;
  std::size_t dropped_ = 0;
  std::uint64_t flush_requested_ = 0, flush_seen_ = 0, flush_done_ = 0;
  bool stopping_ = false, stopped_ = false;
  std::thread worker_;
};

}  // namespace vantrel_types::telemetry
