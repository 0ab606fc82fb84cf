// The daemon under hostile and heavy traffic: random bytes as the request of every method, and
// 100 concurrent clients issuing mixed calls for 10 s.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <thread>

#include "profile_service.grpc.pb.h"
#include "tests/daemon/daemon_process.h"
#include "tests/daemon/request_filler.h"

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
  ASSERT_TRUE(daemon.start()) << daemon.output();
  auto channel = daemon.channel();
  std::mt19937_64 rng(0x5eed);
  int calls = 0;
  for (const auto* method : profile_service_methods()) {
    for (int i = 0; i < 40; ++i) {
      // Mostly short inputs, which hit tags and lengths; some longer ones.
      auto bytes = random_bytes(rng, i % 8 == 0 ? 4096 : 48);
      auto status = call_raw(channel, method, bytes, std::chrono::milliseconds(400));
      EXPECT_NE(status.error_code(), grpc::StatusCode::UNAVAILABLE) << method->name();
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
        with_deadline(ctx, std::chrono::seconds(10));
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
            with_deadline(get_ctx, std::chrono::seconds(10));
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
            break;
          }
        }
        ++calls;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long rss_warm = daemon.rss_kb();
  std::this_thread::sleep_for(std::chrono::seconds(8));
  const long rss_end = daemon.rss_kb();
  stop = true;
  for (auto& t : clients) t.join();
  std::printf(
      "load: %d clients, %ld calls in 10 s, %ld errors; daemon RSS %ld kB after 2 s, %ld kB after 10 s\n",
      kClients, calls.load(), errors.load(), rss_warm, rss_end);
  EXPECT_EQ(errors.load(), 0) << first_error;
  // Throughput is a benchmark's business; here every client must have got through.
  EXPECT_GE(calls.load(), kClients);
  // Flat: the working set of the steady state does not keep growing.
  EXPECT_LT(rss_end, rss_warm + rss_warm / 4 + 4096);
  EXPECT_TRUE(serves(daemon));
  EXPECT_EQ(daemon.terminate(), 0);
}

}  // namespace
}  // namespace vantrel_tests
