// A pull larger than one message at the channel's usual limit, and catching up after a network cut,
// with a real daemon on the fake cloud.
//
// Big pull: the account holds 40 profiles of about 1 MB each (put by another device); the daemon
// signs in and pulls them in its first round, once alone and once with the window's ListProfiles
// back to back beside it (each answer the whole catalog). The figures: N (the pulled rows' bytes), the
// time from the sign-in to the daemon holding all of them, the daemon's peak resident set above its
// set before the sign-in (goal at most 4 N alone, 6 N beside ListProfiles), its resident set once the
// round settled above its empty rest (goal at most 2 N), and ListProfiles' p50, p99 and max during the
// pull and once it settled.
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
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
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

// A figure of /proc/<pid>/status in kB ("VmRSS", "VmHWM"); 0 when unknown.
long status_kb(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0 && line.size() > key.size() && line[key.size()] == ':')
      return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  return 0;
}

bool holds(pb::ProfileService::Stub& c, const std::string& id) {
  pb::GetProfileRequest g;
  g.set_id(id);
  pb::ProfileResponse r;
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 30s);
  return c.GetProfile(&ctx, g, &r).ok();
}

// One pull of `count` profiles of about `bytes` each into a daemon signing in, with the window's
// ListProfiles back to back beside it (`lists`) or only a look for the last profile now and then.
// The figures: N (the rows' bytes), the peak resident set above the daemon's before the sign-in
// (VmHWM, or the highest sample when larger), and the resident set once the round settled above
// the daemon's empty rest (its set before the sign-in), each with its ratio to N and the goal.
int big_pull(int count, std::size_t bytes_each, bool lists) {
  fake::FakeCloud cloud;
  std::size_t bytes = 0;
  cloud.with_account(kAccount, [&](fake::Account& acc) {
    for (int i = 0; i < count; ++i) {
      pb::Profile p = big_profile("big-" + std::to_string(i), bytes_each);
      bytes += p.ByteSizeLong();
      acc.put_profile(std::move(p));
    }
  });
  vantrel_tests::DaemonProcess daemon;
  // A profiler to run the daemon under (VANTREL_BENCH_LAUNCHER="heaptrack -o /tmp/pull"), words split
  // at spaces; its figures then are the profiler's.
  if (const char* launcher = std::getenv("VANTREL_BENCH_LAUNCHER"); launcher && *launcher) {
    std::vector<std::string> words;
    std::istringstream in(launcher);
    for (std::string w; in >> w;) words.push_back(w);
    daemon.set_launcher(std::move(words));
  }
  daemon.set_env("VANTREL_SYNC_URI", cloud.endpoint());
  daemon.set_env("VANTREL_DEVICE_ID", "device-late");
  daemon.unset_env("VANTREL_TEST_SYNC_JWT");
  if (!daemon.start()) {
    std::fprintf(stderr, "the daemon did not start:\n%s\n", daemon.output().c_str());
    return 1;
  }
  auto c = daemon.client();
  // The empty daemon at rest: its start-up done.
  std::this_thread::sleep_for(3s);
  (void)list(*c);
  std::this_thread::sleep_for(1s);
  const long rss_before = daemon.rss_kb();
  std::atomic<long> rss_peak{rss_before};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      rss_peak = std::max(rss_peak.load(), daemon.rss_kb());
      std::this_thread::sleep_for(5ms);
    }
  });
  const std::string last = "big-" + std::to_string(count - 1);
  const auto t0 = Clock::now();
  std::thread signer([&] { (void)sign_in(*c, token()); });
  std::vector<double> during, after;
  std::optional<Clock::time_point> held;
  while (Clock::now() - t0 < 300s) {
    if (!lists) {
      if (!held && holds(*c, last)) held = Clock::now();
      if (held) break;
      std::this_thread::sleep_for(200ms);
      continue;
    }
    auto [n, ms] = list(*c);
    if (!held) {
      during.push_back(ms);
      if (n == count) held = Clock::now();
    } else {
      after.push_back(ms);
      if (after.size() >= 20) break;
    }
  }
  signer.join();
  const char* mode = lists ? "with ListProfiles beside it" : "alone";
  if (!held) {
    done = true;
    sampler.join();
    std::printf("big pull (%s): not all %d profiles arrived in 300 s\n%s\n", mode, count,
                daemon.output().c_str());
    return 1;
  }
  // The round settles (its checkpoint saved, its memory handed back) well within this.
  std::this_thread::sleep_for(8s);
  done = true;
  sampler.join();
  const long rest = daemon.rss_kb();
  const long peak = std::max(rss_peak.load(), status_kb(daemon.pid(), "VmHWM"));
  const double n_mb = static_cast<double>(bytes) / 1e6;
  const double peak_mb = static_cast<double>(peak - rss_before) * 1024 / 1e6;
  const double rest_mb = static_cast<double>(rest - rss_before) * 1024 / 1e6;
  const double peak_goal = lists ? 6.0 : 4.0;
  std::printf(
      "big pull (%s): N = %zu bytes (%d profiles), all held %lld ms after the sign-in\n", mode, bytes, count,
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(*held - t0).count()));
  std::printf("big pull (%s): resident set %ld kB before (the empty rest), peak %ld kB, rest %ld kB\n", mode,
              rss_before, peak, rest);
  std::printf("big pull (%s): peak above start %.1f MB = %.2f N (goal %.0f N: %s)\n", mode, peak_mb,
              peak_mb / n_mb, peak_goal, peak_mb <= peak_goal * n_mb ? "met" : "missed");
  std::printf("big pull (%s): rest above the empty rest %.1f MB = %.2f N (goal 2 N: %s)\n", mode, rest_mb,
              rest_mb / n_mb, rest_mb <= 2 * n_mb ? "met" : "missed");
  if (lists) {
    std::printf("big pull: ListProfiles during the pull: %s\n", percentiles(during).c_str());
    std::printf("big pull: ListProfiles after it settled: %s\n", percentiles(after).c_str());
  }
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

// Arguments: the seconds of the network cut (60; 0 leaves it out), the profiles and their size in
// bytes (40 of 1,000,000), and which pulls run ("alone", "beside" or "both", the default).
int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int cut = argc > 1 ? std::max(0, std::atoi(argv[1])) : 60;
  const int count = argc > 2 ? std::max(1, std::atoi(argv[2])) : 40;
  const std::size_t each =
      argc > 3 ? static_cast<std::size_t>(std::max(1000L, std::atol(argv[3]))) : 1'000'000;
  const std::string runs = argc > 4 ? argv[4] : "both";
  const int alone = runs == "beside" ? 0 : big_pull(count, each, false);
  const int beside = runs == "alone" ? 0 : big_pull(count, each, true);
  const int caught_up = cut > 0 ? network_cut(cut) : 0;
  return alone + beside + caught_up == 0 ? 0 : 1;
}
