#include "privileged/server/privileged_server.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <thread>

#include "platform/packet_filter/fake_packet_filter.h"
#include "platform/resolver/fake_system_resolver.h"
#include "privileged/server/consent_relay.h"
#include "privileged/server/service.h"
#include "shared/daemon_shared/mtls_provision.h"

namespace vp = vantrel_privileged;
namespace pf = vantrel_platform::packet_filter;
namespace rs = vantrel_platform::resolver;
namespace pb = vantrel_daemon_protobuf;
namespace mtls = vantrel_daemon_shared::mtls_provision;
using namespace std::chrono_literals;

namespace {

struct Harness {
  asio::io_context io;
  asio::thread_pool blocking{2};
  asio::thread_pool learning{1};
  std::shared_ptr<pf::FakePacketFilter> filter = std::make_shared<pf::FakePacketFilter>();
  std::shared_ptr<rs::FakeSystemResolver> resolver = std::make_shared<rs::FakeSystemResolver>();
  std::atomic<std::uint64_t> now_ms{1'000'000};
  std::shared_ptr<vp::PrivilegedServer> server;

  Harness() {
    vp::HelperSettings s;
    s.grpc_addr_text = "127.0.0.1:0";
    s.dns_bind = *vp::parse_socket_address("127.0.0.1:0");
    s.dns_upstream = *vp::parse_socket_address("127.0.0.1:9");
    s.priming_names = {"vantrel.app"};
    server = std::make_shared<vp::PrivilegedServer>(s, vp::ServerDeps{io.get_executor(),
                                                                      blocking.get_executor(),
                                                                      learning.get_executor(),
                                                                      filter,
                                                                      resolver,
                                                                      [this] { return now_ms.load(); },
                                                                      {}});
  }
  ~Harness() {
    io.stop();
    blocking.join();
    learning.join();
  }
};

}  // namespace

TEST(Watchdog, ReleasesAfterSilenceUnlessALockIsHeld) {
  Harness h;
  auto& live = h.server->liveness();
  int restores = 0;
  auto restore = [&] { ++restores; };

  // Never stamped: nothing, however long.
  h.now_ms += 10'000'000;
  live.watchdog_tick(restore);
  EXPECT_EQ(restores, 0);

  h.server->ping(false);
  h.server->apply_dns_policy({"blocked.example"}, {{"a.example", "b.example"}});
  EXPECT_TRUE(h.server->would_block("blocked.example"));
  h.now_ms += 35'000;  // exactly the limit: not stale
  live.watchdog_tick(restore);
  EXPECT_EQ(restores, 0);
  h.now_ms += 1;
  live.watchdog_tick(restore);
  EXPECT_EQ(restores, 1);
  EXPECT_FALSE(h.server->would_block("blocked.example"));
  EXPECT_FALSE(live.policy_active());
  int flushes = h.resolver->flushes.load();
  h.now_ms += 10'000;
  live.watchdog_tick(restore);  // every silent tick restores; the policy is already clear
  EXPECT_EQ(restores, 2);
  EXPECT_EQ(h.resolver->flushes.load(), flushes);

  // With a lock held the daemon's enforcement stays, however long the silence.
  h.server->ping(true);
  h.server->apply_dns_policy({"blocked.example"}, {});
  h.now_ms += 3'600'000;
  live.watchdog_tick(restore);
  live.watchdog_tick(restore);
  EXPECT_EQ(restores, 2);
  EXPECT_TRUE(h.server->would_block("blocked.example"));
  // Lock released in the last ping, then silence: restored.
  h.server->ping(false);
  h.now_ms += 35'001;
  live.watchdog_tick(restore);
  EXPECT_EQ(restores, 3);
}

TEST(PrivilegedServer, DnsPolicyIsReplacedWhole) {
  Harness h;
  EXPECT_TRUE(h.server->apply_dns_policy({"", "x.example|y.example"}, {}).ok);
  EXPECT_TRUE(h.server->liveness().policy_active());
  EXPECT_TRUE(h.server->would_block("y.example"));
  EXPECT_TRUE(h.server->apply_dns_policy({"z.example"}, {}).ok);
  EXPECT_FALSE(h.server->would_block("y.example"));
  EXPECT_TRUE(h.server->apply_dns_policy({}, {}).ok);
  EXPECT_FALSE(h.server->liveness().policy_active());
  // An empty entry still counts as a policy.
  h.server->apply_dns_policy({""}, {});
  EXPECT_TRUE(h.server->liveness().policy_active());
}

TEST(PrivilegedServer, RestoreAllReportsAFailedLowering) {
  Harness h;
  auto raised = h.server->block_internet();
  EXPECT_TRUE(h.server->gate().is_internet_blocked());
  (void)raised;
  h.filter->failures["remove"] = "nft -f - failed: Operation not permitted";
  auto answer = h.server->restore_all();
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.message, "nft -f - failed: Operation not permitted");
  h.filter->failures.clear();
  auto again = h.server->restore_all();
  EXPECT_TRUE(again.ok);
  EXPECT_FALSE(again.message);
  EXPECT_FALSE(h.filter->kernel.present);
}

