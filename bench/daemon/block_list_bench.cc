// UpdateBlockList round trips over the daemon's socket on a list of 10,000 entries that a locked,
// switched-on profile blocks with (so every edit is judged against the hold inside the write): an
// allowed edit (a rename: judged, stored, written to block_lists.json and recompiled) and a refused
// one (an entry removed); beside them the floor of the allowed edit: the same lists rendered as
// block_lists.json and durably replaced (staged, flushed, renamed, folder flushed) by this process in
// the daemon's data folder. Beside it, what the round trip alone costs: the same call, the same
// request and an answer of the same bytes, against a bare gRPC server in a process of its own that
// answers at once (no check, no decode, no write), and the CPU per call of the daemon and of that bare
// server from /proc. Goals: the allowed edit within 1.5x of the round trip plus the floor, and the
// daemon's CPU per edit within 2x the bare server's. Figures are printed, never enforced, each with
// the machine's load.
#include <benchmark/benchmark.h>
#include <google/protobuf/arena.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

#include "bench/daemon/bench_support.h"
#include "daemon/backend/storage/catalog_store.h"
#include "daemon/backend/storage/store_files.h"
#include "profile_service.grpc.pb.h"
#include "tests/daemon/daemon_process.h"

namespace {

namespace pb = vantrel_daemon_protobuf;
using vantrel_bench::CannedProcess;
using vantrel_bench::load_note;
using vantrel_bench::process_cpu_ms;
using vantrel_tests::DaemonProcess;

namespace storage = vantrel_daemon_backend::storage;

constexpr int kEntries = 10'000;

double g_allowed_ms = 0, g_floor_ms = 0, g_transport_ms = 0, g_daemon_cpu_ms = 0, g_bare_cpu_ms = 0;

struct HeldList {
  DaemonProcess daemon;
  std::unique_ptr<pb::ProfileService::Stub> client;
  pb::BlockList list;

  HeldList() {
    daemon.unset_env("VANTREL_LOG");
    daemon.unset_env("VANTREL_DEV_LOG_DIR");
    if (!daemon.start()) std::abort();
    client = daemon.client();
    pb::CreateBlockListRequest create;
    create.set_name("held");
    create.set_kind(pb::WEBSITES);
    for (int i = 0; i < kEntries; ++i) create.add_entries("site-" + std::to_string(i) + ".example");
    {
      grpc::ClientContext ctx;
      ctx.set_wait_for_ready(true);
      pb::BlockListResponse r;
      if (!client->CreateBlockList(&ctx, create, &r).ok()) std::abort();
      list = r.list();
    }
    pb::CreateProfileRequest profile;
    profile.set_name("locked");
    profile.mutable_rules()->add_website_block_list_ids(list.id());
    profile.mutable_lock()->mutable_password()->set_password("correct horse");
    pb::ProfileResponse created;
    {
      grpc::ClientContext ctx;
      if (!client->CreateProfile(&ctx, profile, &created).ok()) std::abort();
    }
    grpc::ClientContext ctx;
    pb::SetProfileEnabledRequest on;
    on.set_id(created.profile().id());
    on.set_enabled(true);
    pb::SetProfileEnabledResponse r;
    if (!client->SetProfileEnabled(&ctx, on, &r).ok()) std::abort();
  }
};

HeldList& held() {
  static HeldList h;
  return h;
}

// One edit as a client would send it: the request is built once and only its changed field set before
// each call (the bench's own copies of 10,000 entries are no part of the daemon's cost), and the answer is
// read into an arena that is dropped whole.
class Editor {
 public:
  explicit Editor(const pb::BlockList& list) { *request_.mutable_list() = list; }
  pb::BlockList& list() { return *request_.mutable_list(); }
  grpc::Status send() {
    grpc::ClientContext ctx;
    google::protobuf::Arena arena;
    auto* answer = google::protobuf::Arena::Create<pb::BlockListResponse>(&arena);
    return held().client->UpdateBlockList(&ctx, request_, answer);
  }

