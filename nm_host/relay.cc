#include "nm_host/relay.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "bridge/frames/codec.h"
#include "shared/daemon_shared/addon_health.h"
#include "shared/runtime/runtime.h"
#include "shared/runtime/unicode.h"
#include "shared/types/telemetry/log.h"
#include "shared/types/telemetry/logging.h"
#include "shared/types/telemetry/telemetry.h"

namespace vantrel_nm_host::relay {

namespace {
constexpr std::string_view kTarget = "vantrel_nm_host";
constexpr std::size_t kFirstReadBytes = 64 * 1024;

// Reads exactly `n` bytes; the count read before an end or error.
std::size_t read_exact(int fd, char* out, std::size_t n, int& err) {
  std::size_t got = 0;
  err = 0;
  while (got < n) {
    ssize_t r = ::read(fd, out + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      err = errno;
      return got;
    }
    if (r == 0) return got;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

bool write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}
}  // namespace

ReadResult read_frame(int fd) {
  char prefix[4];
  int err = 0;
  std::size_t got = read_exact(fd, prefix, 4, err);
  if (err != 0) return {ReadResult::Error, {}, std::strerror(err)};
  if (got < 4) return {ReadResult::CleanEnd, {}, {}};
  std::uint32_t len;
  std::memcpy(&len, prefix, 4);
  if (len > kMaxInboundFrameBytes)
    return {ReadResult::Error, {}, "inbound frame too large: " + std::to_string(len)};
  if (len > vantrel_bridge_frames::codec::kMaxInboundFrameJsonBytes) {
    char sink[kFirstReadBytes];
    std::size_t left = len;
    while (left > 0) {
      const std::size_t chunk = std::min(left, sizeof sink);
      got = read_exact(fd, sink, chunk, err);
      if (err != 0) return {ReadResult::Error, {}, std::strerror(err)};
      if (got < chunk) return {ReadResult::Error, {}, "unexpected end of input inside a frame"};
      left -= chunk;
    }
    return {ReadResult::Oversized, {}, {}, len};
  }
  // The buffer grows with the bytes that really come, never ahead of them by more than it holds:
  // a prefix alone cannot make the host set aside 64 MiB.
  std::string body;
  while (body.size() < len) {
    const std::size_t chunk =
        std::min<std::size_t>(len - body.size(), std::max(kFirstReadBytes, body.size()));
    const std::size_t at = body.size();
    body.resize(at + chunk);
    got = read_exact(fd, body.data() + at, chunk, err);
    if (err != 0) return {ReadResult::Error, {}, std::strerror(err)};
    if (got < chunk) return {ReadResult::Error, {}, "unexpected end of input inside a frame"};
  }
  return {ReadResult::Frame, std::move(body), {}};
}

bool write_frame(int fd, std::string_view body) {
  std::uint32_t len = static_cast<std::uint32_t>(body.size());
  char prefix[4];
  std::memcpy(prefix, &len, 4);
  return write_all(fd, prefix, 4) && write_all(fd, body.data(), body.size());
}

void OutboundQueue::push(std::string text) {
  {
    std::lock_guard lock(mutex_);
    if (consumer_gone_) return;
    queue_.push_back(std::move(text));
  }
  cv_.notify_one();
}

std::optional<std::string> OutboundQueue::pop() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return !queue_.empty() || producers_ == 0; });
  if (queue_.empty()) return std::nullopt;
  std::string t = std::move(queue_.front());
  queue_.pop_front();
  return t;
}

void OutboundQueue::add_producer() {
  std::lock_guard lock(mutex_);
  ++producers_;
}

void OutboundQueue::release_producer() {
  {
    std::lock_guard lock(mutex_);
    --producers_;
  }
  cv_.notify_all();
}

void OutboundQueue::close_consumer() {
  std::lock_guard lock(mutex_);
  consumer_gone_ = true;
  queue_.clear();
}

void StdoutDelegate::on_connection_state(bool connected) {
  VLOG_INFO(kTarget, "NM bridge connection state changed", {"subsystem", "bridge"}, {"direction", "d2a"},
            {"event", connected ? "session_open" : "session_close"}, {"connected", connected});
  queue_->push(std::string(connected ? kStatusConnected : kStatusDisconnected));
}

namespace {
namespace codec = vantrel_bridge_frames::codec;

bool is_status_shape(const codec::FrameShape& shape) {
  return shape.json && shape.object && shape.type == "status";
}

std::string kind_of_shape(const codec::FrameShape& shape) {
  return shape.json ? std::string(codec::frame_kind(shape)) : "other";
}

}  // namespace

bool is_status_request(std::string_view body) {
  return is_status_shape(codec::frame_shape(body));
}

