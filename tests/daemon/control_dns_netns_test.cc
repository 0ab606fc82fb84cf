// Control DNS on this machine's real resolver layer, as root inside a private mount and network
// namespace: /etc is an overlay whose writes vanish with the namespace, and systemd-resolved is hidden,
// so the resolv.conf path is the one exercised. The real daemon takes /etc/resolv.conf over through
// SetControlDns against the real root helper, hands it back byte for byte when switched off and at
// shutdown, takes it over again at its next start, and after a SIGKILL the helper's RestoreAll puts the
// original back from the copy. Skips with 77 without root, nft, namespaces or overlay mounts.
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "daemon/executor/control_dns/resolver_takeover.h"
#include "platform/resolver/resolv_conf_file.h"
#include "platform/resolver/resolver_control.h"
#include "platform/tool.h"
#include "privileged.grpc.pb.h"
#include "shared/daemon_shared/mtls_provision.h"
#include "tests/daemon/daemon_process.h"
#include "tests/privileged/netns_child.h"

namespace {

namespace fs = std::filesystem;
namespace pb = vantrel_daemon_protobuf;
namespace rs = vantrel_platform::resolver;
namespace dc = vantrel_daemon_executor::control_dns;
namespace mtls = vantrel_daemon_shared::mtls_provision;
using namespace std::chrono_literals;

constexpr const char* kHelperAddr = "127.0.0.1:50183";
// Everything a faithful copy keeps: a comment, options, IPv6, a tab, no final newline.
const std::string kOriginal =
    "# written by the test\nsearch corp.example\nnameserver 192.0.2.53\noptions\tedns0\nnameserver "
    "2001:db8::53";

using vantrel_test::netns::sh;

std::string read(const fs::path& p) {
  std::stringstream s;
  s << std::ifstream(p, std::ios::binary).rdbuf();
  return s.str();
}

bool points_at_proxy_only() {
  return rs::resolv_conf_servers(read(rs::kResolvConf)) == std::vector<std::string>{"127.0.0.1"};
}

// /etc as an overlay over the real one (upper layer on a tmpfs of its own), systemd-resolved's runtime
// folder hidden. Nothing written here outlives the mount namespace.
std::string private_etc(const fs::path& scratch) {
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "could not make / private";
  fs::path layers = scratch / "layers";
  fs::create_directories(layers);
  if (::mount("tmpfs", layers.c_str(), "tmpfs", 0, "mode=0755") != 0) return "could not mount a tmpfs";
  fs::create_directories(layers / "upper");
  fs::create_directories(layers / "work");
  std::string options =
      "lowerdir=/etc,upperdir=" + (layers / "upper").string() + ",workdir=" + (layers / "work").string();
  if (::mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0) return "skip: no overlay mount here";
  if (fs::exists("/run/systemd") && ::mount("tmpfs", "/run/systemd", "tmpfs", 0, "mode=0755") != 0)
    return "could not hide /run/systemd";
  return "";
}

// With `bind_mounted`, /etc/resolv.conf is a file of its own bind-mounted over the one in /etc, as a
// container has it: no rename can replace it, so it is written in place.
std::string scenario(const fs::path& scratch, bool bind_mounted) {
  if (auto etc = private_etc(scratch); !etc.empty()) return etc;
  if (rs::resolved_runs()) return "systemd-resolved still looks present";
  ::unlink(rs::kResolvConf);
  ::unlink(rs::kResolvConfBackup);
  if (!rs::resolv_conf::replace(rs::kResolvConf, bind_mounted ? "placeholder\n" : kOriginal))
    return "could not write the original";
  if (bind_mounted) {
    const fs::path source = scratch / "layers" / "container-resolv.conf";
    std::ofstream(source, std::ios::binary) << kOriginal;
    if (::mount(source.c_str(), rs::kResolvConf, nullptr, MS_BIND, nullptr) != 0)
      return "could not bind-mount a resolv.conf";
    if (read(rs::kResolvConf) != kOriginal) return "the bind mount does not show its source";
  }
  if (!sh("ip link set lo up")) return "lo";

  // The layer alone: taken over, then handed back byte for byte.
  auto layer = rs::make_resolver_control();
  auto on = dc::enable_control_dns(*layer, {});
  if (!on) return "takeover: " + on.error().message;
  if (on->backup.services !=
      std::map<std::string, std::vector<std::string>>{{rs::kResolvConf, {"192.0.2.53", "2001:db8::53"}}})
    return "the saved servers are not the file's";
  if (!points_at_proxy_only()) return "the layer did not point resolv.conf at 127.0.0.1";
  if (read(rs::kResolvConfBackup) != kOriginal) return "the copy is not the original byte for byte";
  if (!dc::disable_control_dns(*layer, *on)) return "hand-back failed";
  if (read(rs::kResolvConf) != kOriginal) return "the layer's hand-back is not the original byte for byte";

  // The root helper, then the daemon against it.
  fs::path mtls_dir = scratch / "mtls";
  pid_t helper =
      vantrel_test::netns::start_helper({.mtls_dir = mtls_dir, .grpc_addr = kHelperAddr, .log = {}});
  auto finish = [&](std::string result) {
    vantrel_test::netns::stop(helper);
    return result;
  };
  auto material = vantrel_test::netns::wait_for_material(mtls_dir);
  if (!material) return finish("the helper provisioned no mTLS material");
  auto stub = vantrel_test::netns::connect_helper(*material, kHelperAddr, 10s);
  if (!stub) return finish("no connection to the helper");

  auto root = std::make_shared<vantrel_tests::TempDir>();
  auto start_daemon = [&](vantrel_tests::DaemonProcess& d) {
    d.set_env("VANTREL_MTLS_DIR", mtls_dir.string());
    d.set_env("VANTREL_PRIVILEGED_GRPC_ADDR", std::string("https://") + kHelperAddr);
    return d.start();
  };
  auto set = [](vantrel_tests::DaemonProcess& d, bool enabled) -> std::string {
    grpc::ClientContext ctx;
    vantrel_tests::with_deadline(ctx, 20s);
    pb::SetControlDnsRequest q;
    q.set_enabled(enabled);
    pb::SetControlDnsResponse r;
    auto status = d.client()->SetControlDns(&ctx, q, &r);
    if (!status.ok()) return "SetControlDns(" + std::to_string(enabled) + "): " + status.error_message();
    if (!r.ok() || r.enabled() != enabled) return "SetControlDns answered the wrong state";
    return "";
  };
  {
    vantrel_tests::DaemonProcess daemon(root);
    if (!start_daemon(daemon)) return finish("the daemon did not start: " + daemon.output());
    if (auto e = set(daemon, true); !e.empty()) return finish(e + "\n" + daemon.output());
    if (!points_at_proxy_only()) return finish("SetControlDns(true) did not point resolv.conf at 127.0.0.1");
    if (auto e = set(daemon, false); !e.empty()) return finish(e);
    if (read(rs::kResolvConf) != kOriginal) return finish("switching off did not give the original back");
    if (auto e = set(daemon, true); !e.empty()) return finish(e);
    if (daemon.terminate() != 0) return finish("the daemon did not exit 0 on SIGTERM");
    if (read(rs::kResolvConf) != kOriginal)
      return finish("the shutdown hand-back did not give the original back");
    if (read(daemon.data_dir() / "control_dns.json").find("\"enabled\": true") == std::string::npos)
      return finish("control DNS did not stay switched on for the next start");
  }
  {
    vantrel_tests::DaemonProcess daemon(root);
    if (!start_daemon(daemon)) return finish("the daemon did not start again");
    if (!points_at_proxy_only()) return finish("the next start did not take resolv.conf over again");
    daemon.kill_now();
  }
  if (!points_at_proxy_only()) return finish("a killed daemon handed resolv.conf back");
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 20s);
  pb::RestoreAllResponse restored;
  if (!stub->RestoreAll(&ctx, {}, &restored).ok()) return finish("RestoreAll failed");
  if (read(rs::kResolvConf) != kOriginal)
    return finish("RestoreAll did not put the original back from the copy");
  if (rs::resolv_conf::exists(rs::kResolvConfBackup)) return finish("the copy was left behind");
  return finish("");
}

}  // namespace

TEST(ControlDnsNetns, TheDaemonTakesResolvConfOverAndEveryHandBackIsTheOriginalByteForByte) {
  std::string text = vantrel_test::netns::run_in_namespaces(
      CLONE_NEWNS | CLONE_NEWNET, "vantrel-control-dns-netns-",
      [](const fs::path& scratch) { return scenario(scratch, false); });
  if (text.starts_with("skip: ")) GTEST_SKIP() << text.substr(6);
  EXPECT_EQ(text, "ok");
}

TEST(ControlDnsNetns, ABindMountedResolvConfIsTakenOverAndHandedBackInPlace) {
  std::string text =
      vantrel_test::netns::run_in_namespaces(CLONE_NEWNS | CLONE_NEWNET, "vantrel-control-dns-bind-",
                                             [](const fs::path& scratch) { return scenario(scratch, true); });
  if (text.starts_with("skip: ")) GTEST_SKIP() << text.substr(6);
  EXPECT_EQ(text, "ok");
}

int main(int argc, char** argv) {
  return vantrel_test::netns::run_tests_as_root(argc, argv, "control DNS namespace test", {"nft", "ip"},
                                                "-n -m");
}
