// The watch on what a client sends the daemon over its socket, read before gRPC reads it.
//
// gRPC 1.51 reads a "grpc-encoding" it does not know (zstd, or any other name) as "identity" and
// keeps the name to its log, and it reads a message whose flag byte is neither 0 nor 1 as an empty
// message: either way the call would be served as if the client had sent something else. Both are
// read by gRPC's transport before any interceptor or handler sees the call, so each accepted
// connection runs through a relay: the client's bytes pass to gRPC unchanged, except that
//   - a request's header block ends with headers of the watch's own, in a CONTINUATION frame at
//     the block's end: the request's tag when a body follows (flag_bytes::kTagKey), and when its
//     "grpc-encoding" is not "identity", request_bounds::kDeclaredEncodingKey with the name
//     declared (its first request_bounds::kMaxDeclaredEncodingBytes bytes); the stub refuses the
//     call naming it;
//   - a message whose flag byte is above 1 reaches gRPC with flag byte 1, as compressed, the byte
//     noted under the request's tag first; the stub refuses the message naming the byte.
// Nothing else changes: frames, their order and their lengths stay the client's (the header block
// is read as it comes, with a decoder of its own that follows the client's dynamic table, and the
// added header is a literal that does not enter it).
//
// The answers pass back untouched, but the watch reads their frame headers too: it keeps the
// streams each side holds open and the flow-control windows the client granted, so that the relay
// can hold a client to the stream limit the server announced and close one that leaves answers
// unread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct nghttp2_hd_inflater;

namespace vantrel_daemon_server::request_watch {

// The streams a client may hold open on one connection at once (ours): announced by the server in
// its SETTINGS (GRPC_ARG_MAX_CONCURRENT_STREAMS), and held by the watch whether or not the client
// acknowledged it. The desktop application keeps three watches and a few calls open; every answer a
// client leaves unread stays in memory, so this also bounds what one connection holds.
inline constexpr std::uint32_t kMaxConcurrentStreams = 16;

// The client-to-server half of one connection, and the reading of the server's answers. Not
// thread-safe: one reader feeds it.
class RequestWatch {
 public:
  // `new_tag` gives each request its tag (stubs/flag_bytes.h; a test gives tags of its own).
  explicit RequestWatch(std::function<std::uint64_t()> new_tag = {},
                        std::uint32_t max_streams = kMaxConcurrentStreams);
  ~RequestWatch();
  RequestWatch(const RequestWatch&) = delete;
  RequestWatch& operator=(const RequestWatch&) = delete;

  // Takes the next bytes the client sent, in any pieces, and appends to `out` what gRPC is to read.
  // False when the bytes are no HTTP/2 a server could read (a header block that does not decode or
  // is left unfinished, a SETTINGS frame of a broken length, a stream opened past the announced
  // limit): the connection is then closed, as gRPC would close it.
  bool feed(std::string_view in, std::string& out);

  // Takes the next bytes gRPC sent the client, in any pieces; they pass as they are. False when
  // they are no HTTP/2 frames.
  bool answer(std::string_view in);

  // Frames the client completed so far (the preface counts as one).
  std::uint64_t frames_completed() const { return frames_completed_; }
  // Whether the client is in the middle of its preface or of a frame.
  bool mid_frame() const { return preface_left_ > 0 || !header_.empty(); }
  // The streams open on either side.
  std::size_t open_streams() const { return open_.size(); }
  // Whether the client ever opened a stream (made a call).
  bool opened_a_stream() const { return last_request_stream_ != 0; }
  // Whether a call is in flight: a stream the client opened has seen no frame of its answer yet.
  bool awaiting_answer() const { return !unanswered_.empty(); }
  // Whether an open stream waits on the client's window: the client granted no room for the
  // answers (or took none of what was sent), on the connection or on the stream.
  bool starved() const;
  // How often the client granted more room (a WINDOW_UPDATE, or a larger initial window).
  std::uint64_t window_grants() const { return window_grants_; }

 private:
  struct Stream {
    std::uint8_t header_have = 0;  // bytes of the current message's 5-byte prefix seen
    std::uint32_t length = 0;      // the prefix's length, as read so far
    std::uint32_t left = 0;        // bytes of the current message still to pass
    std::uint64_t tag = 0;         // the request's tag (stubs/flag_bytes.h)
    bool noted = false;            // a flag byte above 1 was noted under it
  };

  bool frame_header_done(std::string& out);
  bool frame_done(std::string& out);
  bool header_bytes(std::string_view in);
  bool inflate(std::string_view fragment, bool final);
  void block_done(std::string& out);
  bool control_bytes(std::string_view in);
  void data_bytes(std::string_view in, std::string& out);
  void stream_closed(std::uint32_t stream);
  void answer_began(std::uint32_t stream);
  bool answer_frame_header_done();

