// The nftables kill switch in private network namespaces: namespace A (the machine) and namespace
// B (a host behind a veth pair, 10.77.0.2, running TCP listeners on 80 and 443 and a DNS server
// on 53). Needs root and nft; skips with 77 otherwise. All traffic stays inside the namespaces,
// each probe is one bounded connection attempt.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "platform/packet_filter/packet_filter.h"
#include "platform/tool.h"
#include "privileged/dns_proxy/dns_message.h"
#include "privileged/dns_proxy/dns_proxy.h"
#include "privileged/kill_switch/kill_switch.h"
#include "tests/fakes/dns_upstream/fake_upstream.h"

namespace ic = vantrel_privileged::kill_switch;
namespace pf = vantrel_platform::packet_filter;
namespace px = vantrel_privileged::dns_proxy;
namespace dm = vantrel_privileged::dns_message;

namespace {

constexpr const char* kHostA = "10.77.0.1";
constexpr const char* kHostB = "10.77.0.2";
constexpr const char* kNobody = "10.77.0.9";  // no host: DNS to it only works when steered

bool sh(const std::string& cmd) {
  return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

enum class Tcp { Connected, Refused, Other };

// One TCP connection attempt with a 1 s bound.
Tcp try_connect(const char* ip, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip, &sa.sin_addr);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  Tcp result = Tcp::Other;
  if (rc == 0) {
    result = Tcp::Connected;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 1000) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      result = err == 0 ? Tcp::Connected : (err == ECONNREFUSED ? Tcp::Refused : Tcp::Other);
    }
  } else if (errno == ECONNREFUSED) {
    result = Tcp::Refused;
  }
  ::close(fd);
  return result;
}

// One UDP DNS query with a 1 s bound; true when an answer with an A record came back.
bool dns_answers(const char* server) {
  auto q = *dm::build_query("probe.example", 1, 1, 0x7777);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(53);
  ::inet_pton(AF_INET, server, &sa.sin_addr);
  ::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  unsigned char buf[1500];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  if (n <= 0) return false;
  auto m = dm::parse(vantrel_core::dns_packet::ByteView(buf, static_cast<size_t>(n)));
  return m && m->id == 0x7777 && !m->answers.empty();
}

const char* name(Tcp t) {
  return t == Tcp::Connected ? "connected" : t == Tcp::Refused ? "refused" : "other";
}

#define CHECK(cond, what)                  \
  do {                                     \
    if (!(cond)) return std::string(what); \
  } while (0)

#define CHECK_TCP(ip, port, want)                                                                    \
  do {                                                                                               \
    Tcp got = try_connect(ip, port);                                                                 \
    if (got != (want))                                                                               \
      return std::string("tcp ") + ip + ":" + std::to_string(port) + " " + name(got) + ", wanted " + \
             name(want);                                                                             \
  } while (0)

// Runs in namespace A with host B set up. Returns "" on success, else what went wrong.
std::string scenario() {
  auto bind = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 53);
  auto upstream = asio::ip::udp::endpoint(asio::ip::make_address(kHostB), 53);

  // The real proxy on 127.0.0.1:53, forwarding to host B.
  asio::io_context io;
  asio::thread_pool learn(1);
  auto patterns = std::make_shared<px::SharedPatterns>();
  auto remaps = std::make_shared<px::RemapTable>();
  auto work = asio::make_work_guard(io);
  vantrel_runtime::SystemClock clock;
  vantrel_runtime::SystemRandom random;
  auto proxy =
      std::make_shared<px::DnsProxy>(px::domain_blacklist_predicate(patterns), remaps, upstream, bind,
                                     px::ProxyDeps{io.get_executor(), learn.get_executor(), &clock, &random});
  if (!proxy->serve()) return "the proxy could not bind 127.0.0.1:53";
  std::thread runner([&] { io.run(); });
  struct Stop {
    asio::io_context& io;
    std::thread& t;
    ~Stop() {
      io.stop();
      t.join();
    }
  } stop{io, runner};

  CHECK_TCP(kHostB, 80, Tcp::Connected);
  CHECK(dns_answers(kHostB), "upstream does not answer before the block");
  CHECK(!dns_answers(kNobody), "DNS to an empty address answered before the block");

  std::shared_ptr<pf::PacketFilter> filter = pf::make_nftables_filter();
  {
    ic::KillSwitch ks(filter, bind, upstream);
    CHECK(ks.adopt_kernel_state() == ic::Adoption::None, "adopted a switch that is not there");
    auto raised = ks.raise();
    CHECK(raised, "raise failed: " + (raised ? std::string() : raised.error().message));
    CHECK(raised->newly_raised, "first raise not newly raised");

    CHECK_TCP(kHostB, 80, Tcp::Refused);
    CHECK_TCP(kHostB, 443, Tcp::Refused);
    // UDP 53 to any address is steered to the proxy, which reaches the upstream without looping.
    CHECK(dns_answers(kNobody), "DNS to another address was not steered to the proxy");
    CHECK(dns_answers("127.0.0.1"), "the proxy does not answer on loopback");

    CHECK(ks.allow_resolved_addrs({asio::ip::make_address(kHostB)}, 60), "learning failed");
    CHECK_TCP(kHostB, 443, Tcp::Connected);
    CHECK_TCP(kHostB, 80, Tcp::Refused);
    // The raised ruleset is still there when this switch object goes away.
  }
  {
    // A new process state finds the table left up and adopts it, learning from scratch.
    ic::KillSwitch ks(filter, bind, upstream);
    CHECK(ks.adopt_kernel_state() == ic::Adoption::Adopted, "did not adopt the switch left up");
    CHECK(ks.is_raised(), "adopted but not raised");
    CHECK_TCP(kHostB, 443, Tcp::Refused);
    auto again = ks.raise();
    CHECK(again && !again->newly_raised, "raise after adoption counted as new");

    auto lowered = ks.lower();
    CHECK(lowered && *lowered, "lower failed");
    CHECK_TCP(kHostB, 80, Tcp::Connected);
    CHECK_TCP(kHostB, 443, Tcp::Connected);
    CHECK(!dns_answers(kNobody), "DNS still steered after lowering");
    CHECK(dns_answers(kHostB), "upstream unreachable after lowering");
    auto twice = ks.lower();
    CHECK(twice && !*twice, "second lower lowered something");
  }
  return "";
}

