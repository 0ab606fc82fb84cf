#include "daemon/browser_bridge/service.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "browser_bridge.grpc.pb.h"
#include "shared/daemon_shared/daemon_ipc.h"
#include "shared/runtime/runtime.h"
#include "shared/types/telemetry/otel.h"
#include "shared/types/telemetry/tests/capture.h"
#include "tests/fakes/otlp_collector/fake_collector.h"

namespace {

namespace bb = vantrel_daemon_browser_bridge;
namespace pb = ::vantrel::browser_bridge::v1;
namespace fs = std::filesystem;

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

struct Bridge {
  vantrel_runtime::Runtime runtime;
  vantrel_runtime::SystemClock clock;
  fs::path dir;
  std::shared_ptr<bb::browser_rules::BrowserRulesHub> hub = bb::browser_rules::BrowserRulesHub::create();
  std::unique_ptr<bb::service::BrowserBridgeServer> server;

  // The sessions' clock: real time unless given.
  explicit Bridge(vantrel_runtime::Clock* session_clock = nullptr) {
    char tmpl[] = "/tmp/vantrel-bridge-XXXXXX";
    dir = ::mkdtemp(tmpl);
    auto ctx = std::make_shared<bb::host_facts::SessionContext>();
    ctx->rules_hub = hub;
    bb::service::ServiceConfig config{std::string(kToken), ctx, session_clock ? session_clock : &clock, 77};
    auto started = bb::service::BrowserBridgeServer::start(std::move(config), runtime.executor(),
                                                           dir / "bridge.sock", "127.0.0.1:0");
    EXPECT_TRUE(started) << (started ? "" : started.error().message);
    if (started) server = std::move(*started);
  }
  ~Bridge() {
    if (server) server->stop();
    fs::remove_all(dir);
  }
  std::string tcp_target() const { return "127.0.0.1:" + std::to_string(server->tcp_port()); }
  std::string unix_target() const { return "unix:" + (dir / "bridge.sock").string(); }
};

// Opens a Channel with the given token header (none when nullopt), sends a sync and returns the
// first answer's status or event.
struct Outcome {
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string message;
  std::optional<pb::ServerEvent> first;
};
Outcome sync_once(const std::string& target, std::optional<std::string> token) {
  auto channel = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  auto stub = pb::BrowserBridge::NewStub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  if (token) ctx.AddMetadata("x-vantrel-bridge-token", *token);
  auto stream = stub->Channel(&ctx);
  pb::ClientEvent hello;
  hello.mutable_sync()->set_browser_key("chrome");
  stream->Write(hello);
  Outcome out;
  pb::ServerEvent ev;
  if (stream->Read(&ev)) {
    out.first = ev;
    ctx.TryCancel();
  }
  stream->WritesDone();
  auto status = stream->Finish();
  if (!out.first) {
    out.code = status.error_code();
    out.message = status.error_message();
  }
  return out;
}

TEST(BridgeAdmission, OnlyTheExactTokenIsAdmittedOnBothListeners) {
  Bridge b;
  ASSERT_TRUE(b.server);
  for (const auto& target : {b.tcp_target(), b.unix_target()}) {
    auto ok = sync_once(target, std::string(kToken));
    ASSERT_TRUE(ok.first && ok.first->has_sync_ack()) << target << " " << ok.message;
    EXPECT_EQ(ok.first->sync_ack().instance_id(), 77u);
    struct Case {
      const char* name;
      std::optional<std::string> token;
    };
    const Case refused[] = {
        {"missing", std::nullopt},
        {"wrong", std::string(64, 'f')},
        {"trailing space", std::string(kToken) + " "},
        {"upper case", "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef"},
        {"prefix", std::string(kToken.substr(0, 63))},
    };
    for (const auto& c : refused) {
      auto r = sync_once(target, c.token);
      EXPECT_FALSE(r.first) << target << " " << c.name;
      EXPECT_EQ(r.code, grpc::StatusCode::UNAUTHENTICATED) << target << " " << c.name;
      EXPECT_EQ(r.message, bb::service::kRefusedTokenMessage) << c.name;
    }
  }
  EXPECT_EQ(b.server->sessions_started(), 2u);
}

// A client that cancels its call, or closes its side, ends its session at once rather than at the
// session's next write: the clock here never moves, so no heartbeat ever comes to notice it.
TEST(BridgeSessions, AClientThatGoesEndsItsSessionWithoutWaitingForAHeartbeat) {
  vantrel_runtime::FakeClock clock;
  Bridge b(&clock);
  ASSERT_TRUE(b.server);
  auto ended = [&] {
    for (int i = 0; i < 6000 && b.server->live_sessions() != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return b.server->live_sessions() == 0;
  };
  for (bool cancel : {true, false}) {
    for (int round = 0; round < 20; ++round) {
      auto channel = grpc::CreateChannel(b.tcp_target(), grpc::InsecureChannelCredentials());
      auto stub = pb::BrowserBridge::NewStub(channel);
      grpc::ClientContext ctx;
      ctx.AddMetadata("x-vantrel-bridge-token", std::string(kToken));
      auto stream = stub->Channel(&ctx);
      pb::ClientEvent hello;
      hello.mutable_sync()->set_browser_key("chrome");
      ASSERT_TRUE(stream->Write(hello));
      pb::ServerEvent ev;
      ASSERT_TRUE(stream->Read(&ev));
      ASSERT_EQ(b.server->live_sessions(), 1u);
      if (cancel) {
        ctx.TryCancel();
      } else {
        stream->WritesDone();
        while (stream->Read(&ev)) {
        }
      }
      stream->Finish();
      ASSERT_TRUE(ended()) << (cancel ? "cancelled" : "closed") << " round " << round;
    }
  }
  EXPECT_EQ(clock.now_unix_ms(), 1'700'000'000'000);
}

TEST(BridgeAdmission, TheUnixSocketIsOwnerOnly) {
  Bridge b;
  ASSERT_TRUE(b.server);
  struct stat st {};
  ASSERT_EQ(::stat((b.dir / "bridge.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(BridgeListeners, OnlyLoopbackAddressesAreListenedOn) {
  struct Case {
    const char* value;
    bool accepted;
  };
  const Case cases[] = {
      {"127.0.0.1:6000", true},
      {"127.8.9.10:1", true},
      {"[::1]:6000", true},
      {"localhost:6000", true},
      {"0.0.0.0:50052", false},
      {"[::]:50052", false},
      {"192.0.2.7:80", false},
      {"127.0.0.1", false},
      {":6000", false},
      {"127.0.0.1:x", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bb::service::loopback_addr_or_none(c.value).has_value(), c.accepted) << c.value;
  }
  ::setenv("VANTREL_BROWSER_BRIDGE_ADDR", "0.0.0.0:6001", 1);
  EXPECT_EQ(bb::service::browser_bridge_addr_from_env(), bb::service::kDefaultTcpAddr);
  ::setenv("VANTREL_BROWSER_BRIDGE_ADDR", "127.0.0.1:6001", 1);
  EXPECT_EQ(bb::service::browser_bridge_addr_from_env(), "127.0.0.1:6001");
  ::unsetenv("VANTREL_BROWSER_BRIDGE_ADDR");
  EXPECT_EQ(bb::service::browser_bridge_addr_from_env(), bb::service::kDefaultTcpAddr);
}

TEST(BridgeListeners, AnAddressInUseLeavesTheUnixListener) {
  Bridge first;
  ASSERT_TRUE(first.server);
  vantrel_runtime::Runtime runtime;
  vantrel_runtime::SystemClock clock;
  auto ctx = std::make_shared<bb::host_facts::SessionContext>();
  ctx->rules_hub = first.hub;
  fs::path sock = first.dir / "second.sock";
  auto second = bb::service::BrowserBridgeServer::start({std::string(kToken), ctx, &clock, 1},
                                                        runtime.executor(), sock, first.tcp_target());
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->tcp_port(), 0);
  auto ok = sync_once("unix:" + sock.string(), std::string(kToken));
  EXPECT_TRUE(ok.first && ok.first->has_sync_ack());
  (*second)->stop();
}

// The call's session span joins the client's trace; each frame's span joins the trace the add-on
// named in the frame and links back to the session span; a refused call's span is failed.
// A Unix socket that cannot be kept in place ends that listener with its error line; TCP serves on.
TEST(BridgeListeners, ALostUnixSocketIsReportedAndTcpServesOn) {
  namespace logcap = vantrel_types::logging::testing;
  logcap::CapturedLines lines;
  logcap::install_capture(lines, "error");
  Bridge b;
  ASSERT_TRUE(b.server);
  const fs::path socket = b.dir / "bridge.sock";
  fs::remove(socket);
  fs::remove(vantrel_daemon_shared::daemon_ipc::socket_claim_lock_path(socket));
  std::optional<nlohmann::json> lost;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!lost && std::chrono::steady_clock::now() < until) {
    for (const auto& j : lines.json())
      if (j["fields"]["message"] == "browser bridge unix server error") lost = j["fields"];
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  logcap::uninstall();
  ASSERT_TRUE(lost);
  EXPECT_EQ((*lost)["event"], "transport_error");
  EXPECT_NE((*lost)["error"].get<std::string>().find("could not be bound again"), std::string::npos);
  EXPECT_TRUE(sync_once(b.tcp_target(), std::string(kToken)).first);
}

// The bridge relay's cap by descriptor limit: what fits beside the main socket's relay (three
// descriptors a connection) and the reserve (256), up to 256, never under the main relay's own.
TEST(BridgeListeners, TheCapIsWhatTheDescriptorLimitAllows) {
  struct Case {
    std::uint64_t limit;
    std::size_t connections;
  };
  const Case cases[] = {{64, 4}, {500, 81}, {1024, 128}, {1407, 255}, {1408, 256}, {524288, 256}};
  for (const auto& c : cases)
    EXPECT_EQ(bb::service::bridge_connections_for(c.limit), c.connections) << c.limit;
}

int connect_unix(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  ::close(fd);
  return -1;
}

// How many of `fds` the server closes within `wait` (what it sends them is read and dropped).
std::size_t closed_by_server(const std::vector<int>& fds, std::chrono::milliseconds wait) {
  std::vector<pollfd> open;
  for (int fd : fds) open.push_back({fd, POLLIN, 0});
  std::size_t closed = 0;
  char buf[4096];
  for (const auto until = std::chrono::steady_clock::now() + wait;
       std::chrono::steady_clock::now() < until;) {
    if (::poll(open.data(), open.size(), 50) <= 0) continue;
    for (auto& p : open) {
      if (p.fd < 0 || p.revents == 0) continue;
      const ssize_t n = ::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        ++closed;
        p.fd = -1;
      }
    }
  }
  return closed;
}

// More silent connections (the preface and SETTINGS, then nothing) than the bridge carries: the
// oldest are closed to make way, and a client with the token is still admitted on both listeners.
TEST(BridgeListeners, SilentConnectionsPastTheCapMakeWayForAClient) {
  Bridge b;
  ASSERT_TRUE(b.server);
  const std::size_t cap = b.server->max_connections();
  ASSERT_GE(cap, 4u);
  const std::string hello =
      std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\x04\0\0\0\0\0", 9);
  std::vector<int> held;
  for (std::size_t i = 0; i < cap + 64; ++i) {
    const int fd = connect_unix(b.dir / "bridge.sock");
    ASSERT_GE(fd, 0) << i;
    ASSERT_EQ(::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
    held.push_back(fd);
  }
  for (const auto& target : {b.unix_target(), b.tcp_target()}) {
    const auto begin = std::chrono::steady_clock::now();
    auto ok = sync_once(target, std::string(kToken));
    EXPECT_TRUE(ok.first && ok.first->has_sync_ack()) << target << " " << ok.message;
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3)) << target;
  }
  const std::size_t closed = closed_by_server(held, std::chrono::seconds(2));
  // The 64 past the cap, and one or two made way for the clients (the first client's connection
  // may be gone before the second comes); the others are carried.
  EXPECT_GE(closed, 64u + 1u) << "of " << held.size() << " held, the bridge carrying " << cap;
  EXPECT_LE(closed, 64u + 2u) << "of " << held.size() << " held, the bridge carrying " << cap;
  for (int fd : held) ::close(fd);
}

TEST(BridgeSpans, SessionAndFrameSpansWithTheirParentsAndLinks) {
  namespace telemetry = vantrel_types::telemetry;
  namespace logging = vantrel_types::logging;
  vantrel_test::FakeOtlpCollector collector;
  telemetry::config::ExportConfig cfg;
  cfg.endpoint = collector.traces_url();
  cfg.environment = "development";
  cfg.schedule_delay = std::chrono::milliseconds(50);
  cfg.filter = "info";
  auto sink = telemetry::otel::layer_with("daemon", cfg);
  ASSERT_TRUE(sink);
  logging::testing::CapturedLines lines;
  std::vector<std::unique_ptr<logging::Sink>> extra;
  extra.push_back(std::move(sink));
  logging::testing::install_capture(lines, "info", false, std::move(extra));

  const std::string call_trace = "4bf92f3577b34da6a3ce929d0e0e4736";
  const std::string frame_trace = "0af7651916cd43dd8448eb211c80319c";
  {
    Bridge b;
    ASSERT_TRUE(b.server);
    auto channel = grpc::CreateChannel(b.tcp_target(), grpc::InsecureChannelCredentials());
    auto stub = pb::BrowserBridge::NewStub(channel);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    ctx.AddMetadata("x-vantrel-bridge-token", std::string(kToken));
    ctx.AddMetadata("traceparent", "00-" + call_trace + "-00f067aa0ba902b7-01");
    auto stream = stub->Channel(&ctx);
    pb::ClientEvent hello;
    hello.mutable_sync()->set_browser_key("chrome@profile-1");
    hello.set_traceparent("00-" + frame_trace + "-b7ad6b7169203331-01");
    ASSERT_TRUE(stream->Write(hello));
    pb::ServerEvent ev;
    ASSERT_TRUE(stream->Read(&ev));
    EXPECT_TRUE(ev.has_sync_ack());
    vantrel_daemon_browser_bridge::browser_rules::BrowserUrlRulesPayload rules;
    rules.domain_literals = {"a.example"};
    b.hub->publish_url_rules(rules);
    ASSERT_TRUE(stream->Read(&ev));
    EXPECT_TRUE(ev.has_rules());
    ctx.TryCancel();
    stream->Finish();
    EXPECT_EQ(sync_once(b.tcp_target(), std::string(64, 'f')).code, grpc::StatusCode::UNAUTHENTICATED);
    b.server->stop();
  }
  ASSERT_TRUE(telemetry::otel::force_flush(std::chrono::seconds(5)));
  using Span = vantrel_test::FakeOtlpCollector::Span;
  auto count = [](const std::vector<Span>& spans, std::string_view name) {
    return std::count_if(spans.begin(), spans.end(), [&](const Span& s) { return s.name() == name; });
  };
  ASSERT_TRUE(collector.wait_for_spans(
      [&](const std::vector<Span>& s) {
        return count(s, "bridge.session") >= 2 && count(s, "bridge.frame sync") >= 1 &&
               count(s, "bridge.frame rules") >= 1;
      },
      std::chrono::seconds(10)));
  telemetry::otel::uninstall_for_test();
  logging::testing::uninstall();

  auto spans = collector.spans();
  auto hex = [](const std::string& bytes) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) out += {d[c >> 4], d[c & 15]};
    return out;
  };
  auto attr = [](const Span& s, std::string_view key) -> std::string {
    for (const auto& kv : s.attributes())
      if (kv.key() == key)
        return kv.value().has_string_value() ? kv.value().string_value()
                                             : std::to_string(kv.value().int_value());
    return "<absent>";
  };
  const Span *admitted = nullptr, *refused = nullptr, *sync = nullptr, *push = nullptr;
  for (const auto& s : spans) {
    if (s.name() == "bridge.session") {
      (s.status().code() == opentelemetry::proto::trace::v1::Status::STATUS_CODE_ERROR ? refused : admitted) =
          &s;
    }
    if (s.name() == "bridge.frame sync") sync = &s;
    if (s.name() == "bridge.frame rules") push = &s;
  }
  ASSERT_TRUE(admitted && refused && sync && push);
  EXPECT_EQ(admitted->kind(), opentelemetry::proto::trace::v1::Span::SPAN_KIND_SERVER);
  EXPECT_EQ(hex(admitted->trace_id()), call_trace);
  EXPECT_EQ(hex(admitted->parent_span_id()), "00f067aa0ba902b7");
  EXPECT_EQ(attr(*admitted, "bridge.peer_browser"), "chrome");
  EXPECT_EQ(refused->status().message(), bb::service::kRefusedTokenMessage);

  EXPECT_EQ(hex(sync->trace_id()), frame_trace);
  EXPECT_EQ(hex(sync->parent_span_id()), "b7ad6b7169203331");
  EXPECT_EQ(attr(*sync, "bridge.frame.kind"), "sync");
  EXPECT_EQ(attr(*sync, "bridge.direction"), "a2d");
  EXPECT_EQ(attr(*sync, "bridge.session_id"), attr(*admitted, "bridge.session_id"));
  EXPECT_EQ(attr(*push, "bridge.direction"), "d2a");
  for (const Span* frame : {sync, push}) {
    ASSERT_EQ(frame->links_size(), 1) << frame->name();
    EXPECT_EQ(frame->links(0).span_id(), admitted->span_id()) << frame->name();
    EXPECT_EQ(frame->links(0).trace_id(), admitted->trace_id()) << frame->name();
  }
}

}  // namespace
