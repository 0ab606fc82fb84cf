// recall and learn on a full map (64 places of 40 radios, sealed on disk as the daemon keeps it),
// and 50 geofence leaves asking the agent rung in bursts: the GetFix calls per 2 s window.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "daemon/backend/sensing/geofence_sensor.h"
#include "daemon/backend/sensing/learned_places.h"
#include "daemon/backend/storage/resource_manager.h"
#include "daemon/backend/vault/vault.h"
#include "shared/runtime/runtime.h"

namespace {

namespace lp = vantrel_daemon_backend::learned_places;
namespace gs = vantrel_daemon_backend::geofence_sensor;
namespace rm = vantrel_daemon_backend::storage::resource_manager;
constexpr std::uint64_t kNow = 1'800'000'000;
constexpr double kMetresPerDegree = 12'742'017.6 * 3.14159265358979323846 / 360.0;

lp::Fingerprint radios(std::mt19937& rng, int count) {
  std::vector<lp::RadioHash> out(count);
  for (auto& h : out)
    for (auto& b : h) b = static_cast<std::uint8_t>(rng());
  return lp::fingerprint_of(out);
}

struct FullMap {
  std::filesystem::path root;
  std::vector<lp::Fingerprint> scans;
  std::shared_ptr<lp::PlaceMemory> memory;
  FullMap() {
    root = std::filesystem::temp_directory_path() / ("vantrel-place-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root);
    ::setenv("VANTREL_DAEMON_INSTANCE_DIR", root.c_str(), 1);
    const std::string key(32, '\x42');
    (void)vantrel_daemon_backend::vault::write_private_file(*rm::vault_key_path_for_scope(std::nullopt),
                                                            vantrel_vault::as_bytes(key));
    std::mt19937 rng(7);
    lp::PlaceMap map;
    for (int i = 0; i < 64; ++i) {
      scans.push_back(radios(rng, 40));
      lp::StoredPlace p;
      for (const auto& h : scans.back()) p.radios.push_back(lp::radio_text(h));
      p.latitude = 52.5 + i * 2000.0 / kMetresPerDegree;
      p.longitude = 13.4;
      p.accuracy_meters = 25;
      p.last_matched_unix = kNow - 100 * i;
      p.learned_as = lp::FixOrigin::OperatingSystem;
      map.places.push_back(std::move(p));
    }
    auto store = std::make_shared<lp::SealedFileStore>();
    (void)store->write(map);
    memory = std::make_shared<lp::PlaceMemory>(store, [] { return kNow; });
  }
  ~FullMap() { std::filesystem::remove_all(root); }
};

FullMap& full_map() {
  static FullMap m;
  return m;
}

void BM_RecallOnAFullMap(benchmark::State& state) {
  auto& m = full_map();
  std::size_t i = 0;
  for (auto _ : state) {
    auto r = m.memory->recall(m.scans[i++ % m.scans.size()]);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RecallOnAFullMap)->Unit(benchmark::kMillisecond);

void BM_LearnOnAFullMap(benchmark::State& state) {
  auto& m = full_map();
  std::size_t i = 0;
  for (auto _ : state) {
    // A sighting at a known place, repeated within the same second: after the first round nothing
    // changes, so nothing is written.
    const std::size_t k = i++ % m.scans.size();
    m.memory->learn(m.scans[k], {52.5 + k * 2000.0 / kMetresPerDegree, 13.4, 20.0},
                    lp::FixOrigin::OperatingSystem);
  }
}
BENCHMARK(BM_LearnOnAFullMap)->Unit(benchmark::kMillisecond);

// A sighting that changes its place (the fix moved a metre): the map is written back every time,
// durably (file and folder flushed), which is the floor of a learn that changes anything.
void BM_LearnAChangedPlace(benchmark::State& state) {
  auto& m = full_map();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::size_t k = i % m.scans.size();
    const double moved = static_cast<double>(++i) / kMetresPerDegree;
    m.memory->learn(m.scans[k], {52.5 + k * 2000.0 / kMetresPerDegree + moved, 13.4, 20.0},
                    lp::FixOrigin::OperatingSystem);
  }
}
BENCHMARK(BM_LearnAChangedPlace)->Unit(benchmark::kMillisecond);

// The same two operations on the map in memory, without the file: what the matching itself costs.
void BM_RecallAndLearnWithoutTheFile(benchmark::State& state) {
  auto& m = full_map();
  auto loaded = lp::SealedFileStore().load();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::size_t k = i++ % m.scans.size();
    auto map = loaded.map;
    benchmark::DoNotOptimize(lp::recall_in(map, m.scans[k], kNow));
    lp::learn_in(map, m.scans[k], {52.5 + k * 2000.0 / kMetresPerDegree, 13.4, 20.0},
                 lp::FixOrigin::OperatingSystem, kNow);
    benchmark::DoNotOptimize(map);
  }
}
BENCHMARK(BM_RecallAndLearnWithoutTheFile)->Unit(benchmark::kMillisecond);

// Reading and writing the sealed file alone (unseal and parse; encode, seal and the durable write).
void BM_LoadAndWriteTheSealedFile(benchmark::State& state) {
  full_map();
  lp::SealedFileStore store;
  for (auto _ : state) {
    auto loaded = store.load();
    benchmark::DoNotOptimize(loaded);
    (void)store.write(loaded.map);
  }
}
BENCHMARK(BM_LoadAndWriteTheSealedFile)->Unit(benchmark::kMillisecond);

// The floor of any learn that changes the map: the sealed file's bytes, unchanged, written the way
// the store writes them (a private file staged, flushed, renamed over the old one, folder flushed),
// with no unsealing, matching, encoding or sealing.
void BM_DurableWriteOfTheSameBytes(benchmark::State& state) {
  full_map();
  const auto path = *rm::learned_places_path_for_scope(std::nullopt);
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (auto _ : state)
    (void)vantrel_daemon_backend::vault::write_private_file(path, vantrel_vault::as_bytes(bytes));
  state.counters["file_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_DurableWriteOfTheSameBytes)->Unit(benchmark::kMillisecond);

// 50 leaves ask in a burst every 250 ms of a fake clock for 20 s: GetFix calls per 2 s window.
void BM_FiftyLeavesInBursts(benchmark::State& state) {
  for (auto _ : state) {
    vantrel_runtime::Runtime runtime({.name = "bench", .worker_threads = 2, .blocking_threads = 1});
    vantrel_runtime::FakeClock clock;
    std::atomic<int> calls{0};
    gs::AgentRungDeps deps{
        &clock, runtime.executor(),
        [&calls](bool) -> asio::awaitable<vantrel_daemon_backend::location_agent_client::GetFixAnswer> {
          calls.fetch_add(1);
          vantrel_daemon_protobuf::GetFixResponse r;
          r.set_kind(vantrel_daemon_protobuf::FIX_KIND_SENSED);
          r.set_latitude(52.5);
          r.set_longitude(13.4);
          r.set_accuracy_meters(20);
          co_return r;
        }};
    auto rung = std::make_shared<gs::AgentFixSource>(std::move(deps));
    std::vector<int> per_window;
    int last = 0;
    for (int tick = 1; tick <= 80; ++tick) {
      for (int leaf = 0; leaf < 50; ++leaf) runtime.block_on(rung->current_fix());
      clock.advance(std::chrono::milliseconds(250));
      if (tick % 8 == 0) {
        per_window.push_back(calls.load() - last);
        last = calls.load();
      }
    }
    std::string line;
    for (int n : per_window) line += std::to_string(n) + " ";
    state.SetLabel("GetFix per 2 s window: " + line);
    state.counters["getfix_per_window_max"] = *std::max_element(per_window.begin(), per_window.end());
  }
}
BENCHMARK(BM_FiftyLeavesInBursts)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
