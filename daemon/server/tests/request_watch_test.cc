// The watch on a client's bytes: what passes to gRPC, in whole reads and byte by byte. Requests are
// framed here with libnghttp2's header encoder (its dynamic table in use), and what passes is read
// back with a decoder of the test's own.
#include "daemon/server/request_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "daemon/server/stubs/flag_bytes.h"
#include "daemon/server/stubs/request_bounds.h"
#include "shared/runtime/base64.h"

namespace vantrel_daemon_server::request_watch {
namespace {

namespace flag_bytes = stubs::flag_bytes;

using Headers = std::vector<std::pair<std::string, std::string>>;
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  const std::uint32_t n = static_cast<std::uint32_t>(payload.size());
  std::string out = {char(n >> 16),      char(n >> 8),       char(n),           char(type),  char(flags),
                     char(stream >> 24), char(stream >> 16), char(stream >> 8), char(stream)};
  return out.append(payload);
}

std::string message(std::uint8_t flag, std::string_view bytes) {
  const std::uint32_t n = static_cast<std::uint32_t>(bytes.size());
  std::string out = {char(flag), char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  return out.append(bytes);
}

// A client's side of a connection: its header encoder keeps a dynamic table across requests.
class Client {
 public:
  Client() { nghttp2_hd_deflate_new(&deflater_, 4096); }
  ~Client() { nghttp2_hd_deflate_del(deflater_); }
  std::string block(const Headers& headers) {
    std::vector<nghttp2_nv> nv;
    for (const auto& [k, v] : headers)
      nv.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(k.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), k.size(), v.size(),
                    NGHTTP2_NV_FLAG_NONE});
    std::string out(nghttp2_hd_deflate_bound(deflater_, nv.data(), nv.size()), '\0');
    const auto n = nghttp2_hd_deflate_hd(deflater_, reinterpret_cast<uint8_t*>(out.data()), out.size(),
                                         nv.data(), nv.size());
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
  }

 private:
  nghttp2_hd_deflater* deflater_ = nullptr;
};

Headers request(std::optional<std::string> encoding) {
  Headers h = {{":method", "POST"},
               {":scheme", "http"},
               {":path", "/vantrel_daemon_protobuf.ProfileService/GetProfile"},
               {":authority", "localhost"},
               {"content-type", "application/grpc"},
               {"te", "trailers"}};
  if (encoding) h.emplace_back("grpc-encoding", *encoding);
  return h;
}

// Tags 1, 2, ... in the order the watch asks for them.
std::function<std::uint64_t()> counting_tags() {
  return [n = std::uint64_t{0}]() mutable { return ++n; };
}

// What passes, from the bytes given whole and given one at a time (both must agree).
std::string watched(const std::string& in) {
  RequestWatch whole(counting_tags());
  std::string out;
  EXPECT_TRUE(whole.feed(in, out));
  RequestWatch bytewise(counting_tags());
  std::string out_bytewise;
  for (char c : in) EXPECT_TRUE(bytewise.feed(std::string_view(&c, 1), out_bytewise));
  EXPECT_EQ(out, out_bytewise) << "the bytes were read differently in pieces";
  return out;
}

// The block the watch adds for a request with a body, tagged `tag`: one literal without indexing.
std::string tag_block(std::string_view tag) {
  std::string b(1, '\0');
  b.push_back(char(flag_bytes::kTagKey.size()));
  b.append(flag_bytes::kTagKey);
  b.push_back(char(tag.size()));
  return b.append(tag);
}

struct Frame {
  std::uint8_t type, flags;
  std::uint32_t stream;
  std::string payload;
};

