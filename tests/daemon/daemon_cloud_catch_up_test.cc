// Two real daemons of one account whose network to the fake cloud is cut, while another device of
// the account changes a profile: neither has anything to push, and each catches up by itself within
// 5 s of the network's return, after a cut shorter than gRPC's own reconnect back-off grows and after
// one longer than its two-minute cap.
#include <gtest/gtest.h>

#include <thread>

#include "profile_service.grpc.pb.h"
#include "sync/auth.h"
#include "tests/daemon/daemon_process.h"
#include "tests/fakes/cloud/fake_cloud.h"

namespace vantrel_tests {
namespace {

namespace fake = vantrel_test::fake_cloud;
namespace pb = vantrel_daemon_protobuf;
using namespace std::chrono_literals;

constexpr const char* kAccount = "https://id.test|owner";
constexpr const char* kWatch = "SyncService/WatchSyncUpdates";

template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

class CatchUp : public ::testing::TestWithParam<std::chrono::seconds> {
 protected:
  void SetUp() override {
    token_ = fake::make_test_token("https://id.test", "owner",
                                   static_cast<std::int64_t>(vantrel_sync::auth::now_unix()) + 24 * 3600);
    for (auto [d, id] : {std::pair{&a_, "device-a"}, std::pair{&b_, "device-b"}}) {
      d->set_env("VANTREL_SYNC_URI", cloud_.endpoint());
      d->set_env("VANTREL_DEVICE_ID", id);
      d->unset_env("VANTREL_TEST_SYNC_JWT");
      ASSERT_TRUE(d->start()) << d->output();
      auto c = d->client();
      pb::SetVantrelSyncJwtRequest q;
      q.set_jwt(token_);
      q.set_interactive(true);
      pb::SetVantrelSyncJwtResponse r;
      grpc::ClientContext ctx;
      with_deadline(ctx, 30s);
      ASSERT_TRUE(c->SetVantrelSyncJwt(&ctx, q, &r).ok());
    }
    ASSERT_TRUE(cloud_.wait_for_open_streams(kWatch, 2, 30s));
  }
  void TearDown() override {
    cloud_.set_unreachable(false);
    for (auto* d : {&a_, &b_})
      if (d->running()) d->terminate();
  }
  std::optional<std::string> name_on(DaemonProcess& d, const std::string& id) {
    auto c = d.client();
    pb::GetProfileRequest g;
    g.set_id(id);
    pb::ProfileResponse r;
    grpc::ClientContext ctx;
    with_deadline(ctx);
    if (!c->GetProfile(&ctx, g, &r).ok()) return std::nullopt;
    return r.profile().name();
  }
  std::string logs() { return "A:\n" + a_.output() + "\nB:\n" + b_.output(); }

  fake::FakeCloud cloud_;
  DaemonProcess a_, b_;
  std::string token_;
};

TEST_P(CatchUp, AComputerWithNothingToPushCatchesUpWithinFiveSecondsOfTheNetworksReturn) {
  std::string id;
  {
    auto c = a_.client();
    pb::CreateProfileRequest q;
    q.set_name("before");
    q.mutable_rules()->add_blocked_websites("news.example");
    pb::ProfileResponse made;
    grpc::ClientContext ctx;
    with_deadline(ctx);
    ASSERT_TRUE(c->CreateProfile(&ctx, q, &made).ok());
    id = made.profile().id();
  }
  ASSERT_TRUE(eventually([&] { return name_on(b_, id) == "before"; }, 30s)) << logs();
  const std::size_t pushes = cloud_.calls("SyncService/PushChanges").size();

  cloud_.set_unreachable(true);
  // Another device of the account renames the profile while these two cannot hear of it.
  cloud_.with_account(kAccount, [&](fake::Account& acc) {
    pb::Profile renamed = acc.profiles.at(id).profile;
    renamed.set_name("after");
    return acc.put_profile(renamed);
  });
  std::this_thread::sleep_for(GetParam());
  cloud_.set_unreachable(false);
  const auto back = std::chrono::steady_clock::now();
  bool a_done = false, b_done = false;
  std::chrono::milliseconds a_took{}, b_took{};
  eventually(
      [&] {
        const auto since =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - back);
        if (!a_done && name_on(a_, id) == "after") a_done = true, a_took = since;
        if (!b_done && name_on(b_, id) == "after") b_done = true, b_took = since;
        return a_done && b_done;
      },
      5s);
  auto took = [](bool done, std::chrono::milliseconds ms) {
    return done ? std::to_string(ms.count()) + " ms" : std::string("not within 5 s");
  };
  GTEST_LOG_(INFO) << "after a " << GetParam().count() << " s cut: A caught up in " << took(a_done, a_took)
                   << ", B in " << took(b_done, b_took);
  EXPECT_TRUE(a_done) << logs();
  EXPECT_TRUE(b_done) << logs();
  // Neither had anything to push: what caught them up was the round each ran by itself.
  EXPECT_EQ(cloud_.calls("SyncService/PushChanges").size(), pushes);
}

INSTANTIATE_TEST_SUITE_P(Cuts, CatchUp, ::testing::Values(30s, 180s),
                         [](const ::testing::TestParamInfo<std::chrono::seconds>& info) {
                           return std::to_string(info.param.count()) + "s";
                         });

}  // namespace
}  // namespace vantrel_tests
