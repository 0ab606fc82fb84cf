// The cloud connection against the fake cloud over loopback: resends, the busy give-up, streams that
// are never resent, the call bounds, the bearer credential, TLS roots, refused endpoints, the
// update-required marker and the answers a broken server can give.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "shared/daemon_shared/mtls_provision.h"
#include "shared/runtime/runtime.h"
#include "sync/client.h"
#include "sync/grpc_call.h"
#include "sync/partner/rpc.h"
#include "sync/transport.h"
#include "sync/update_required.h"
#include "tests/fakes/cloud/fake_cloud.h"

namespace {

namespace auth = vantrel_sync::auth;
namespace call = vantrel_sync::call;
namespace client = vantrel_sync::client;
namespace fake = vantrel_test::fake_cloud;
namespace pb = vantrel_daemon_protobuf;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kList = "SyncService/ListVaultEnrollments";
constexpr const char* kRequest = "SyncService/RequestVaultEnrollment";

std::int64_t far_future() {
  return static_cast<std::int64_t>(auth::now_unix()) + 3600;
}

class CloudCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VANTREL_SYNC_URI", cloud_.endpoint().c_str(), 1);
    token_ = fake::make_test_token("https://id.test", "user-1", far_future());
    auth::set_jwt_if_changed(*store_, token_);
  }
  void TearDown() override { ::unsetenv("VANTREL_SYNC_URI"); }

  client::CallEnv env() {
    client::CallEnv e;
    e.channels = &channels_;
    return e;
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return rt_.block_on(std::move(task));
  }

  vantrel_runtime::Runtime rt_{{.name = "cloud-test", .worker_threads = 2}};
  fake::FakeCloud cloud_;
  client::CloudChannels channels_;
  std::shared_ptr<auth::SyncJwtStore> store_ = auth::new_store();
  std::string token_;
};

pb::ListVaultEnrollmentsResponse two_enrollments() {
  pb::ListVaultEnrollmentsResponse r;
  r.add_enrollments()->set_device_id("d1");
  r.add_enrollments()->set_device_id("d2");
  return r;
}

TEST_F(CloudCalls, ThreeHintedRefusalsThenOkIsOneCallAndExactlyThreeResends) {
  cloud_.script_times(kList, 3, fake::busy(milliseconds(300)));
  cloud_.script(kList, fake::reply(two_enrollments()));
  const auto start = std::chrono::steady_clock::now();
  auto got = run(client::list_vault_enrollments(store_, env()));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[1].device_id(), "d2");
  EXPECT_GE(took, milliseconds(900));  // every hint is a floor
  auto calls = cloud_.calls(kList);
  ASSERT_EQ(calls.size(), 4u);  // the call and exactly three resends
  for (const auto& c : calls) {
    EXPECT_EQ(c.header_count("authorization"), 1u);
    EXPECT_EQ(*c.header("authorization"), "Bearer " + token_);
    EXPECT_EQ(c.account, "https://id.test|user-1");
  }
}

TEST_F(CloudCalls, RefusalsPastTheBudgetGiveTheBusyTextWithTheCountAndTheLastCode) {
  vantrel_runtime::FakeClock clock;
  auto e = env();
  e.clock = &clock;
  e.jitter = [] { return 0.0; };
  // Hinted refusals first (a hint of 1 ms leaves the back-off in charge), then RESOURCE_EXHAUSTED
  // "Too many active requests" without hint: the give-up takes the last one's code.
  cloud_.script_times(kList, 5, fake::busy(milliseconds(1), grpc::StatusCode::UNAVAILABLE));
  cloud_.script_times(kList, 20, fake::too_many_active());
  std::atomic<bool> done{false};
  std::thread driver([&] {
    // Every wait is a multiple of 125 ms from the start (jitter 0): steps of 125 ms land on each.
    while (!done)
      if (clock.wait_for_sleepers(1, milliseconds(20))) clock.advance(milliseconds(125));
  });
  auto got = run(client::list_vault_enrollments(store_, e));
  done = true;
  driver.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(
      got.error(),
      "list_vault_enrollments: code: 'Some resource has been exhausted', message: \"The sync server is busy: "
      "it turned this request away 11 times in 7.9s and changed nothing. Try again in a moment.\"");
  EXPECT_EQ(cloud_.calls(kList).size(), 11u);
}