std::vector<Frame> frames_of(std::string_view bytes) {
  std::vector<Frame> out;
  bytes.remove_prefix(kPreface.size());
  while (bytes.size() >= 9) {
    const auto u = [&](int i) { return std::uint32_t(std::uint8_t(bytes[i])); };
    const std::uint32_t n = (u(0) << 16) | (u(1) << 8) | u(2);
    out.push_back({std::uint8_t(bytes[3]), std::uint8_t(bytes[4]),
                   ((u(5) << 24) | (u(6) << 16) | (u(7) << 8) | u(8)) & 0x7fffffffu,
                   std::string(bytes.substr(9, n))});
    bytes.remove_prefix(9 + n);
  }
  return out;
}

// Every header block of `frames` as gRPC's decoder would read it (HEADERS without padding or
// priority here), with the stream it opened.
std::vector<std::pair<std::uint32_t, Headers>> blocks_of(const std::vector<Frame>& frames) {
  nghttp2_hd_inflater* inflater = nullptr;
  nghttp2_hd_inflate_new(&inflater);
  std::vector<std::pair<std::uint32_t, Headers>> out;
  for (const Frame& f : frames) {
    if (f.type != 0x1 && f.type != 0x9) continue;
    if (f.type == 0x1) out.push_back({f.stream, {}});
    const bool final = (f.flags & 0x4) != 0;
    auto* in = reinterpret_cast<const uint8_t*>(f.payload.data());
    std::size_t left = f.payload.size();
    while (true) {
      nghttp2_nv nv;
      int flags = 0;
      const auto used = nghttp2_hd_inflate_hd2(inflater, &nv, &flags, in, left, final ? 1 : 0);
      if (used < 0) {
        ADD_FAILURE() << "a header block that does not decode";
        nghttp2_hd_inflate_del(inflater);
        return out;
      }
      in += used;
      left -= static_cast<std::size_t>(used);
      if (flags & NGHTTP2_HD_INFLATE_EMIT)
        out.back().second.emplace_back(std::string(reinterpret_cast<char*>(nv.name), nv.namelen),
                                       std::string(reinterpret_cast<char*>(nv.value), nv.valuelen));
      if (flags & NGHTTP2_HD_INFLATE_FINAL) {
        nghttp2_hd_inflate_end_headers(inflater);
        break;
      }
      if ((flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && left == 0) break;
    }
  }
  nghttp2_hd_inflate_del(inflater);
  return out;
}

std::optional<std::string> value_of(const Headers& h, std::string_view key) {
  std::optional<std::string> out;
  for (const auto& [k, v] : h)
    if (k == key) out = v;
  return out;
}

std::optional<std::string> declared(const Headers& h) {
  return value_of(h, stubs::request_bounds::kDeclaredEncodingKey);
}

TEST(RequestWatch, PlainRequestsPassAsTheyAreButForTheirTags) {
  Client client;
  std::string in(kPreface);
  in += frame(0x4, 0, 0, "");  // SETTINGS
  in += frame(0x1, 0x4, 1, client.block(request("identity")));
  in += frame(0x0, 0x1, 1, message(0, "\x0a\x02id"));
  // A second request, its header fields now from the client's table; an empty message.
  in += frame(0x1, 0x4, 3, client.block(request(std::nullopt)));
  in += frame(0x0, 0x1, 3, message(0, ""));
  // A request without a body is not tagged: its block ends in an empty CONTINUATION.
  const std::string bodiless_block = client.block(request(std::nullopt));
  in += frame(0x1, 0x5, 5, bodiless_block);
  // What passes: the same frames, each request with a body ending in its tag.
  std::string expected(kPreface);
  expected += frame(0x4, 0, 0, "");
  expected += frame(0x1, 0x0, 1, frames_of(in)[1].payload);
  expected += frame(0x9, 0x4, 1, tag_block("1"));
  expected += frame(0x0, 0x1, 1, message(0, "\x0a\x02id"));
  expected += frame(0x1, 0x0, 3, frames_of(in)[3].payload);
  expected += frame(0x9, 0x4, 3, tag_block("2"));
  expected += frame(0x0, 0x1, 3, message(0, ""));
  expected += frame(0x1, 0x1, 5, bodiless_block) + frame(0x9, 0x4, 5, "");
  EXPECT_EQ(watched(in), expected);
}

// An encoding other than identity ends its request's block with the declared name, the same when
// the name comes from the client's table; the client's trailers and a block split over CONTINUATION
// frames are read as the client framed them.
TEST(RequestWatch, ADeclaredEncodingIsPassedOnAtTheEndOfItsBlock) {
  Client client;
  const std::string first = client.block(request("zstd"));
  const std::string second = client.block(request("zstd"));  // indexed from the table now
  const std::string trailers = client.block({{"grpc-encoding", "zstd"}});
  std::string in(kPreface);
  in += frame(0x1, 0x0, 1, first.substr(0, 5));
  in += frame(0x9, 0x4, 1, first.substr(5));
  in += frame(0x0, 0x0, 1, message(0, "\x0a\x02id"));
  in += frame(0x1, 0x5, 1, trailers);
  in += frame(0x1, 0x4, 3, second);
  in += frame(0x1, 0x5, 5, client.block(request("foo")));
  const auto blocks = blocks_of(frames_of(watched(in)));
  ASSERT_EQ(blocks.size(), 4u);
  const std::string zstd = vantrel_runtime::base64_encode(std::string_view("zstd"));
  EXPECT_EQ(blocks[0].first, 1u);
  EXPECT_EQ(declared(blocks[0].second), zstd);
  EXPECT_EQ(blocks[1].first, 1u);
  EXPECT_EQ(declared(blocks[1].second), std::nullopt) << "trailers are not a request";
  EXPECT_EQ(blocks[2].first, 3u);
  EXPECT_EQ(declared(blocks[2].second), zstd);
  EXPECT_EQ(blocks[3].first, 5u);
  EXPECT_EQ(declared(blocks[3].second), vantrel_runtime::base64_encode(std::string_view("foo")));
  // The declared fields themselves pass too, each request has its tag (the bodiless one none), and
  // every block still decodes after the added ones.
  EXPECT_EQ(value_of(blocks[0].second, flag_bytes::kTagKey), "1");
  EXPECT_EQ(value_of(blocks[2].second, flag_bytes::kTagKey), "2");
  EXPECT_EQ(value_of(blocks[3].second, flag_bytes::kTagKey), std::nullopt);
  EXPECT_EQ(blocks[2].second.size(), request("zstd").size() + 2);
}

// A flag byte above 1 passes as 1, in the first message and in later ones, wherever the frames cut
// the messages and with a padded frame; flag bytes 0 and 1 and every other byte pass as they are.
TEST(RequestWatch, FlagBytesAboveOnePassAsCompressed) {
  Client client;
  std::string body = message(2, "\x0a\x02id") + message(0, "") + message(1, "xyz") + message(255, "");
  std::string expected_body = message(1, "\x0a\x02id") + message(0, "") + message(1, "xyz") + message(1, "");
  std::string in(kPreface), expected(kPreface);
  const std::string block = client.block(request(std::nullopt));
  in += frame(0x1, 0x4, 1, block);
  expected += frame(0x1, 0x0, 1, block) + frame(0x9, 0x4, 1, tag_block("1"));
  // Padded: a pad length of 3, the first 4 bytes, 3 bytes of padding (with a 2 among them).
  const std::string pad = "\x02\x02\x02";
  in += frame(0x0, 0x8, 1, "\x03" + body.substr(0, 4) + pad);
  expected += frame(0x0, 0x8, 1, "\x03" + expected_body.substr(0, 4) + pad);
  in += frame(0x0, 0x1, 1, body.substr(4));
  expected += frame(0x0, 0x1, 1, expected_body.substr(4));
  EXPECT_EQ(watched(in), expected);

  // The first byte above 1 is noted for the stub under the request's tag, until the stub takes it
  // or the connection ends.
  constexpr std::uint64_t kTag = 0x7a6e0001;  // far from the process's own tags
  {
    RequestWatch watch([] { return kTag; });
    std::string out;
    ASSERT_TRUE(watch.feed(in, out));
    EXPECT_EQ(flag_bytes::take(kTag), std::uint8_t{2});
    EXPECT_EQ(flag_bytes::take(kTag), std::nullopt);
    flag_bytes::note(kTag, 9);
  }
  EXPECT_EQ(flag_bytes::take(kTag), std::nullopt) << "the ended connection's notes are forgotten";
}

// A padded header frame with priority fields: the decoder reads the fragment alone, in any pieces.
TEST(RequestWatch, APaddedHeaderFrameIsReadWithoutItsPaddingAndPriority) {
  Client client;
  const std::string block = client.block(request("zstd"));
  const std::string payload = "\x04" + std::string("\x00\x00\x00\x00\x10", 5) + block + std::string(4, '\0');
  std::string in(kPreface);
  in += frame(0x1, 0x4 | 0x8 | 0x20, 1, payload);
  std::string added = tag_block("1");
  added.push_back('\0');
  added.push_back(char(stubs::request_bounds::kDeclaredEncodingKey.size()));
  added.append(stubs::request_bounds::kDeclaredEncodingKey);
  const std::string zstd = vantrel_runtime::base64_encode(std::string_view("zstd"));
  added.push_back(char(zstd.size()));
  added.append(zstd);
  EXPECT_EQ(watched(in),
            std::string(kPreface) + frame(0x1, 0x8 | 0x20, 1, payload) + frame(0x9, 0x4, 1, added));
  RequestWatch watch(counting_tags());
  std::string out;
  EXPECT_FALSE(watch.feed(std::string(kPreface) + frame(0x1, 0x4 | 0x8, 1,
                                                        "\x09"
                                                        "ab"),
                          out))
      << "padding longer than the frame";
}

// Streams held open on both sides count against the limit until the answer ends or either side
// resets them; one past it ends the connection.
TEST(RequestWatch, AStreamPastTheLimitEndsTheConnection) {
  Client client;
  RequestWatch watch(counting_tags(), 2);
  std::string out;
  auto open = [&](std::uint32_t stream) {
    return watch.feed(frame(0x1, 0x5, stream, client.block(request(std::nullopt))), out);
  };
  ASSERT_TRUE(watch.feed(kPreface, out));
  ASSERT_TRUE(open(1));
  ASSERT_TRUE(open(3));
  EXPECT_EQ(watch.open_streams(), 2u);
  // The answer on 1 ends (trailers), the client resets 3: two more fit.
  EXPECT_TRUE(watch.answer(frame(0x1, 0x4, 1, "h") + frame(0x0, 0x0, 1, "12345") + frame(0x1, 0x5, 1, "t")));
  EXPECT_TRUE(watch.feed(frame(0x3, 0, 3, std::string(4, '\0')), out));
  EXPECT_EQ(watch.open_streams(), 0u);
  ASSERT_TRUE(open(5));
  ASSERT_TRUE(open(7));
  // Trailers on an open stream are no new stream.
  EXPECT_TRUE(watch.feed(frame(0x1, 0x5, 7, client.block({{"x-trailer", "1"}})), out));
  EXPECT_FALSE(open(9));
}

// A call is in flight from the stream's opening until the first frame of its answer, or until
// either side resets it; room granted for the request is no answer.
TEST(RequestWatch, ACallIsInFlightUntilItsAnswerBegins) {
  Client client;
  RequestWatch watch(counting_tags());
  std::string out;
  auto open = [&](std::uint32_t stream) {
    return watch.feed(frame(0x1, 0x5, stream, client.block(request(std::nullopt))), out);
  };
  ASSERT_TRUE(watch.feed(kPreface, out));
  EXPECT_FALSE(watch.awaiting_answer());
  ASSERT_TRUE(open(1));
  EXPECT_TRUE(watch.awaiting_answer());
  const std::string room{0, 0, 0x10, 0};
  ASSERT_TRUE(watch.answer(frame(0x8, 0, 1, room) + frame(0x8, 0, 0, room) + frame(0x4, 0, 0, "")));
  EXPECT_TRUE(watch.awaiting_answer()) << "room for the request or the connection's settings";
  // The answer's headers begin it; the stream stays open for the rest (a watch's items).
  ASSERT_TRUE(watch.answer(frame(0x1, 0x4, 1, "h")));
  EXPECT_FALSE(watch.awaiting_answer());
  EXPECT_EQ(watch.open_streams(), 1u);
  ASSERT_TRUE(open(3));
  EXPECT_TRUE(watch.awaiting_answer());
  ASSERT_TRUE(watch.feed(frame(0x3, 0, 3, std::string(4, '\0')), out));
  EXPECT_FALSE(watch.awaiting_answer()) << "the client reset its call";
  ASSERT_TRUE(open(5));
  ASSERT_TRUE(open(7));
  ASSERT_TRUE(watch.answer(frame(0x3, 0, 5, std::string(4, '\0'))));
  EXPECT_TRUE(watch.awaiting_answer()) << "7 waits still";
  ASSERT_TRUE(watch.answer(frame(0x0, 0x0, 7, "12345")));
  EXPECT_FALSE(watch.awaiting_answer());
}

std::string settings(std::uint16_t id, std::uint32_t value) {
  return frame(0x4, 0, 0,
               std::string{char(id >> 8), char(id), char(value >> 24), char(value >> 16), char(value >> 8),
                           char(value)});
}

std::string window_update(std::uint32_t stream, std::uint32_t increment) {
  return frame(
      0x8, 0, stream,
      std::string{char(increment >> 24), char(increment >> 16), char(increment >> 8), char(increment)});
}

// The windows the client grants: a window of 0 leaves every answer waiting at once, a window used
// up by the answers leaves them waiting until the client grants more, on the stream or on the
// connection.
TEST(RequestWatch, TheClientsWindowsSayWhenAnswersWaitUnread) {
  std::string out;
  {
    Client client;
    RequestWatch watch(counting_tags());
    ASSERT_TRUE(watch.feed(std::string(kPreface) + settings(0x4, 0), out));
    EXPECT_FALSE(watch.starved()) << "no stream open";
    ASSERT_TRUE(watch.feed(frame(0x1, 0x5, 1, client.block(request(std::nullopt))), out));
    EXPECT_TRUE(watch.starved());
    EXPECT_EQ(watch.window_grants(), 0u);
    ASSERT_TRUE(watch.feed(window_update(1, 100), out));
    EXPECT_FALSE(watch.starved());
    EXPECT_EQ(watch.window_grants(), 1u);
    ASSERT_TRUE(watch.answer(frame(0x0, 0x0, 1, std::string(99, 'a'))));
    EXPECT_FALSE(watch.starved());
    ASSERT_TRUE(watch.answer(frame(0x0, 0x0, 1, "a")));
    EXPECT_TRUE(watch.starved());
    // A later SETTINGS moves every open stream's window by the change.
    ASSERT_TRUE(watch.feed(settings(0x4, 10), out));
    EXPECT_FALSE(watch.starved());
    EXPECT_EQ(watch.window_grants(), 2u);
    ASSERT_TRUE(watch.answer(frame(0x1, 0x5, 1, "t")));
    EXPECT_FALSE(watch.starved());
  }
  {
    Client client;
    RequestWatch watch(counting_tags());
    ASSERT_TRUE(watch.feed(std::string(kPreface) + settings(0x4, 1 << 20), out));
    ASSERT_TRUE(watch.feed(frame(0x1, 0x5, 1, client.block(request(std::nullopt))), out));
    // The connection's own window is 65,535 bytes until the client grants more.
    std::string answers;
    for (int i = 0; i < 4; ++i) answers += frame(0x0, 0x0, 1, std::string(16383, 'a'));
    answers += frame(0x0, 0x0, 1, std::string(3, 'a'));
    for (char c : answers) ASSERT_TRUE(watch.answer(std::string_view(&c, 1)));
    EXPECT_TRUE(watch.starved());
    ASSERT_TRUE(watch.feed(window_update(0, 1), out));
    EXPECT_FALSE(watch.starved());
  }
}

// Where the client stands in its frames: in its preface or a frame until the last byte is in.
TEST(RequestWatch, AFrameLeftUnfinishedIsSeen) {
  RequestWatch watch(counting_tags());
  std::string out;
  EXPECT_TRUE(watch.mid_frame());
  ASSERT_TRUE(watch.feed(kPreface, out));
  EXPECT_FALSE(watch.mid_frame());
  EXPECT_EQ(watch.frames_completed(), 1u);
  const std::string ping = frame(0x6, 0, 0, std::string(8, 'p'));
  ASSERT_TRUE(watch.feed(ping.substr(0, 4), out));
  EXPECT_TRUE(watch.mid_frame());
  ASSERT_TRUE(watch.feed(ping.substr(4), out));
  EXPECT_FALSE(watch.mid_frame());
  EXPECT_EQ(watch.frames_completed(), 2u);
  EXPECT_EQ(out, std::string(kPreface) + ping);
}

TEST(RequestWatch, AHeaderBlockThatDoesNotDecodeEndsTheConnection) {
  RequestWatch watch;
  std::string out;
  const std::string in = std::string(kPreface) + frame(0x1, 0x4, 1, "\xff\xff\xff\xff\xff\xff");
  EXPECT_FALSE(watch.feed(in, out));
}

// The relay's cap follows the descriptor limit: three a connection beside the reserve, never more
// than its own bound and never none.
TEST(Relay, ConnectionsFollowTheDescriptorLimit) {
  EXPECT_EQ(Relay::connections_for(1 << 20), Relay::kMaxConnections);
  EXPECT_EQ(Relay::connections_for(Relay::kDescriptorReserve + 3 * Relay::kMaxConnections),
            Relay::kMaxConnections);
  EXPECT_EQ(Relay::connections_for(Relay::kDescriptorReserve + 3 * Relay::kMaxConnections - 1),
            Relay::kMaxConnections - 1);
  EXPECT_EQ(Relay::connections_for(Relay::kDescriptorReserve + 3 * 48), 48u);
  EXPECT_EQ(Relay::connections_for(100), 4u);
}

// Reads from `fd` until `n` bytes have come or it ends (or 5 s pass); what came, and whether it ended.
std::pair<std::string, bool> read_from(int fd, std::size_t n) {
  std::string got;
  char buf[4096];
  for (int waits = 0; got.size() < n && waits < 100;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) {
      ++waits;
      continue;
    }
    const ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) return {got, true};
    if (r > 0) got.append(buf, static_cast<std::size_t>(r));
  }
  return {got, false};
}

