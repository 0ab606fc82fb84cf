// Load and save of a large catalog: 1000 profiles, and 50 block lists of 10,000 entries each (plus the
// shipped lists), through the real stores in a private instance directory.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "daemon/backend/storage/bundled_block_lists.h"
#include "daemon/backend/storage/catalog_store.h"
#include "daemon/backend/storage/store_files.h"

namespace {

namespace fs = std::filesystem;
using namespace vantrel_daemon_backend::storage;
using namespace vantrel_core::domain;

// Created once; removed at exit. Held on the heap so the exit handler never sees a destroyed path.
const fs::path& instance_dir() {
  static const fs::path* dir = [] {
    std::random_device rd;
    auto* d = new fs::path(fs::temp_directory_path() / ("vantrel-stores-bench-" + std::to_string(::getpid()) +
                                                        "-" + std::to_string(rd())));
    fs::create_directories(*d);
    ::setenv("VANTREL_DAEMON_INSTANCE_DIR", d->c_str(), 1);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(instance_dir(), ec);
    });
    return d;
  }();
  return *dir;
}

ProfileMap thousand_profiles(int generation, int count = 1000) {
  ProfileMap m;
  for (int i = 0; i < count; ++i) {
    Profile p;
    p.id = "profile-" + std::to_string(i);
    p.name = "Profile " + std::to_string(i) + " gen " + std::to_string(generation);
    p.enabled = i % 2 == 0;
    p.priority = static_cast<std::uint32_t>(i);
    for (int j = 0; j < 10; ++j) p.rules.blocked_websites.push_back("site" + std::to_string(j) + ".example");
    p.rules.blocked_apps = {"game.desktop", "chat.desktop"};
    p.rules.website_block_list_ids = {"list-1", "list-2"};
    CodeLock code;
    code.unlock_code = CodeShape{120, 10, 30};
    p.lock = code;
    Condition leaf;
    leaf.type = ConditionType::InTimeWindow;
    leaf.config = TimeWindowCondition{"09:00", "17:00"};
    p.activation_condition = make_and({Expr(leaf)});
    m.emplace(p.id, std::move(p));
  }
  return m;
}

vantrel_daemon_backend::storage::BlockListMap fifty_lists(int generation) {
  vantrel_daemon_backend::storage::BlockListMap m =
      vantrel_daemon_backend::storage::bundled_block_lists::ShippedLists::this_build().seed({}).lists;
  for (int i = 0; i < 50; ++i) {
    BlockList b;
    b.id = "list-" + std::to_string(i);
    b.name = "List " + std::to_string(i);
    b.kind = BlockListKind::Dns;
    b.entries.reserve(10000);
    for (int j = 0; j < 10000; ++j)
      b.entries.push_back("host" + std::to_string(j) + "-" + std::to_string(generation) + ".list" +
                          std::to_string(i) + ".example");
    m.emplace(b.id, std::move(b));
  }
  return m;
}

void BM_SaveProfiles(benchmark::State& state) {
  instance_dir();
  const ProfileMap a = thousand_profiles(0), b = thousand_profiles(1);
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    if (!save_profiles(flip ? a : b)) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_SaveProfiles)->Unit(benchmark::kMillisecond);

// The read of the profile store at start-up (1,000 and 10,000 profiles): the file read, the strict
// parse, the rows' conversion and checks.
void BM_LoadProfiles(benchmark::State& state) {
  instance_dir();
  const int count = static_cast<int>(state.range(0));
  if (!save_profiles(thousand_profiles(0, count))) state.SkipWithError("save failed");
  for (auto _ : state) {
    auto loaded = load_profiles();
    if (loaded.degraded || loaded.profiles.size() != static_cast<std::size_t>(count))
      state.SkipWithError("load failed");
    benchmark::DoNotOptimize(loaded);
  }
}
BENCHMARK(BM_LoadProfiles)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_SaveBlockLists(benchmark::State& state) {
  instance_dir();
  const vantrel_daemon_backend::storage::BlockListMap a = fifty_lists(0), b = fifty_lists(1);
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    if (!save_block_lists(flip ? a : b)) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_SaveBlockLists)->Unit(benchmark::kMillisecond);

void BM_SaveBlockListsUnchanged(benchmark::State& state) {
  instance_dir();
  const vantrel_daemon_backend::storage::BlockListMap a = fifty_lists(0);
  if (!save_block_lists(a)) state.SkipWithError("save failed");
  for (auto _ : state)
    if (!save_block_lists(a)) state.SkipWithError("save failed");
}
BENCHMARK(BM_SaveBlockListsUnchanged)->Unit(benchmark::kMillisecond);

void BM_LoadBlockLists(benchmark::State& state) {
  instance_dir();
  if (!save_block_lists(fifty_lists(0))) state.SkipWithError("save failed");
  for (auto _ : state) {
    auto loaded = load_block_lists();  // includes the write-back, skipped when the bytes are equal
    if (loaded.degraded) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(loaded);
  }
}
BENCHMARK(BM_LoadBlockLists)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