TEST_F(CloudCalls, AGiveUpKeepsTheLastHintForTheCaller) {
  vantrel_runtime::FakeClock clock;
  auto e = env();
  e.clock = &clock;
  e.jitter = [] { return 0.0; };
  cloud_.script_times("SyncService/PullChanges", 3, fake::busy(milliseconds(3000)));
  std::atomic<bool> done{false};
  std::thread driver([&] {
    while (!done)
      if (clock.wait_for_sleepers(1, milliseconds(20))) clock.advance(milliseconds(500));
  });
  auto transport = vantrel_sync::transport::GrpcTransport::with_trace_id(store_, std::nullopt, e);
  auto got = run(transport->pull_changes(pb::PullChangesRequest()));
  done = true;
  driver.join();
  ASSERT_FALSE(got);
  // 0 s, 3 s, 6 s: the third hint of 3 s would end past the 8 s budget.
  EXPECT_NE(got.error().find("The sync server is busy: it turned this request away 3 times in 6.0s"),
            std::string::npos)
      << got.error();
  EXPECT_TRUE(got.error().ends_with(" (retry-after-ms=3000)")) << got.error();
  EXPECT_TRUE(vantrel_sync::load_shed::is_server_busy_error(got.error()));
  EXPECT_EQ(vantrel_sync::load_shed::hint_in_text(got.error()), milliseconds(3000));
}

TEST_F(CloudCalls, AnAnswerThatBeganWithHeadersIsNeverResent) {
  cloud_.script(kList,
                fake::status_after_headers(grpc::StatusCode::UNAVAILABLE, "", {{"retry-after-ms", "10"}}));
  auto got = run(client::list_vault_enrollments(store_, env()));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "list_vault_enrollments: code: 'The service is currently unavailable'");
  EXPECT_EQ(cloud_.calls(kList).size(), 1u);
  // A trailers-only status without a hint is not a refusal either.
  cloud_.script(kList, fake::status(grpc::StatusCode::INTERNAL, "db down"));
  got = run(client::list_vault_enrollments(store_, env()));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "list_vault_enrollments: code: 'Internal error', message: \"db down\"");
  EXPECT_EQ(cloud_.calls(kList).size(), 2u);
}

TEST_F(CloudCalls, AStreamIsResentOnlyWhileItsOpeningIsRefused) {
  cloud_.script("SyncService/WatchSyncUpdates", fake::busy(milliseconds(20)));
  auto stream = run(client::watch_sync_updates(store_, env()));
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE(cloud_.wait_for_open_streams("SyncService/WatchSyncUpdates", 1));
  EXPECT_EQ(cloud_.calls("SyncService/WatchSyncUpdates").size(), 2u);  // the refused opening was sent again
  pb::SyncAccountUpdated ring;
  ring.set_head_revision(7);
  cloud_.push("SyncService/WatchSyncUpdates", ring);
  auto first = run(stream->next());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->head_revision(), 7u);
  // The stream fails after its first message, with a hint: it is never sent again.
  cloud_.end_streams("SyncService/WatchSyncUpdates", grpc::StatusCode::UNAVAILABLE, "going away",
                     {{"retry-after-ms", "10"}});
  auto end = run(stream->next());
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().code, grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(*end.error().metadata.get("retry-after-ms"), "10");
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(cloud_.calls("SyncService/WatchSyncUpdates").size(), 2u);
}

TEST_F(CloudCalls, AStreamThatEndsOkAndOneTheClientDrops) {
  auto stream = run(client::watch_sync_updates(store_, env()));
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE(cloud_.wait_for_open_streams("SyncService/WatchSyncUpdates", 1));
  cloud_.end_streams("SyncService/WatchSyncUpdates", grpc::StatusCode::OK);
  auto end = run(stream->next());
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
  {
    auto dropped = run(client::watch_sync_updates(store_, env()));
    ASSERT_TRUE(dropped);
    ASSERT_TRUE(cloud_.wait_for_open_streams("SyncService/WatchSyncUpdates", 1));
  }
  EXPECT_TRUE(cloud_.wait_for_closed("SyncService/WatchSyncUpdates"));
  EXPECT_TRUE(cloud_.calls("SyncService/WatchSyncUpdates").back().cancelled);
}

