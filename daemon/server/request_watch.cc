#include "daemon/server/request_watch.h"

#include <fcntl.h>
#include <nghttp2/nghttp2.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>

#include "daemon/server/stubs/flag_bytes.h"
#include "daemon/server/stubs/request_bounds.h"
#include "shared/runtime/base64.h"

namespace vantrel_daemon_server::request_watch {

namespace {

constexpr std::uint8_t kData = 0x0, kHeaders = 0x1, kRstStream = 0x3, kContinuation = 0x9;
constexpr std::uint8_t kEndStream = 0x1, kEndHeaders = 0x4, kPadded = 0x8, kPriority = 0x20;
// Above gRPC's own limits on a frame (16 KiB unless it says more) and on the open streams of a
// connection, so the watch never refuses what gRPC would take.
constexpr std::uint32_t kMaxHeaderFrame = 1u << 20;
constexpr std::size_t kMaxStreams = 100'000;
// The client's header table may be as large as gRPC lets it (4 KiB unless it says more).
constexpr std::size_t kMaxHeaderTable = 64 * 1024;

std::uint32_t read_u24(const std::string& b) {
  return (std::uint32_t(std::uint8_t(b[0])) << 16) | (std::uint32_t(std::uint8_t(b[1])) << 8) |
         std::uint8_t(b[2]);
}

std::uint32_t read_stream_id(const std::string& b) {
  return ((std::uint32_t(std::uint8_t(b[5])) << 24) | (std::uint32_t(std::uint8_t(b[6])) << 16) |
          (std::uint32_t(std::uint8_t(b[7])) << 8) | std::uint8_t(b[8])) &
         0x7fffffffu;
}

void put_frame_header(std::string& out, std::uint32_t length, std::uint8_t type, std::uint8_t flags,
                      std::uint32_t stream) {
  const char h[9] = {char(length >> 16), char(length >> 8),  char(length),      char(type),  char(flags),
                     char(stream >> 24), char(stream >> 16), char(stream >> 8), char(stream)};
  out.append(h, 9);
}

// An HPACK string literal, not Huffman-coded.
void put_hpack_string(std::string& out, std::string_view s) {
  std::size_t n = s.size();
  if (n < 127) {
    out.push_back(char(n));
  } else {
    out.push_back(char(127));
    for (n -= 127; n >= 128; n >>= 7) out.push_back(char((n & 0x7f) | 0x80));
    out.push_back(char(n));
  }
  out.append(s);
}

// An added header: a literal without indexing with a new name, so the client's and gRPC's header
// tables stay as they were.
void put_literal(std::string& block, std::string_view name, std::string_view value) {
  block.push_back('\0');
  put_hpack_string(block, name);
  put_hpack_string(block, value);
}

// The headers added at the end of a request's block: its tag when a body follows, and the encoding
// it declared when that is not "identity".
std::string added_block(std::optional<std::uint64_t> tag, const std::optional<std::string>& declared) {
  std::string block;
  if (tag) put_literal(block, stubs::flag_bytes::kTagKey, std::to_string(*tag));
  if (declared) {
    const std::string_view value(*declared);
    put_literal(block, stubs::request_bounds::kDeclaredEncodingKey,
                vantrel_runtime::base64_encode(value.substr(
                    0, std::min(value.size(), stubs::request_bounds::kMaxDeclaredEncodingBytes))));
  }
  return block;
}

}  // namespace

RequestWatch::RequestWatch(std::function<std::uint64_t()> new_tag)
    : new_tag_(new_tag ? std::move(new_tag) : std::function<std::uint64_t()>(stubs::flag_bytes::new_tag)) {
  if (nghttp2_hd_inflate_new(&inflater_) != 0) inflater_ = nullptr;
  if (inflater_) nghttp2_hd_inflate_change_table_size(inflater_, kMaxHeaderTable);
}

RequestWatch::~RequestWatch() {
  if (inflater_) nghttp2_hd_inflate_del(inflater_);
  for (std::uint64_t tag : noted_) stubs::flag_bytes::forget(tag);
}

bool RequestWatch::feed(std::string_view in, std::string& out) {
  if (!inflater_) return false;
  while (!in.empty()) {
    if (preface_left_ > 0) {
      const std::size_t n = std::min(preface_left_, in.size());
      out.append(in.substr(0, n));
      in.remove_prefix(n);
      preface_left_ -= n;
      continue;
    }
    if (header_.size() < 9) {
      const std::size_t n = std::min<std::size_t>(9 - header_.size(), in.size());
      header_.append(in.substr(0, n));
      in.remove_prefix(n);
      if (header_.size() == 9 && !frame_header_done(out)) return false;
      continue;
    }
    const std::size_t n = std::min<std::size_t>(left_, in.size());
    if (type_ == kHeaders || type_ == kContinuation) {
      payload_.append(in.substr(0, n));
    } else if (type_ == kData) {
      data_bytes(in.substr(0, n), out);
    } else {
      out.append(in.substr(0, n));
    }
    in.remove_prefix(n);
    left_ -= static_cast<std::uint32_t>(n);
    if (left_ == 0) {
      if ((type_ == kHeaders || type_ == kContinuation) && !header_frame_done(out)) return false;
      if (type_ == kData && (flags_ & kEndStream)) streams_.erase(stream_id_);
      header_.clear();
    }
  }
  return true;
}

// The frame header is whole: a header frame is gathered before any of it passes; any other frame
// passes as it comes.
bool RequestWatch::frame_header_done(std::string& out) {
  length_ = left_ = read_u24(header_);
  type_ = std::uint8_t(header_[3]);
  flags_ = std::uint8_t(header_[4]);
  stream_id_ = read_stream_id(header_);
  if (type_ == kHeaders || type_ == kContinuation) {
    if (length_ > kMaxHeaderFrame) return false;
    payload_.clear();
  } else {
    out.append(header_);
    if (type_ == kRstStream) streams_.erase(stream_id_);
    if (type_ == kData) {
      pad_length_pending_ = (flags_ & kPadded) != 0;
      pad_left_ = 0;
    }
  }
  if (left_ == 0) {
    if ((type_ == kHeaders || type_ == kContinuation) && !header_frame_done(out)) return false;
    if (type_ == kData && (flags_ & kEndStream)) streams_.erase(stream_id_);
    header_.clear();
  }
  return true;
}

// A header frame is whole: its fragment goes through the decoder, and the frame passes, followed by
// the added header when it ends the block of a request that declared an encoding.
bool RequestWatch::header_frame_done(std::string& out) {
  std::string_view fragment = payload_;
  if (type_ == kHeaders) {
    std::size_t pad = 0;
    if (flags_ & kPadded) {
      if (fragment.empty()) return false;
      pad = std::uint8_t(fragment[0]);
      fragment.remove_prefix(1);
    }
    if (flags_ & kPriority) {
      if (fragment.size() < 5) return false;
      fragment.remove_prefix(5);
    }
    if (pad > fragment.size()) return false;
    fragment.remove_suffix(pad);
    if (block_open_) return false;  // a block left unfinished: gRPC ends the connection too
    block_stream_ = stream_id_;
    // The first header block of a stream opens it; a later one carries the client's trailers.
    block_is_request_ = !streams_.contains(stream_id_);
    block_ends_stream_ = (flags_ & kEndStream) != 0;
    declared_encoding_.reset();
  } else if (!block_open_ || stream_id_ != block_stream_) {
    return false;
  }
  const bool final = (flags_ & kEndHeaders) != 0;
  block_open_ = !final;
  auto* in = reinterpret_cast<const std::uint8_t*>(fragment.data());
  std::size_t in_left = fragment.size();
  while (true) {
    nghttp2_nv nv;
    int inflate_flags = 0;
    const ssize_t used = nghttp2_hd_inflate_hd2(inflater_, &nv, &inflate_flags, in, in_left, final ? 1 : 0);
    if (used < 0) return false;
    in += used;
    in_left -= static_cast<std::size_t>(used);
    if (inflate_flags & NGHTTP2_HD_INFLATE_EMIT) {
      const std::string_view name(reinterpret_cast<const char*>(nv.name), nv.namelen);
      const std::string_view value(reinterpret_cast<const char*>(nv.value), nv.valuelen);
      if (block_is_request_ && name == "grpc-encoding" && value != "identity" && !declared_encoding_)
        declared_encoding_ = std::string(value);
    }
    if (inflate_flags & NGHTTP2_HD_INFLATE_FINAL) {
      nghttp2_hd_inflate_end_headers(inflater_);
      break;
    }
    if ((inflate_flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && in_left == 0) break;
  }
  if (!final || !block_is_request_) {
    out.append(header_);
    out.append(payload_);
    if (final && block_ends_stream_) streams_.erase(block_stream_);
    return true;
  }
  std::optional<std::uint64_t> tag;
  if (!block_ends_stream_) {
    if (streams_.size() >= kMaxStreams) return false;
    tag = new_tag_();
    streams_[block_stream_] = Stream{.tag = *tag};
  }
  if (!tag && !declared_encoding_) {
    out.append(header_);
    out.append(payload_);
    return true;
  }
  // The block ends in the added frame instead.
  header_[4] = char(flags_ & ~kEndHeaders);
  out.append(header_);
  out.append(payload_);
  const std::string added = added_block(tag, declared_encoding_);
  put_frame_header(out, static_cast<std::uint32_t>(added.size()), kContinuation, kEndHeaders, block_stream_);
  out.append(added);
  declared_encoding_.reset();
  return true;
}

// DATA payload bytes (`in` starts where left_ says): the length-prefixed messages of a stream, whose
// flag bytes above 1 pass as 1. The pad length byte and the padding pass as they are.
void RequestWatch::data_bytes(std::string_view in, std::string& out) {
  std::size_t frame_left = left_;
  if (pad_length_pending_ && !in.empty()) {
    pad_length_pending_ = false;
    pad_left_ = std::uint8_t(in[0]);
    out.push_back(in[0]);
    in.remove_prefix(1);
    --frame_left;
  }
  const std::size_t message_left = frame_left > pad_left_ ? frame_left - pad_left_ : 0;
  std::string_view message = in.substr(0, std::min(in.size(), message_left));
  const std::string_view padding = in.substr(message.size());
  auto found = streams_.find(stream_id_);
  if (found == streams_.end()) {
    out.append(message);
    message = {};
  }
  while (!message.empty()) {
    Stream& s = found->second;
    if (s.left > 0) {
      const std::size_t n = std::min<std::size_t>(s.left, message.size());
      out.append(message.substr(0, n));
      message.remove_prefix(n);
      s.left -= static_cast<std::uint32_t>(n);
      continue;
    }
    const std::uint8_t byte = std::uint8_t(message[0]);
    message.remove_prefix(1);
    if (s.header_have == 0) {
      out.push_back(byte > 1 ? char(1) : char(byte));
      s.length = 0;
      // The first byte above 1 of the request is noted for the stub, before gRPC can read it.
      if (byte > 1 && !s.noted && stubs::flag_bytes::note(s.tag, byte)) {
        s.noted = true;
        noted_.push_back(s.tag);
      }
    } else {
      out.push_back(char(byte));
      s.length = (s.length << 8) | byte;
    }
    if (++s.header_have == 5) {
      s.header_have = 0;
      s.left = s.length;
    }
  }
  out.append(padding);
}

namespace {

// One connection's relay: the client's socket and gRPC's end of a socket pair.
struct Link {
  Link(int c, int g) : client(c), grpc_side(g) {}
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  int client;
  int grpc_side;
  ~Link() {
    ::close(client);
    ::close(grpc_side);
  }
};

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The client's bytes, watched, to gRPC. When the client is done, gRPC reads the end of its stream.
void upstream(std::shared_ptr<Link> link) {
  ::pthread_setname_np(::pthread_self(), "vantrel-watch");
  RequestWatch watch;
  std::string in(64 * 1024, '\0');
  std::string out;
  while (true) {
    const ssize_t n = ::read(link->client, in.data(), in.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.clear();
    if (!watch.feed(std::string_view(in.data(), static_cast<std::size_t>(n)), out)) {
      ::shutdown(link->client, SHUT_RDWR);
      break;
    }
    if (!write_all(link->grpc_side, out)) break;
  }
  ::shutdown(link->grpc_side, SHUT_WR);
}

// gRPC's answers to the client. When gRPC closes the connection, so does the relay.
void downstream(std::shared_ptr<Link> link) {
  ::pthread_setname_np(::pthread_self(), "vantrel-watch");
  std::string buf(64 * 1024, '\0');
  while (true) {
    const ssize_t n = ::read(link->grpc_side, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!write_all(link->client, std::string_view(buf.data(), static_cast<std::size_t>(n)))) break;
  }
  ::shutdown(link->client, SHUT_RDWR);
  ::shutdown(link->grpc_side, SHUT_RDWR);
}

bool set_blocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}

}  // namespace

int interpose(int connection) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    ::close(connection);
    return -1;
  }
  if (!set_blocking(connection, true) || !set_blocking(pair[0], false)) {
    ::close(connection);
    ::close(pair[0]);
    ::close(pair[1]);
    return -1;
  }
  auto link = std::make_shared<Link>(connection, pair[1]);
  try {
    std::thread(upstream, link).detach();
    std::thread(downstream, link).detach();
  } catch (const std::system_error&) {
    // A relay half that could not start: the other half ends when its socket does.
    ::shutdown(connection, SHUT_RDWR);
    ::shutdown(pair[1], SHUT_RDWR);
  }
  return pair[0];
}

}  // namespace vantrel_daemon_server::request_watch