// A connection through the relay: `client` is the client's end, `grpc` what gRPC would read.
struct Relayed {
  int client = -1, grpc = -1;
  explicit Relayed(Relay& relay) {
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ::fcntl(pair[0], F_SETFL, O_NONBLOCK);
    client = pair[1];
    grpc = relay.interpose(pair[0]);
  }
  ~Relayed() {
    ::close(client);
    if (grpc >= 0) ::close(grpc);
  }
};

// The client's bytes reach gRPC as the watch passes them, gRPC's reach the client as they are, and
// the end of either side ends the other.
TEST(Relay, CarriesBothWaysAndEndsWithEitherSide) {
  auto relay = Relay::start();
  ASSERT_TRUE(relay);
  {
    Relayed c(*relay);
    ASSERT_GE(c.grpc, 0);
    const std::string hello = std::string(kPreface) + frame(0x4, 0, 0, "");
    ASSERT_EQ(::send(c.client, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
    EXPECT_EQ(read_from(c.grpc, hello.size()).first, hello);
    const std::string answer =
        frame(0x4, 0, 0, "") + frame(0x4, 0x1, 0, "") + frame(0x6, 0, 0, std::string(8, 'x'));
    ASSERT_EQ(::send(c.grpc, answer.data(), answer.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(answer.size()));
    EXPECT_EQ(read_from(c.client, answer.size()).first, answer);
    ::shutdown(c.client, SHUT_RDWR);
    EXPECT_TRUE(read_from(c.grpc, 1).second) << "the client's end did not end gRPC's";
  }
  {
    Relayed c(*relay);
    ::shutdown(c.grpc, SHUT_RDWR);
    EXPECT_TRUE(read_from(c.client, 1).second) << "gRPC's end did not end the client's";
  }
  // Stopping closes what is left.
  Relayed left(*relay);
  relay->stop();
  EXPECT_TRUE(read_from(left.client, 1).second);
}

// A call's answer reaches the client whether it comes while the loop still looks for it or after
// the loop went to sleep, and calls on two connections in flight at once are both answered.
TEST(Relay, AnswersReachTheClientSoonOrLate) {
  auto relay = Relay::start();
  ASSERT_TRUE(relay);
  Relayed a(*relay), b(*relay);
  Client client_a, client_b;
  // A request, and gRPC reading all of it (with the watch's own headers).
  auto call = [](Relayed& c, Client& client, std::uint32_t stream) {
    const std::string in = (stream == 1 ? std::string(kPreface) : std::string()) +
                           frame(0x1, 0x5, stream, client.block(request(std::nullopt)));
    ASSERT_EQ(::send(c.client, in.data(), in.size(), MSG_NOSIGNAL), static_cast<ssize_t>(in.size()));
    EXPECT_GT(read_from(c.grpc, in.size()).first.size(), in.size());
  };
  call(a, client_a, 1);
  call(b, client_b, 1);
  // At once on one, long after the loop stopped looking on the other.
  const std::string answer_a = frame(0x1, 0x4, 1, "h") + frame(0x1, 0x5, 1, "t");
  ASSERT_EQ(::send(a.grpc, answer_a.data(), answer_a.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(answer_a.size()));
  EXPECT_EQ(read_from(a.client, answer_a.size()).first, answer_a);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string answer_b = frame(0x1, 0x4, 1, "h") + frame(0x0, 0x1, 1, "12345");
  ASSERT_EQ(::send(b.grpc, answer_b.data(), answer_b.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(answer_b.size()));
  EXPECT_EQ(read_from(b.client, answer_b.size()).first, answer_b);
  // A second call on a connection whose first was answered.
  call(a, client_a, 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string answer_3 = frame(0x1, 0x5, 3, "h");
  ASSERT_EQ(::send(a.grpc, answer_3.data(), answer_3.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(answer_3.size()));
  EXPECT_EQ(read_from(a.client, answer_3.size()).first, answer_3);
}

TEST(Relay, AStreamPastTheAnnouncedLimitClosesItsConnection) {
  auto relay = Relay::start();
  ASSERT_TRUE(relay);
  Relayed c(*relay);
  Client client;
  std::string in(kPreface);
  for (std::uint32_t i = 0; i <= kMaxConcurrentStreams; ++i)
    in += frame(0x1, 0x5, 2 * i + 1, client.block(request(std::nullopt)));
  ASSERT_EQ(::send(c.client, in.data(), in.size(), MSG_NOSIGNAL), static_cast<ssize_t>(in.size()));
  EXPECT_TRUE(read_from(c.client, 1 << 20).second);
}

}  // namespace
}  // namespace vantrel_daemon_server::request_watch
