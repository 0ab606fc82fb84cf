// A pull larger than one message at the channel's usual limit, and catching up after a network cut,
// with a real daemon on the fake cloud.
//
// Big pull: the account holds 40 profiles of about 1 MB each (put by another device); the daemon
// signs in and pulls them in its first round. The figures: the time from the sign-in to the daemon
// holding all 40, the daemon's resident set before and at its peak, and ListProfiles as the window
// calls it meanwhile (back to back, each answer the whole catalog): p50, p99 and max, during the pull
// and once it settled.
//
// Network cut: the network to the fake cloud goes down for `cut` seconds (60 by default) while another
// device's profile lands in the cloud, and comes back; the figure is the time from its return to the
// daemon holding that profile (goal under 5 s).
//
// Figures are printed, never enforced.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "core/proto_form.h"
#include "profile_service.grpc.pb.h"
#include "sync/auth.h"
#include "tests/daemon/daemon_process.h"
#include "tests/fakes/cloud/fake_cloud.h"

namespace {

namespace fake = vantrel_test::fake_cloud;
namespace pb = vantrel_daemon_protobuf;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kAccount = "https://id.test|owner";

std::string token() {
  const auto exp = static_cast<std::int64_t>(vantrel_sync::auth::now_unix()) + 24 * 3600;
  return fake::make_test_token("https://id.test", "owner", exp);
}

bool sign_in(pb::ProfileService::Stub& c, const std::string& jwt) {
  pb::SetVantrelSyncJwtRequest q;
  q.set_jwt(jwt);
  q.set_interactive(true);
  pb::SetVantrelSyncJwtResponse r;
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 60s);
  return c.SetVantrelSyncJwt(&ctx, q, &r).ok();
}

pb::Profile big_profile(const std::string& id, std::size_t bytes) {
  vantrel_core::domain::Profile p;
  p.id = id;
  p.name = "Profile " + id;
  std::size_t total = 0;
  for (int i = 0; total < bytes; ++i) {
    p.rules.blocked_websites.push_back("site-" + std::to_string(i) + "-of-" + id + ".example");
    total += p.rules.blocked_websites.back().size() + 2;
  }
  return vantrel_core::encode::profile(p);
}

// ListProfiles once: the profiles it listed (-1 on failure) and its time in milliseconds.
std::pair<int, double> list(pb::ProfileService::Stub& c) {
  pb::ListProfilesResponse r;
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 60s);
  const auto t0 = Clock::now();
  const bool ok = c.ListProfiles(&ctx, pb::ListProfilesRequest(), &r).ok();
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  return {ok ? r.profiles_size() : -1, ms};
}

std::string percentiles(std::vector<double> ms) {
  if (ms.empty()) return "no calls";
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
  char out[160];
  std::snprintf(out, sizeof out, "%zu calls, p50 %.1f ms, p99 %.1f ms, max %.1f ms", ms.size(), at(0.50),
                at(0.99), ms.back());
  return out;
}

int big_pull() {
  constexpr int kProfiles = 40;
  fake::FakeCloud cloud;
  std::size_t bytes = 0;
  cloud.with_account(kAccount, [&](fake::Account& acc) {
    for (int i = 0; i < kProfiles; ++i) {
      pb::Profile p = big_profile("big-" + std::to_string(i), 1'000'000);
      bytes += p.ByteSizeLong();
      acc.put_profile(std::move(p));
    }
  });
  vantrel_tests::DaemonProcess daemon;
  daemon.set_env("VANTREL_SYNC_URI", cloud.endpoint());
  daemon.set_env("VANTREL_DEVICE_ID", "device-late");
  daemon.unset_env("VANTREL_TEST_SYNC_JWT");
  if (!daemon.start()) {
    std::fprintf(stderr, "the daemon did not start:\n%s\n", daemon.output().c_str());
    return 1;
  }
  auto c = daemon.client();
  const long rss_before = daemon.rss_kb();
  std::atomic<long> rss_peak{rss_before};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      rss_peak = std::max(rss_peak.load(), daemon.rss_kb());
      std::this_thread::sleep_for(20ms);
    }
  });
  const auto t0 = Clock::now();
  std::thread signer([&] { (void)sign_in(*c, token()); });
  std::vector<double> during, after;
  std::optional<Clock::time_point> held;
  while (Clock::now() - t0 < 180s) {
    auto [n, ms] = list(*c);
    if (!held) {
      during.push_back(ms);
      if (n == kProfiles) held = Clock::now();
    } else {
      after.push_back(ms);
      if (after.size() >= 50) break;
    }
  }
  signer.join();
  done = true;
  sampler.join();
  std::printf("big pull: %d profiles, %zu bytes in the account (the usual answer limit is 33554432)\n",
              kProfiles, bytes);
  if (!held) {
    std::printf("big pull: not all profiles arrived in 180 s\n%s\n", daemon.output().c_str());
    return 1;
  }
  std::printf(
      "big pull: all held %lld ms after the sign-in; resident set %ld kB before, peak %ld kB\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(*held - t0).count()),
      rss_before, rss_peak.load());
  std::printf("big pull: ListProfiles during the pull: %s\n", percentiles(during).c_str());
  std::printf("big pull: ListProfiles after it settled: %s\n", percentiles(after).c_str());
  daemon.terminate();
  return 0;
}

int network_cut(int cut_seconds) {
  fake::FakeCloud cloud;
  vantrel_tests::DaemonProcess daemon;
  daemon.set_env("VANTREL_SYNC_URI", cloud.endpoint());
  daemon.set_env("VANTREL_DEVICE_ID", "device-cut");
  daemon.unset_env("VANTREL_TEST_SYNC_JWT");
  if (!daemon.start()) {
    std::fprintf(stderr, "the daemon did not start:\n%s\n", daemon.output().c_str());
    return 1;
  }
  auto c = daemon.client();
  if (!sign_in(*c, token()) || !cloud.wait_for_open_streams("SyncService/WatchSyncUpdates", 1, 30s)) {
    std::fprintf(stderr, "sign-in failed\n");
    return 1;
  }
  auto holds = [&](const std::string& id) {
    pb::GetProfileRequest g;
    g.set_id(id);
    pb::ProfileResponse r;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    return c->GetProfile(&ctx, g, &r).ok();
  };
  cloud.set_unreachable(true);
  // A write here asks for a round, which fails: the rounds back off from now on.
  {
    pb::CreateProfileRequest q;
    q.set_name("made offline");
    pb::ProfileResponse r;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    (void)c->CreateProfile(&ctx, q, &r);
  }
  cloud.with_account(kAccount, [](fake::Account& acc) { acc.put_profile(big_profile("meanwhile", 100)); });
  std::this_thread::sleep_for(std::chrono::seconds(cut_seconds));
  cloud.set_unreachable(false);
  const auto back = Clock::now();
  while (!holds("meanwhile") && Clock::now() - back < 300s) std::this_thread::sleep_for(20ms);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - back).count();
  const bool held = holds("meanwhile");
  std::printf("network cut: %d s; caught up %lld ms after the network's return%s\n", cut_seconds,
              static_cast<long long>(ms), held ? "" : " (not within 300 s)");
  daemon.terminate();
  return held ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int cut = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  const int pulled = big_pull();
  const int caught_up = network_cut(cut);
  return pulled + caught_up == 0 ? 0 : 1;
}
