// The watch on what a client sends the daemon over its socket, read before gRPC reads it.
//
// gRPC 1.51 reads a "grpc-encoding" it does not know (zstd, or any other name) as "identity" and
// keeps the name to its log, and it reads a message whose flag byte is neither 0 nor 1 as an empty
// message: either way the call would be served as if the client had sent something else. So each
// accepted connection runs through a relay: the client's bytes pass to gRPC unchanged, except that
//   - a request's header block ends with headers of the watch's own, in a CONTINUATION frame at
//     the block's end: the request's tag when a body follows (flag_bytes::kTagKey), and when its
//     "grpc-encoding" is not "identity", request_bounds::kDeclaredEncodingKey with the name
//     declared (its first request_bounds::kMaxDeclaredEncodingBytes bytes); the stub refuses the
//     call naming it;
//   - a message whose flag byte is above 1 reaches gRPC with flag byte 1, as compressed, the byte
//     noted under the request's tag first; the stub refuses the message naming the byte.
// The answers pass back untouched. Nothing else changes: frames, their order and their lengths stay
// the client's (the header block is read with a decoder of its own that follows the client's
// dynamic table, and the added header is a literal that does not enter it).
#pragma once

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

// The client-to-server half of one connection. Not thread-safe: one reader feeds it.
class RequestWatch {
 public:
  // `new_tag` gives each request its tag (stubs/flag_bytes.h; a test gives tags of its own).
  explicit RequestWatch(std::function<std::uint64_t()> new_tag = {});
  ~RequestWatch();
  RequestWatch(const RequestWatch&) = delete;
  RequestWatch& operator=(const RequestWatch&) = delete;

  // Takes the next bytes the client sent, in any pieces, and appends to `out` what gRPC is to read.
  // False when the bytes are no HTTP/2 a server could read (a header block that does not decode, a
  // header frame over 1 MiB, more open streams than any client keeps): the connection is then
  // closed, as gRPC would close it.
  bool feed(std::string_view in, std::string& out);

 private:
  struct Stream {
    std::uint8_t header_have = 0;  // bytes of the current message's 5-byte prefix seen
    std::uint32_t length = 0;      // the prefix's length, as read so far
    std::uint32_t left = 0;        // bytes of the current message still to pass
    std::uint64_t tag = 0;         // the request's tag (stubs/flag_bytes.h)
    bool noted = false;            // a flag byte above 1 was noted under it
  };

  bool frame_header_done(std::string& out);
  bool header_frame_done(std::string& out);
  void data_bytes(std::string_view in, std::string& out);

  std::function<std::uint64_t()> new_tag_;
  nghttp2_hd_inflater* inflater_ = nullptr;
  std::size_t preface_left_ = 24;
  std::string header_;  // the current frame's 9-byte header, as it comes
  std::uint32_t length_ = 0, left_ = 0, stream_id_ = 0;
  std::uint8_t type_ = 0, flags_ = 0;
  std::string payload_;  // a header frame's payload, gathered whole
  // DATA: the pad length byte (when padded) and the padding at the frame's end are not message bytes.
  bool pad_length_pending_ = false;
  std::uint32_t pad_left_ = 0;
  // The header block being read.
  bool block_open_ = false;
  std::uint32_t block_stream_ = 0;
  bool block_is_request_ = false;
  bool block_ends_stream_ = false;
  std::optional<std::string> declared_encoding_;
  std::unordered_map<std::uint32_t, Stream> streams_;
  std::vector<std::uint64_t> noted_;  // the tags noted, forgotten when the connection ends
};

// Puts a relay between an accepted connection and gRPC: takes `connection` and returns the
// descriptor to hand to gRPC (non-blocking), or -1 when no relay could be made (the connection is
// then closed). Two threads ("vantrel-watch") carry the connection until either side closes it.
int interpose(int connection);

}  // namespace vantrel_daemon_server::request_watch
