// The root helper against its own user's workarounds, end to end in private network namespaces:
//
//   VM (10.78.0.2) --- machine (10.77.0.1, fd77::1; runs the helper) --- internet (far side)
//
// The far side holds the helper's upstream resolver (10.77.0.2) and the user's own resolver
// (10.77.0.3 and fd77::3, UDP and TCP 53, and DNS over TLS on 853), each counting what reaches it.
// Every probe of the machine's user runs in a child that has dropped to an unprivileged user; the
// VM's probes run in a child that entered the VM's namespace. Needs root, nft, ip and network
// namespaces; skips with 77 otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/tool.h"
#include "privileged.grpc.pb.h"
#include "privileged/dns_proxy/dns_message.h"
#include "shared/daemon_shared/mtls_provision.h"
#include "tests/fakes/dns_upstream/fake_upstream.h"
#include "tests/privileged/netns_child.h"

namespace pb = vantrel_daemon_protobuf;
namespace dm = vantrel_privileged::dns_message;
namespace mtls = vantrel_daemon_shared::mtls_provision;
namespace fake = vantrel_test::dns_upstream;
using namespace std::chrono_literals;

namespace {

constexpr const char* kMachine4 = "10.77.0.1";
constexpr const char* kMachine6 = "fd77::1";
constexpr const char* kUpstream = "10.77.0.2";  // the helper's resolver, reached by root only
constexpr const char* kUpstream6 = "fd77::2";
constexpr const char* kOwn4 = "10.77.0.3";  // the user's own resolver
constexpr const char* kOwn6 = "fd77::3";
constexpr const char* kVmGateway = "10.78.0.1";
constexpr const char* kVm = "10.78.0.2";
constexpr const char* kUpstreamAnswer = "192.0.2.1";
constexpr const char* kOwnAnswer = "198.51.100.3";
constexpr uid_t kUser = 65534;
constexpr const char* kGrpcAddr = "127.0.0.1:50163";

using vantrel_test::netns::sh;

std::string table_listing(const std::string& table) {
  auto out = vantrel_platform::run_tool("nft", {"list", "table", "inet", table});
  return out && out->success ? out->out : "";
}

// A socket address of either family.
struct Peer {
  sockaddr_storage sa{};
  socklen_t len = 0;
  int family = AF_INET;
};

Peer peer(const std::string& ip, int port) {
  Peer p;
  if (ip.find(':') == std::string::npos) {
    auto* s = reinterpret_cast<sockaddr_in*>(&p.sa);
    s->sin_family = AF_INET;
    s->sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &s->sin_addr);
    p.len = sizeof(sockaddr_in);
  } else {
    auto* s = reinterpret_cast<sockaddr_in6*>(&p.sa);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, ip.c_str(), &s->sin6_addr);
    p.len = sizeof(sockaddr_in6);
    p.family = AF_INET6;
  }
  return p;
}

// "rcode" or "rcode address" (the first A record) of the answer, or "none".
std::string describe(const unsigned char* buf, ssize_t n, std::uint16_t id) {
  if (n <= 0) return "none";
  auto m = dm::parse(vantrel_core::dns_packet::ByteView(buf, static_cast<size_t>(n)));
  if (!m || m->id != id) return "garbled";
  std::string out = std::to_string(m->rcode());
  for (const auto& r : m->answers)
    if (r.type == 1 && r.address) {
      char text[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, r.address->data(), text, sizeof text);
      return out + " " + text;
    }
  return out;
}