// A frame dropped unread or unrelayed: its span and its warning.
void drop_frame(std::string_view error_type, std::string_view message, std::size_t bytes) {
  vantrel_types::logging::Span span(kTarget, "nm_host.frame",
                                    {{"otel.name", "nm_host.frame other"},
                                     {"bridge.frame.kind", "other"},
                                     {"bridge.direction", "a2d"},
                                     {"outcome", "dropped"},
                                     vantrel_types::logging::Field::empty("otel.status_code"),
                                     vantrel_types::logging::Field::empty("error.type")});
  vantrel_types::telemetry::record_failure(span, error_type);
  VLOG_WARN(kTarget, std::string(message), {"subsystem", "bridge"}, {"direction", "a2d"},
            {"event", "protocol_error"}, {"frame_bytes", bytes});
}

std::string frame_kind_of(std::string_view body) {
  return kind_of_shape(codec::frame_shape(body));
}

int run_relay() {
  if (auto install = vantrel_daemon_shared::addon_health::host_browser_install()) {
    VLOG_INFO(kTarget, "[unsupported_browser] resolved host browser install", {"install_id", *install});
  } else {
    VLOG_WARN(
        kTarget,
        "[unsupported_browser] host browser install unresolved; daemon will use family-wide addon health");
  }
  vantrel_runtime::Runtime runtime({.name = "nm-host", .worker_threads = 2, .blocking_threads = 1});

  // SIGTERM: flush telemetry and end at once, without waiting for queued frames.
  auto flush_on_terminate = [](asio::any_io_executor ex) -> asio::awaitable<void> {
    asio::signal_set signals(ex, SIGTERM);
    co_await signals.async_wait(asio::use_awaitable);
    VLOG_INFO(kTarget, "SIGTERM; flushing and shutting down", {"subsystem", "bridge"}, {"direction", "a2d"},
              {"event", "session_close"});
    vantrel_types::logging::shutdown();
    ::_exit(0);
  };
  asio::co_spawn(runtime.executor(), flush_on_terminate(runtime.executor()), asio::detached);

  auto queue = std::make_shared<OutboundQueue>();
  queue->add_producer();  // the reader's own handle, for status replies
  std::thread writer([queue] {
    while (auto text = queue->pop()) {
      if (!write_frame(STDOUT_FILENO, *text)) {
        queue->close_consumer();
        return;
      }
    }
  });

  auto delegate = std::make_shared<StdoutDelegate>(queue);
  auto session = vantrel_browser_bridge_core::session::BridgeSession::start(
      runtime.executor(), vantrel_browser_bridge_core::session::BridgeConfig::from_env(), delegate);

  while (true) {
    auto frame = read_frame(STDIN_FILENO);
    if (frame.kind == ReadResult::CleanEnd) {
      VLOG_INFO(kTarget, "NM port closed; shutting down", {"subsystem", "bridge"}, {"direction", "a2d"},
                {"event", "session_close"});
      break;
    }
    if (frame.kind == ReadResult::Error) {
      VLOG_ERROR(kTarget, "NM stdin error; shutting down", {"subsystem", "bridge"}, {"direction", "a2d"},
                 {"event", "transport_error"}, {"error", frame.error});
      break;
    }
    if (frame.kind == ReadResult::Oversized) {
      drop_frame("frame_too_large", "dropping oversized inbound NM frame", frame.length);
      continue;
    }
    if (!vantrel_runtime::is_valid_utf8(frame.body)) {
      drop_frame("not_utf8", "dropping non-UTF8 inbound NM frame", frame.body.size());
      continue;
    }
    const auto shape = codec::frame_shape(frame.body);
    if (shape.too_deep) {
      drop_frame("frame_too_deep", "dropping too deeply nested inbound NM frame", frame.body.size());
      continue;
    }
    if (is_status_shape(shape)) {
      vantrel_types::logging::Span span(kTarget, "nm_host.frame",
                                        {{"otel.name", "nm_host.frame status"},
                                         {"bridge.frame.kind", "status"},
                                         {"bridge.direction", "a2d"},
                                         {"outcome", "answered"},
                                         vantrel_types::logging::Field::empty("otel.status_code"),
                                         vantrel_types::logging::Field::empty("error.type")});
      queue->push(std::string(session.connected() ? kStatusConnected : kStatusDisconnected));
      continue;
    }
    std::string kind = kind_of_shape(shape);
    vantrel_types::logging::Span span(kTarget, "nm_host.frame",
                                      {{"otel.name", "nm_host.frame " + kind},
                                       {"bridge.frame.kind", kind},
                                       {"bridge.direction", "a2d"},
                                       vantrel_types::logging::Field::empty("outcome"),
                                       vantrel_types::logging::Field::empty("otel.status_code"),
                                       vantrel_types::logging::Field::empty("error.type")});
    // Back-pressure towards the browser: its port buffers what this host does not take yet.
    while (session.queued_bytes() > kMaxQueuedFrameBytes && !session.finished())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    session.send_json(frame.body);
  }

  session.shutdown();
  delegate.reset();
  queue->release_producer();
  // The writer ends once the session has let go of its delegate and the queue is drained.
  writer.join();
  for (int i = 0; i < 200 && !session.finished(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  vantrel_types::logging::shutdown();
  // gRPC's own threads outlive everything here and log through our sinks: end without running static
  // destructors under them.
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace vantrel_nm_host::relay
