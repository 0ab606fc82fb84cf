// The cost of the cloud client's layers on one unary call, against the same fake cloud:
//   BM_BareGenericStub: the request serialised, gRPC's generic client over a channel configured as
//     the cloud's, the answer parsed;
//   BM_CloudClient: list_vault_enrollments as the daemon makes it (endpoint resolved, channel taken
//     from the cache, bearer credential, the 30 s bound, ShedRetry with its attempt span and trace
//     headers, strict decoding), in a task on the runtime as the daemon's handlers run it.
// Each iteration makes kCalls calls one after another, each waiting for its answer, so that handing
// the batch to the runtime is not counted per call. After the runs it prints the ratio of the two
// times per call (goal at most 1.2); BM_Interleaved gives the same ratio from alternating batches,
// the figure to trust on a loaded machine.
//
// --daemon_shape runs the client on a runtime shaped as the daemon's: one worker per hardware thread
// and a reactor in use (an idle timer), so that one worker waits in epoll and the others idle beside
// it. The default is the small two-worker runtime with nothing in the reactor.
#include <benchmark/benchmark.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <sys/resource.h>

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "shared/runtime/runtime.h"
#include "sync/client.h"
#include "sync/grpc_call.h"
#include "tests/fakes/cloud/fake_cloud.h"