// One A query for `name` to `server` port 53 over UDP or TCP, bounded by 2 s.
std::string ask(const std::string& server, const std::string& name, bool tcp) {
  const std::uint16_t id = 0x5a5a;
  auto q = *dm::build_query(name, 1, 1, id);
  Peer p = peer(server, 53);
  int fd = ::socket(p.family, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  unsigned char buf[4096];
  ssize_t n = -1;
  if (!tcp) {
    ::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&p.sa), p.len);
    n = ::recv(fd, buf, sizeof buf, 0);
  } else if (::connect(fd, reinterpret_cast<sockaddr*>(&p.sa), p.len) == 0) {
    unsigned char len[2] = {static_cast<unsigned char>(q.size() >> 8), static_cast<unsigned char>(q.size())};
    (void)!::send(fd, len, 2, MSG_NOSIGNAL);
    (void)!::send(fd, q.data(), q.size(), MSG_NOSIGNAL);
    ssize_t got = 0;
    while (got < 2) {
      ssize_t r = ::recv(fd, buf + got, static_cast<size_t>(2 - got), 0);
      if (r <= 0) break;
      got += r;
    }
    if (got == 2) {
      size_t want = (static_cast<size_t>(buf[0]) << 8) | buf[1];
      size_t have = 0;
      while (have < want && want <= sizeof buf) {
        ssize_t r = ::recv(fd, buf + have, want - have, 0);
        if (r <= 0) break;
        have += static_cast<size_t>(r);
      }
      n = have == want ? static_cast<ssize_t>(want) : -1;
    }
  }
  ::close(fd);
  return describe(buf, n, id);
}

// One TCP connection attempt bounded by 1 s: "connected", "refused" or "other".
std::string connect_to(const std::string& ip, int port) {
  Peer p = peer(ip, port);
  int fd = ::socket(p.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&p.sa), p.len);
  std::string result = "other";
  if (rc == 0) {
    result = "connected";
  } else if (errno == EINPROGRESS) {
    pollfd pl{fd, POLLOUT, 0};
    if (::poll(&pl, 1, 1000) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      result = err == 0 ? "connected" : (err == ECONNREFUSED ? "refused" : "other");
    }
  } else if (errno == ECONNREFUSED) {
    result = "refused";
  }
  ::close(fd);
  return result;
}

// Runs `probe` in a child process, in the network namespace `netns` (when >= 0) and as the
// unprivileged user (when asked), and gives what it returned.
std::string in_child(const std::function<std::string()>& probe, bool as_user, int netns = -1) {
  int out[2];
  if (::pipe(out) != 0) return "pipe";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    std::string r;
    if (netns >= 0 && ::setns(netns, CLONE_NEWNET) != 0) {
      r = "setns failed";
    } else if (as_user && (::setgroups(0, nullptr) != 0 || ::setgid(kUser) != 0 || ::setuid(kUser) != 0 ||
                           ::geteuid() == 0)) {
      r = "could not drop privileges";
    } else {
      r = probe();
    }
    (void)!::write(out[1], r.data(), r.size());
    _exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  return text;
}

std::string as_user(const std::function<std::string()>& probe) {
  return in_child(probe, true);
}

// A peer process in a namespace of its own: it signals once its namespace exists, waits for the
// machine to hand it its end of a veth pair, configures it, signals again, and then serves until
// its command pipe closes.
struct Peer_process {
  pid_t pid = -1;
  int cmd_w = -1;    // commands to it
  int reply_r = -1;  // its replies

  std::string request(char c) {
    (void)!::write(cmd_w, &c, 1);
    std::string line;
    char ch;
    while (::read(reply_r, &ch, 1) == 1 && ch != '\n') line += ch;
    return line;
  }
  void stop() {
    if (pid <= 0) return;
    ::close(cmd_w);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

// Counts the TCP connections accepted on its listeners.
struct Listeners {
  std::vector<int> fds;
  std::atomic<size_t> accepted{0};
  std::thread thread;

  bool listen_on(const std::string& ip, int port) {
    Peer p = peer(ip, port);
    int fd = ::socket(p.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&p.sa), p.len) != 0 || ::listen(fd, 64) != 0) return false;
    fds.push_back(fd);
    return true;
  }
  void start() {
    thread = std::thread([this] {
      std::vector<pollfd> ps;
      for (int fd : fds) ps.push_back({fd, POLLIN, 0});
      while (::poll(ps.data(), ps.size(), -1) > 0)
        for (auto& p : ps)
          if (p.revents & POLLIN) {
            int c = ::accept(p.fd, nullptr, nullptr);
            if (c >= 0) {
              accepted.fetch_add(1);
              ::close(c);
            }
          }
    });
    thread.detach();
  }
};