TEST(PrivilegedServer, BlockInternetReportsRaiseAndProxyErrors) {
  Harness h;
  h.filter->failures["inspect"] = "nft unreadable";
  auto failed = h.server->block_internet();
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.message, "nft unreadable");
  EXPECT_FALSE(h.server->dns_proxy_status().first);  // the proxy is not tried
  h.filter->failures.clear();

  // The proxy starts on an ephemeral port; the switch is up and nothing else is reported.
  auto ok = h.server->block_internet();
  EXPECT_TRUE(ok.ok) << ok.message.value_or("");
  EXPECT_TRUE(h.server->dns_proxy_status().first);
  EXPECT_TRUE(h.server->gate().is_internet_blocked());
  EXPECT_TRUE(h.server->unblock_internet().ok);
  EXPECT_FALSE(h.server->gate().is_internet_blocked());
}

TEST(ConsentRelay, KeysOpenAndClose) {
  vp::consent_relay::RelayedConsent c;
  std::string key(32, 'a');
  vp::consent_relay::renew(c, vp::consent_relay::decode_relay_value(key), 1000);
  EXPECT_EQ(c.relayed_until.load(), 1000 + 1 + 60000u);
  // Upper case and surrounding blanks are the same key.
  vp::consent_relay::renew(c, vp::consent_relay::decode_relay_value("  " + std::string(32, 'A') + " "), 2000);
  EXPECT_EQ(c.relayed_until.load(), 2000 + 1 + 60000u);
  for (std::string bad :
       {std::string(30, 'a'), std::string(33, 'a'), std::string(31, 'a') + "g", std::string(32, 'b')}) {
    vp::consent_relay::renew(c, vp::consent_relay::decode_relay_value(bad), 3000);
    EXPECT_EQ(c.relayed_until.load(), 0u) << bad;
  }
  vp::consent_relay::renew(c, std::nullopt, 3000);
  EXPECT_EQ(c.relayed_until.load(), 0u);
  EXPECT_EQ(*c.expected_key(), std::vector<std::uint8_t>(16, 0xAA));
}

// The service over real mutual TLS: the install's client certificate is accepted, a client without
// one, or with one from another authority, is refused in the handshake.
TEST(PrivilegedService, RequiresTheInstallsClientCertificate) {
  auto mine = mtls::generate_material();
  auto other = mtls::generate_material();
  ASSERT_TRUE(mine && other);
  Harness h;
  vp::PrivilegedServiceImpl service(h.server, h.blocking.get_executor(), nullptr);
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", mtls::server_credentials(*mine), &port);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  ASSERT_TRUE(server);
  ASSERT_GT(port, 0);
  std::string target = "127.0.0.1:" + std::to_string(port);

  auto call_ping = [&](std::shared_ptr<grpc::ChannelCredentials> creds) {
    grpc::ChannelArguments args;
    args.SetSslTargetNameOverride("localhost");
    auto stub = pb::PrivilegedService::NewStub(grpc::CreateCustomChannel(target, creds, args));
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 5s);
    pb::PingPrivilegedRequest req;
    req.set_lock_held(true);
    pb::PingPrivilegedResponse resp;
    auto status = stub->Ping(&ctx, req, &resp);
    return std::make_pair(status, resp);
  };

  auto [ok_status, pong] = call_ping(mtls::client_credentials(*mine));
  ASSERT_TRUE(ok_status.ok()) << ok_status.error_message();
  EXPECT_EQ(pong.message(), "pong");
  EXPECT_EQ(pong.instance_id(), h.server->instance_id());
  EXPECT_FALSE(pong.has_app_control());
  EXPECT_TRUE(h.server->liveness().lock_held());

  grpc::SslCredentialsOptions no_cert;
  no_cert.pem_root_certs = mine->ca_cert;
  EXPECT_FALSE(call_ping(grpc::SslCredentials(no_cert)).first.ok());

  grpc::SslCredentialsOptions foreign;
  foreign.pem_root_certs = mine->ca_cert;
  foreign.pem_cert_chain = other->client_cert;
  foreign.pem_private_key = other->client_key;
  EXPECT_FALSE(call_ping(grpc::SslCredentials(foreign)).first.ok());

  // The refusals did not stop the listener.
  EXPECT_TRUE(call_ping(mtls::client_credentials(*mine)).first.ok());

  // The app-blocking methods refuse with their fixed texts; the event stream ends at once.
  auto stub =
      pb::PrivilegedService::NewStub(grpc::CreateCustomChannel(target, mtls::client_credentials(*mine), [] {
        grpc::ChannelArguments a;
        a.SetSslTargetNameOverride("localhost");
        return a;
      }()));
  {
    grpc::ClientContext ctx;
    pb::SetAppBlacklistResponse r;
    ASSERT_TRUE(stub->SetAppBlacklist(&ctx, {}, &r).ok());
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.message(), "app-blocking via the privileged helper is Linux-only");
  }
  {
    grpc::ClientContext ctx;
    auto reader = stub->StreamBlockEvents(&ctx, {});
    pb::BlockEventNotice n;
    EXPECT_FALSE(reader->Read(&n));
    EXPECT_TRUE(reader->Finish().ok());
  }
  {
    grpc::ClientContext ctx;
    pb::RestoreAllResponse r;
    ASSERT_TRUE(stub->RestoreAll(&ctx, {}, &r).ok());
    EXPECT_TRUE(r.ok());
    EXPECT_FALSE(r.has_message());
  }
  server->Shutdown(std::chrono::system_clock::now());
}
