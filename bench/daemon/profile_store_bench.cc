// What a profile write and a start cost as the catalog grows, through the built daemon over its socket:
//
// - the growth table: 100 / 1,000 / 10,000 stored profiles against the time of one CreateProfile, the
//   daemon's resident set (and its share per profile), the cold start to an accepting socket and to
//   the first full ListProfiles;
// - 1,000 creates from 16 clients at once, on an empty store;
// - ListProfiles p50/p99 alone and under 20 writers (SetProfileEnabled);
// - SetProfileEnabled p50 on a fresh store and after 2,500 profiles were created and deleted.
//
// Goals: one create within 1.5x its floor at 100 and 1,000 profiles, at 1,000 under 12 ms and at 10,000
// under 60 ms; the first ListProfiles call within 1.5x of a warm one; under 6 kB resident per
// profile; 10,000 profiles to a full ListProfiles under 400 ms; 1,000 creates from 16 clients under
// 10 s; reads under 20 writers within 2x of reads alone; SetProfileEnabled after 2,500
// created-and-deleted profiles within 1.5x of a fresh store. Every figure carries the machine's load;
// none is enforced.
//
//   profile_store_bench [--sizes=100,1000,10000] [--creates=15] [--skip-growth] [--skip-concurrency]
//                       [--only=growth|creates|reads|churn]   one part alone (for profiling by hand)
//   profile_store_bench --seed-into=DIR [--sizes=N]   leaves N stored profiles (1,000) in DIR/instance,
//                                                     for profiling a start by hand
//                                                     (VANTREL_DAEMON_INSTANCE_DIR=DIR/instance)
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/daemon/bench_support.h"
#include "daemon/backend/storage/catalog_store.h"
#include "daemon/backend/storage/store_files.h"
#include "profile_service.grpc.pb.h"
#include "tests/daemon/daemon_process.h"

namespace {

namespace pb = vantrel_daemon_protobuf;
namespace storage = vantrel_daemon_backend::storage;
using vantrel_bench::load_note;
using vantrel_bench::percentile;
using vantrel_tests::DaemonProcess;
using Clock = std::chrono::steady_clock;
using namespace vantrel_core::domain;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void quiet(DaemonProcess& daemon) {
  daemon.unset_env("VANTREL_LOG");
  daemon.unset_env("VANTREL_DEV_LOG_DIR");
}

// A profile as a user keeps one: a few sites and apps, a time window, a code lock; about 1.3 kB of
// stored JSON. One in ten is switched on, armed for a window that is not now (03:00 to 03:01): what
// a write costs is measured against what is stored, not against a plan of a thousand profiles
// blocking at once.
Profile stored_profile(int i) {
  Profile p;
  p.id = "seeded-" + std::to_string(i);
  p.name = "Profile " + std::to_string(i);
  p.enabled = i % 10 == 0;
  p.priority = static_cast<std::uint32_t>(i % 100);
  for (int j = 0; j < 8; ++j)
    p.rules.blocked_websites.push_back("site" + std::to_string(j) + "-" + std::to_string(i) + ".example");
  p.rules.blocked_apps = {"game.desktop", "chat.desktop"};
  CodeLock code;
  code.unlock_code = CodeShape{120, 10, 30};
  p.lock = code;
  Condition leaf;
  leaf.type = ConditionType::InTimeWindow;
  leaf.config = TimeWindowCondition{"03:00", "03:01"};
  p.activation_condition = make_and({Expr(leaf)});
  return p;
}

// Leaves `count` profiles in the store of `root`, written by the storage module as the daemon would.
void seed_store(const std::shared_ptr<vantrel_tests::TempDir>& root, int count) {
  ::setenv("VANTREL_DAEMON_INSTANCE_DIR", (root->path() / "instance").c_str(), 1);
  storage::ProfileMap profiles;
  for (int i = 0; i < count; ++i) {
    Profile p = stored_profile(i);
    profiles.emplace(p.id, std::move(p));
  }
  if (!storage::save_profiles(profiles)) {
    std::printf("could not seed %d profiles\n", count);
    std::exit(1);
  }
  ::unsetenv("VANTREL_DAEMON_INSTANCE_DIR");
}

pb::CreateProfileRequest create_request(int i) {
  pb::CreateProfileRequest q;
  q.set_name("created " + std::to_string(i));
  for (int j = 0; j < 8; ++j) q.mutable_rules()->add_blocked_websites("new" + std::to_string(j) + ".example");
  return q;
}

bool create(pb::ProfileService::Stub& stub, int i, std::string* id = nullptr) {
  grpc::ClientContext ctx;
  vantrel_tests::with_deadline(ctx, std::chrono::seconds(60));
  pb::ProfileResponse r;
  if (!stub.CreateProfile(&ctx, create_request(i), &r).ok()) return false;
  if (id) *id = r.profile().id();
  return true;
}

std::size_t list_size(pb::ProfileService::Stub& stub) {
  grpc::ClientContext ctx;
  vantrel_tests::with_deadline(ctx, std::chrono::seconds(60));
  pb::ListProfilesResponse r;
  if (!stub.ListProfiles(&ctx, {}, &r).ok()) return 0;
  return static_cast<std::size_t>(r.profiles_size());
}

bool set_enabled(pb::ProfileService::Stub& stub, const std::string& id, bool on) {
  grpc::ClientContext ctx;
  vantrel_tests::with_deadline(ctx, std::chrono::seconds(60));
  pb::SetProfileEnabledRequest q;
  q.set_id(id);
  q.set_enabled(on);
  pb::SetProfileEnabledResponse r;
  return stub.SetProfileEnabled(&ctx, q, &r).ok();
}

bool delete_profile(pb::ProfileService::Stub& stub, const std::string& id) {
  grpc::ClientContext ctx;
  vantrel_tests::with_deadline(ctx, std::chrono::seconds(60));
  pb::DeleteProfileRequest q;
  q.set_id(id);
  pb::DeleteProfileResponse r;
  return stub.DeleteProfile(&ctx, q, &r).ok();
}

// The floor of one profile write: the same number of bytes as the store now holds, staged, flushed,
// renamed over a file in the same folder and the folder flushed (ms, median of five).
double durable_replace_floor_ms(const std::filesystem::path& data_dir) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(data_dir / "profiles.json", ec);
  if (ec) return 0;
  const std::string bytes(size, 'x');
  std::vector<double> ms;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = Clock::now();
    if (!storage::replace_private(data_dir / "floor.bench", data_dir / "floor.bench.tmp", bytes)) return 0;
    ms.push_back(ms_since(t0));
  }
  std::filesystem::remove(data_dir / "floor.bench", ec);
  return percentile(ms, 0.5);
}