// Replies to the machine's 'c' with "<queries to the user's resolver> <connections to 853>".
[[noreturn]] void far_side(int ready_w, int go_r, int cmd_r, int reply_w) {
  if (::unshare(CLONE_NEWNET) != 0) _exit(2);
  char c = 'r';
  (void)!::write(ready_w, &c, 1);
  (void)!::read(go_r, &c, 1);
  bool ok = sh("ip link set lo up") && sh(std::string("ip addr add ") + kUpstream + "/24 dev fb") &&
            sh(std::string("ip addr add ") + kOwn4 + "/24 dev fb") &&
            sh(std::string("ip addr add ") + kUpstream6 + "/64 dev fb nodad") &&
            sh(std::string("ip addr add ") + kOwn6 + "/64 dev fb nodad") && sh("ip link set fb up") &&
            sh(std::string("ip route add 10.78.0.0/24 via ") + kMachine4);
  if (!ok) _exit(3);
  auto answer = [](const char* ip) {
    return [ip](const fake::Bytes& q, bool) -> std::optional<fake::Bytes> {
      return fake::make_reply(q, {fake::a_record(ip)});
    };
  };
  fake::FakeUpstream upstream(answer(kUpstreamAnswer), kUpstream, 53);
  fake::FakeUpstream own4(answer(kOwnAnswer), kOwn4, 53);
  fake::FakeUpstream own6(answer(kOwnAnswer), kOwn6, 53);
  Listeners dot, web;
  if (!dot.listen_on(kOwn4, 853) || !dot.listen_on(kOwn6, 853) || !web.listen_on(kUpstream, 80) ||
      !web.listen_on(kUpstream, 443))
    _exit(4);
  dot.start();
  web.start();
  c = 'u';
  (void)!::write(ready_w, &c, 1);
  while (::read(cmd_r, &c, 1) == 1) {
    size_t own = own4.udp_queries() + own4.tcp_queries() + own6.udp_queries() + own6.tcp_queries();
    std::string line = std::to_string(own) + " " + std::to_string(dot.accepted.load()) + "\n";
    (void)!::write(reply_w, line.data(), line.size());
  }
  _exit(0);
}

// The VM: a namespace routed through the machine; it only holds the namespace for the probes.
[[noreturn]] void vm_side(int ready_w, int go_r, int cmd_r) {
  if (::unshare(CLONE_NEWNET) != 0) _exit(2);
  char c = 'r';
  (void)!::write(ready_w, &c, 1);
  (void)!::read(go_r, &c, 1);
  bool ok = sh("ip link set lo up") && sh(std::string("ip addr add ") + kVm + "/24 dev vc") &&
            sh("ip link set vc up") && sh(std::string("ip route add default via ") + kVmGateway);
  if (!ok) _exit(3);
  c = 'u';
  (void)!::write(ready_w, &c, 1);
  while (::read(cmd_r, &c, 1) == 1) {
  }
  _exit(0);
}

// Starts a peer and moves the named veth end into its namespace.
bool start_peer(Peer_process& p, void (*body)(int, int, int, int), const std::string& link) {
  int ready[2], go[2], cmd[2], reply[2];
  if (::pipe(ready) != 0 || ::pipe(go) != 0 || ::pipe(cmd) != 0 || ::pipe(reply) != 0) return false;
  p.pid = ::fork();
  if (p.pid == 0) body(ready[1], go[0], cmd[0], reply[1]);
  p.cmd_w = cmd[1];
  p.reply_r = reply[0];
  char c;
  if (::read(ready[0], &c, 1) != 1) return false;
  bool moved = sh("ip link set " + link + " netns " + std::to_string(p.pid));
  (void)!::write(go[1], "g", 1);
  return moved && ::read(ready[0], &c, 1) == 1 && c == 'u';
}

[[noreturn]] void vm_body(int ready_w, int go_r, int cmd_r, int) {
  vm_side(ready_w, go_r, cmd_r);
}

