// The daemon's socket against its own user's programs: thousands of connections held open, a client
// that grants no window and never reads, connections left in the middle of a frame. The app blocker
// goes on ending blocked programs, new clients are answered, the daemon keeps its threads and gives
// its memory back.
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "shared/runtime/sanitizer.h"
#include "tests/daemon/daemon_process.h"

namespace vantrel_tests {
namespace {

namespace pb = vantrel_daemon_protobuf;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr const char* kAppId = "org.example.FocusThief";

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string out = {char(n >> 16),      char(n >> 8),       char(n),           char(type),  char(flags),
                     char(stream >> 24), char(stream >> 16), char(stream >> 8), char(stream)};
  return out.append(payload);
}

// A header field as a literal without indexing (short names and values only).
std::string literal(std::string_view name, std::string_view value) {
  std::string out(1, '\0');
  out.push_back(char(name.size()));
  out.append(name);
  out.push_back(char(value.size()));
  return out.append(value);
}

// A whole ListProfiles call on `stream`: its headers, and its empty message ending the stream.
std::string list_call(std::uint32_t stream) {
  const std::string block = literal(":method", "POST") + literal(":scheme", "http") +
                            literal(":path", "/vantrel_daemon_protobuf.ProfileService/ListProfiles") +
                            literal(":authority", "localhost") + literal("content-type", "application/grpc") +
                            literal("te", "trailers");
  return frame(0x1, 0x4, stream, block) + frame(0x0, 0x1, stream, std::string(5, '\0'));
}

// SETTINGS with one entry.
std::string settings(std::uint16_t id, std::uint32_t value) {
  return frame(0x4, 0, 0,
               std::string{char(id >> 8), char(id), char(value >> 24), char(value >> 16), char(value >> 8),
                           char(value)});
}

int connect_to(const fs::path& socket) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (errno != EAGAIN && errno != EINTR) break;
    std::this_thread::sleep_for(5ms);
  }
  ::close(fd);
  return -1;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Whether the daemon closed `fd` (its answers, if any, are read and dropped), waiting up to `wait`.
bool closed_by_daemon(int fd, std::chrono::milliseconds wait) {
  const auto until = Clock::now() + wait;
  char buf[4096];
  do {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
  } while (Clock::now() < until);
  return false;
}

// A ListProfiles on a connection of its own; the time it took, or nothing when it failed.
std::optional<std::chrono::milliseconds> timed_list(const DaemonProcess& daemon, std::chrono::seconds limit,
                                                    std::size_t* bytes = nullptr) {
  const auto begin = Clock::now();
  auto client = daemon.client();
  grpc::ClientContext ctx;
  with_deadline(ctx, limit);
  // Under a flood a new connection may be picked to make way for another while it is being set up;
  // the call waits for the channel to connect again, and the answer must still come within the limit.
  ctx.set_wait_for_ready(true);
  pb::ListProfilesResponse r;
  if (const auto s = client->ListProfiles(&ctx, {}, &r); !s.ok()) {
    std::printf("ListProfiles: %d %s\n", static_cast<int>(s.error_code()), s.error_message().c_str());
    return std::nullopt;
  }
  if (bytes) *bytes = r.ByteSizeLong();
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
}

void become(uid_t uid, gid_t gid) {
  if (::getuid() != uid && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
    ::_exit(120);
}

// Starts `program` as the daemon's user; true when the blocker ended it within `limit`.
bool ended_within(const fs::path& program, uid_t uid, gid_t gid, std::chrono::milliseconds limit) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    become(uid, gid);
    ::execl(program.c_str(), program.c_str(), nullptr);
    ::_exit(127);
  }
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFSIGNALED(status);
    std::this_thread::sleep_for(2ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return false;
}

