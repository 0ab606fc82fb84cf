// How soon a locked profile's names are blocked again after the root helper is killed (SIGKILL) and
// started again: the built helper and the built daemon (its real executor, run as "nobody") in a
// private network namespace (root only; prints why it skips otherwise). One profile of the user's is
// locked and blocks one name; each round kills the helper, starts it again at once and polls the proxy
// until the locked name is answered NXDOMAIN. Two ways, each without and after a flood of 2.7 million
// names from an unlocked profile:
//   - kept: the helper blocks the locked names it kept on disk from its own start;
//   - daemon only: the kept file is removed before the start, so only the daemon's restatement
//     (noticed at its next look at the channel, the locked names pushed alone first) can block them.
//
// Goals: under 1 s from the start after a flood; under 5 s from the kill under the service manager,
// which starts the helper again 200 ms after it died (RestartSec=200ms), so the start figures plus 0.2 s.
// Printed, never enforced.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <vector>

#include "platform/tool.h"
#include "privileged/dns_proxy/dns_message.h"
#include "shared/daemon_shared/mtls_provision.h"
#include "tests/daemon/enforcement_rig.h"
#include "tests/fakes/dns_upstream/fake_upstream.h"

namespace {

using namespace vantrel_tests::enforcement;
namespace fs = std::filesystem;
namespace fake = vantrel_test::dns_upstream;
namespace mtls = vantrel_daemon_shared::mtls_provision;

constexpr int kRounds = 5;
constexpr int kFloodLists = 18;
constexpr int kFloodPerList = 150'000;

// One query on a connected socket, so a proxy that is not there yet is told at once (the refusal),
// and one that does not answer within 50 ms is asked again: the answer's RCODE, or -1.
int ask_now(const std::string& name) {
  auto q = *vantrel_privileged::dns_message::build_query(name, 1, 1, 0x5151);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval tv{0, 50'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(53);
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  int rcode = -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::send(fd, q.data(), q.size(), 0) == static_cast<ssize_t>(q.size())) {
    unsigned char buf[1500];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n >= 4) rcode = buf[3] & 0x0F;
  }
  ::close(fd);
  return rcode;
}

std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return "load " + a + " " + b + " " + c;
}

// Runs `call` as "nobody" in a child (the daemon takes calls from its own user).
std::string as_nobody(const std::function<std::string()>& call) {
  uid_t uid = 65534;
  gid_t gid = 65534;
  if (const passwd* pw = ::getpwnam("nobody")) {
    uid = pw->pw_uid;
    gid = pw->pw_gid;
  }
  return vantrel_test::netns::run_in_child([&] {
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
      return std::string("could not become nobody");
    return call();
  });
}

std::string flood(vantrel_tests::DaemonProcess& daemon) {
  return as_nobody([&] {
    auto client = daemon.client();
    pb::CreateProfileRequest q;
    q.set_name("Flood");
    q.set_priority(1);
    for (int list = 0; list < kFloodLists; ++list) {
      pb::CreateBlockListRequest lq;
      lq.set_name("Flood " + std::to_string(list));
      lq.set_kind(pb::DNS);
      char name[48];
      for (int i = 0; i < kFloodPerList; ++i) {
        std::snprintf(name, sizeof name, "f%02d-%06d.flood.test", list, i);
        lq.add_entries(name);
      }
      grpc::ClientContext ctx;
      vantrel_tests::with_deadline(ctx, 120s);
      pb::BlockListResponse r;
      if (!client->CreateBlockList(&ctx, lq, &r).ok()) return std::string("CreateBlockList");
      q.mutable_rules()->add_dns_block_list_ids(r.list().id());
    }
    grpc::ClientContext ctx;
    vantrel_tests::with_deadline(ctx, 120s);
    pb::ProfileResponse r;
    if (!client->CreateProfile(&ctx, q, &r).ok()) return std::string("CreateProfile (flood)");
    return set_enabled(daemon, r.profile().id(), true) ? std::string() : std::string("SetProfileEnabled");
  });
}

struct Rig {
  fs::path dir;
  fs::path mtls_dir;
  fs::path kept;
  pid_t helper = -1;
  vantrel_tests::DaemonProcess* daemon = nullptr;
  std::string flood_name;  // a name of the flood, once there is one

  bool start_helper_now() {
    helper = vantrel_tests::enforcement::start_helper(mtls_dir, dir / "helper.log");
    return vantrel_test::netns::wait_for_listener(kHelperGrpc, 10s);
  }
};