struct Counts {
  long own = -1;
  long dot = -1;
};

Counts counts(Peer_process& far) {
  Counts c;
  std::sscanf(far.request('c').c_str(), "%ld %ld", &c.own, &c.dot);
  return c;
}

#define CHECK(cond, what)                  \
  do {                                     \
    if (!(cond)) return std::string(what); \
  } while (0)

#define CHECK_EQ_TEXT(got_expr, want, what)                                                             \
  do {                                                                                                  \
    std::string got_ = (got_expr);                                                                      \
    if (got_ != (want)) return std::string(what) + ": got \"" + got_ + "\", wanted \"" + (want) + "\""; \
  } while (0)

std::string scenario(const std::string& helper, const std::filesystem::path& mtls_dir, Peer_process& far,
                     int vm_netns) {
  const std::string own = std::string("0 ") + kOwnAnswer;
  const std::string via_proxy = std::string("0 ") + kUpstreamAnswer;
  const std::string nxdomain = "3";

  // Before any policy the user's own resolver answers, over either family.
  CHECK_EQ_TEXT(as_user([] { return ask(kOwn4, "blocked.test", false); }), own,
                "own resolver before the policy");
  CHECK_EQ_TEXT(as_user([] { return ask(kOwn6, "blocked.test", true); }), own,
                "own IPv6 resolver before the policy");

  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("VANTREL_MTLS_DIR", mtls_dir.c_str(), 1);
    ::setenv("VANTREL_PRIVILEGED_GRPC_ADDR", kGrpcAddr, 1);
    ::setenv("VANTREL_DNS_UPSTREAM", (std::string(kUpstream) + ":53").c_str(), 1);
    ::unsetenv("VANTREL_DNS_BIND_ADDR");
    // Its own state folder: names an installed helper keeps on this machine are not this test's.
    ::setenv("VANTREL_HELPER_STATE_DIR",
             (std::filesystem::absolute(mtls_dir).parent_path() / "helper-state").c_str(), 1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execl(helper.c_str(), helper.c_str(), nullptr);
    _exit(98);
  }
  struct Reap {
    pid_t& pid;
    ~Reap() {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } reap{pid};

  std::optional<mtls::MtlsMaterial> material;
  for (int i = 0; i < 100 && !material; ++i) {
    if (auto m = mtls::load_in(mtls_dir); m && mtls::verify(*m))
      material = *m;
    else
      std::this_thread::sleep_for(100ms);
  }
  CHECK(material, "the helper provisioned no mTLS material");
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride("localhost");
  auto channel = grpc::CreateCustomChannel(kGrpcAddr, mtls::client_credentials(*material), args);
  CHECK(channel->WaitForConnected(std::chrono::system_clock::now() + 10s), "no connection to the helper");
  auto stub = pb::PrivilegedService::NewStub(channel);
  auto ctx = [] {
    auto c = std::make_unique<grpc::ClientContext>();
    c->set_deadline(std::chrono::system_clock::now() + 20s);
    return c;
  };

  pb::EnsureDnsProxyResponse ensured;
  CHECK(stub->EnsureDnsProxy(ctx().get(), {}, &ensured).ok() && ensured.running(),
        "EnsureDnsProxy: " + ensured.message());
  CHECK(table_listing("vantrel_dns").empty(), "DNS steered before any policy");

  // With only a DNS policy, every resolver address the user can name answers through the proxy.
  pb::ApplyDnsPolicyRequest policy;
  policy.add_dns_blocked_pipes("blocked.test");
  pb::ApplyDnsPolicyResponse applied;
  CHECK(stub->ApplyDnsPolicy(ctx().get(), policy, &applied).ok() && applied.ok(),
        "ApplyDnsPolicy: " + applied.message());
  CHECK(!table_listing("vantrel_dns").empty(), "no steering table while a DNS policy is active");
  Counts before = counts(far);
  const char* resolvers[] = {kOwn4,        kOwn6,       "10.77.0.9",
                             "fd77::9",    "8.8.8.8",   "2001:4860:4860::8888",
                             "127.0.0.53", "127.0.0.1", "::1"};
  for (const char* server : resolvers) {
    for (bool tcp : {false, true}) {
      std::string where = std::string(server) + (tcp ? " over TCP" : " over UDP");
      CHECK_EQ_TEXT(as_user([&] { return ask(server, "www.blocked.test", tcp); }), nxdomain,
                    "blocked name through " + where);
    }
  }
  for (const char* server : {kOwn4, kOwn6})
    for (bool tcp : {false, true})
      CHECK_EQ_TEXT(as_user([&] { return ask(server, "open.test", tcp); }), via_proxy,
                    std::string("open name through ") + server + (tcp ? " over TCP" : " over UDP"));
  CHECK_EQ_TEXT(as_user([] { return connect_to(kOwn4, 853); }), "refused",
                "DNS over TLS to the own resolver");
  CHECK_EQ_TEXT(as_user([] { return connect_to(kOwn6, 853); }), "refused", "DNS over TLS over IPv6");
  Counts after = counts(far);
  CHECK(after.own == before.own, "a user's query reached the far side's port 53");
  CHECK(after.dot == 0, "a user's connection reached the far side's port 853");

  // Root's own queries stay exempt.
  CHECK_EQ_TEXT(ask(kOwn4, "blocked.test", false), own, "root's query to its own resolver");

  // A VM behind the machine cannot go around the proxy either.
  Counts vm_before = counts(far);
  CHECK(in_child([] { return ask(kOwn4, "blocked.test", false); }, false, vm_netns) != own,
        "a forwarded query was answered by the own resolver");
  CHECK(in_child([] { return ask(kOwn4, "blocked.test", true); }, false, vm_netns) != own,
        "a forwarded TCP query was answered by the own resolver");
  CHECK(counts(far).own == vm_before.own, "a forwarded query reached the far side's port 53");
  CHECK_EQ_TEXT(in_child([] { return connect_to(kUpstream, 80); }, false, vm_netns), "connected",
                "forwarded web traffic with only a DNS policy");

  // The internet blocked: forwarded traffic is refused, and steering holds beside the kill switch.
  pb::BlockInternetResponse blocked;
  CHECK(stub->BlockInternet(ctx().get(), {}, &blocked).ok() && blocked.ok(),
        "BlockInternet: " + blocked.message());
  CHECK_EQ_TEXT(in_child([] { return connect_to(kUpstream, 80); }, false, vm_netns), "refused",
                "forwarded HTTP while the internet is blocked");
  CHECK_EQ_TEXT(in_child([] { return connect_to(kUpstream, 443); }, false, vm_netns), "refused",
                "forwarded HTTPS while the internet is blocked");
  CHECK_EQ_TEXT(as_user([] { return connect_to(kUpstream, 443); }), "refused",
                "the user's HTTPS while blocked");
  CHECK_EQ_TEXT(as_user([] { return ask(kOwn6, "blocked.test", false); }), nxdomain,
                "blocked name over IPv6 while the internet is blocked");
  pb::UnblockInternetResponse unblocked;
  CHECK(stub->UnblockInternet(ctx().get(), {}, &unblocked).ok() && unblocked.ok(), "UnblockInternet");
  CHECK_EQ_TEXT(in_child([] { return connect_to(kUpstream, 80); }, false, vm_netns), "connected",
                "forwarded traffic after the internet was unblocked");
  CHECK(!table_listing("vantrel_dns").empty(), "lowering the kill switch took the DNS steering with it");

  // Clearing the policy hands DNS back to the user's own resolver, and the VM's too.
  pb::ClearDnsPolicyResponse cleared;
  CHECK(stub->ClearDnsPolicy(ctx().get(), {}, &cleared).ok() && cleared.ok(), "ClearDnsPolicy");
  CHECK(table_listing("vantrel_dns").empty(), "the steering table outlived the policy");
  Counts open_before = counts(far);
  CHECK_EQ_TEXT(as_user([] { return ask(kOwn4, "blocked.test", false); }), own,
                "own resolver after clearing");
  CHECK_EQ_TEXT(as_user([] { return ask(kOwn4, "blocked.test", true); }), own,
                "own TCP resolver after clearing");
  CHECK_EQ_TEXT(as_user([] { return ask(kOwn6, "blocked.test", false); }), own,
                "own IPv6 resolver after clearing");
  CHECK_EQ_TEXT(in_child([] { return ask(kOwn4, "blocked.test", false); }, false, vm_netns), own,
                "the VM's resolver after clearing");
  CHECK(counts(far).own == open_before.own + 4, "the own resolver did not see the queries after clearing");

  // An empty policy is no policy: nothing is steered.
  CHECK(stub->ApplyDnsPolicy(ctx().get(), policy, &applied).ok() && applied.ok(), "ApplyDnsPolicy again");
  CHECK(!table_listing("vantrel_dns").empty(), "no steering after the policy came back");
  CHECK(stub->ApplyDnsPolicy(ctx().get(), {}, &applied).ok() && applied.ok(), "ApplyDnsPolicy (empty)");
  CHECK(table_listing("vantrel_dns").empty(), "an empty policy left DNS steered");

  // SIGTERM while steering: both tables go.
  CHECK(stub->ApplyDnsPolicy(ctx().get(), policy, &applied).ok() && applied.ok(),
        "ApplyDnsPolicy before SIGTERM");
  ::kill(pid, SIGTERM);
  int st = 0;
  ::waitpid(pid, &st, 0);
  pid = -1;
  CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "the helper did not exit 0 on SIGTERM");
  CHECK(table_listing("vantrel_dns").empty(), "the steering table survived SIGTERM");
  CHECK_EQ_TEXT(as_user([] { return ask(kOwn4, "blocked.test", false); }), own, "own resolver after SIGTERM");
  return "";
}