// A program of the daemon's user that opens `count` connections, sends each the preface and an
// empty SETTINGS, and then holds them in silence until it is ended. It writes the number it holds
// to `report` once all are open.
pid_t hold_connections(const fs::path& socket, int count, uid_t uid, gid_t gid, int report) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  const rlimit room{static_cast<rlim_t>(count) + 64, static_cast<rlim_t>(count) + 64};
  ::setrlimit(RLIMIT_NOFILE, &room);
  become(uid, gid);
  const std::string hello = std::string(kPreface) + frame(0x4, 0, 0, "");
  std::vector<int> held;
  for (int i = 0; i < count; ++i) {
    const int fd = connect_to(socket);
    if (fd < 0) continue;
    ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
    held.push_back(fd);
  }
  const int opened = static_cast<int>(held.size());
  [[maybe_unused]] ssize_t n = ::write(report, &opened, sizeof opened);
  ::pause();
  ::_exit(0);
}

// 3000 connections of the daemon's user held for 60 s, under a user service's descriptor limits:
// every launch of a blocked program is ended within 2 s, a new client's list is answered within
// 3 s, and the daemon lives with at most 200 threads.
TEST(DaemonSocketBounds, ThousandsOfHeldConnectionsLeaveTheBlockerAndNewClientsServed) {
  const auto [uid, gid] = own_user();
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  const rlimit user_service{1024, std::min<rlim_t>(saved.rlim_max, 524288)};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &user_service), 0);

  DaemonProcess daemon;
  const fs::path root = daemon.root()->path();
  fs::create_directories(root / "apps");
  const fs::path program = root / "apps" / "focus-thief";
  fs::copy_file(fs::path(daemon_binary_dir()) / "vantrel_test_blocked_program", program);
  const fs::path entries = root / "home" / ".local" / "share" / "applications";
  fs::create_directories(entries);
  std::ofstream(entries / (std::string(kAppId) + ".desktop"))
      << "[Desktop Entry]\nType=Application\nName=Focus Thief\nExec=" << program.string() << "\n";
  daemon.set_env("VANTREL_DAEMON_EXECUTOR", "real");
  daemon.set_env("VANTREL_PRIVILEGED_GRPC_ADDR", "https://127.0.0.1:9");
  daemon.set_env("XDG_DATA_DIRS", (root / "no-system-entries").string());
  daemon.run_as(uid, gid);
  ASSERT_TRUE(daemon.start()) << daemon.output();
  {
    auto client = daemon.client();
    grpc::ClientContext a, b;
    with_deadline(a), with_deadline(b);
    pb::CreateProfileRequest q;
    q.set_name("No focus thieves");
    q.mutable_rules()->add_blocked_apps(kAppId);
    pb::ProfileResponse r;
    ASSERT_TRUE(client->CreateProfile(&a, q, &r).ok());
    pb::SetProfileEnabledRequest on;
    on.set_id(r.profile().id());
    on.set_enabled(true);
    pb::SetProfileEnabledResponse enabled;
    ASSERT_TRUE(client->SetProfileEnabled(&b, on, &enabled).ok());
  }
  // The policy has reached the blocker once the first launch is ended.
  ASSERT_TRUE(ended_within(program, uid, gid, 30s)) << daemon.output();

  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t holder = hold_connections(daemon.socket_path(), 3000, uid, gid, report[1]);
  ::close(report[1]);
  int opened = 0;
  ASSERT_EQ(::read(report[0], &opened, sizeof opened), static_cast<ssize_t>(sizeof opened));
  ::close(report[0]);
  EXPECT_EQ(opened, 3000);

  const auto until = Clock::now() + 60s;
  int launches = 0, lists = 0;
  long most_threads = 0;
  std::chrono::milliseconds slowest_list{0};
  while (Clock::now() < until) {
    EXPECT_TRUE(ended_within(program, uid, gid, 2s)) << "launch " << launches << " lived 2 s";
    ++launches;
    const auto took = timed_list(daemon, 3s);
    EXPECT_TRUE(took.has_value()) << "list " << lists << " was not answered within 3 s";
    if (took) slowest_list = std::max(slowest_list, *took);
    ++lists;
    most_threads = std::max(most_threads, daemon.threads());
    ASSERT_EQ(::waitpid(daemon.pid(), nullptr, WNOHANG), 0) << "the daemon died\n" << daemon.output();
    std::this_thread::sleep_for(1s);
  }
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_LE(most_threads, 200);
  EXPECT_GE(launches, 20);
  std::printf("%d launches ended, %d lists (slowest %lld ms), at most %ld threads\n", launches, lists,
              static_cast<long long>(slowest_list.count()), most_threads);
  const std::string log = daemon.output();
  EXPECT_EQ(log.find("Too many open files"), std::string::npos);
  EXPECT_NE(log.find("carries as many connections as it takes"), std::string::npos);
  EXPECT_EQ(daemon.terminate(), 0);
}

