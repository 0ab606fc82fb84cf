// Throughput of the vault's sealing and wrapping, of the diagnostic text form and of durable replacement.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "profiles.pb.h"
#include "shared/daemon_shared/durable_file.h"
#include "shared/types/text_form/text_form.h"
#include "shared/vault/vault.h"

namespace {

void BM_Seal(benchmark::State& state) {
  const auto key = vantrel_vault::mint_vault_key();
  const std::vector<std::uint8_t> plain(static_cast<std::size_t>(state.range(0)), 7);
  const std::vector<std::uint8_t> ctx{'g', 'e', 'o'};
  for (auto _ : state) benchmark::DoNotOptimize(vantrel_vault::seal(key, ctx, plain));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Seal)->Arg(64)->Arg(4096);

void BM_Unseal(benchmark::State& state) {
  const auto key = vantrel_vault::mint_vault_key();
  const std::vector<std::uint8_t> plain(static_cast<std::size_t>(state.range(0)), 7);
  const std::vector<std::uint8_t> ctx{'g', 'e', 'o'};
  const auto sealed = *vantrel_vault::seal(key, ctx, plain);
  for (auto _ : state) benchmark::DoNotOptimize(vantrel_vault::unseal(key, ctx, sealed));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Unseal)->Arg(64)->Arg(4096);

void BM_WrapUnwrap(benchmark::State& state) {
  const auto device = vantrel_vault::DeviceKeypair::generate();
  const auto pub = device.public_key_sec1();
  const auto key = vantrel_vault::mint_vault_key();
  for (auto _ : state) {
    auto w = vantrel_vault::wrap_vault_key(pub, key);
    benchmark::DoNotOptimize(vantrel_vault::unwrap_vault_key(device, *w));
  }
}
BENCHMARK(BM_WrapUnwrap);

void BM_TextFormProfile(benchmark::State& state) {
  vantrel_daemon_protobuf::Profile p;
  p.set_id("profile-1");
  p.set_name("Work");
  for (int i = 0; i < 50; ++i) p.mutable_rules()->add_blocked_websites("site" + std::to_string(i) + ".com");
  p.mutable_lock()->mutable_timer()->set_duration_seconds(3600);
  for (auto _ : state) benchmark::DoNotOptimize(vantrel_types::text_form::text_form(p));
}
BENCHMARK(BM_TextFormProfile);

void BM_DurableReplace(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vantrel-bench-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(tmpl.data());
  const std::string contents(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    if (!vantrel_daemon_shared::durable_file::replace(dir / "store.json", dir / "store.json.tmp", contents)) {
      state.SkipWithError("replace failed");
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_DurableReplace)->Arg(4096)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
