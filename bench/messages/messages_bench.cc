// Figures for the message helpers: block-list bodies of shipped-list size, strict decoding and
// canonical encoding of a profile next to the runtime's own parser and serializer, and the strict
// decoding of the cloud's three-enrollment answer, the fixed part of a direct cloud call's decode.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "networks.pb.h"
#include "profile_service.pb.h"
#include "profiles.pb.h"
#include "shared/types/messages/block_list_body.h"
#include "shared/types/messages/codec.h"
#include "sync.pb.h"

namespace {

namespace pb = vantrel_daemon_protobuf;
namespace codec = vantrel_types::protobuf_types;
namespace body = vantrel_types::block_list_body;

std::vector<std::string> entries(int count) {
  std::vector<std::string> out;
  out.reserve(count);
  for (int i = 0; i < count; ++i) out.push_back("host-" + std::to_string(i) + ".example.com");
  return out;
}

pb::Profile sample_profile() {
  pb::Profile p;
  p.set_id("0b7c1f0e-4a7e-4d5e-9a53-3f1f7f1f2a10");
  p.set_name("Deep work");
  p.set_enabled(true);
  auto* rules = p.mutable_rules();
  for (int i = 0; i < 200; ++i) rules->add_blocked_websites("site-" + std::to_string(i) + ".example.com");
  for (int i = 0; i < 20; ++i) rules->add_blocked_apps("com.example.app" + std::to_string(i));
  for (int i = 0; i < 10; ++i)
    (*rules->mutable_dns_remapping())["n" + std::to_string(i) + ".com"] = "safe.com";
  auto* both = p.mutable_activation_condition()->mutable_and_();
  both->add_expressions()->mutable_condition()->mutable_day_of_week()->add_days(1);
  auto* window = both->add_expressions()->mutable_condition()->mutable_time_window();
  window->set_start_time("09:00");
  window->set_end_time("17:00");
  p.mutable_lock()->mutable_code()->mutable_unlock_code()->set_length(30);
  p.mutable_lock()->set_lock_type_set(true);
  return p;
}

void BM_BodyHash(benchmark::State& state) {
  const auto list = entries(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(body::hash(list));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BodyHash)->Arg(100)->Arg(10000)->Arg(100000);

void BM_BodyDecode(benchmark::State& state) {
  const std::string encoded = body::encode(entries(static_cast<int>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(body::decode(encoded));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(encoded.size()));
}
BENCHMARK(BM_BodyDecode)->Arg(10000);

// The strict check a block-list update's body passes before it is read: one long run of entries.
void BM_BlockListUpdateCheck(benchmark::State& state) {
  pb::UpdateBlockListRequest request;
  auto* list = request.mutable_list();
  list->set_id("0b7c1f0e-4a7e-4d5e-9a53-3f1f7f1f2a10");
  list->set_name("Sites");
  list->set_kind(pb::WEBSITES);
  for (auto& e : entries(static_cast<int>(state.range(0)))) list->add_entries(std::move(e));
  const std::string wire = request.SerializeAsString();
  const auto& type = *pb::UpdateBlockListRequest::descriptor();
  for (auto _ : state) benchmark::DoNotOptimize(codec::check_decodable(wire, type));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(wire.size()));
}
BENCHMARK(BM_BlockListUpdateCheck)->Arg(10000);

void BM_ProfileDecodeStrict(benchmark::State& state) {
  const std::string wire = sample_profile().SerializeAsString();
  for (auto _ : state) benchmark::DoNotOptimize(codec::decode<pb::Profile>(wire));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(wire.size()));
}
BENCHMARK(BM_ProfileDecodeStrict);

void BM_ProfileDecodeRuntime(benchmark::State& state) {
  const std::string wire = sample_profile().SerializeAsString();
  for (auto _ : state) {
    pb::Profile p;
    benchmark::DoNotOptimize(p.ParseFromString(wire));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(wire.size()));
}
BENCHMARK(BM_ProfileDecodeRuntime);

// The answer of SyncService/ListVaultEnrollments as the cloud call bench's fake serves it.
std::string enrollments_answer() {
  pb::ListVaultEnrollmentsResponse answer;
  for (int i = 0; i < 3; ++i) {
    auto* e = answer.add_enrollments();
    e->set_device_id("device-" + std::to_string(i));
    e->set_device_name("A laptop");
    e->set_platform("linux");
    e->set_public_key(std::string(65, 'k'));
  }
  return answer.SerializeAsString();
}

void BM_EnrollmentsDecodeStrict(benchmark::State& state) {
  const std::string wire = enrollments_answer();
  for (auto _ : state) benchmark::DoNotOptimize(codec::decode<pb::ListVaultEnrollmentsResponse>(wire));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(wire.size()));
}
BENCHMARK(BM_EnrollmentsDecodeStrict);

// The floor: the runtime's own parser, with none of the strict checks.
void BM_EnrollmentsDecodeRuntime(benchmark::State& state) {
  const std::string wire = enrollments_answer();
  for (auto _ : state) {
    pb::ListVaultEnrollmentsResponse answer;
    benchmark::DoNotOptimize(answer.ParseFromArray(wire.data(), static_cast<int>(wire.size())));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(wire.size()));
}
BENCHMARK(BM_EnrollmentsDecodeRuntime);

// A direct cloud call's request: the empty ListVaultEnrollmentsRequest, encoded once per call.
void BM_EnrollmentsRequestEncode(benchmark::State& state) {
  const pb::ListVaultEnrollmentsRequest request;
  for (auto _ : state) benchmark::DoNotOptimize(codec::encode(request));
}
BENCHMARK(BM_EnrollmentsRequestEncode);

void BM_EnrollmentsEncode(benchmark::State& state) {
  const auto answer = codec::decode<pb::ListVaultEnrollmentsResponse>(enrollments_answer()).value();
  for (auto _ : state) benchmark::DoNotOptimize(codec::encode(answer));
}
BENCHMARK(BM_EnrollmentsEncode);

void BM_ProfileEncodeCanonical(benchmark::State& state) {
  const pb::Profile p = sample_profile();
  for (auto _ : state) benchmark::DoNotOptimize(codec::encode(p));
}
BENCHMARK(BM_ProfileEncodeCanonical);

void BM_ProfileEncodeRuntime(benchmark::State& state) {
  const pb::Profile p = sample_profile();
  for (auto _ : state) benchmark::DoNotOptimize(p.SerializeAsString());
}
BENCHMARK(BM_ProfileEncodeRuntime);

}  // namespace

BENCHMARK_MAIN();