// The CPU time every thread of process `pid` has run so far (ns), from the scheduler's own count.
std::uint64_t process_cpu_ns(pid_t pid) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    std::uint64_t ran = 0;
    if (in >> ran) total += ran;
  }
  return total;
}

long empty_daemon_rss_kb() {
  DaemonProcess daemon;
  quiet(daemon);
  if (!daemon.start()) return 0;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long kb = daemon.rss_kb();
  daemon.terminate();
  return kb;
}

int g_creates = 15;

// One row of the growth table.
void growth_row(int count, long empty_kb) {
  auto root = std::make_shared<vantrel_tests::TempDir>();
  seed_store(root, count);
  std::vector<double> accept_ms, list_ms, first_call_ms, warm_list_ms;
  long rss_kb = 0;
  std::vector<double> create_ms;
  double floor_ms = 0;
  double create_cpu_ms = 0;
  for (int run = 0; run < 3; ++run) {
    DaemonProcess daemon(root);
    quiet(daemon);
    const auto t0 = Clock::now();
    if (!daemon.start(std::chrono::seconds(120))) {
      std::printf("%8d  the daemon did not start\n", count);
      return;
    }
    accept_ms.push_back(ms_since(t0));
    auto stub = daemon.client();
    const auto l0 = Clock::now();
    const std::size_t listed = list_size(*stub);
    list_ms.push_back(ms_since(t0));
    first_call_ms.push_back(ms_since(l0));
    if (listed < static_cast<std::size_t>(count)) {
      std::printf("%8d  the first ListProfiles answered %zu profiles\n", count, listed);
      return;
    }
    if (run == 0) {
      // The resident set once the start-up is over (its store write done, its garbage handed back):
      // the first two readings half a second apart that agree, within ten seconds.
      rss_kb = daemon.rss_kb();
      for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const long now_kb = daemon.rss_kb();
        if (now_kb == rss_kb && i > 0) break;
        rss_kb = now_kb;
      }
      for (int i = 0; i < 3; ++i) {
        const auto l0 = Clock::now();
        list_size(*stub);
        warm_list_ms.push_back(ms_since(l0));
      }
      std::fprintf(stderr, "creating with %d stored profiles (daemon %d)\n", count, daemon.pid());
      const std::uint64_t cpu_before = process_cpu_ns(daemon.pid());
      for (int i = 0; i < g_creates; ++i) {
        const auto c0 = Clock::now();
        if (!create(*stub, i)) {
          std::printf("%8d  CreateProfile failed\n", count);
          return;
        }
        create_ms.push_back(ms_since(c0));
      }
      // The daemon's threads all together, the activity log's writer among them (it runs after
      // the answer, so this counts it for the creates before the last).
      create_cpu_ms = static_cast<double>(process_cpu_ns(daemon.pid()) - cpu_before) / 1e6 / g_creates;
      floor_ms = durable_replace_floor_ms(daemon.data_dir());
    }
    daemon.terminate(std::chrono::seconds(60));
  }
  const double per_profile_kb =
      rss_kb > empty_kb ? static_cast<double>(rss_kb - empty_kb) / static_cast<double>(count) : 0;
  const double create_p50 = percentile(create_ms, 0.5), first = percentile(first_call_ms, 0.5),
               warm = percentile(warm_list_ms, 0.5);
  std::printf(
      "%8d  %9.1f  %9.1f  %8.1f  %8.1f  %6.2f  %8.1f  %8.2f  %11.1f  %11.1f  %9.1f  %9.1f  %5.2f  %s\n",
      count, create_p50, percentile(create_ms, 0.9), create_cpu_ms, floor_ms,
      floor_ms > 0 ? create_p50 / floor_ms : 0, static_cast<double>(rss_kb) / 1024.0, per_profile_kb,
      percentile(accept_ms, 0.5), percentile(list_ms, 0.5), first, warm, warm > 0 ? first / warm : 0,
      load_note().c_str());
}

