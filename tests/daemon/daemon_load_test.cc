// The daemon under hostile and heavy traffic: random bytes as the request of every method, and
// 100 concurrent clients issuing mixed calls for 10 s and at least three rounds each.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <thread>

#include "profile_service.grpc.pb.h"
#include "tests/daemon/daemon_process.h"
#include "tests/daemon/request_filler.h"

namespace {
#if defined(__SANITIZE_ADDRESS__)
constexpr long kGrowthDivisor = 2;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr long kGrowthDivisor = 2;
#else
constexpr long kGrowthDivisor = 4;
#endif
#else
constexpr long kGrowthDivisor = 4;
#endif
}  // namespace

namespace vantrel_tests {
namespace {

namespace pb = vantrel_daemon_protobuf;

bool serves(DaemonProcess& daemon) {
  auto client = daemon.client();
  grpc::ClientContext ctx;
  with_deadline(ctx, std::chrono::seconds(5));
  pb::ListProfilesResponse r;
  return client->ListProfiles(&ctx, pb::ListProfilesRequest(), &r).ok();
}

TEST(DaemonFuzz, RandomBytesAsEveryMethodsRequestNeverCrashOrHangIt) {
  DaemonProcess daemon;
  // Random bytes hand the daemon tokens; its cloud calls go to a closed loopback port.
  daemon.set_env("VANTREL_SYNC_URI", "http://127.0.0.1:9");
  ASSERT_TRUE(daemon.start()) << daemon.output();
  auto channel = daemon.channel();
  std::mt19937_64 rng(0x5eed);
  int calls = 0;
  for (const auto* method : profile_service_methods()) {
    for (int i = 0; i < 40; ++i) {
      // Mostly short inputs, which hit tags and lengths; some longer ones.
      auto bytes = random_bytes(rng, i % 8 == 0 ? 4096 : 48);
      auto status = call_raw(channel, method, bytes, std::chrono::milliseconds(400));
      // UNAVAILABLE is how a dead daemon shows; ReopenVaultEnrollment also answers it itself when the
      // cloud cannot be asked (here: no sync token), with a text of its own.
      const bool answered_unavailable =
          method->name() == "ReopenVaultEnrollment" &&
          (status.error_message().find("sync JWT not set") != std::string::npos ||
           status.error_message().starts_with("request_vault_enrollment: "));
      if (!answered_unavailable) {
        EXPECT_NE(status.error_code(), grpc::StatusCode::UNAVAILABLE)
            << method->name() << ": " << status.error_message();
      }
      ++calls;
    }
    // Well-formed requests with odd values in every field, through every oneof member.
    for (int variant = 0; variant < 3; ++variant)
      call_raw(channel, method, filled_request(*method->input_type(), "zz", variant),
               std::chrono::milliseconds(400));
  }
  EXPECT_EQ(calls, 62 * 40);
  EXPECT_TRUE(daemon.running());
  EXPECT_TRUE(serves(daemon)) << daemon.output();
  EXPECT_EQ(daemon.terminate(), 0);
}

TEST(DaemonLoad, HundredClientsForTenSecondsWithoutErrorsAndFlatMemory) {
  DaemonProcess daemon;
  daemon.set_env("VANTREL_LOG", "warn");
  ASSERT_TRUE(daemon.start()) << daemon.output();
  constexpr int kClients = 100;
  std::atomic<bool> stop{false};
  std::atomic<long> calls{0};
  std::atomic<long> errors{0};
  // Rounds of all six calls each client has finished: the measurements wait on these, not on time
  // alone, so a loaded machine slows the test down instead of failing it.
  std::vector<std::atomic<int>> rounds(kClients);
  std::mutex first_error_mu;
  std::string first_error;
  auto note_error = [&](const grpc::Status& s, const char* what) {
    ++errors;
    std::lock_guard lock(first_error_mu);
    if (first_error.empty()) first_error = std::string(what) + ": " + s.error_message();
  };
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      auto client = daemon.client();
      std::string mine;
      int round = 0;
      while (!stop.load()) {
        grpc::ClientContext ctx;
        // A call that fails is what this test looks for; one that is slow is a benchmark's business.
        with_deadline(ctx, std::chrono::seconds(60));
        grpc::Status s;
        switch (round++ % 6) {
          case 0: {
            pb::CreateProfileRequest q;
            q.set_name("client " + std::to_string(c));
            q.mutable_rules()->add_blocked_websites("site" + std::to_string(c) + ".example");
            pb::ProfileResponse r;
            s = client->CreateProfile(&ctx, q, &r);
            if (s.ok()) mine = r.profile().id();
            if (!s.ok()) note_error(s, "create");
            break;
          }
          case 1: {
            pb::GetProfileRequest q;
            q.set_id(mine);
            pb::ProfileResponse r;
            s = client->GetProfile(&ctx, q, &r);
            if (!s.ok()) note_error(s, "get");
            break;
          }
          case 2: {
            pb::ListProfilesResponse r;
            s = client->ListProfiles(&ctx, pb::ListProfilesRequest(), &r);
            if (!s.ok()) note_error(s, "list");
            break;
          }
          case 3: {
            pb::SetProfileEnabledRequest q;
            q.set_id(mine);
            q.set_enabled(round % 12 < 6);
            pb::SetProfileEnabledResponse r;
            s = client->SetProfileEnabled(&ctx, q, &r);
            if (!s.ok()) note_error(s, "enable");
            break;
          }
          case 4: {
            pb::GetProfileRequest gq;
            gq.set_id(mine);
            pb::ProfileResponse got;
            grpc::ClientContext get_ctx;
            with_deadline(get_ctx, std::chrono::seconds(60));
            s = client->GetProfile(&get_ctx, gq, &got);
            if (!s.ok()) {
              note_error(s, "get before update");
              break;
            }
            pb::UpdateProfileRequest q;
            *q.mutable_profile() = got.profile();
            q.mutable_profile()->set_name("renamed " + std::to_string(round));
            pb::ProfileResponse r;
            s = client->UpdateProfile(&ctx, q, &r);
            if (!s.ok()) note_error(s, "update");
            break;
          }
          case 5: {
            pb::DeleteProfileRequest q;
            q.set_id(mine);
            pb::DeleteProfileResponse r;
            s = client->DeleteProfile(&ctx, q, &r);
            if (!s.ok()) note_error(s, "delete");
            ++rounds[c];
            break;
          }
        }
        ++calls;
      }
    });
  }
  // Every client has finished `n` rounds, or the clients have stopped.
  auto all_rounds = [&](int n) {
    for (auto& r : rounds)
      if (r.load() < n) return false;
    return true;
  };
  auto wait_rounds = [&](int n) {
    while (!all_rounds(n)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  // Warm: every client through one whole round, and at least 2 s in.
  const auto began = std::chrono::steady_clock::now();
  wait_rounds(1);
  std::this_thread::sleep_until(began + std::chrono::seconds(2));
  const long rss_warm = daemon.rss_kb();
  const auto warm_at = std::chrono::steady_clock::now();
  // The end: 8 s more, and every client through two more rounds.
  std::this_thread::sleep_until(warm_at + std::chrono::seconds(8));
  wait_rounds(3);
  const long rss_end = daemon.rss_kb();
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  stop = true;
  for (auto& t : clients) t.join();
  std::printf(
      "load: %d clients, %ld calls in %lld ms, %ld errors; daemon RSS %ld kB when warm, %ld kB at the end\n",
      kClients, calls.load(), static_cast<long long>(took.count()), errors.load(), rss_warm, rss_end);
  EXPECT_EQ(errors.load(), 0) << first_error;
  // Flat: the working set of the steady state does not keep growing. Under ASan the allocator keeps
  // every thread's freed blocks in its own caches and the quarantine besides, and its shadow grows
  // with the addresses touched, so the set keeps rising for longer on a loaded machine (1.27x seen);
  // the bound there is looser, and LeakSanitizer checks for leaks at the daemon's exit.
  EXPECT_LT(rss_end, rss_warm + rss_warm / kGrowthDivisor + 4096);
  EXPECT_TRUE(serves(daemon));
  EXPECT_EQ(daemon.terminate(), 0);
}

}  // namespace
}  // namespace vantrel_tests