TEST_F(CloudCalls, TheBoundsCancelTheCallAtTheFakeAndEveryResendStillWaiting) {
  auto e = env();
  e.direct_bound = milliseconds(300);
  e.sync_bound = milliseconds(400);
  cloud_.script(kRequest, fake::hang());
  auto direct = run(client::request_vault_enrollment(store_, "dev", false, e));
  ASSERT_FALSE(direct);
  EXPECT_EQ(
      direct.error(),
      "request_vault_enrollment: code: 'Deadline expired before operation could complete', message: \"no "
      "answer from vantrel_server within 0s; gave up waiting\"");
  ASSERT_TRUE(cloud_.wait_for_closed(kRequest));
  EXPECT_TRUE(cloud_.calls(kRequest).front().cancelled);

  cloud_.script("SyncService/PullChanges", fake::hang());
  auto transport = vantrel_sync::transport::GrpcTransport::with_trace_id(store_, std::nullopt, e);
  auto pull = run(transport->pull_changes(pb::PullChangesRequest()));
  ASSERT_FALSE(pull);
  EXPECT_TRUE(
      pull.error().starts_with("pull_changes: code: 'Deadline expired before operation could complete'"))
      << pull.error();
  ASSERT_TRUE(cloud_.wait_for_closed("SyncService/PullChanges"));
  EXPECT_TRUE(cloud_.calls("SyncService/PullChanges").front().cancelled);

  // A refusal whose hinted wait outlasts the bound: the bound ends the wait and nothing more is sent.
  cloud_.script(kList, fake::busy(milliseconds(5000)));
  auto waiting = run(client::list_vault_enrollments(store_, e));
  ASSERT_FALSE(waiting);
  EXPECT_NE(waiting.error().find("no answer from vantrel_server"), std::string::npos);
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(cloud_.calls(kList).size(), 1u);
}

// A leftover switch in the environment once took the deadline off every attempt, so a hanging cloud
// held the call for ever: the bound holds whatever the environment holds.
TEST_F(CloudCalls, TheBoundHoldsWhateverTheEnvironmentHolds) {
  ::setenv("XNODL", "1", 1);
  auto e = env();
  e.direct_bound = milliseconds(300);
  cloud_.script(kRequest, fake::hang());
  auto direct = run(client::request_vault_enrollment(store_, "dev", false, e));
  ::unsetenv("XNODL");
  ASSERT_FALSE(direct);
  EXPECT_TRUE(direct.error().starts_with("request_vault_enrollment: code: 'Deadline expired"))
      << direct.error();
}

TEST_F(CloudCalls, TokensNoHeaderCanCarryFailWithThePartsTextAndTheProcessLives) {
  for (const std::string& bad : {std::string("abc\tdef"), std::string("caf\xc3\xa9")}) {
    auth::set_jwt_if_changed(*store_, bad);
    auto got = run(client::list_vault_enrollments(store_, env()));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "failed to build Authorization metadata for vantrel sync");
    auto verified = run(vantrel_sync::partner::rpc::verify_approval_token(store_, "p", "t", env()));
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error(), "failed to build Authorization metadata for vantrel sync");
  }
  EXPECT_TRUE(cloud_.calls().empty());
  // Even a caller that writes such a value itself gets an error, not an aborted process.
  auto sync = client::connect(cloud_.endpoint(), env());
  ASSERT_TRUE(sync);
  call::Request<pb::ListVaultEnrollmentsRequest> raw;
  raw.metadata.set("authorization", "Bearer caf\xc3\xa9");
  auto answer = run(sync->unary<pb::ListVaultEnrollmentsResponse>("ListVaultEnrollments", std::move(raw)));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, grpc::StatusCode::INTERNAL);
  EXPECT_TRUE(cloud_.calls().empty());
  // No token at all: the bare "not set" text, nothing sent.
  auth::set_jwt_if_changed(*store_, "");
  auto unset = run(client::list_vault_enrollments(store_, env()));
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error(), "vantrel sync JWT not set; desktop app must call SetVantrelSyncJwt first");
  EXPECT_TRUE(cloud_.calls().empty());
}

TEST_F(CloudCalls, PlainTextToAHostThatIsNotLoopbackIsRefusedBeforeAnyChannelIsMade) {
  int made = 0;
  client::CloudChannels recording([&made](client::EndpointConfig config) {
    ++made;
    return client::create_grpc_channel(std::move(config));
  });
  auto e = env();
  e.channels = &recording;
  ::setenv("VANTREL_SYNC_URI", "http://192.0.2.1", 1);
  auto sync = run(client::list_vault_enrollments(store_, e));
  ASSERT_FALSE(sync);
  EXPECT_TRUE(sync.error().starts_with(
      "connect vantrel_server sync: invalid VANTREL_SYNC_URI (plain text is allowed only to a loopback host"))
      << sync.error();
  auto partner = run(vantrel_sync::partner::rpc::verify_approval_token(store_, "p", "t", e));
  ASSERT_FALSE(partner);
  EXPECT_TRUE(partner.error().starts_with("connect vantrel_server partner: invalid VANTREL_SYNC_URI"))
      << partner.error();
  ::setenv("VANTREL_SYNC_URI", "https://", 1);
  auto nohost = run(client::request_vault_enrollment(store_, "d", true, e));
  ASSERT_FALSE(nohost);
  EXPECT_EQ(nohost.error(), "connect vantrel_server sync: invalid VANTREL_SYNC_URI (no host): https://");
  EXPECT_EQ(made, 0);
}

