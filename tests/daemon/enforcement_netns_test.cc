// Real enforcement end to end, inside a private network namespace: the built root helper and the built
// daemon with its real executor, driven through ProfileService only.
//
//   machine (10.79.0.1; helper, daemon, fake upstream on 127.0.0.1:5300) --- far side (10.79.0.2:80)
//
// A profile blocking a name makes the proxy answer it NXDOMAIN while other names still resolve; a
// profile blocking the internet cuts TCP to the far side and switching it off restores it; a helper
// killed and started again is told the policy again by the heartbeat; a daemon killed with SIGKILL
// leaves the blocks to the helper's watchdog, which releases them once the daemon has been silent
// for more than 35 s without a lock, and keeps them however long it stays silent while a lock is
// held. The helper is its test-clock build, whose wall clock is a file: the test moves it past the
// watchdog's limit instead of waiting. Needs root, nft, ip and network namespaces; skips with 77
// otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "shared/daemon_shared/mtls_provision.h"
#include "shared/runtime/clock.h"
#include "tests/daemon/enforcement_rig.h"
#include "tests/fakes/dns_upstream/fake_upstream.h"
#include "tests/privileged/netns_child.h"
#include "tests/privileged/netns_test_clock.h"

namespace {

namespace mtls = vantrel_daemon_shared::mtls_provision;
namespace fake = vantrel_test::dns_upstream;

using namespace vantrel_tests::enforcement;
constexpr const char* kFarSide = "10.79.0.2";

// One TCP connect to the far side's port 80, bounded by 500 ms.
bool reaches_far_side() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(80);
  ::inet_pton(AF_INET, kFarSide, &sa.sin_addr);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 500) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      ok = err == 0;
    }
  }
  ::close(fd);
  return ok;
}

// The far side: a namespace of its own holding the other end of a veth pair and a TCP listener on
// port 80. Ends when its pipe closes.
pid_t start_far_side(std::string& why) {
  int ready[2], go[2];
  if (::pipe(ready) != 0 || ::pipe(go) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNET) != 0) _exit(2);
    char c = 'r';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(go[0], &c, 1);
    if (!sh("ip link set lo up") || !sh(std::string("ip addr add ") + kFarSide + "/24 dev e2ef") ||
        !sh("ip link set e2ef up"))
      _exit(3);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(80);
    ::inet_pton(AF_INET, kFarSide, &sa.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0) _exit(4);
    c = 'u';
    (void)!::write(ready[1], &c, 1);
    for (;;) {
      int conn = ::accept(fd, nullptr, nullptr);
      if (conn >= 0) ::close(conn);
    }
  }
  char c;
  if (::read(ready[0], &c, 1) != 1) return -1;
  bool moved = sh("ip link add e2em type veth peer name e2ef") &&
               sh("ip link set e2ef netns " + std::to_string(pid)) &&
               sh("ip addr add 10.79.0.1/24 dev e2em") && sh("ip link set e2em up");
  (void)!::write(go[1], "g", 1);
  if (!moved || ::read(ready[0], &c, 1) != 1 || c != 'u') {
    ::kill(pid, SIGKILL);
    int st = 0;
    ::waitpid(pid, &st, 0);
    why = moved ? "its set-up ended with " + std::to_string(WIFEXITED(st) ? WEXITSTATUS(st) : -1) : "veth";
    return -1;
  }
  return pid;
}

// The helper's wall clock, in Unix milliseconds.
void set_helper_clock(const std::filesystem::path& file, std::int64_t ms) {
  vantrel_test::move_file_clock(file, ms);
}

