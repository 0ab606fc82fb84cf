// The bridge's listeners against programs that open connections and say nothing: the daemon's
// user floods the bridge socket and another local user the loopback port, 3000 connections in all,
// each with the preface and SETTINGS, held for 45 s under a descriptor limit (2048) they would pass
// were they all carried. The daemon keeps its threads and a bounded set of descriptors, a session
// admitted before the flood keeps being served, new bridge clients with the token are answered on
// both listeners within 3 s, and so is the main socket's ListProfiles.
#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "browser_bridge.grpc.pb.h"
#include "tests/daemon/daemon_process.h"

namespace {

namespace fs = std::filesystem;
namespace bpb = ::vantrel::browser_bridge::v1;
namespace dpb = vantrel_daemon_protobuf;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vantrel_tests::DaemonProcess;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr int kHeldPerListener = 1500;

// A connection to the socket, or to the port when the socket is empty; -1 when none was made by
// `until` (a daemon out of descriptors accepts nothing, and its queue stays full).
int connect_until(const fs::path& socket, int port, Clock::time_point until) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (socket.empty()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&addr);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<std::uint16_t>(port));
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *in;
  } else {
    auto* un = reinterpret_cast<sockaddr_un*>(&addr);
    un->sun_family = AF_UNIX;
    std::strncpy(un->sun_path, socket.c_str(), sizeof un->sun_path - 1);
    len = sizeof *un;
  }
  while (Clock::now() < until) {
    const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) return fd;
    if (errno == EINPROGRESS) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      pollfd p{fd, POLLOUT, 0};
      int error = 0;
      socklen_t elen = sizeof error;
      if (::poll(&p, 1, static_cast<int>(std::max<long>(0, left.count()))) == 1 &&
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &elen) == 0 && error == 0)
        return fd;
    }
    ::close(fd);
    std::this_thread::sleep_for(5ms);
  }
  return -1;
}

// A program of `uid` that opens `count` connections (to the socket, or the port when the socket is
// empty), sends each the preface and an empty SETTINGS, and holds them in silence until it is
// ended. It writes how many it opened to `report` once all are open.
pid_t hold_connections(const fs::path& socket, int port, int count, uid_t uid, gid_t gid, int report) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  const rlimit room{static_cast<rlim_t>(count) + 64, static_cast<rlim_t>(count) + 64};
  ::setrlimit(RLIMIT_NOFILE, &room);
  if (::getuid() != uid && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
    ::_exit(120);
  const std::string hello = std::string(kPreface) + std::string("\0\0\0\x04\0\0\0\0\0", 9);
  std::vector<int> held;
  const auto until = Clock::now() + 30s;
  for (int i = 0; i < count; ++i) {
    const int fd = connect_until(socket, port, until);
    if (fd < 0) break;
    ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
    held.push_back(fd);
  }
  const int opened = static_cast<int>(held.size());
  [[maybe_unused]] ssize_t n = ::write(report, &opened, sizeof opened);
  ::pause();
  ::_exit(0);
}

std::shared_ptr<grpc::Channel> bridge_channel(const std::string& target) {
  grpc::ChannelArguments args;
  // Each check on a connection of its own, as a messaging host that starts makes one.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
}

// A Channel with the token on a new connection: the time until the daemon's sync_ack, or nothing
// when none came within `limit`.
std::optional<std::chrono::milliseconds> timed_sync(const std::string& target, const std::string& token,
                                                    std::chrono::seconds limit) {
  const auto begin = Clock::now();
  auto stub = bpb::BrowserBridge::NewStub(bridge_channel(target));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + limit);
  // Under a flood a connection being set up may make way for another; the call waits for the
  // channel to connect again, and the answer must still come within the limit.
  ctx.set_wait_for_ready(true);
  ctx.AddMetadata("x-vantrel-bridge-token", token);
  auto stream = stub->Channel(&ctx);
  bpb::ClientEvent hello;
  hello.mutable_sync()->set_browser_key("chrome");
  stream->Write(hello);
  bpb::ServerEvent ev;
  const bool acked = stream->Read(&ev) && ev.has_sync_ack();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
  ctx.TryCancel();
  const auto status = stream->Finish();
  if (!acked) {
    std::printf("bridge sync on %s: %d %s\n", target.c_str(), static_cast<int>(status.error_code()),
                status.error_message().c_str());
    return std::nullopt;
  }
  return took;
}

std::optional<std::chrono::milliseconds> timed_list(const DaemonProcess& daemon, std::chrono::seconds limit) {
  const auto begin = Clock::now();
  auto client = daemon.client();
  grpc::ClientContext ctx;
  vantrel_tests::with_deadline(ctx, limit);
  ctx.set_wait_for_ready(true);
  dpb::ListProfilesResponse r;
  if (!client->ListProfiles(&ctx, {}, &r).ok()) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
}

// A session admitted before the flood, read on a thread of its own: what it heard, and whether its
// stream ended.
struct HeldSession {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<bpb::BrowserBridge::Stub> stub;
  grpc::ClientContext ctx;
  std::unique_ptr<grpc::ClientReaderWriter<bpb::ClientEvent, bpb::ServerEvent>> stream;
  std::atomic<int> events{0}, heartbeats{0};
  std::atomic<bool> ended{false};
  std::thread reader;

  HeldSession(const std::string& target, const std::string& token)
      : channel(bridge_channel(target)), stub(bpb::BrowserBridge::NewStub(channel)) {
    ctx.AddMetadata("x-vantrel-bridge-token", token);
    stream = stub->Channel(&ctx);
    bpb::ClientEvent hello;
    hello.mutable_sync()->set_browser_key("firefox");
    stream->Write(hello);
    reader = std::thread([this] {
      bpb::ServerEvent ev;
      while (stream->Read(&ev)) {
        ++events;
        if (ev.has_daemon_heartbeat()) ++heartbeats;
      }
      ended = true;
    });
  }
  ~HeldSession() {
    ctx.TryCancel();
    reader.join();
    stream->Finish();
  }
};