TEST_F(CloudCalls, UpdateRequiredAndTheTransportsHeaders) {
  cloud_.script("SyncService/PullChanges",
                fake::status(grpc::StatusCode::FAILED_PRECONDITION, "client too old",
                             {{"x-vantrel-min-client-version", "9"}}));
  auto transport = vantrel_sync::transport::GrpcTransport::with_trace_id(store_, "00000000000000ab", env());
  auto refused = run(transport->pull_changes(pb::PullChangesRequest()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "__VANTREL_UPDATE_REQUIRED__: pull_changes: client too old");
  EXPECT_EQ(vantrel_sync::update_required::update_required_message(refused.error()), "client too old");

  // The model: a push lands and a pull brings it back.
  pb::PushChangesRequest push;
  push.set_device_id("dev-a");
  push.add_writes()->mutable_upsert()->mutable_profile()->set_id("p1");
  auto pushed = run(transport->push_changes(push));
  ASSERT_TRUE(pushed) << pushed.error();
  ASSERT_EQ(pushed->results_size(), 1);
  EXPECT_EQ(pushed->results(0).success().new_revision(), 1u);
  auto pulled = run(transport->pull_changes(pb::PullChangesRequest()));
  ASSERT_TRUE(pulled) << pulled.error();
  ASSERT_EQ(pulled->upserts_size(), 1);
  EXPECT_EQ(pulled->upserts(0).profile().id(), "p1");
  // gRPC C++ 1.51 consumes `grpc-accept-encoding` itself and shows it to no caller, so the flag
  // stays false (it would change nothing: pushes go uncompressed either way).
  EXPECT_FALSE(transport->accepts_zstd());
  for (const auto& c : cloud_.calls()) {
    ASSERT_NE(c.header("trace_id"), nullptr) << c.method;
    EXPECT_EQ(*c.header("trace_id"), "00000000000000ab");
    EXPECT_EQ(c.header("grpc-encoding"), nullptr) << "pushes go uncompressed";
  }
}

TEST_F(CloudCalls, BrokenAnswersAreErrorsAndTheChannelStaysUsable) {
  cloud_.script(kList, fake::ok_without_message());
  cloud_.script(kList, fake::garbage());
  cloud_.script(kList, fake::oversized(client::kMaxMessageBytes + 1));
  cloud_.script(kList, fake::reset_stream());
  auto missing = run(client::list_vault_enrollments(store_, env()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "list_vault_enrollments: code: 'Internal error', message: \"Missing response message.\"");
  auto garbled = run(client::list_vault_enrollments(store_, env()));
  ASSERT_FALSE(garbled);
  EXPECT_NE(garbled.error().find("failed to decode Protobuf message"), std::string::npos) << garbled.error();
  auto huge = run(client::list_vault_enrollments(store_, env()));
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().starts_with("list_vault_enrollments: code: 'Some resource has been exhausted'"))
      << huge.error();
  auto reset = run(client::list_vault_enrollments(store_, env()));
  ASSERT_FALSE(reset);
  cloud_.script(kList, fake::reply(two_enrollments()));
  auto fine = run(client::list_vault_enrollments(store_, env()));
  ASSERT_TRUE(fine) << fine.error();
  EXPECT_EQ(fine->size(), 2u);
  EXPECT_EQ(channels_.keys().size(), 1u);
}

TEST_F(CloudCalls, PartnerVerificationAgainstTheModel) {
  cloud_.with_account("https://id.test|user-1", [](fake::Account& a) {
    a.grant("p1", "tok", pb::UNLOCK_REQUEST_KIND_TEMPORARY_DISABLE, 900);
  });
  auto valid = run(vantrel_sync::partner::rpc::verify_approval_token(store_, "p1", "tok", env()));
  ASSERT_TRUE(valid) << valid.error();
  EXPECT_TRUE(valid->valid());
  EXPECT_EQ(valid->kind(), pb::UNLOCK_REQUEST_KIND_TEMPORARY_DISABLE);
  EXPECT_EQ(valid->duration_seconds(), 900u);
  auto other = run(vantrel_sync::partner::rpc::verify_approval_token(store_, "p2", "tok", env()));
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->valid());
  auto req =
      cloud_.calls("PartnerService/VerifyApprovalToken").front().request_as<pb::VerifyApprovalTokenRequest>();
  EXPECT_EQ(req.profile_id(), "p1");
  EXPECT_EQ(req.approval_token(), "tok");
}

