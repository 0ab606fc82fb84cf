// What the sync engine costs where a round holds the catalog or the disk:
//   - steady-state push building (nothing pending) over 1000 profiles, each with 20 website icons of
//     2 KiB, and 200 lists of 2000 entries: the time the build holds the catalog's read lock (goal
//     under 100 ms);
//   - applying a first pull of 500 profiles and 200 lists, a whole round against the cloud model in
//     process (goal under 500 ms), with the store writes and recompilations it owed counted (goal:
//     one each);
//   - merge_held_block_list over 100 000 entries (goal under 50 ms: linear);
//   - one checkpoint save at the push-building state, on disk (printed).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>

#include "core/proto_form.h"
#include "shared/runtime/runtime.h"
#include "sync/auth.h"
#include "sync/engine/merge.h"
#include "sync/engine/push_writes.h"
#include "sync/engine/round.h"
#include "sync/engine/testing/memory_catalog.h"
#include "sync/engine/testing/model_transport.h"
#include "sync/state/checkpoint.h"

namespace {

using namespace vantrel_sync::engine;
using namespace vantrel_sync::engine::testing;
namespace state = vantrel_sync::state;
namespace domain = vantrel_core::domain;
namespace auth = vantrel_sync::auth;

constexpr std::int64_t kNowMs = 1'700'000'000'000;

Profile big_profile(int i, int icons) {
  Profile p;
  p.id = "profile-" + std::to_string(i);
  p.name = "Profile " + std::to_string(i);
  for (int k = 0; k < icons; ++k) {
    const std::string host = "site" + std::to_string(k) + ".p" + std::to_string(i) + ".example";
    p.rules.blocked_websites.push_back(host);
    p.rules.website_icons.push_back(domain::WebsiteIcon{host, std::string(2048, static_cast<char>(k))});
  }
  p.rules.website_block_list_ids = {"list-" + std::to_string(i % 200)};
  return p;
}

BlockList big_list(int i, int entries) {
  BlockList l;
  l.id = "list-" + std::to_string(i);
  l.name = "List " + std::to_string(i);
  l.kind = domain::BlockListKind::Websites;
  for (int k = 0; k < entries; ++k)
    l.entries.push_back("e" + std::to_string(k) + ".l" + std::to_string(i) + ".example");
  return l;
}

struct Device {
  explicit Device(const std::string& name) : folder(std::filesystem::temp_directory_path() / name) {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    env.clock = &clock;
    env.random = &random;
    state::IdentitySources identity;
    identity.getenv = [](std::string_view n) -> std::optional<std::string> {
      if (n == "VANTREL_DEVICE_ID") return std::string("00000001-0000-4000-8000-000000000000");
      return std::nullopt;
    };
    identity.host_name = [] { return std::optional<std::string>("bench"); };
    env.identity = identity;
    env.endpoint = [] { return std::string("http://127.0.0.1:1"); };
    env.accept_hint = [](const pb::PullChangesResponse&) {};
    env.checkpoint = folder / "vantrel_sync_state.json";
    env.transport = cloud.factory();
    auth::set_jwt_if_changed(*tokens, vantrel_test::fake_cloud::make_test_token("https://id.test", "user-1",
                                                                                kNowMs / 1000 + 86400));
  }
  ~Device() { std::filesystem::remove_all(folder); }
  FullSync round(vantrel_runtime::Runtime& rt) {
    return rt.block_on(run_full_sync(catalog, tokens, false, env));
  }