namespace {

namespace auth = vantrel_sync::auth;
namespace client = vantrel_sync::client;
namespace fake = vantrel_test::fake_cloud;
namespace pb = vantrel_daemon_protobuf;

bool daemon_shape = false;

std::size_t bench_workers() {
  return daemon_shape ? std::max(1u, std::thread::hardware_concurrency()) : 2;
}

struct World {
  fake::FakeCloud cloud;
  vantrel_runtime::Runtime rt{{.name = "bench", .worker_threads = bench_workers()}};
  // In the daemon's shape: a timer that never fires keeps the reactor in use.
  asio::steady_timer idle{rt.executor()};
  client::CloudChannels channels;
  std::shared_ptr<auth::SyncJwtStore> store = auth::new_store();
  std::string token = fake::make_test_token("https://id.test", "bench", 4'000'000'000);

  World() {
    pb::ListVaultEnrollmentsResponse answer;
    for (int i = 0; i < 3; ++i) {
      auto* e = answer.add_enrollments();
      e->set_device_id("device-" + std::to_string(i));
      e->set_device_name("A laptop");
      e->set_platform("linux");
      e->set_public_key(std::string(65, 'k'));
    }
    std::string bytes;
    answer.SerializeToString(&bytes);
    cloud.set_handler("SyncService/ListVaultEnrollments", [bytes](fake::CallContext&) {
      fake::Answer a;
      a.kind = fake::Answer::Kind::Reply;
      a.payload = bytes;
      return a;
    });
    ::setenv("VANTREL_SYNC_URI", cloud.endpoint().c_str(), 1);
    auth::set_jwt_if_changed(*store, token);
    if (daemon_shape) {
      idle.expires_after(std::chrono::hours(24));
      idle.async_wait([](std::error_code) {});
    }
  }
};

World& world() {
  static World* w = new World();
  return *w;
}

constexpr int kCalls = 16;

// One batch of bare calls; false when one failed.
bool bare_calls(grpc::GenericStub& stub, const std::string& token) {
  for (int i = 0; i < kCalls; ++i) {
    std::string bytes;
    pb::ListVaultEnrollmentsRequest().SerializeToString(&bytes);
    grpc::Slice slice(std::move(bytes));
    grpc::ByteBuffer request(&slice, 1);
    grpc::ByteBuffer response;
    grpc::ClientContext ctx;
    ctx.AddMetadata("authorization", "Bearer " + token);
    std::promise<grpc::Status> done;
    stub.UnaryCall(&ctx, "/vantrel_daemon_protobuf.SyncService/ListVaultEnrollments", grpc::StubOptions(),
                   &request, &response, [&done](grpc::Status s) { done.set_value(std::move(s)); });
    auto status = done.get_future().get();
    std::vector<grpc::Slice> slices;
    (void)response.Dump(&slices);
    std::string body;
    for (const auto& s : slices) body.append(reinterpret_cast<const char*>(s.begin()), s.size());
    pb::ListVaultEnrollmentsResponse parsed;
    if (!status.ok() || !parsed.ParseFromString(body) || parsed.enrollments_size() != 3) return false;
  }
  return true;
}

// A channel of its own (its own connection), configured as the cache configures the cloud's: the
// keep-alive pings and message limits every cloud channel carries cost a little on each call, and the
// bare arm pays them too.
std::shared_ptr<grpc::Channel> bare_channel(const World& w) {
  auto config = client::cloud_endpoint(w.cloud.endpoint(), client::CloudChannels::kKeepAliveInterval,
                                       client::CloudChannels::kKeepAliveTimeout);
  if (!config) {
    std::fprintf(stderr, "bare channel: %s\n", config.error().c_str());
    std::abort();
  }
  return grpc::CreateCustomChannel(config->target, config->credentials, config->args);
}

void BM_BareGenericStub(benchmark::State& state) {
  auto& w = world();
  grpc::GenericStub stub(bare_channel(w));
  for (auto _ : state) {
    if (!bare_calls(stub, w.token)) {
      state.SkipWithError("the bare call failed");
      return;
    }
  }
}
BENCHMARK(BM_BareGenericStub)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(false);

asio::awaitable<bool> cloud_calls(std::shared_ptr<auth::SyncJwtStore> store, client::CallEnv env) {
  for (int i = 0; i < kCalls; ++i) {
    auto got = co_await client::list_vault_enrollments(store, env);
    if (!got || got->size() != 3) co_return false;
  }
  co_return true;
}

// The same calls without the bound, the endpoint and the credential: the client and ShedRetry alone.
asio::awaitable<bool> shed_calls(std::string token, client::CallEnv env) {
  auto sync = client::connect(client::vantrel_sync_uri(), env);
  if (!sync) co_return false;
  for (int i = 0; i < kCalls; ++i) {
    vantrel_sync::call::Request<pb::ListVaultEnrollmentsRequest> request;
    request.metadata.set("authorization", "Bearer " + token);
    auto got =
        co_await sync->unary<pb::ListVaultEnrollmentsResponse>("ListVaultEnrollments", std::move(request));
    if (!got || got->message.enrollments_size() != 3) co_return false;
  }
  co_return true;
}

// The same calls as single attempts on the runtime: the coroutine bridge alone.
asio::awaitable<bool> attempt_calls(std::string token, std::shared_ptr<grpc::Channel> channel) {
  for (int i = 0; i < kCalls; ++i) {
    vantrel_sync::call::Metadata md;
    md.set("authorization", "Bearer " + token);
    auto got = co_await vantrel_sync::grpc_call::unary_attempt(
        channel, "/vantrel_daemon_protobuf.SyncService/ListVaultEnrollments",
        vantrel_sync::grpc_call::serialise(pb::ListVaultEnrollmentsRequest()), md);
    if (!got.ok() || !got.message.Valid()) co_return false;
  }
  co_return true;
}

void BM_ShedRetryUnbounded(benchmark::State& state) {
  auto& w = world();
  client::CallEnv env;
  env.channels = &w.channels;
  for (auto _ : state) {
    if (!w.rt.block_on(shed_calls(w.token, env))) {
      state.SkipWithError("the call failed");
      return;
    }
  }
}
BENCHMARK(BM_ShedRetryUnbounded)->UseRealTime()->Repetitions(5);

void BM_CloudClient(benchmark::State& state) {
  auto& w = world();
  client::CallEnv env;
  env.channels = &w.channels;
  for (auto _ : state) {
    if (!w.rt.block_on(cloud_calls(w.store, env))) {
      state.SkipWithError("the cloud call failed");
      return;
    }
  }
}
BENCHMARK(BM_CloudClient)->UseRealTime()->Repetitions(5);

// The two side by side: batches of bare calls and of cloud-client calls alternate (each pair in
// turn order), both channels connected first, so that the machine's load, which moves by the
// second here, weighs on both alike. Reports the median batch of each, per call, and their ratio.
void BM_Interleaved(benchmark::State& state) {
  auto& w = world();
  grpc::GenericStub stub(bare_channel(w));
  client::CallEnv env;
  env.channels = &w.channels;
  auto raw = bare_channel(w);
  // Arg 0: the cloud client as the daemon calls it; 1: the client and ShedRetry alone; 2: single
  // attempts, the coroutine bridge alone.
  auto ours_batch = [&] {
    if (state.range(0) == 2) return w.rt.block_on(attempt_calls(w.token, raw));
    return state.range(0) == 0 ? w.rt.block_on(cloud_calls(w.store, env))
                               : w.rt.block_on(shed_calls(w.token, env));
  };
  if (!bare_calls(stub, w.token) || !ours_batch()) {
    state.SkipWithError("a call failed");
    return;
  }
  std::vector<double> bare, ours;
  // Context switches of the whole process (every thread, the fake's too) per call of each.
  double switches[2] = {0, 0};
  auto switches_now = [] {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_nvcsw + u.ru_nivcsw);
  };
  // CPU time of the whole process (gRPC's threads and the fake's included) per call of each.
  double cpu_us[2] = {0, 0};
  auto cpu_now = [] {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto us = [](const timeval& t) {
      return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
    };
    return us(u.ru_utime) + us(u.ru_stime);
  };
  bool bare_first = true;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool run_bare = (turn == 0) == bare_first;
      const double switched = switches_now();
      const double cpu_before = cpu_now();
      const auto start = std::chrono::steady_clock::now();
      const bool ok = run_bare ? bare_calls(stub, w.token) : ours_batch();
      const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
      if (!ok) {
        state.SkipWithError("a call failed");
        return;
      }
      (run_bare ? bare : ours).push_back(took.count() / kCalls);
      switches[run_bare ? 0 : 1] += switches_now() - switched;
      cpu_us[run_bare ? 0 : 1] += cpu_now() - cpu_before;
    }
    bare_first = !bare_first;
  }
  auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  const double b = median(bare), o = median(ours);
  state.counters["bare_us"] = b;
  state.counters["cloud_us"] = o;
  state.counters["ratio"] = o / b;
  state.counters["bare_switches"] = switches[0] / (static_cast<double>(bare.size()) * kCalls);
  state.counters["cloud_switches"] = switches[1] / (static_cast<double>(ours.size()) * kCalls);
  state.counters["bare_cpu_us"] = cpu_us[0] / (static_cast<double>(bare.size()) * kCalls);
  state.counters["cloud_cpu_us"] = cpu_us[1] / (static_cast<double>(ours.size()) * kCalls);
}
BENCHMARK(BM_Interleaved)->Arg(0)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);