// Host B: waits for its end of the veth pair, configures it and serves until killed.
[[noreturn]] void host_b(int ready_w, int go_r) {
  if (::unshare(CLONE_NEWNET) != 0) _exit(2);
  char c = 'r';
  (void)!::write(ready_w, &c, 1);
  (void)!::read(go_r, &c, 1);
  if (!sh("ip link set lo up") || !sh(std::string("ip addr add ") + kHostB + "/24 dev vb") ||
      !sh("ip link set vb up"))
    _exit(3);
  int listeners[2];
  int ports[2] = {80, 443};
  for (int i = 0; i < 2; ++i) {
    listeners[i] = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listeners[i], SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(ports[i]));
    ::inet_pton(AF_INET, kHostB, &sa.sin_addr);
    if (::bind(listeners[i], reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listeners[i], 64) != 0)
      _exit(4);
  }
  vantrel_test::dns_upstream::FakeUpstream dns(
      [](const vantrel_test::dns_upstream::Bytes& q,
         bool) -> std::optional<vantrel_test::dns_upstream::Bytes> {
        return vantrel_test::dns_upstream::make_reply(q, {vantrel_test::dns_upstream::a_record("10.77.0.2")});
      },
      kHostB, 53);
  c = 'u';
  (void)!::write(ready_w, &c, 1);
  // Serve until the parent kills us; a bounded sleep in case it never does.
  ::sleep(120);
  _exit(0);
}

// The machine: a namespace of its own with one veth pair towards host B.
[[noreturn]] void host_a(int result_w) {
  auto report = [&](const std::string& text) {
    (void)!::write(result_w, text.data(), text.size());
    _exit(0);
  };
  if (::unshare(CLONE_NEWNET) != 0) report(std::string("unshare: ") + std::strerror(errno));
  int ready[2], go[2];
  if (::pipe(ready) != 0 || ::pipe(go) != 0) report("pipe");
  pid_t b = ::fork();
  if (b == 0) host_b(ready[1], go[0]);
  char c;
  (void)!::read(ready[0], &c, 1);
  bool ok = sh("ip link set lo up") && sh("ip link add va type veth peer name vb") &&
            sh("ip link set vb netns " + std::to_string(b)) &&
            sh(std::string("ip addr add ") + kHostA + "/24 dev va") && sh("ip link set va up");
  (void)!::write(go[1], "g", 1);
  if (ok) ok = ::read(ready[0], &c, 1) == 1 && c == 'u';
  std::string result = ok ? scenario() : "could not set up the namespaces";
  ::kill(b, SIGKILL);
  ::waitpid(b, nullptr, 0);
  report(result.empty() ? "ok" : result);
  _exit(0);
}

}  // namespace

TEST(KillSwitchNetns, CutsSteersExemptsAndRestores) {
  int result[2];
  ASSERT_EQ(::pipe(result), 0);
  pid_t a = ::fork();
  if (a == 0) host_a(result[1]);
  ::close(result[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(result[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  int status = 0;
  ::waitpid(a, &status, 0);
  EXPECT_EQ(text, "ok");
}

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::puts("skipped: the namespace test needs root");
    return 77;
  }
  if (!vantrel_platform::tool_exists("nft") || !vantrel_platform::tool_exists("ip")) {
    std::puts("skipped: nft or ip is not installed");
    return 77;
  }
  if (!sh("unshare -n true")) {
    std::puts("skipped: network namespaces are not available here");
    return 77;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
