#include "daemon/server/request_watch.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>

#include "daemon/server/stubs/flag_bytes.h"
#include "daemon/server/stubs/request_bounds.h"
#include "shared/runtime/base64.h"

namespace vantrel_daemon_server::request_watch {

namespace {

constexpr std::uint8_t kData = 0x0, kHeaders = 0x1, kRstStream = 0x3, kSettings = 0x4, kWindowUpdate = 0x8,
                       kContinuation = 0x9;
constexpr std::uint8_t kEndStream = 0x1, kEndHeaders = 0x4, kPadded = 0x8, kPriority = 0x20, kAck = 0x1;
constexpr std::uint16_t kInitialWindowSize = 0x4;
// A SETTINGS frame larger than gRPC's frame limit (16 KiB unless it says more) ends the
// connection in gRPC too; the watch gathers no more than that.
constexpr std::uint32_t kMaxControlPayload = 16 * 1024;
// The client's header table may be as large as gRPC lets it (4 KiB unless it says more).
constexpr std::size_t kMaxHeaderTable = 64 * 1024;

std::uint32_t read_u24(std::string_view b) {
  return (std::uint32_t(std::uint8_t(b[0])) << 16) | (std::uint32_t(std::uint8_t(b[1])) << 8) |
         std::uint8_t(b[2]);
}

std::uint32_t read_u32(std::string_view b) {
  return (std::uint32_t(std::uint8_t(b[0])) << 24) | (std::uint32_t(std::uint8_t(b[1])) << 16) |
         (std::uint32_t(std::uint8_t(b[2])) << 8) | std::uint8_t(b[3]);
}

std::uint32_t read_stream_id(std::string_view b) {
  return read_u32(b.substr(5)) & 0x7fffffffu;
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
// it declared when that is not "identity" (empty when neither).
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

RequestWatch::RequestWatch(std::function<std::uint64_t()> new_tag, std::uint32_t max_streams)
    : new_tag_(new_tag ? std::move(new_tag) : std::function<std::uint64_t()>(stubs::flag_bytes::new_tag)),
      max_streams_(max_streams) {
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
      if (preface_left_ == 0) ++frames_completed_;
      continue;
    }
    if (header_.size() < 9) {
      const std::size_t n = std::min<std::size_t>(9 - header_.size(), in.size());
      header_.append(in.substr(0, n));
      in.remove_prefix(n);
      if (header_.size() == 9) {
        if (!frame_header_done(out)) return false;
        if (left_ == 0 && !frame_done(out)) return false;
      }
      continue;
    }
    const std::string_view chunk = in.substr(0, std::min<std::size_t>(left_, in.size()));
    switch (type_) {
      case kHeaders:
      case kContinuation:
        out.append(chunk);
        if (!header_bytes(chunk)) return false;
        break;
      case kData:
        data_bytes(chunk, out);
        break;
      case kSettings:
      case kWindowUpdate:
        out.append(chunk);
        control_.append(chunk);
        break;
      default:
        out.append(chunk);
    }
    in.remove_prefix(chunk.size());
    left_ -= static_cast<std::uint32_t>(chunk.size());
    if (left_ == 0 && !frame_done(out)) return false;
  }
  return true;
}

// The frame header is whole; it passes at once (a request's last header frame without its
// END_HEADERS flag: the watch's own CONTINUATION ends the block).
bool RequestWatch::frame_header_done(std::string& out) {
  length_ = left_ = read_u24(header_);
  type_ = std::uint8_t(header_[3]);
  flags_ = std::uint8_t(header_[4]);
  stream_id_ = read_stream_id(header_);
  switch (type_) {
    case kHeaders:
      if (block_open_ || stream_id_ == 0) return false;  // a block left unfinished: gRPC ends it too
      block_open_ = true;
      block_stream_ = stream_id_;
      // The first header block of a stream opens it; a later one carries the client's trailers.
      block_is_request_ = stream_id_ > last_request_stream_;
      block_ends_stream_ = (flags_ & kEndStream) != 0;
      declared_encoding_.reset();
      if (block_is_request_) {
        if (open_.size() >= max_streams_) return false;
        last_request_stream_ = stream_id_;
        open_[stream_id_] = initial_window_;
        unanswered_.push_back(stream_id_);
      }
      prefix_left_ = ((flags_ & kPadded) ? 1 : 0) + ((flags_ & kPriority) ? 5 : 0);
      if (prefix_left_ > length_) return false;
      pad_ = 0;
      pad_known_ = (flags_ & kPadded) == 0;
      block_final_ = (flags_ & kEndHeaders) != 0;
      break;
    case kContinuation:
      if (!block_open_ || stream_id_ != block_stream_) return false;
      prefix_left_ = 0;
      pad_ = 0;
      pad_known_ = true;
      block_final_ = (flags_ & kEndHeaders) != 0;
      break;
    case kSettings:
    case kWindowUpdate:
      if (length_ > kMaxControlPayload) return false;
      control_.clear();
      break;
    case kRstStream:
      stream_closed(stream_id_);
      break;
    case kData:
      pad_length_pending_ = (flags_ & kPadded) != 0;
      pad_left_ = 0;
      break;
    default:
      break;
  }
  if ((type_ == kHeaders || type_ == kContinuation) && block_final_ && block_is_request_)
    header_[4] = char(flags_ & ~kEndHeaders);
  out.append(header_);
  return true;
}

// Bytes of a header frame's payload (`in` starts where left_ says): the fragment goes to the
// decoder as it comes; the pad length, the priority fields and the padding do not.
bool RequestWatch::header_bytes(std::string_view in) {
  std::uint32_t left = left_;
  while (!in.empty()) {
    if (prefix_left_ > 0) {
      if (!pad_known_) {
        pad_ = std::uint8_t(in[0]);
        pad_known_ = true;
        if (pad_ > length_ - (((flags_ & kPadded) ? 1 : 0) + ((flags_ & kPriority) ? 5 : 0))) return false;
        in.remove_prefix(1);
        --left;
        --prefix_left_;
        continue;
      }
      const std::uint32_t n = std::min<std::uint32_t>(prefix_left_, static_cast<std::uint32_t>(in.size()));
      in.remove_prefix(n);
      left -= n;
      prefix_left_ -= n;
      continue;
    }
    const std::uint32_t fragment_left = left > pad_ ? left - pad_ : 0;
    const std::uint32_t n = std::min<std::uint32_t>(fragment_left, static_cast<std::uint32_t>(in.size()));
    if (n > 0 && !inflate(in.substr(0, n), false)) return false;
    in.remove_prefix(n);
    left -= n;
    if (n == 0) break;  // the padding
  }
  return true;
}

bool RequestWatch::inflate(std::string_view fragment, bool final) {
  static constexpr std::uint8_t kNothing = 0;
  auto* in = fragment.empty() ? &kNothing : reinterpret_cast<const std::uint8_t*>(fragment.data());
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
      return true;
    }
    if ((inflate_flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && in_left == 0) return !final;
  }
}

