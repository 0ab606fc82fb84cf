// The batch processor's waiting and time-outs: a zero schedule delay, per-export limits, and
// exports against a collector that accepts the connection and never answers.
#include "shared/types/telemetry/batch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include "shared/types/telemetry/http_client.h"
#include "shared/types/telemetry/logs.h"
#include "shared/types/telemetry/otel.h"

namespace vantrel_types::telemetry {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

std::chrono::nanoseconds cpu_time(clockid_t clock) {
  timespec ts{};
  EXPECT_EQ(clock_gettime(clock, &ts), 0);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// What an exporter saw, shared with the export thread.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> items;
  std::vector<milliseconds> limits;
  clockid_t worker_clock{};

  BatchProcessor<int>::Exporter exporter() {
    return [this](std::vector<int>& batch, milliseconds limit) {
      std::lock_guard lock(mu);
      pthread_getcpuclockid(pthread_self(), &worker_clock);
      items.insert(items.end(), batch.begin(), batch.end());
      limits.push_back(limit);
      cv.notify_all();
    };
  }
  bool wait_items(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return items.size() >= n; });
  }
};

TEST(BatchProcessor, ZeroDelayExportsAtOnceAndSleepsWhileIdle) {
  Seen seen;
  BatchSettings settings;
  settings.schedule_delay = 0ms;
  BatchProcessor<int> batch(settings, seen.exporter(), "test-bsp");

  batch.push(1);
  ASSERT_TRUE(seen.wait_items(1));  // no flush, no full batch: the record alone wakes the thread

  clockid_t worker;
  {
    std::lock_guard lock(seen.mu);
    worker = seen.worker_clock;
  }
  auto before = cpu_time(worker);
  std::this_thread::sleep_for(200ms);
  auto used = cpu_time(worker) - before;
  // A thread that spins burns about the whole 200 ms; one that waits uses next to nothing.
  EXPECT_LT(used, 20ms) << "export thread used " << used.count() << " ns of CPU while idle";

  batch.push(2);
  ASSERT_TRUE(seen.wait_items(2));
  EXPECT_TRUE(batch.force_flush(2s));
  EXPECT_TRUE(batch.shutdown(2s));
  EXPECT_EQ(seen.items, (std::vector<int>{1, 2}));
}

TEST(BatchProcessor, ExportLimitTakesTheTighterOfTimeoutAndDeadline) {
  auto now = steady_clock::now();
  struct Case {
    milliseconds timeout;
    std::optional<steady_clock::duration> left;
    milliseconds want;
  } cases[] = {
      {300ms, std::nullopt, 300ms},
      {0ms, std::nullopt, kNoExportLimit},  // no bound of its own: the exporter's decides
      {30000ms, 2000ms, 2000ms},            // shutdown's budget cuts a long time-out
      {0ms, 1500ms, 1500ms},
      {300ms, 2000ms, 300ms},
      {5000ms, 1999900us, 1999ms},  // rounded down, never past the deadline
      {5000ms, 500us, 0ms},         // under a millisecond left is nothing left
      {5000ms, -1ms, 0ms},
  };
  for (const auto& c : cases) {
    std::optional<steady_clock::time_point> deadline;
    if (c.left) deadline = now + *c.left;
    EXPECT_EQ(export_limit(c.timeout, deadline, now), c.want) << c.timeout.count();
  }

  struct RequestCase {
    milliseconds client, limit, want;
  } requests[] = {
      {5000ms, kNoExportLimit, 5000ms},
      {5000ms, 300ms, 300ms},
      {300ms, 5000ms, 300ms},
      {0ms, 250ms, 250ms},
      {0ms, kNoExportLimit, kFallbackRequestTimeout},  // libcurl would read 0 as "forever"
      {5000ms, 0ms, 1ms},
  };
  for (const auto& r : requests)
    EXPECT_EQ(request_timeout(r.client, r.limit), r.want) << r.client.count() << " " << r.limit.count();
}

TEST(BatchProcessor, FlushAndShutdownBoundTheExportsTheyStart) {
  Seen seen;
  BatchSettings settings;
  settings.schedule_delay = std::chrono::hours(1);
  settings.export_timeout = 30s;
  BatchProcessor<int> batch(settings, seen.exporter(), "test-bsp");

  batch.push(1);
  ASSERT_TRUE(batch.force_flush(700ms));
  batch.push(2);
  ASSERT_TRUE(batch.shutdown(1000ms));
  ASSERT_EQ(seen.limits.size(), 2u);
  EXPECT_GT(seen.limits[0], 0ms);
  EXPECT_LE(seen.limits[0], 700ms);
  EXPECT_GT(seen.limits[1], 0ms);
  EXPECT_LE(seen.limits[1], 1000ms);
}

TEST(BatchProcessor, ShutdownThatRunsOutLeavesAStuckExportSafely) {
  auto release = std::make_shared<std::promise<void>>();
  auto finished = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  auto done = finished->get_future();
  {
    BatchSettings settings;
    settings.schedule_delay = 0ms;
    BatchProcessor<int> batch(
        settings,
        [released, finished, calls = std::make_shared<std::atomic<int>>(0)](std::vector<int>&, milliseconds) {
          released.wait();
          if (calls->fetch_add(1) == 0) finished->set_value();
        },
        "test-bsp");
    batch.push(1);
    batch.push(2);  // still queued when the thread is detached
    EXPECT_FALSE(batch.shutdown(100ms));
  }
  // The processor is gone; the export thread must still finish on state it owns.
  release->set_value();
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
}

// Accepts connections (the kernel completes them from the backlog) and never reads or answers.
class SilentCollector {
 public:
  SilentCollector() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      ADD_FAILURE() << "cannot listen on loopback";
    port_ = ntohs(addr.sin_port);
  }
  ~SilentCollector() { ::close(fd_); }
  std::string url(const char* path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

milliseconds since(steady_clock::time_point t) {
  return std::chrono::duration_cast<milliseconds>(steady_clock::now() - t);
}

TEST(BatchProcessor, ExportToASilentCollectorGivesUpAfterTheExportTimeout) {
  SilentCollector collector;
  // The client's own time-out is 0 (no bound): only the batch setting ends the request.
  auto exporter = std::shared_ptr<otel::SpanExporter>(
      otel::otlp_http_span_exporter(collector.url("/v1/traces"), {}, *exporter_http_client(0ms), {}));
  std::atomic<int> failed = 0;
  BatchSettings settings;
  settings.schedule_delay = 0ms;
  settings.export_timeout = 300ms;
  BatchProcessor<SpanRecord> batch(
      settings,
      [exporter, &failed](std::vector<SpanRecord>& b, milliseconds limit) {
        if (!exporter->export_batch(b, limit)) ++failed;
      },
      "test-bsp");

  auto start = steady_clock::now();
  batch.push(SpanRecord{});
  ASSERT_TRUE(batch.force_flush(10s));
  auto took = since(start);
  EXPECT_EQ(failed.load(), 1);
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(batch.shutdown(2s));

  // Log export shares the client: a limit tighter than the client's time-out wins there too.
  auto logs_exporter =
      logs::otlp_http_log_exporter(collector.url("/v1/logs"), {}, *exporter_http_client(20s), {});
  std::vector<logs::LogRecord> records(1);
  start = steady_clock::now();
  EXPECT_FALSE(logs_exporter->export_batch(records, 300ms));
  took = since(start);
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace vantrel_types::telemetry