// Profiles whose lists make a catalog of about `bytes`.
void fill_catalog(DaemonProcess& daemon, std::size_t bytes) {
  auto client = daemon.client();
  constexpr int kPerProfile = 20000;
  const int profiles = static_cast<int>(bytes / (kPerProfile * 25)) + 1;
  for (int p = 0; p < profiles; ++p) {
    pb::CreateProfileRequest q;
    q.set_name("catalog " + std::to_string(p));
    for (int i = 0; i < kPerProfile; ++i)
      q.mutable_rules()->add_blocked_websites("site-" + std::to_string(p) + "-" + std::to_string(i) +
                                              ".example.com");
    grpc::ClientContext ctx;
    with_deadline(ctx, 30s);
    pb::ProfileResponse r;
    ASSERT_TRUE(client->CreateProfile(&ctx, q, &r).ok()) << daemon.output();
  }
}

// One connection that grants no window and never reads asks for a 3 MB catalog 1000 times: the
// daemon grows by 256 MB at most, lives, and gives the memory back once the client is gone. One
// that asks once is closed once its answer has waited past the unread bound (15 s), not before.
TEST(DaemonSocketBounds, AClientThatNeverReadsHoldsLittleAndIsClosed) {
  const auto [uid, gid] = own_user();
  DaemonProcess daemon;
  daemon.run_as(uid, gid);
  ASSERT_TRUE(daemon.start()) << daemon.output();
  fill_catalog(daemon, 3'000'000);
  if (::testing::Test::HasFailure()) return;
  std::size_t catalog = 0;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(timed_list(daemon, 30s, &catalog));
  EXPECT_GE(catalog, 3'000'000u);
  std::this_thread::sleep_for(3s);
  const long before_kb = daemon.rss_kb();

  const int fd = connect_to(daemon.socket_path());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, std::string(kPreface) + settings(0x4, 0)));
  int sent = 0;
  for (std::uint32_t i = 0; i < 1000; ++i, ++sent)
    if (!send_all(fd, list_call(2 * i + 1))) break;
  long most_kb = before_kb;
  for (const auto until = Clock::now() + 5s; Clock::now() < until;) {
    most_kb = std::max(most_kb, daemon.rss_kb());
    std::this_thread::sleep_for(20ms);
  }
  ::close(fd);
  ASSERT_EQ(::waitpid(daemon.pid(), nullptr, WNOHANG), 0) << "the daemon died\n" << daemon.output();
  EXPECT_LE(most_kb - before_kb, 256 * 1024) << sent << " calls sent";
  long after_kb = 0;
  for (const auto until = Clock::now() + 15s; Clock::now() < until;) {
    after_kb = daemon.rss_kb();
    if (after_kb <= before_kb + 20 * 1024) break;
    std::this_thread::sleep_for(200ms);
  }
  // Under a sanitizer the daemon keeps freed blocks in quarantine and shadow memory of its own: what
  // it gives back is a figure of the plain build.
  if (!vantrel_runtime::kSanitizedBuild) {
    EXPECT_LE(after_kb, before_kb + 20 * 1024);
  }
  std::printf("%d calls sent; resident %ld kB before, %ld kB at most, %ld kB after\n", sent, before_kb,
              most_kb, after_kb);

  // One call, never read: open on both sides of the bound.
  const int one = connect_to(daemon.socket_path());
  ASSERT_GE(one, 0);
  ASSERT_TRUE(send_all(one, std::string(kPreface) + settings(0x4, 0) + list_call(1)));
  const auto asked = Clock::now();
  EXPECT_FALSE(closed_by_daemon(one, 12s)) << "closed before its answer waited 15 s";
  EXPECT_TRUE(closed_by_daemon(one, 10s)) << "still open after its answer waited 22 s";
  EXPECT_GE(Clock::now() - asked, 15s);
  ::close(one);
  ASSERT_TRUE(timed_list(daemon, 10s)) << daemon.output();
  EXPECT_EQ(daemon.terminate(), 0);
}

