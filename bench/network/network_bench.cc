// What network sensing costs:
//   - 100 on-network leaves polling one sensor over a fake Wi-Fi reader, on a fake clock moved 15 s
//     at a time: the reads the reader saw in each 15 s window are printed (the goal is exactly one);
//   - ListCapturedNetworks with 200 captured and 200 remembered networks (half of them sharing an
//     address with a capture), through the whole handler (goal: under 10 ms).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>

#include "daemon/backend/sensing/condition_sensing.h"
#include "daemon/backend/sensing/network_sensor.h"
#include "daemon/backend/storage/resource_manager.h"
#include "daemon/backend/storage/vault_key_store.h"
#include "daemon/backend/vault/vault.h"
#include "daemon/backend/vault/vault_enrollment.h"
#include "daemon/server/tests/server_fixture.h"
#include "platform/wifi/fake_wifi_reader.h"
#include "shared/runtime/task_set.h"

namespace {

namespace ns = vantrel_daemon_backend::network_sensor;
namespace rm = vantrel_daemon_backend::storage::resource_manager;
using vantrel_platform::wifi::FakeWifiReader;

std::string mac(int i) {
  char b[18];
  std::snprintf(b, sizeof b, "02:00:%02x:%02x:%02x:01", (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff);
  return b;
}

void place_key() {
  vantrel_daemon_backend::storage::set_vault_account_scope_reader(
      [] { return std::optional<std::string>(); });
  (void)vantrel_daemon_backend::vault::write_private_file(*rm::vault_key_path_for_scope(std::nullopt),
                                                          vantrel_vault::as_bytes(std::string(32, '\x11')));
}

void BM_HundredLeavesOneReadPerWindow(benchmark::State& state) {
  vantrel_daemon_server::testing::InstanceDir dir;
  place_key();
  vantrel_runtime::Runtime runtime({.name = "bench-net", .worker_threads = 2, .blocking_threads = 1});
  vantrel_runtime::FakeClock clock;
  auto wifi = std::make_shared<FakeWifiReader>();
  wifi->associate(mac(1));
  ns::install_wifi_access({wifi, runtime.blocking_executor(), &clock});
  const auto hash = *vantrel_daemon_backend::vault_enrollment::hash_current_bssid(
      *vantrel_platform::wifi::bssid::Bssid::parse(mac(1)));
  const std::string bytes(reinterpret_cast<const char*>(hash.bytes().data()), 32);
  std::atomic<int> yielded{0};
  vantrel_runtime::TaskSet tasks(runtime.executor());
  std::vector<std::unique_ptr<vantrel_daemon_backend::LeafStream>> leaves;
  for (int i = 0; i < 100; ++i) {
    leaves.push_back(ns::on_network_stream("N", {bytes}, ns::shared_sensor(), clock, ns::kPollInterval));
    auto* leaf = leaves.back().get();
    tasks.spawn("leaf",
                [](vantrel_daemon_backend::LeafStream* l, std::atomic<int>* n) -> asio::awaitable<void> {
                  for (;;) {
                    if (!co_await l->next()) co_return;
                    ++*n;
                  }
                }(leaf, &yielded));
  }
  auto settle = [&] {
    // Every leaf has read its first reading and sleeps on the clock.
    clock.wait_for_sleepers(100);
  };
  settle();
  std::vector<int> per_window;
  int before = wifi->current_reads;
  per_window.push_back(before);
  for (auto _ : state) {
    for (int w = 0; w < 8; ++w) {
      if (w == 4) wifi->associate(mac(2));  // the leaves turn False in the fifth window
      clock.advance(ns::kPollInterval);
      settle();
      per_window.push_back(wifi->current_reads - before);
      before = wifi->current_reads;
    }
  }
  tasks.abort_all();
  tasks.wait_idle(std::chrono::seconds(5));
  std::printf("reads per 15 s window over 100 leaves:");
  for (int n : per_window) std::printf(" %d", n);
  std::printf("  (state changes yielded: %d)\n", yielded.load());
  ns::install_wifi_access({nullptr, runtime.blocking_executor(), &clock});
  vantrel_daemon_backend::storage::set_vault_account_scope_reader(nullptr);
}
BENCHMARK(BM_HundredLeavesOneReadPerWindow)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ListCapturedNetworks200And200(benchmark::State& state) {
  vantrel_daemon_server::testing::InstanceDir dir;
  place_key();
  std::vector<std::string> captured_macs;
  {
    std::ofstream out(dir.data("captured_networks.json"));
    out << "{\"networks\":[";
    for (int i = 0; i < 200; ++i) {
      auto h = *vantrel_daemon_backend::vault_enrollment::hash_bssids({mac(i)});
      out << (i ? "," : "") << "{\"nickname\":\"Captured " << i << "\",\"last_seen_unix\":" << 1000 + i
          << ",\"bssid_hashes\":[\"" << h[0].to_hex() << "\"]}";
    }
    out << "]}";
  }
  auto wifi = std::make_shared<FakeWifiReader>();
  FakeWifiReader::Answers answers;
  std::vector<vantrel_platform::wifi::remembered_networks::RememberedNetwork> remembered;
  for (int i = 0; i < 200; ++i) {
    // Even ones share an address with a capture, odd ones are new.
    remembered.push_back(
        {"Remembered " + std::to_string(i), {i % 2 == 0 ? mac(i) : mac(1000 + i), mac(5000 + i)}, 2000 - i});
  }
  answers.remembered = remembered;
  wifi->set(answers);
  vantrel_runtime::FakeClock clock;
  vantrel_daemon_server::testing::ServerFixture f("bench-list", [&](vantrel_daemon_server::ServerEnv& env) {
    env.wifi = wifi;
    env.clock = &clock;
  });
  std::size_t rows = 0;
  for (auto _ : state) {
    clock.advance(std::chrono::seconds(31));  // past the 30 s cache: every call reads and hashes
    auto r = f.run(f.server().list_captured_networks({{}, {}}));
    rows = r ? r->networks_size() : 0;
  }
  state.counters["rows"] = static_cast<double>(rows);
  vantrel_daemon_backend::storage::set_vault_account_scope_reader(nullptr);
}
BENCHMARK(BM_ListCapturedNetworks200And200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