void print_growth(const std::vector<int>& sizes) {
  const long empty_kb = empty_daemon_rss_kb();
  std::printf("growth: stored profiles against one CreateProfile, resident set and start\n");
  std::printf("  (goals: create at 1,000 < 12 ms, at 10,000 < 60 ms; < 6 kB a profile; 10,000 to a full\n");
  std::printf("  ListProfiles < 400 ms; empty daemon %.1f MB resident)\n",
              static_cast<double>(empty_kb) / 1024.0);
  std::printf("  (floor: the same bytes durably replaced by this process, in the same folder)\n");
  std::printf("  (cpu: the daemon's CPU time per create, all of its threads)\n");
  std::printf("  (ratio: the create against its floor; goal <= 1.5 at 100 and 1,000 profiles)\n");
  std::printf(
      "  (ListProf: from the start to the first full ListProfiles; 1st call: that call alone; warm: one\n"
      "  ListProfiles later on; 1st/w: the first call against a warm one, goal <= 1.5)\n");
  std::printf("%8s  %9s  %9s  %8s  %8s  %6s  %8s  %8s  %11s  %11s  %9s  %9s  %5s\n", "profiles", "create ms",
              "p90 ms", "cpu ms", "floor ms", "ratio", "RSS MB", "kB/prof", "accept ms", "ListProf ms",
              "1st call", "warm ms", "1st/w");
  for (int n : sizes) growth_row(n, empty_kb);
}

// 1,000 creates from 16 clients at once on an empty store.
void print_concurrent_creates() {
  DaemonProcess daemon;
  quiet(daemon);
  if (!daemon.start()) return;
  constexpr int kClients = 16, kCreates = 1000;
  std::atomic<int> next{0}, failed{0};
  const auto t0 = Clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&] {
      auto stub = daemon.client();
      for (int i = next++; i < kCreates; i = next++)
        if (!create(*stub, i)) ++failed;
    });
  for (auto& t : clients) t.join();
  const double secs = ms_since(t0) / 1000.0;
  auto stub = daemon.client();
  std::printf("%d creates from %d clients: %.2f s (%d failed, %zu listed; goal < 10 s) %s\n", kCreates,
              kClients, secs, failed.load(), list_size(*stub), load_note().c_str());
  daemon.terminate(std::chrono::seconds(60));
}