// The machine: its own namespace with a veth pair to the far side and one to the VM.
std::string machine(const std::string& helper, const std::filesystem::path& mtls_dir) {
  if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare: ") + std::strerror(errno);
  if (!sh("ip link set lo up") || !sh("ip link add fa type veth peer name fb") ||
      !sh("ip link add va type veth peer name vc"))
    return "could not create the links";
  Peer_process far, vm;
  struct Stop {
    Peer_process& a;
    Peer_process& b;
    ~Stop() {
      a.stop();
      b.stop();
    }
  } stop{far, vm};
  if (!start_peer(far, far_side, "fb") || !start_peer(vm, vm_body, "vc")) return "could not start the peers";
  bool ok = sh(std::string("ip addr add ") + kMachine4 + "/24 dev fa") &&
            sh(std::string("ip addr add ") + kMachine6 + "/64 dev fa nodad") && sh("ip link set fa up") &&
            sh(std::string("ip addr add ") + kVmGateway + "/24 dev va") && sh("ip link set va up") &&
            sh(std::string("ip route add default via ") + kUpstream) &&
            sh(std::string("ip -6 route add default via ") + kUpstream6) &&
            sh("sysctl -qw net.ipv4.ip_forward=1");
  if (!ok) return "could not configure the machine";
  int netns = ::open(("/proc/" + std::to_string(vm.pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  if (netns < 0) return "could not open the VM's namespace";
  std::string r = scenario(helper, mtls_dir, far, netns);
  ::close(netns);
  return r;
}

}  // namespace

TEST(DnsSteeringNetns, TheUsersOwnResolversAndForwardedTrafficGoThroughTheHelper) {
  std::string helper = vantrel_test::netns::helper_binary();
  auto dir = vantrel_test::netns::scratch_dir("vantrel-steering-netns-");
  std::string text = vantrel_test::netns::run_in_child([&] { return machine(helper, dir / "mtls"); });
  std::filesystem::remove_all(dir);
  EXPECT_EQ(text, "ok");
}

int main(int argc, char** argv) {
  return vantrel_test::netns::run_tests_as_root(argc, argv, "steering test", {"nft", "ip", "sysctl"});
}