// TLS verified against SSL_CERT_FILE's roots only: the fake's test CA is trusted exactly when named.
TEST(CloudTls, AFakeWithATestCaIsAcceptedOnlyWhenSslCertFileNamesIt) {
  auto material = vantrel_daemon_shared::mtls_provision::generate_material();
  ASSERT_TRUE(material) << material.error().message;
  fake::FakeCloud::Options options;
  options.tls_cert_chain = material->server_cert;
  options.tls_private_key = material->server_key;
  fake::FakeCloud cloud(options);
  const auto ca =
      std::filesystem::temp_directory_path() / ("vantrel-test-ca-" + std::to_string(::getpid()) + ".pem");
  std::ofstream(ca) << material->ca_cert;
  vantrel_runtime::Runtime rt({.name = "cloud-tls", .worker_threads = 2});
  auto store = auth::new_store();
  auth::set_jwt_if_changed(*store, fake::make_test_token("i", "s", far_future()));
  ::setenv("VANTREL_SYNC_URI", cloud.endpoint().c_str(), 1);
  cloud.script_times(kList, 2, fake::reply(two_enrollments()));

  auto attempt = [&]() {
    client::CloudChannels channels;  // a fresh cache: the roots are read when a channel is made
    client::CallEnv e;
    e.channels = &channels;
    return rt.block_on(client::list_vault_enrollments(store, e));
  };
  ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
  auto trusted = attempt();
  ::unsetenv("SSL_CERT_FILE");
  auto system_roots = attempt();
  ::unsetenv("VANTREL_SYNC_URI");
  std::filesystem::remove(ca);
  ASSERT_TRUE(trusted) << trusted.error();
  EXPECT_EQ(trusted->size(), 2u);
  ASSERT_FALSE(system_roots);
  EXPECT_TRUE(system_roots.error().starts_with(
      "list_vault_enrollments: code: 'The service is currently unavailable'"))
      << system_roots.error();
  EXPECT_EQ(cloud.calls(kList).size(), 1u);
}

}  // namespace

namespace {

// A reply that comes in after the runtime awaiting it was destroyed (an in-process server and its
// client torn down mid-call) is dropped: it touches nothing of the gone runtime, and the process,
// with gRPC, goes on.
TEST(GrpcCallLifetime, AReplyAfterTheRuntimeIsGoneIsDropped) {
  namespace grpc_call = vantrel_sync::grpc_call;
  fake::FakeCloud cloud;
  cloud.script(kList, fake::delay(milliseconds(600), fake::reply(two_enrollments())));
  std::string target = cloud.endpoint();
  if (auto scheme = target.find("://"); scheme != std::string::npos) target.erase(0, scheme + 3);
  auto channel = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  const std::string path = "/vantrel_daemon_protobuf.SyncService/ListVaultEnrollments";
  // The call refers to its metadata and starts on the runtime's thread, after co_spawn has returned:
  // a temporary would be gone by then.
  const call::Metadata no_metadata;
  {
    vantrel_runtime::Runtime rt({.name = "gone-runtime", .worker_threads = 2});
    asio::co_spawn(asio::make_strand(rt.executor()),
                   grpc_call::unary_attempt(
                       channel, path, grpc_call::serialise(pb::ListVaultEnrollmentsRequest{}), no_metadata),
                   asio::detached);
    const auto until = std::chrono::steady_clock::now() + seconds(5);
    while (cloud.calls(kList).empty() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(milliseconds(10));
    ASSERT_EQ(cloud.calls(kList).size(), 1u);
  }                                                 // the runtime goes with the call in flight
  std::this_thread::sleep_for(milliseconds(1200));  // the reply has come and gone

  vantrel_runtime::Runtime again({.name = "next-runtime", .worker_threads = 1});
  cloud.script(kList, fake::reply(two_enrollments()));
  auto attempt = again.block_on(
      grpc_call::unary_attempt(channel, path, grpc_call::serialise(pb::ListVaultEnrollmentsRequest{}), {}));
  EXPECT_TRUE(attempt.ok()) << attempt.status.message;
}

}  // namespace
