// The real bounds, once: a direct call ends after 30 s and a pull after 120 s at a fake that never
// answers, each cancelled at the fake. Both run at once, so the test takes about two minutes; the
// connection's keep-alive pings run throughout and must not end the hang early.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "shared/runtime/runtime.h"
#include "sync/client.h"
#include "sync/transport.h"
#include "tests/fakes/cloud/fake_cloud.h"

namespace {

namespace auth = vantrel_sync::auth;
namespace client = vantrel_sync::client;
namespace fake = vantrel_test::fake_cloud;
namespace pb = vantrel_daemon_protobuf;

TEST(CloudBounds, ThirtySecondsForDirectCallsAndTwoMinutesForPulls) {
  fake::FakeCloud cloud;
  cloud.script("SyncService/ListVaultEnrollments", fake::hang());
  cloud.script("SyncService/PullChanges", fake::hang());
  ::setenv("VANTREL_SYNC_URI", cloud.endpoint().c_str(), 1);
  auto store = auth::new_store();
  auth::set_jwt_if_changed(
      *store, fake::make_test_token("i", "s", static_cast<std::int64_t>(auth::now_unix()) + 3600));
  vantrel_runtime::Runtime rt({.name = "bounds", .worker_threads = 2});
  client::CloudChannels channels;
  client::CallEnv env;
  env.channels = &channels;

  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto direct = std::async(std::launch::async, [&] {
    auto r = rt.block_on(client::list_vault_enrollments(store, env));
    return std::make_pair(r, Clock::now() - start);
  });
  auto pull = std::async(std::launch::async, [&] {
    auto transport = vantrel_sync::transport::GrpcTransport::with_trace_id(store, std::nullopt, env);
    auto r = rt.block_on(transport->pull_changes(pb::PullChangesRequest()));
    return std::make_pair(r, Clock::now() - start);
  });
  auto [listed, listed_after] = direct.get();
  auto [pulled, pulled_after] = pull.get();
  ::unsetenv("VANTREL_SYNC_URI");

  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(),
            "list_vault_enrollments: code: 'Deadline expired before operation could complete', message: \"no "
            "answer "
            "from vantrel_server within 30s; gave up waiting\"");
  EXPECT_GE(listed_after, std::chrono::seconds(30));
  EXPECT_LT(listed_after, std::chrono::seconds(40));
  ASSERT_FALSE(pulled);
  EXPECT_NE(pulled.error().find("no answer from vantrel_server within 120s; gave up waiting"),
            std::string::npos)
      << pulled.error();
  EXPECT_GE(pulled_after, std::chrono::seconds(120));
  EXPECT_LT(pulled_after, std::chrono::seconds(135));
  ASSERT_TRUE(cloud.wait_for_closed("SyncService/ListVaultEnrollments"));
  ASSERT_TRUE(cloud.wait_for_closed("SyncService/PullChanges"));
  EXPECT_TRUE(cloud.calls("SyncService/ListVaultEnrollments").front().cancelled);
  EXPECT_TRUE(cloud.calls("SyncService/PullChanges").front().cancelled);
  EXPECT_EQ(cloud.calls().size(), 2u);
}

}  // namespace