// One round: kill, start again, time until the locked name is NXDOMAIN; -1 when it never is.
double round_ms(Rig& rig, bool keep) {
  stop(rig.helper, SIGKILL);
  if (!keep) fs::remove(rig.kept);
  const auto began = Clock::now();
  rig.helper = vantrel_tests::enforcement::start_helper(rig.mtls_dir, rig.dir / "helper.log");
  double ms = -1;
  while (Clock::now() - began < 120s) {
    if (ask_now("locked.test") == 3) {
      ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  // Settled before the next round: the daemon has told the new helper everything again.
  if (!rig.flood_name.empty()) within(300s, [&] { return ask_now(rig.flood_name) == 3; });
  within(30s, [&] { return fs::exists(rig.kept); });
  return ms;
}

void report(const char* what, std::vector<double> ms, const char* goal) {
  std::sort(ms.begin(), ms.end());
  std::printf("  %-38s best %7.1f ms, median %7.1f ms, worst %7.1f ms  (%s; %s)\n", what, ms.front(),
              ms[ms.size() / 2], ms.back(), goal, load().c_str());
  std::fflush(stdout);
}

std::string run(const fs::path& dir) {
  if (!sh("ip link set lo up")) return "lo";
  fake::FakeUpstream upstream(
      [](const fake::Bytes& q, bool) -> std::optional<fake::Bytes> {
        return fake::make_reply(q, {fake::a_record("192.0.2.1")});
      },
      "127.0.0.1", 5300);
  vantrel_tests::DaemonProcess daemon;
  daemon.unset_env("VANTREL_LOG");
  daemon.unset_env("VANTREL_DEV_LOG_DIR");
  if (const passwd* pw = ::getpwnam("nobody")) daemon.run_as(pw->pw_uid, pw->pw_gid);
  ::setenv("VANTREL_INSTALL_USER", "nobody", 1);
  Rig rig;
  rig.dir = dir;
  rig.mtls_dir = daemon.root()->path() / "helper-mtls";
  rig.kept = daemon.root()->path() / "helper-state" / "locked_dns_names";
  rig.daemon = &daemon;
  fs::create_directories(rig.mtls_dir);
  fs::permissions(rig.mtls_dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
  auto finish = [&](std::string result) {
    if (daemon.running()) daemon.terminate();
    stop(rig.helper, SIGTERM);
    return result;
  };
  if (!rig.start_helper_now()) return finish("the helper does not listen");
  if (!within(10s, [&] { return mtls::load_in(rig.mtls_dir).has_value(); }))
    return finish("no mTLS material");
  use_real_executor(daemon, rig.mtls_dir);
  if (!daemon.start(60s)) return finish("the daemon did not start");
  if (!within(10s, [] { return ask_now("allowed.test") == 0; })) return finish("the proxy does not answer");
  auto locked = as_nobody([&] {
    pb::Lock lock;
    lock.mutable_password()->set_password("a friend typed this");
    auto id = profile_with(
        daemon, [](pb::Rules& r) { r.add_dns_blocked_domains("locked.test"); }, &lock);
    return !id.empty() && set_enabled(daemon, id, true) ? std::string() : std::string("the locked profile");
  });
  if (locked != "ok") return finish(locked);
  if (!within(10s, [] { return ask_now("locked.test") == 3; }))
    return finish("the locked name is not blocked");
  if (!within(30s, [&] { return fs::exists(rig.kept); })) return finish("the helper kept nothing");

  std::printf(
      "Helper killed and started again at once -> the locked name NXDOMAIN, from the start, %d rounds:\n",
      kRounds);
  for (bool flooded : {false, true}) {
    if (flooded) {
      if (auto f = flood(daemon); f != "ok") return finish(f);
      rig.flood_name = "f17-149999.flood.test";
      if (!within(600s, [&] { return ask_now(rig.flood_name) == 3; })) return finish("the flood never took");
    }
    for (bool keep : {true, false}) {
      std::vector<double> ms;
      for (int i = 0; i < kRounds; ++i) {
        const double t = round_ms(rig, keep);
        if (t < 0) return finish("the locked name was never blocked again");
        ms.push_back(t);
      }
      const std::string what = std::string(flooded ? "after a 2.7 M-name flood, " : "no flood, ") +
                               (keep ? "kept" : "daemon only");
      report(what.c_str(), ms, flooded ? "goal under 1000 ms" : "goal under 4000 ms (5 s from the kill)");
    }
  }
  return finish("");
}

}  // namespace

int main() {
  if (::geteuid() != 0) {
    std::puts("restart_bench: skipped, needs root (network namespace, DNS proxy on port 53)");
    return 0;
  }
  if (!vantrel_platform::tool_exists("nft") || !vantrel_platform::tool_exists("ip") ||
      !sh("unshare -n true")) {
    std::puts("restart_bench: skipped, nft, ip or network namespaces are not available here");
    return 0;
  }
  if (!std::getenv("VANTREL_BIN_DIR"))
    ::setenv("VANTREL_BIN_DIR", fs::path(vantrel_tests::daemon_binary()).parent_path().c_str(), 1);
  auto dir = vantrel_test::netns::scratch_dir("vantrel-restart-bench-");
  // The daemon's user reaches its folder.
  fs::permissions(dir, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
  std::string text = vantrel_test::netns::run_in_child([&] {
    if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare failed");
    return run(dir);
  });
  fs::remove_all(dir);
  if (text != "ok") {
    std::printf("restart_bench: %s\n", text.c_str());
    return 1;
  }
  return 0;
}
