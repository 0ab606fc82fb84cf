// From UpdateProfile to the root helper answering NXDOMAIN for a newly blocked name, with 100k names
// already blocked: the built daemon with its real executor and the built helper, in a private network
// namespace (root only; prints why it skips otherwise). Each round adds one name to the profile's
// blocked names and polls the proxy until it answers that name NXDOMAIN.
//
// Goal: under 300 ms. Printed, never enforced.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "platform/tool.h"
#include "shared/daemon_shared/mtls_provision.h"
#include "tests/daemon/enforcement_rig.h"
#include "tests/fakes/dns_upstream/fake_upstream.h"

namespace {

using namespace vantrel_tests::enforcement;
namespace fake = vantrel_test::dns_upstream;
namespace mtls = vantrel_daemon_shared::mtls_provision;

constexpr int kAlreadyBlocked = 100'000;
constexpr int kRounds = 15;

bool update_names(vantrel_tests::DaemonProcess& daemon, pb::Profile& profile, const std::string& added) {
  profile.mutable_rules()->add_dns_blocked_domains(added);
  auto client = daemon.client();
  grpc::ClientContext ctx;
  vantrel_tests::with_deadline(ctx, 60s);
  pb::UpdateProfileRequest q;
  *q.mutable_profile() = profile;
  pb::ProfileResponse r;
  auto status = client->UpdateProfile(&ctx, q, &r);
  if (!status.ok()) {
    std::printf("UpdateProfile: %s\n", status.error_message().c_str());
    return false;
  }
  profile = r.profile();
  return true;
}

std::string run(const std::filesystem::path& dir) {
  if (!sh("ip link set lo up")) return "lo";
  fake::FakeUpstream upstream(
      [](const fake::Bytes& q, bool) -> std::optional<fake::Bytes> {
        return fake::make_reply(q, {fake::a_record("192.0.2.1")});
      },
      "127.0.0.1", 5300);
  const auto mtls_dir = dir / "mtls";
  pid_t helper = start_helper(mtls_dir, dir / "helper.log");
  vantrel_tests::DaemonProcess daemon;
  daemon.unset_env("VANTREL_LOG");
  daemon.unset_env("VANTREL_DEV_LOG_DIR");
  auto finish = [&](std::string result) {
    if (daemon.running()) daemon.terminate();
    stop(helper, SIGTERM);
    return result;
  };
  if (!within(10s, [&] { return mtls::load_in(mtls_dir).has_value(); })) return finish("no mTLS material");
  use_real_executor(daemon, mtls_dir);
  if (!daemon.start(60s)) return finish("the daemon did not start");
  if (!within(10s, [] { return ask("allowed.test") == 0; })) return finish("the proxy does not answer");

  auto client = daemon.client();
  pb::Profile profile;
  {
    grpc::ClientContext ctx;
    vantrel_tests::with_deadline(ctx, 120s);
    pb::CreateProfileRequest q;
    q.set_name("Bench");
    q.set_priority(3);
    for (int i = 0; i < kAlreadyBlocked; ++i)
      q.mutable_rules()->add_dns_blocked_domains("n" + std::to_string(i) + ".bench");
    pb::ProfileResponse r;
    if (!client->CreateProfile(&ctx, q, &r).ok()) return finish("CreateProfile");
    profile = r.profile();
  }
  if (!set_enabled(daemon, profile.id(), true)) return finish("SetProfileEnabled");
  if (!within(60s, [] { return ask("n99999.bench") == 3; })) return finish("the 100k names were not applied");
  {
    grpc::ClientContext ctx;
    vantrel_tests::with_deadline(ctx);
    pb::GetProfileRequest q;
    q.set_id(profile.id());
    pb::ProfileResponse r;
    if (!client->GetProfile(&ctx, q, &r).ok()) return finish("GetProfile");
    profile = r.profile();
  }

  std::vector<double> ms;
  for (int round = 0; round < kRounds; ++round) {
    const std::string name = "fresh" + std::to_string(round) + ".bench";
    const auto began = Clock::now();
    if (!update_names(daemon, profile, name)) return finish("UpdateProfile failed");
    bool answered = false;
    while (Clock::now() - began < 30s) {
      if (ask(name) == 3) {
        answered = true;
        break;
      }
    }
    if (!answered) return finish(name + " was never answered NXDOMAIN");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("UpdateProfile -> NXDOMAIN for a new name, %d names already blocked, %d rounds:\n",
              kAlreadyBlocked, kRounds);
  std::printf("  best %.1f ms, median %.1f ms, worst %.1f ms (goal under 300 ms)\n", ms.front(),
              ms[ms.size() / 2], ms.back());
  std::fflush(stdout);
  return finish("");
}

}  // namespace

int main() {
  if (::geteuid() != 0) {
    std::puts("enforcement_bench: skipped, needs root (network namespace, DNS proxy on port 53)");
    return 0;
  }
  if (!vantrel_platform::tool_exists("nft") || !vantrel_platform::tool_exists("ip") ||
      !sh("unshare -n true")) {
    std::puts("enforcement_bench: skipped, nft, ip or network namespaces are not available here");
    return 0;
  }
  // The helper sits beside the daemon the harness finds (make bench runs from the source folder).
  if (!std::getenv("VANTREL_BIN_DIR"))
    ::setenv("VANTREL_BIN_DIR", std::filesystem::path(vantrel_tests::daemon_binary()).parent_path().c_str(),
             1);
  auto dir = vantrel_test::netns::scratch_dir("vantrel-enforce-bench-");
  std::string text = vantrel_test::netns::run_in_child([&] {
    if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare failed");
    return run(dir);
  });
  std::filesystem::remove_all(dir);
  if (text != "ok") {
    std::printf("enforcement_bench: %s\n", text.c_str());
    return 1;
  }
  return 0;
}