std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string scenario(const std::filesystem::path& dir) {
  if (!sh("ip link set lo up")) return "lo";
  std::string why;
  pid_t far = start_far_side(why);
  if (far < 0) return "the far side did not come up: " + why;
  fake::FakeUpstream upstream(
      [](const fake::Bytes& q, bool) -> std::optional<fake::Bytes> {
        return fake::make_reply(q, {fake::a_record("192.0.2.1")});
      },
      "127.0.0.1", 5300);

  const auto mtls_dir = dir / "mtls";
  const auto helper_log = dir / "helper.log";
  // The helper's clock stands still at t0 until the test moves it: every Ping is stamped t0.
  const auto clock_file = dir / "helper-clock";
  const std::int64_t t0 = vantrel_runtime::SystemClock().now_unix_ms();
  set_helper_clock(clock_file, t0);
  const auto helper_build = vantrel_test::netns::helper_binary("vantrel-privileged-server-test-clock");
  pid_t helper = start_helper(mtls_dir, helper_log, clock_file, helper_build);
  vantrel_tests::DaemonProcess daemon;
  auto finish = [&](std::string result) {
    if (!result.empty())
      result += "\n--- helper ---\n" + read_text(helper_log) + "\n--- daemon ---\n" + daemon.output();
    if (daemon.running()) daemon.kill_now();
    stop(helper, SIGTERM);
    stop(far, SIGKILL);
    return result;
  };
  if (!within(10s, [&] { return mtls::load_in(mtls_dir).has_value(); })) return finish("no mTLS material");
  // The daemon started before the helper listens would reach it only at its next retry, 10 s on.
  if (!vantrel_test::netns::wait_for_listener(vantrel_tests::enforcement::kHelperGrpc, 10s))
    return finish("the helper does not listen");
  if (!reaches_far_side()) return finish("the far side is not reachable before any block");

  use_real_executor(daemon, mtls_dir);
  if (!daemon.start()) return finish("the daemon did not start");
  // The executor asks for the proxy at start.
  if (!within(10s, [] { return ask("allowed.test") == 0; })) return finish("the proxy does not answer");

  // Names.
  auto names = profile_with(daemon, [](pb::Rules& r) { r.add_dns_blocked_domains("blocked.test"); });
  if (names.empty() || !set_enabled(daemon, names, true))
    return finish("the name profile was not switched on");
  auto took = within(1s, [] { return ask("blocked.test") == 3; });
  if (!took) return finish("blocked.test was not NXDOMAIN within 1 s");
  if (ask("www.blocked.test") != 3) return finish("a name below blocked.test resolved");
  if (ask("allowed.test") != 0) return finish("allowed.test did not resolve while blocked.test was blocked");

  // The internet.
  auto cut = profile_with(daemon, [](pb::Rules& r) { r.set_block_internet(true); });
  if (cut.empty() || !set_enabled(daemon, cut, true))
    return finish("the internet profile was not switched on");
  if (!within(5s, [] { return !reaches_far_side(); })) return finish("TCP to the far side was not cut");
  if (!set_enabled(daemon, cut, false)) return finish("the internet profile was not switched off");
  if (!within(5s, reaches_far_side)) return finish("TCP to the far side was not restored");

  // The helper killed and started again holds nothing until the heartbeat re-states the policy.
  stop(helper, SIGKILL);
  helper = start_helper(mtls_dir, helper_log, clock_file, helper_build);
  if (!within(15s, [] { return ask("blocked.test") == 3; }))
    return finish("the policy was not re-stated to the restarted helper within 15 s");
  if (ask("allowed.test") != 0) return finish("allowed.test did not resolve after the re-statement");

  // The daemon killed with no lock held: the blocks stay until the daemon has been silent for more
  // than 35 s (the limit itself is tested on both sides with the helper's own watchdog), then the
  // watchdog's next tick, at most 10 s later, releases them.
  daemon.kill_now();
  if (ask("blocked.test") != 3) return finish("the block fell with the daemon");
  if (!within_on_a_running_helper_clock(30s, clock_file, t0 + 36'000,
                                        [] { return ask("blocked.test") == 0; }))
    return finish("the watchdog did not release the block after the daemon went silent");

  // The daemon again (its profiles kept), now with a locked profile blocking a name and the internet.
  // The clock goes back to t0 first, so that no tick finds the new daemon silent before it pings.
  set_helper_clock(clock_file, t0);
  if (!daemon.start()) return finish("the daemon did not start again");
  if (!within(10s, [] { return ask("blocked.test") == 3; }))
    return finish("the restarted daemon did not block blocked.test again");
  pb::Lock lock;
  lock.mutable_password()->set_password("correct horse");
  auto locked = profile_with(
      daemon,
      [](pb::Rules& r) {
        r.add_dns_blocked_domains("locked.test");
        r.set_block_internet(true);
      },
      &lock);
  if (locked.empty() || !set_enabled(daemon, locked, true))
    return finish("the locked profile was not switched on");
  if (!within(5s, [] { return !reaches_far_side() && ask("locked.test") == 3; }))
    return finish("the locked profile's blocks did not take");
  if (!within(10s, [&] {
        return daemon.output().find("privileged helper told: a profile lock is held") != std::string::npos;
      }))
    return finish("the helper was never told that a lock is held");

  // Killed while the lock is held: however long the daemon stays silent, the blocks stay.
  daemon.kill_now();
  if (!within_on_a_running_helper_clock(30s, clock_file, t0 + 60'000, [&] {
        return read_text(helper_log).find("HOLDING enforcement") != std::string::npos;
      }))
    return finish("the watchdog did not judge the silent daemon while a lock was held");
  if (ask("locked.test") != 3 || ask("blocked.test") != 3)
    return finish("a name block fell while a lock was held");
  if (reaches_far_side()) return finish("the internet came back while a lock was held");
  return finish("");
}

}  // namespace

TEST(EnforcementNetns, ProfilesEnforcedThroughTheRealHelperAndDaemon) {
  EXPECT_EQ(vantrel_test::netns::run_in_namespaces(CLONE_NEWNET, "vantrel-enforce-netns-", scenario), "ok");
}

int main(int argc, char** argv) {
  return vantrel_test::netns::run_tests_as_root(argc, argv, "enforcement test", {"nft", "ip"});
}
