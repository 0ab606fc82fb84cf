// The native-messaging relay: frames from the browser add-on on standard input (a 4-byte length in
// native byte order, then that many bytes of UTF-8 JSON, at most 64 MiB), frames to it on standard
// output from one writer thread, and the bridge session to the daemon in between. The host answers
// the status request itself and otherwise forwards bodies byte for byte.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/core/session.h"

namespace vantrel_nm_host::relay {

inline constexpr std::uint32_t kMaxInboundFrameBytes = 64u * 1024 * 1024;

inline constexpr std::string_view kStatusConnected = R"({"type":"bridgeStatus","connected":true})";
inline constexpr std::string_view kStatusDisconnected = R"({"type":"bridgeStatus","connected":false})";

// Reads one frame from `fd`. End of input before a whole length prefix is a clean end (none, no
// error); a length above the limit or an early end inside a body is an error.
// A frame longer than the codec's frame limit (but within the framing's) is read past in small
// pieces and reported as Oversized with its length, its bytes never held.
struct ReadResult {
  enum Kind { Frame, CleanEnd, Error, Oversized } kind;
  std::string body;
  std::string error;
  std::uint32_t length = 0;
};
ReadResult read_frame(int fd);
// Writes one frame (length then body) to `fd`; false on failure.
bool write_frame(int fd, std::string_view body);

// Any number of producers, one consumer; a producer never blocks. Closing the consumer side makes
// every later push a silent drop.
class OutboundQueue {
 public:
  void push(std::string text);
  // The next text, or none once every producer has released and the queue is empty.
  std::optional<std::string> pop();
  void add_producer();
  void release_producer();
  void close_consumer();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  int producers_ = 0;
  bool consumer_gone_ = false;
};

class StdoutDelegate final : public vantrel_browser_bridge_core::session::BridgeDelegate {
 public:
  explicit StdoutDelegate(std::shared_ptr<OutboundQueue> queue) : queue_(std::move(queue)) {
    queue_->add_producer();
  }
  ~StdoutDelegate() override { queue_->release_producer(); }
  void on_frame_json(std::string frame) override { queue_->push(std::move(frame)); }
  void on_connection_state(bool connected) override;

 private:
  std::shared_ptr<OutboundQueue> queue_;
};

// True for a JSON object whose "type" is exactly the string "status".
bool is_status_request(std::string_view body);
// The span label of a body: "other" when it is not JSON, else the codec's kind.
std::string frame_kind_of(std::string_view body);

// A frame dropped unread or unrelayed: its "nm_host.frame" span (outcome "dropped", failed with
// `error_type`) and, inside it, the warning `message`.
void drop_frame(std::string_view error_type, std::string_view message, std::size_t bytes);

// While the session holds more than this many bytes of frames not yet taken, the reader waits
// before it hands it the next one: a browser that writes faster than the daemon reads is held back
// in its own port, not in this host's memory.
inline constexpr std::size_t kMaxQueuedFrameBytes = 4u * 1024 * 1024;

// The relay mode of the program; returns the exit status.
int run_relay();

}  // namespace vantrel_nm_host::relay
