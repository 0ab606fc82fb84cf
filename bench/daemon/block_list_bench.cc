// UpdateBlockList round trips over the daemon's socket on a list of 10,000 entries that a locked,
// switched-on profile blocks with (so every edit is judged against the hold inside the write): an
// allowed edit (a rename: judged, stored, written to block_lists.json and recompiled) and a refused
// one (an entry removed). Figures are printed, never enforced.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <cstdio>

#include "profile_service.grpc.pb.h"
#include "tests/daemon/daemon_process.h"

namespace {

namespace pb = vantrel_daemon_protobuf;
using vantrel_tests::DaemonProcess;

constexpr int kEntries = 10'000;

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

grpc::Status update(const pb::BlockList& list) {
  grpc::ClientContext ctx;
  pb::UpdateBlockListRequest q;
  *q.mutable_list() = list;
  pb::BlockListResponse r;
  return held().client->UpdateBlockList(&ctx, q, &r);
}

void BM_UpdateHeldListAllowed(benchmark::State& state) {
  pb::BlockList list = held().list;
  std::uint64_t n = 0;
  for (auto _ : state) {
    list.set_name("held " + std::to_string(++n));
    if (!update(list).ok()) state.SkipWithError("the allowed edit was refused");
  }
  state.counters["entries"] = kEntries;
}
BENCHMARK(BM_UpdateHeldListAllowed)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UpdateHeldListRefused(benchmark::State& state) {
  pb::BlockList list = held().list;
  list.mutable_entries()->RemoveLast();
  for (auto _ : state) {
    if (update(list).error_code() != grpc::StatusCode::FAILED_PRECONDITION)
      state.SkipWithError("the removal was not refused");
  }
  state.counters["entries"] = kEntries;
}
BENCHMARK(BM_UpdateHeldListRefused)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  held();
  std::printf("UpdateBlockList over the socket, %d entries, list held by a locked profile\n", kEntries);
  benchmark::RunSpecifiedBenchmarks();
  std::printf("daemon RSS after the runs: %ld kB\n", held().daemon.rss_kb());
  benchmark::Shutdown();
  return 0;
}