 private:
  pb::UpdateBlockListRequest request_;
};

void BM_UpdateHeldListAllowed(benchmark::State& state) {
  Editor edit(held().list);
  std::uint64_t n = 0;
  const double cpu_before = process_cpu_ms(held().daemon.pid());
  for (auto _ : state) {
    edit.list().set_name("held " + std::to_string(++n));
    if (!edit.send().ok()) state.SkipWithError("the allowed edit was refused");
  }
  // The daemon's own CPU per edit (its threads, user and system), beside the wall time.
  const double per_edit = (process_cpu_ms(held().daemon.pid()) - cpu_before) / static_cast<double>(n);
  state.counters["daemon_cpu_ms"] = per_edit;
  g_daemon_cpu_ms = per_edit;
  state.counters["entries"] = kEntries;
}
BENCHMARK(BM_UpdateHeldListAllowed)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UpdateHeldListRefused(benchmark::State& state) {
  Editor edit(held().list);
  edit.list().mutable_entries()->RemoveLast();
  for (auto _ : state) {
    if (edit.send().error_code() != grpc::StatusCode::FAILED_PRECONDITION)
      state.SkipWithError("the removal was not refused");
  }
  state.counters["entries"] = kEntries;
}
BENCHMARK(BM_UpdateHeldListRefused)->Unit(benchmark::kMillisecond)->UseRealTime();

// The round trip alone: the allowed edit's request and the daemon's own answer to it, through a server
// that does nothing else.
void BM_RoundTripOfTheSameBytes(benchmark::State& state) {
  pb::UpdateBlockListRequest request;
  *request.mutable_list() = held().list;
  request.mutable_list()->set_name("held 1");
  std::string answer;
  {
    grpc::ClientContext ctx;
    pb::BlockListResponse r;
    if (!held().client->UpdateBlockList(&ctx, request, &r).ok()) {
      state.SkipWithError("the allowed edit was refused");
      return;
    }
    answer = r.SerializeAsString();
  }
  CannedProcess server(answer);
  auto client = pb::ProfileService::NewStub(server.channel());
  std::uint64_t calls = 0;
  const double cpu_before = process_cpu_ms(server.pid());
  for (auto _ : state) {
    grpc::ClientContext ctx;
    google::protobuf::Arena arena;
    auto* r = google::protobuf::Arena::Create<pb::BlockListResponse>(&arena);
    if (!client->UpdateBlockList(&ctx, request, r).ok()) state.SkipWithError("the canned answer failed");
    ++calls;
  }
  // The bare server's own CPU per call, the measure of the daemon's.
  const double per_call =
      (process_cpu_ms(server.pid()) - cpu_before) / static_cast<double>(std::max<std::uint64_t>(calls, 1));
  state.counters["bare_cpu_ms"] = per_call;
  g_bare_cpu_ms = per_call;
  state.counters["answer_kB"] = static_cast<double>(answer.size()) / 1000.0;
}
BENCHMARK(BM_RoundTripOfTheSameBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the stored lists (the held one included) rendered and durably replaced in the same folder.
void BM_RenderAndReplaceFloor(benchmark::State& state) {
  const auto data = held().daemon.data_dir();
  storage::BlockListMap lists;
  {
    std::ifstream in(data / "block_lists.json", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto parsed = storage::try_parse_block_lists_doc(text);
    if (!parsed) {
      state.SkipWithError("block_lists.json did not parse");
      return;
    }
    // The user's own lists; a bundled list is stored as a short reference, left out of the floor.
    for (auto& stored : *parsed)
      if (auto* list = std::get_if<storage::BlockList>(&stored)) lists.emplace(list->id, *list);
  }
  std::uint64_t n = 0;
  for (auto _ : state) {
    lists[held().list.id()].name = "floor " + std::to_string(++n);  // a changed document, as an edit makes
    const std::string doc = storage::render_block_lists_doc(lists);
    if (!storage::replace_private(data / "floor.bench", data / "floor.bench.tmp", doc))
      state.SkipWithError("the floor's replace failed");
  }
  std::error_code ec;
  std::filesystem::remove(data / "floor.bench", ec);
}
BENCHMARK(BM_RenderAndReplaceFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

// Prints the runs as usual and keeps the allowed edit's and the floor's times for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // With repetitions, the median stands for the runs; the other aggregates (mean, spread) do not.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      const double ms = r.GetAdjustedRealTime();  // in the bench's unit, ms
      if (r.benchmark_name().find("Allowed") != std::string::npos) g_allowed_ms = ms;
      if (r.benchmark_name().find("Floor") != std::string::npos) g_floor_ms = ms;
      if (r.benchmark_name().find("RoundTrip") != std::string::npos) g_transport_ms = ms;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (auto served = vantrel_bench::serve_canned_if_asked(argc, argv)) return *served;
  benchmark::Initialize(&argc, argv);
  held();
  std::printf("UpdateBlockList over the socket, %d entries, list held by a locked profile\n", kEntries);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (g_floor_ms > 0)
    std::printf("allowed edit %.2f ms against the render+replace floor %.2f ms: ratio %.2f %s\n",
                g_allowed_ms, g_floor_ms, g_allowed_ms / g_floor_ms, load_note().c_str());
  if (g_floor_ms > 0 && g_transport_ms > 0)
    std::printf(
        "the round trip of the same bytes alone %.2f ms; the edit against the round trip plus the floor "
        "(%.2f ms): ratio %.2f (goal <= 1.5) %s\n",
        g_transport_ms, g_transport_ms + g_floor_ms, g_allowed_ms / (g_transport_ms + g_floor_ms),
        load_note().c_str());
  if (g_bare_cpu_ms > 0)
    std::printf(
        "the daemon's CPU per edit %.2f ms against the bare server's per call %.2f ms: ratio %.2f "
        "(goal <= 2) %s\n",
        g_daemon_cpu_ms, g_bare_cpu_ms, g_daemon_cpu_ms / g_bare_cpu_ms, load_note().c_str());
  std::printf("daemon RSS after the runs: %ld kB %s\n", held().daemon.rss_kb(), load_note().c_str());
  benchmark::Shutdown();
  return 0;
}