  std::function<std::uint64_t()> new_tag_;
  std::uint32_t max_streams_;
  nghttp2_hd_inflater* inflater_ = nullptr;
  std::size_t preface_left_ = 24;
  std::uint64_t frames_completed_ = 0;
  std::string header_;  // the current frame's 9-byte header, as it comes
  std::uint32_t length_ = 0, left_ = 0, stream_id_ = 0;
  std::uint8_t type_ = 0, flags_ = 0;
  // A header frame: its pad length and priority fields before the fragment, its padding after.
  std::uint32_t prefix_left_ = 0;
  std::uint32_t pad_ = 0;
  bool pad_known_ = false;
  // DATA: the pad length byte (when padded) and the padding at the frame's end are not message bytes.
  bool pad_length_pending_ = false;
  std::uint32_t pad_left_ = 0;
  // SETTINGS and WINDOW_UPDATE payloads, gathered (small: a few entries).
  std::string control_;
  // The header block being read.
  bool block_open_ = false;
  bool block_final_ = false;
  std::uint32_t block_stream_ = 0;
  bool block_is_request_ = false;
  bool block_ends_stream_ = false;
  std::optional<std::string> declared_encoding_;
  std::uint32_t last_request_stream_ = 0;
  // Streams whose request body is still being read, for their flag bytes.
  std::unordered_map<std::uint32_t, Stream> streams_;
  std::vector<std::uint64_t> noted_;  // the tags noted, forgotten when the connection ends
  // Streams open on the server's side, each with the room the client's window leaves the answers.
  std::unordered_map<std::uint32_t, std::int64_t> open_;
  // Of them, those whose answer has not begun (kMaxConcurrentStreams at most).
  std::vector<std::uint32_t> unanswered_;
  std::int64_t initial_window_ = 65'535;
  std::int64_t connection_window_ = 65'535;
  std::uint64_t window_grants_ = 0;
  // The answers' frames.
  std::string answer_header_;
  std::uint32_t answer_left_ = 0;
};

// The relay of the daemon's socket: every accepted connection is carried between the client and
// gRPC by one thread of its own ("vantrel-relay") on one epoll loop, with its bounds:
//   - at most `max_connections()` connections at once, fewer where the descriptor limit leaves less
//     beside the reserve kept for the daemon's stores and /proc; past it a new connection takes the
//     place of an idle one (no open stream, nothing in flight or unread, between frames or stuck in
//     one): one that never made a call first, then the one quiet the longest; it is closed when
//     none is idle; that is logged once a minute at most;
//   - a connection in the middle of a frame (or of its preface) that completes none for
//     kFrameLimit is closed;
//   - a stream opened past kMaxConcurrentStreams closes its connection;
//   - a client that leaves answers unread (its window stays shut with no room granted, or it stops
//     reading its socket) for kUnreadLimit is closed; what the relay holds of answers waiting is
//     kAnswerBuffer at most, gRPC's socket then fills and gRPC waits.
// While a call is in flight (its request passed on, no frame of its answer back), the loop looks
// for the answer for a short while before it sleeps; with none in flight it sleeps at once.
class Relay {
 public:
  static constexpr std::chrono::seconds kFrameLimit{10};
  static constexpr std::chrono::seconds kUnreadLimit{15};
  // The window, the browser bridge, the messaging host and the location agent keep a handful; a
  // hundred busy clients fit.
  static constexpr std::size_t kMaxConnections = 128;
  // Descriptors kept for everything else the daemon opens (ours): its stores, /proc for the app
  // blocker, gRPC's own, the browser bridge and the root helper's channel.
  static constexpr std::size_t kDescriptorReserve = 256;
  static constexpr std::size_t kAnswerBuffer = 256 * 1024;

  // Starts the loop's thread; connections are capped at what the descriptor limit allows now.
  static std::shared_ptr<Relay> start();
  // The same with a cap of the caller's (at least one): another listener's relay, whose share of
  // the descriptors the caller reckons beside this socket's.
  static std::shared_ptr<Relay> start(std::size_t max_connections);
  // The cap for a soft descriptor limit of `limit`: three descriptors a connection (the client's,
  // and both ends of the pair to gRPC), kDescriptorReserve kept.
  static std::size_t connections_for(std::uint64_t limit);
  // The process's soft descriptor limit now; 1024 when unlimited or unknown.
  static std::uint64_t descriptor_limit();
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Takes `connection` (an accepted client, non-blocking) and returns the descriptor to hand to gRPC
  // (non-blocking), or -1 when it is not carried (it is then closed). Any thread.
  int interpose(int connection);
  // Closes every connection and ends the thread. Idempotent.
  void stop();

  std::size_t max_connections() const { return max_connections_; }

 private:
  struct Loop;
  explicit Relay(std::size_t max_connections);
  std::size_t max_connections_;
  std::unique_ptr<Loop> loop_;
};

}  // namespace vantrel_daemon_server::request_watch