// A request's block ends in the watch's own CONTINUATION (empty when it has nothing to add).
void RequestWatch::block_done(std::string& out) {
  block_open_ = false;
  if (!block_is_request_) {
    if (block_ends_stream_) streams_.erase(block_stream_);
    return;
  }
  std::optional<std::uint64_t> tag;
  if (!block_ends_stream_) {
    tag = new_tag_();
    streams_[block_stream_] = Stream{.tag = *tag};
  }
  const std::string added = added_block(tag, declared_encoding_);
  put_frame_header(out, static_cast<std::uint32_t>(added.size()), kContinuation, kEndHeaders, block_stream_);
  out.append(added);
  declared_encoding_.reset();
}

bool RequestWatch::frame_done(std::string& out) {
  switch (type_) {
    case kHeaders:
    case kContinuation:
      if (block_final_) {
        if (!inflate({}, true)) return false;
        block_done(out);
      }
      break;
    case kData:
      if (flags_ & kEndStream) streams_.erase(stream_id_);
      break;
    case kSettings:
    case kWindowUpdate:
      if (!control_bytes(control_)) return false;
      break;
    default:
      break;
  }
  header_.clear();
  ++frames_completed_;
  return true;
}

// A whole SETTINGS or WINDOW_UPDATE payload: the windows the client grants the answers.
bool RequestWatch::control_bytes(std::string_view in) {
  if (type_ == kSettings) {
    if (flags_ & kAck) return true;
    if (in.size() % 6 != 0) return false;
    for (; !in.empty(); in.remove_prefix(6)) {
      const std::uint16_t id = std::uint16_t((std::uint8_t(in[0]) << 8) | std::uint8_t(in[1]));
      if (id != kInitialWindowSize) continue;
      const std::int64_t value = read_u32(in.substr(2));
      if (value > initial_window_) ++window_grants_;
      for (auto& [stream, window] : open_) window += value - initial_window_;
      initial_window_ = value;
    }
    return true;
  }
  if (in.size() != 4) return false;
  const std::int64_t increment = read_u32(in) & 0x7fffffffu;
  if (increment > 0) ++window_grants_;
  if (stream_id_ == 0) {
    connection_window_ += increment;
  } else if (auto found = open_.find(stream_id_); found != open_.end()) {
    found->second += increment;
  }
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

// A stream either side ended: a reset, or the server's end of its answer. What the client still
// sends on it gRPC reads no more.
void RequestWatch::stream_closed(std::uint32_t stream) {
  open_.erase(stream);
  streams_.erase(stream);
  answer_began(stream);
}

void RequestWatch::answer_began(std::uint32_t stream) {
  if (auto found = std::find(unanswered_.begin(), unanswered_.end(), stream); found != unanswered_.end())
    unanswered_.erase(found);
}

bool RequestWatch::starved() const {
  if (open_.empty()) return false;
  if (connection_window_ <= 0) return true;
  return std::any_of(open_.begin(), open_.end(), [](const auto& s) { return s.second <= 0; });
}

bool RequestWatch::answer(std::string_view in) {
  while (!in.empty()) {
    if (answer_header_.size() < 9) {
      const std::size_t n = std::min<std::size_t>(9 - answer_header_.size(), in.size());
      answer_header_.append(in.substr(0, n));
      in.remove_prefix(n);
      if (answer_header_.size() == 9 && !answer_frame_header_done()) return false;
      continue;
    }
    const std::size_t n = std::min<std::size_t>(answer_left_, in.size());
    in.remove_prefix(n);
    answer_left_ -= static_cast<std::uint32_t>(n);
    if (answer_left_ == 0) answer_header_.clear();
  }
  return true;
}

// An answer's frame header: DATA takes room from the client's windows; the end of an answer or a
// reset closes its stream.
bool RequestWatch::answer_frame_header_done() {
  answer_left_ = read_u24(answer_header_);
  const std::uint8_t type = std::uint8_t(answer_header_[3]);
  const std::uint8_t flags = std::uint8_t(answer_header_[4]);
  const std::uint32_t stream = read_stream_id(answer_header_);
  // (A WINDOW_UPDATE on the stream is room for the request, not its answer.)
  if ((type == kHeaders || type == kData || type == kRstStream) && !unanswered_.empty()) answer_began(stream);
  if (type == kData) {
    connection_window_ -= answer_left_;
    if (auto found = open_.find(stream); found != open_.end()) found->second -= answer_left_;
  }
  if (((type == kData || type == kHeaders) && (flags & kEndStream)) || type == kRstStream)
    stream_closed(stream);
  if (answer_left_ == 0) answer_header_.clear();
  return true;
}

}  // namespace vantrel_daemon_server::request_watch