TEST(BridgeFlood, ThousandsOfSilentConnectionsLeaveTheBridgeAndTheDaemonServed) {
  const auto [uid, gid] = vantrel_tests::own_user();
  // Another local user, where the test may make one: the loopback port is open to every user.
  const uid_t other = ::geteuid() == 0 ? uid + 1 : uid;
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  // A user service's soft limit, under a hard one (the daemon takes it) that the flood would pass
  // were every connection held.
  const rlimit user_service{1024, std::min<rlim_t>(saved.rlim_max, 2048)};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &user_service), 0);

  DaemonProcess daemon;
  const int port = vantrel_tests::free_loopback_port();
  ASSERT_NE(port, 0);
  daemon.set_env("VANTREL_BROWSER_BRIDGE_ADDR", "127.0.0.1:" + std::to_string(port));
  daemon.run_as(uid, gid);
  ASSERT_TRUE(daemon.start()) << daemon.output();
  const fs::path sock = daemon.root()->path() / "run" / "vantrel" / "bridge.sock";
  const fs::path token_file = daemon.data_dir() / "browser-bridge.token";
  for (int i = 0; i < 500 && !(fs::exists(sock) && fs::exists(token_file)); ++i)
    std::this_thread::sleep_for(10ms);
  std::string token;
  std::getline(std::ifstream(token_file), token);
  ASSERT_FALSE(token.empty());
  const std::string unix_target = "unix:" + sock.string();
  const std::string tcp_target = "127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(timed_sync(unix_target, token, 10s)) << daemon.output();
  ASSERT_TRUE(timed_sync(tcp_target, token, 10s)) << daemon.output();

  HeldSession held(unix_target, token);
  for (int i = 0; i < 500 && held.events == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GT(held.events, 0) << "the session admitted before the flood was not answered";
  ASSERT_TRUE(timed_list(daemon, 10s));
  std::this_thread::sleep_for(1s);
  const long descriptors_before = daemon.descriptors();

  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t own_flood = hold_connections(sock, 0, kHeldPerListener, uid, gid, report[1]);
  const pid_t other_flood = hold_connections({}, port, kHeldPerListener, other, other, report[1]);
  ::close(report[1]);
  int opened = 0;
  for (int i = 0; i < 2; ++i) {
    int n = 0;
    ASSERT_EQ(::read(report[0], &n, sizeof n), static_cast<ssize_t>(sizeof n));
    opened += n;
  }
  ::close(report[0]);
  EXPECT_EQ(opened, 2 * kHeldPerListener);

  const auto until = Clock::now() + 45s;
  int rounds = 0;
  long most_threads = 0, most_descriptors = 0;
  std::chrono::milliseconds slowest_unix{0}, slowest_tcp{0}, slowest_list{0};
  while (Clock::now() < until) {
    const auto on_unix = timed_sync(unix_target, token, 3s);
    const auto on_tcp = timed_sync(tcp_target, token, 3s);
    const auto list = timed_list(daemon, 3s);
    EXPECT_TRUE(on_unix) << "round " << rounds << ": no sync_ack on the bridge socket within 3 s";
    EXPECT_TRUE(on_tcp) << "round " << rounds << ": no sync_ack on the bridge port within 3 s";
    EXPECT_TRUE(list) << "round " << rounds << ": ListProfiles not answered within 3 s";
    if (on_unix) slowest_unix = std::max(slowest_unix, *on_unix);
    if (on_tcp) slowest_tcp = std::max(slowest_tcp, *on_tcp);
    if (list) slowest_list = std::max(slowest_list, *list);
    most_threads = std::max(most_threads, daemon.threads());
    most_descriptors = std::max(most_descriptors, daemon.descriptors());
    ASSERT_EQ(::waitpid(daemon.pid(), nullptr, WNOHANG), 0) << "the daemon died\n" << daemon.output();
    ++rounds;
    std::this_thread::sleep_for(1s);
  }
  const int heartbeats = held.heartbeats.load();
  EXPECT_FALSE(held.ended) << "the session admitted before the flood was closed";
  // One every 10 s.
  EXPECT_GE(heartbeats, 4);
  ::kill(own_flood, SIGKILL);
  ::kill(other_flood, SIGKILL);
  ::waitpid(own_flood, nullptr, 0);
  ::waitpid(other_flood, nullptr, 0);
  ::setrlimit(RLIMIT_NOFILE, &saved);

  EXPECT_LE(most_threads, 200);
  // Three descriptors a carried connection (the client's and both ends of the pair to gRPC), for
  // the bridge's 256 at most, and a few of the checks' own.
  EXPECT_LE(most_descriptors, descriptors_before + 3 * 256 + 32);
  std::printf(
      "%d rounds; slowest sync_ack %lld ms (socket), %lld ms (port); slowest list %lld ms; at most %ld "
      "threads; descriptors %ld before, %ld at most; held session: %d heartbeats\n",
      rounds, static_cast<long long>(slowest_unix.count()), static_cast<long long>(slowest_tcp.count()),
      static_cast<long long>(slowest_list.count()), most_threads, descriptors_before, most_descriptors,
      heartbeats);
  const std::string log = daemon.output();
  EXPECT_EQ(log.find("Too many open files"), std::string::npos);
  EXPECT_EQ(daemon.terminate(), 0);
}

}  // namespace
