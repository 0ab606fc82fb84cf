// Figures for the DNS side of the root helper: matching a name against a large policy, compiling a
// policy, and whole UDP round trips through the proxy to a fake upstream on loopback.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <thread>

#include "core/dns_packet.h"
#include "privileged/dns_proxy/dns_message.h"
#include "privileged/dns_proxy/dns_proxy.h"
#include "tests/fakes/dns_upstream/fake_upstream.h"

namespace px = vantrel_privileged::dns_proxy;
namespace dm = vantrel_privileged::dns_message;
namespace dp = vantrel_core::dns_packet;

namespace {

std::vector<std::string> policy(size_t literals, size_t regexes) {
  std::vector<std::string> out;
  std::string compound;
  for (size_t i = 0; i < literals; ++i) {
    if (!compound.empty()) compound += "|";
    compound += "site" + std::to_string(i) + ".example";
    if (compound.size() > 4000) {
      out.push_back(compound);
      compound.clear();
    }
  }
  for (size_t i = 0; i < regexes; ++i) {
    if (!compound.empty()) compound += "|";
    compound += "ads" + std::to_string(i) + "[0-9]+\\.tracker\\.example";
  }
  if (!compound.empty()) out.push_back(compound);
  return out;
}

void BM_MatchesQname(benchmark::State& state) {
  px::CompiledBlockedPatterns p;
  p.add_pipe_compounds(policy(static_cast<size_t>(state.range(0)), 100));
  std::vector<std::string> names = {"www.site77.example", "deep.sub.not-blocked.example",
                                    "ads5123.tracker.example"};
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(p.matches_qname(names[i++ % names.size()]));
}
BENCHMARK(BM_MatchesQname)->Arg(100000);

void BM_CompilePolicy(benchmark::State& state) {
  auto compounds = policy(static_cast<size_t>(state.range(0)), 100);
  for (auto _ : state) {
    px::CompiledBlockedPatterns p;
    p.add_pipe_compounds(compounds);
    benchmark::DoNotOptimize(p.blocked_domain_set().size());
  }
}
BENCHMARK(BM_CompilePolicy)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_DecodeAndNxdomain(benchmark::State& state) {
  auto q = *dm::build_query("www.blocked.example", 1, 1, 7);
  for (auto _ : state) {
    auto m = dm::parse(q);
    benchmark::DoNotOptimize(m);
    benchmark::DoNotOptimize(dp::build_nxdomain_response(q));
  }
}
BENCHMARK(BM_DecodeAndNxdomain);

// One client, one query at a time, through the proxy: the round-trip latency.
void BM_UdpRoundTrip(benchmark::State& state) {
  bool blocked = state.range(0) == 1;
  vantrel_test::dns_upstream::FakeUpstream upstream([](const dp::Bytes& q, bool) -> std::optional<dp::Bytes> {
    return vantrel_test::dns_upstream::make_reply(q, {vantrel_test::dns_upstream::a_record("192.0.2.1")});
  });
  asio::io_context io;
  asio::thread_pool learn(1);
  vantrel_runtime::SystemClock clock;
  vantrel_runtime::SystemRandom random;
  auto patterns = std::make_shared<px::SharedPatterns>();
  auto p = std::make_shared<px::CompiledBlockedPatterns>();
  p->add_pipe_compounds(policy(100000, 100));
  patterns->replace(p);
  auto proxy = std::make_shared<px::DnsProxy>(
      px::domain_blacklist_predicate(patterns), std::make_shared<px::RemapTable>(), upstream.endpoint(),
      asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
      px::ProxyDeps{io.get_executor(), learn.get_executor(), &clock, &random});
  if (!proxy->serve()) {
    state.SkipWithError("the proxy could not bind");
    return;
  }
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });

  asio::io_context cio;
  asio::ip::udp::socket client(cio, asio::ip::udp::v4());
  timeval tv{2, 0};
  setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto q = *dm::build_query(blocked ? "www.site4242.example" : "open.example", 1, 1, 9);
  unsigned char buf[1500];
  size_t lost = 0;
  for (auto _ : state) {
    client.send_to(asio::buffer(q), proxy->bind_address());
    if (::recv(client.native_handle(), buf, sizeof buf, 0) <= 0) ++lost;
  }
  state.counters["lost"] = static_cast<double>(lost);
  proxy->stop();
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
  learn.join();
}
BENCHMARK(BM_UdpRoundTrip)->Arg(1)->ArgName("blocked")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UdpRoundTrip)->Arg(0)->ArgName("blocked")->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