  std::filesystem::path folder;
  vantrel_runtime::FakeClock clock{kNowMs};
  vantrel_runtime::FakeRandom random{7};
  ModelCloud cloud;
  MemoryCatalog catalog;
  EngineEnv env;
  std::shared_ptr<auth::SyncJwtStore> tokens = auth::new_store();
};

vantrel_runtime::Runtime& runtime() {
  static vantrel_runtime::Runtime rt({.name = "sync-bench", .worker_threads = 1});
  return rt;
}

// 1000 profiles and 200 lists, pushed once, so that nothing is pending.
Device& settled_device() {
  static Device* d = [] {
    auto* dev = new Device("vantrel-sync-bench-push");
    for (int i = 0; i < 1000; ++i) dev->catalog.put_profile(big_profile(i, 20), true);
    for (int i = 0; i < 200; ++i) dev->catalog.put_list(big_list(i, 2000), true);
    const FullSync out = dev->round(runtime());
    if (out.error || !dev->catalog.pending_profiles().empty()) {
      std::fprintf(stderr, "settling round failed: %s\n",
                   out.error ? out.error->c_str() : "rows still pending");
      std::abort();
    }
    return dev;
  }();
  return *d;
}

void BM_SteadyStatePushBuild(benchmark::State& st) {
  Device& d = settled_device();
  auto saved = state::load_unlocked_at(*d.env.checkpoint);
  if (!saved) std::abort();
  const std::set<Digest> stubs;
  for (auto _ : st) {
    auto writes = build_push_writes_stubbing(d.catalog, *saved, &stubs);
    if (!writes || !writes->empty()) std::abort();
    benchmark::DoNotOptimize(writes);
  }
  st.counters["profiles"] = 1000;
  st.counters["lists"] = 200;
}
BENCHMARK(BM_SteadyStatePushBuild)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ApplyFirstPull(benchmark::State& st) {
  vantrel_test::fake_cloud::Account account;
  for (int i = 0; i < 500; ++i) account.put_profile(vantrel_core::encode::profile(big_profile(i, 2)));
  for (int i = 0; i < 200; ++i) account.put_block_list(vantrel_core::encode::block_list(big_list(i, 2000)));
  double profile_writes = 0, list_writes = 0, recompiles = 0;
  for (auto _ : st) {
    st.PauseTiming();
    auto d = std::make_unique<Device>("vantrel-sync-bench-pull");
    d->cloud.account = account;
    st.ResumeTiming();
    const FullSync out = d->round(runtime());
    st.PauseTiming();
    if (out.error || d->catalog.profiles().size() != 500 || d->catalog.lists().size() != 200) std::abort();
    profile_writes = d->catalog.profile_store_writes.load();
    list_writes = d->catalog.list_store_writes.load();
    recompiles = d->catalog.recompiles.load();
    d.reset();
    st.ResumeTiming();
  }
  st.counters["profile_store_writes"] = profile_writes;
  st.counters["list_store_writes"] = list_writes;
  st.counters["recompiles"] = recompiles;
}
BENCHMARK(BM_ApplyFirstPull)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_MergeHeldBlockList100k(benchmark::State& st) {
  const BlockList base = big_list(0, 100'000);
  BlockList local = base, remote = base;
  for (int k = 0; k < 10; ++k) local.entries.push_back("local" + std::to_string(k) + ".example");
  std::size_t dropped = 0;
  remote.entries.erase_if([&](std::string_view) { return dropped++ < 1000; });
  for (int k = 0; k < 10; ++k) remote.entries.push_back("remote" + std::to_string(k) + ".example");
  for (auto _ : st) {
    auto m = merge_held_block_list(base, local, remote, ListHold{true, false});
    if (!m || m->merge.value.entries.size() != 100'020) std::abort();
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_MergeHeldBlockList100k)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CheckpointSave(benchmark::State& st) {
  Device& d = settled_device();
  auto saved = state::load_unlocked_at(*d.env.checkpoint);
  if (!saved) std::abort();
  auto lock = state::CheckpointLock::try_acquire_at(*d.env.checkpoint);
  if (!lock) std::abort();
  for (auto _ : st) {
    if (!lock->save(*saved)) std::abort();
  }
  st.counters["bytes"] = static_cast<double>(std::filesystem::file_size(*d.env.checkpoint));
}
BENCHMARK(BM_CheckpointSave)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (std::ifstream load("/proc/loadavg"); load) {
    std::string line;
    std::getline(load, line);
    std::printf("load average: %s\n", line.c_str());
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