// Keeps each benchmark's fastest repetition for the ratio: on a shared machine the slower ones
// measure the other processes.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.iterations == 0 || r.run_type != Run::RT_Iteration) continue;
      const std::string name = r.run_name.function_name;
      const double t = r.GetAdjustedRealTime();
      auto it = per_call_ns.find(name);
      if (it == per_call_ns.end() || t < it->second) per_call_ns[name] = t;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> per_call_ns;
};

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--daemon_shape") == 0) {
      daemon_shape = true;
      std::copy(argv + i + 1, argv + argc, argv + i);
      --argc;
      break;
    }
  }
  std::printf("runtime: %zu workers%s\n", bench_workers(),
              daemon_shape ? ", reactor in use (daemon's shape)" : "");
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto bare = reporter.per_call_ns.find("BM_BareGenericStub");
  const auto ours = reporter.per_call_ns.find("BM_CloudClient");
  if (bare != reporter.per_call_ns.end() && ours != reporter.per_call_ns.end() && bare->second > 0)
    std::printf(
        "per call, fastest of 5: bare generic stub %.1f us, cloud client %.1f us, ratio %.2f (goal at most "
        "1.2)\n",
        bare->second / kCalls / 1000.0, ours->second / kCalls / 1000.0, ours->second / bare->second);
  benchmark::Shutdown();
  std::fflush(stdout);
  std::_Exit(0);  // the fake and the runtime are left to the end of the process
}
