// SubmitUnlockGroup round trips to the daemon over its Unix socket: a group typed right (the attempt
// moves on; a new attempt begins, untimed, when one completes) and a group typed wrong (the attempt
// stays where it is). The profile has a code lock of 256 one-character groups without a wait. A
// GetProfile round trip to the same daemon is printed beside them as the floor of a unary call.
// Figures are printed, never enforced.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <cstdlib>

#include "profile_service.grpc.pb.h"
#include "tests/daemon/daemon_process.h"

namespace {

namespace pb = vantrel_daemon_protobuf;
using vantrel_tests::DaemonProcess;

struct CodeLockedDaemon {
  DaemonProcess daemon;
  std::unique_ptr<pb::ProfileService::Stub> client;
  std::string profile_id;

  CodeLockedDaemon() {
    // As it runs for a user: default log filter, no developer log file.
    daemon.unset_env("VANTREL_LOG");
    daemon.unset_env("VANTREL_DEV_LOG_DIR");
    if (!daemon.start()) std::abort();
    client = daemon.client();
    pb::CreateProfileRequest q;
    q.set_name("bench");
    q.mutable_rules()->add_blocked_websites("example.com");
    auto* code = q.mutable_lock()->mutable_code();
    code->mutable_unlock_code()->set_length(256);
    code->mutable_unlock_code()->set_group_size(1);
    q.mutable_lock()->set_lock_type_set(true);
    grpc::ClientContext ctx;
    pb::ProfileResponse r;
    if (!client->CreateProfile(&ctx, q, &r).ok()) std::abort();
    profile_id = r.profile().id();
    pb::SetProfileEnabledRequest on;
    on.set_id(profile_id);
    on.set_enabled(true);
    grpc::ClientContext on_ctx;
    pb::SetProfileEnabledResponse on_r;
    if (!client->SetProfileEnabled(&on_ctx, on, &on_r).ok()) std::abort();
  }

  // An edit attempt: completing it issues an edit pass and leaves the profile on.
  pb::UnlockAttemptState begin() {
    pb::BeginUnlockAttemptRequest q;
    q.set_profile_id(profile_id);
    q.set_purpose(pb::UNLOCK_PURPOSE_EDIT);
    grpc::ClientContext ctx;
    pb::UnlockAttemptState state;
    if (!client->BeginUnlockAttempt(&ctx, q, &state).ok()) std::abort();
    return state;
  }
};

CodeLockedDaemon& daemon_under_test() {
  static CodeLockedDaemon d;
  return d;
}

void BM_SubmitUnlockGroupTypedRight(benchmark::State& state) {
  auto& d = daemon_under_test();
  pb::UnlockAttemptState attempt = d.begin();
  for (auto _ : state) {
    pb::SubmitUnlockGroupRequest q;
    q.set_attempt_id(attempt.attempt_id());
    q.set_text(attempt.group_text());
    grpc::ClientContext ctx;
    pb::UnlockAttemptState next;
    if (!d.client->SubmitUnlockGroup(&ctx, q, &next).ok()) {
      state.SkipWithError("SubmitUnlockGroup failed");
      break;
    }
    if (next.status() == pb::UNLOCK_ATTEMPT_STATUS_COMPLETED) {
      state.PauseTiming();
      attempt = d.begin();
      state.ResumeTiming();
    } else {
      attempt = std::move(next);
    }
  }
}
BENCHMARK(BM_SubmitUnlockGroupTypedRight)->UseRealTime()->MinTime(2.0);

void BM_SubmitUnlockGroupTypedWrong(benchmark::State& state) {
  auto& d = daemon_under_test();
  const pb::UnlockAttemptState attempt = d.begin();
  pb::SubmitUnlockGroupRequest q;
  q.set_attempt_id(attempt.attempt_id());
  q.set_text("#");  // never among the code's characters
  for (auto _ : state) {
    grpc::ClientContext ctx;
    pb::UnlockAttemptState next;
    if (!d.client->SubmitUnlockGroup(&ctx, q, &next).ok() ||
        next.status() != pb::UNLOCK_ATTEMPT_STATUS_MISMATCH) {
      state.SkipWithError("SubmitUnlockGroup did not answer a mismatch");
      break;
    }
  }
}
BENCHMARK(BM_SubmitUnlockGroupTypedWrong)->UseRealTime()->MinTime(2.0);

void BM_GetProfileRoundTripBeside(benchmark::State& state) {
  auto& d = daemon_under_test();
  pb::GetProfileRequest q;
  q.set_id(d.profile_id);
  for (auto _ : state) {
    grpc::ClientContext ctx;
    pb::ProfileResponse r;
    if (!d.client->GetProfile(&ctx, q, &r).ok()) {
      state.SkipWithError("GetProfile failed");
      break;
    }
  }
}
BENCHMARK(BM_GetProfileRoundTripBeside)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