// ListProfiles alone and under 20 writers toggling profiles of their own.
void print_reads_under_writers() {
  DaemonProcess daemon;
  quiet(daemon);
  if (!daemon.start()) return;
  auto stub = daemon.client();
  std::vector<std::string> ids(100);
  for (int i = 0; i < 100; ++i)
    if (!create(*stub, i, &ids[i])) return;
  int short_lists = 0;
  auto reads = [&](int count) {
    std::vector<double> ms;
    for (int i = 0; i < count; ++i) {
      const auto t0 = Clock::now();
      if (list_size(*stub) < ids.size()) ++short_lists;
      ms.push_back(ms_since(t0));
    }
    return ms;
  };
  const auto alone = reads(200);
  std::atomic<bool> stop{false};
  std::atomic<long> writes{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 20; ++w)
    writers.emplace_back([&, w] {
      auto own = daemon.client();
      for (bool on = true; !stop; on = !on)
        if (set_enabled(*own, ids[static_cast<std::size_t>(w)], on)) ++writes;
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto t0 = Clock::now();
  const auto busy = reads(200);
  const double secs = ms_since(t0) / 1000.0;
  stop = true;
  for (auto& t : writers) t.join();
  const double a50 = percentile(alone, 0.5), b50 = percentile(busy, 0.5);
  std::printf(
      "ListProfiles of 100 profiles: alone p50 %.2f ms p99 %.2f ms; under 20 writers p50 %.2f ms p99 %.2f ms "
      "(%.0f writes/s); ratio p50 %.2f (goal <= 2; %d answers failed or short) %s\n",
      a50, percentile(alone, 0.99), b50, percentile(busy, 0.99),
      static_cast<double>(writes.load()) / std::max(secs, 1e-9), a50 > 0 ? b50 / a50 : 0, short_lists,
      load_note().c_str());
  daemon.terminate(std::chrono::seconds(60));
}

// SetProfileEnabled p50 of one profile: on a fresh store, then after 2,500 other profiles were created
// and deleted by 16 clients.
void print_toggle_after_churn() {
  DaemonProcess daemon;
  quiet(daemon);
  if (!daemon.start()) return;
  auto stub = daemon.client();
  std::string id;
  if (!create(*stub, 0, &id)) return;
  auto toggles = [&] {
    std::vector<double> ms;
    for (int i = 0; i < 100; ++i) {
      const auto t0 = Clock::now();
      if (!set_enabled(*stub, id, i % 2 == 0)) return std::vector<double>{};
      ms.push_back(ms_since(t0));
    }
    return ms;
  };
  const double fresh = percentile(toggles(), 0.5);
  constexpr int kChurn = 2500;
  std::atomic<int> next{0}, failed{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 16; ++c)
    clients.emplace_back([&] {
      auto own = daemon.client();
      for (int i = next++; i < kChurn; i = next++) {
        std::string made;
        if (!create(*own, i, &made) || !delete_profile(*own, made)) ++failed;
      }
    });
  for (auto& t : clients) t.join();
  const double churned = percentile(toggles(), 0.5);
  std::error_code ec;
  const auto activity = std::filesystem::file_size(daemon.data_dir() / "profile_activity.json", ec);
  std::printf(
      "SetProfileEnabled p50: fresh store %.2f ms, after %d created-and-deleted profiles %.2f ms "
      "(ratio %.2f, goal <= 1.5; %d failed; profile_activity.json %s bytes) %s\n",
      fresh, kChurn, churned, fresh > 0 ? churned / fresh : 0, failed.load(),
      ec ? "?" : std::to_string(activity).c_str(), load_note().c_str());
  daemon.terminate(std::chrono::seconds(60));
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is measured
  std::vector<int> sizes{100, 1000, 10000};
  bool growth = true, concurrency = true;
  std::string seed_into, only;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--sizes=")) {
      sizes.clear();
      std::string list(arg.substr(8));
      for (std::size_t at = 0; at < list.size();) {
        const std::size_t comma = std::min(list.find(',', at), list.size());
        sizes.push_back(std::stoi(list.substr(at, comma - at)));
        at = comma + 1;
      }
    } else if (arg.starts_with("--seed-into=")) {
      seed_into = std::string(arg.substr(12));
    } else if (arg.starts_with("--creates=")) {
      g_creates = std::stoi(std::string(arg.substr(10)));
    } else if (arg.starts_with("--only=")) {
      only = std::string(arg.substr(7));
    } else if (arg == "--skip-growth") {
      growth = false;
    } else if (arg == "--skip-concurrency") {
      concurrency = false;
    } else if (arg.starts_with("--benchmark_")) {
      // make bench passes Google Benchmark's flags to every bench; this one has none.
    } else {
      std::printf("unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (!seed_into.empty()) {
    const int count = sizes.size() == 1 ? sizes.front() : 1000;
    ::setenv("VANTREL_DAEMON_INSTANCE_DIR", (std::filesystem::path(seed_into) / "instance").c_str(), 1);
    storage::ProfileMap profiles;
    for (int i = 0; i < count; ++i) profiles.emplace("seeded-" + std::to_string(i), stored_profile(i));
    if (!storage::save_profiles(profiles)) return 1;
    std::printf("%d profiles stored under %s/instance\n", count, seed_into.c_str());
    return 0;
  }
  std::printf("daemon: %s\n", vantrel_tests::daemon_binary().c_str());
  auto part = [&](std::string_view name, bool wanted) { return only.empty() ? wanted : only == name; };
  if (part("growth", growth)) print_growth(sizes);
  if (part("creates", concurrency)) print_concurrent_creates();
  if (part("reads", concurrency)) print_reads_under_writers();
  if (part("churn", concurrency)) print_toggle_after_churn();
  return 0;
}