// 200 connections each left in the middle of a header frame are all closed within 15 s and the
// daemon's memory and descriptors are back where they were (within 20 MB); clients that stop
// reading hold no thread. A connection that takes 5 s over each frame, and one resting between
// frames, stay.
TEST(DaemonSocketBounds, ConnectionsLeftInTheMiddleOfAFrameAreClosed) {
  const auto [uid, gid] = own_user();
  DaemonProcess daemon;
  daemon.run_as(uid, gid);
  ASSERT_TRUE(daemon.start()) << daemon.output();
  ASSERT_TRUE(timed_list(daemon, 10s));
  std::this_thread::sleep_for(2s);
  const long before_kb = daemon.rss_kb();
  const long threads_before = daemon.threads();
  const long descriptors_before = daemon.descriptors();

  const std::string hello = std::string(kPreface) + frame(0x4, 0, 0, "");
  // Half of a header frame announcing 200 bytes.
  const std::string half = hello + frame(0x1, 0x4, 1, std::string(200, '\0')).substr(0, 9 + 100);
  std::vector<int> stalled;
  for (int i = 0; i < 200; ++i) {
    const int fd = connect_to(daemon.socket_path());
    ASSERT_GE(fd, 0);
    send_all(fd, half);
    stalled.push_back(fd);
  }
  // Clients that ask and stop reading: a window of 0.
  std::vector<int> unread;
  for (int i = 0; i < 8; ++i) {
    const int fd = connect_to(daemon.socket_path());
    ASSERT_GE(fd, 0);
    send_all(fd, std::string(kPreface) + settings(0x4, 0) + list_call(1));
    unread.push_back(fd);
  }
  const auto sent = Clock::now();
  std::this_thread::sleep_for(1s);
  const long threads_during = daemon.threads();
  std::size_t closed = 0;
  for (int fd : stalled) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(sent + 15s - Clock::now());
    if (closed_by_daemon(fd, std::max(left, std::chrono::milliseconds(1)))) ++closed;
    ::close(fd);
  }
  EXPECT_EQ(closed, stalled.size());
  EXPECT_LE(threads_during, threads_before + 2) << "threads for the clients that do not read";
  for (int fd : unread) ::close(fd);
  long after_kb = 0;
  for (const auto until = Clock::now() + 10s; Clock::now() < until;) {
    after_kb = daemon.rss_kb();
    if (after_kb <= before_kb + 20 * 1024) break;
    std::this_thread::sleep_for(200ms);
  }
  if (!vantrel_runtime::kSanitizedBuild) {
    EXPECT_LE(after_kb, before_kb + 20 * 1024);
  }
  std::this_thread::sleep_for(1s);
  const long descriptors_after = daemon.descriptors();
  EXPECT_LE(descriptors_after, descriptors_before + 2);
  std::printf(
      "resident %ld kB before, %ld kB after; threads %ld before, %ld with 208 clients; descriptors %ld, "
      "%ld\n",
      before_kb, after_kb, threads_before, threads_during, descriptors_before, descriptors_after);

  // The other side of the bound: a frame finished within 10 s, and no frame begun at all.
  const int resting = connect_to(daemon.socket_path());
  const int steady = connect_to(daemon.socket_path());
  ASSERT_TRUE(send_all(resting, hello) && send_all(steady, hello));
  const std::string ping = frame(0x6, 0, 0, std::string(8, 'p'));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(send_all(steady, ping.substr(0, 13)));
    EXPECT_FALSE(closed_by_daemon(steady, 5s)) << "a frame begun 5 s ago closed its connection";
    ASSERT_TRUE(send_all(steady, ping.substr(13)));
  }
  EXPECT_FALSE(closed_by_daemon(resting, 100ms)) << "a client resting between frames for 15 s was closed";
  ::close(steady);
  ::close(resting);
  ASSERT_TRUE(timed_list(daemon, 10s)) << daemon.output();
  EXPECT_EQ(daemon.terminate(), 0);
}

}  // namespace
}  // namespace vantrel_tests
