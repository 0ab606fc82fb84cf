#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <future>
#include <thread>

#include "daemon/server/testing/raw_call.h"
#include "platform/packet_filter/fake_packet_filter.h"
#include "platform/resolver/fake_system_resolver.h"
#include "privileged/server/consent_relay.h"
#include "privileged/server/request_layers.h"
#include "privileged/server/service.h"
#include "privileged/tests/server_harness.h"
#include "shared/daemon_shared/mtls_provision.h"

namespace vp = vantrel_privileged;
namespace pf = vantrel_platform::packet_filter;
namespace rs = vantrel_platform::resolver;
namespace pb = vantrel_daemon_protobuf;
namespace mtls = vantrel_daemon_shared::mtls_provision;
using namespace std::chrono_literals;

namespace {

using vantrel_privileged::testing::Harness;

}  // namespace

// The service over real mutual TLS: the install's client certificate is accepted, a client without
// one, or with one from another authority, is refused in the handshake.
TEST(PrivilegedService, RequiresTheInstallsClientCertificate) {
  auto mine = mtls::generate_material();
  auto other = mtls::generate_material();
  ASSERT_TRUE(mine && other);
  Harness h;
  vp::PrivilegedServiceImpl service(h.server, h.blocking);
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", mtls::server_credentials(*mine), &port);
  vp::privileged_router(builder, service);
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
  // The helper's own wall clock, which the daemon judges its locks on when its own strays.
  EXPECT_EQ(pong.unix_ms(), 1'000'000u);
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
    EXPECT_EQ(r.message(),
              "on this system the daemon ends blocked applications itself, so the root helper keeps no list "
              "of them");
  }
  {
    grpc::ClientContext ctx;
    pb::SetProtectedProcessesResponse r;
    ASSERT_TRUE(stub->SetProtectedProcesses(&ctx, {}, &r).ok());
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.message(),
              "on this system the daemon ends blocked applications itself, so the root helper keeps no list "
              "of protected processes");
  }
  {
    grpc::ClientContext ctx;
    pb::StartAppBlockerResponse r;
    ASSERT_TRUE(stub->StartAppBlocker(&ctx, {}, &r).ok());
    EXPECT_FALSE(r.running());
    EXPECT_EQ(r.message(),
              "on this system the daemon ends blocked applications itself, so the root helper runs no app "
              "blocker");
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

// A block list far above gRPC's 4 MiB default (a million names as one compound, about 16 MB) is
// taken whole over mutual TLS.
TEST(PrivilegedService, AMillionNamePolicyArrivesWhole) {
  auto material = mtls::generate_material();
  ASSERT_TRUE(material);
  Harness h;
  vp::PrivilegedServiceImpl service(h.server, h.blocking);
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", mtls::server_credentials(*material), &port);
  vp::privileged_router(builder, service);
  auto server = builder.BuildAndStart();
  ASSERT_TRUE(server);
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride("localhost");
  auto stub = pb::PrivilegedService::NewStub(grpc::CreateCustomChannel(
      "127.0.0.1:" + std::to_string(port), mtls::client_credentials(*material), args));

  std::string compound;
  compound.reserve(20 << 20);
  for (int i = 0; i < 1'000'000; ++i) {
    if (i) compound += '|';
    compound += "big" + std::to_string(i) + ".bench";
  }
  pb::ApplyDnsPolicyRequest request;
  request.add_dns_blocked_pipes(compound);
  ASSERT_GT(request.ByteSizeLong(), 4u << 20);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 120s);
  pb::ApplyDnsPolicyResponse response;
  auto status = stub->ApplyDnsPolicy(&ctx, request, &response);
  ASSERT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
  EXPECT_TRUE(response.ok());
  EXPECT_TRUE(h.server->would_block("big0.bench"));
  EXPECT_TRUE(h.server->would_block("www.big999999.bench"));
  EXPECT_FALSE(h.server->would_block("big1000000.bench"));
  server->Shutdown(std::chrono::system_clock::now());
}

// Requests decode with the strict decoder: a known field with another wire type fails the call
// instead of being skipped (skipped, this ApplyDnsPolicy would arrive empty and lift every block).
TEST(PrivilegedService, AMalformedRequestIsRefusedAndChangesNothing) {
  auto material = mtls::generate_material();
  ASSERT_TRUE(material);
  Harness h;
  vp::PrivilegedServiceImpl service(h.server, h.blocking);
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", mtls::server_credentials(*material), &port);
  vp::privileged_router(builder, service);
  auto server = builder.BuildAndStart();
  ASSERT_TRUE(server);
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride("localhost");
  auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                           mtls::client_credentials(*material), args);
  auto stub = pb::PrivilegedService::NewStub(channel);
  {
    grpc::ClientContext ctx;
    pb::ApplyDnsPolicyRequest request;
    request.add_dns_blocked_pipes("kept.test");
    pb::ApplyDnsPolicyResponse response;
    ASSERT_TRUE(stub->ApplyDnsPolicy(&ctx, request, &response).ok());
    ASSERT_TRUE(h.server->would_block("kept.test"));
  }
  auto raw = [&](const std::string& method, std::string bytes) {
    grpc::GenericStub generic(channel);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    grpc::Slice slice(std::move(bytes));
    grpc::ByteBuffer in(&slice, 1), out;
    std::promise<grpc::Status> done;
    generic.UnaryCall(&ctx, "/vantrel_daemon_protobuf.PrivilegedService/" + method, grpc::StubOptions(), &in,
                      &out, [&done](grpc::Status s) { done.set_value(std::move(s)); });
    return done.get_future().get();
  };
  struct Case {
    std::string method, bytes;
  } cases[] = {
      {"ApplyDnsPolicy", std::string("\x08\x01", 2)},          // field 1 (text) as a number
      {"ApplyDnsPolicy", std::string("\x12\x05\x08\x01", 4)},  // a map entry cut short
      {"Ping", std::string("\x0a\x00", 2)},                    // lock_held (a flag) as text
  };
  for (const auto& c : cases) {
    auto status = raw(c.method, c.bytes);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << c.method;
    EXPECT_TRUE(status.error_message().starts_with("failed to decode Protobuf message: "))
        << status.error_message();
  }
  // The event stream refuses a malformed request the same way, with the decoder's text; a
  // well-formed one (empty, or with a field this build does not know) opens and ends at once.
  for (const auto& [bytes, code] :
       {std::pair{std::string("\xff\xff\xff", 3), grpc::StatusCode::INVALID_ARGUMENT},
        std::pair{std::string("\x0a\x05x", 3), grpc::StatusCode::INVALID_ARGUMENT},
        std::pair{std::string(), grpc::StatusCode::OK},
        std::pair{std::string("\x08\x01", 2), grpc::StatusCode::OK}}) {
    vantrel_daemon_server::testing::RawOptions options;
    options.deadline = 10s;
    auto r = vantrel_daemon_server::testing::raw_call(
        channel, "/vantrel_daemon_protobuf.PrivilegedService/StreamBlockEvents", {bytes}, options);
    EXPECT_EQ(r.status.error_code(), code) << r.status.error_message();
    if (code != grpc::StatusCode::OK) {
      EXPECT_TRUE(r.status.error_message().starts_with("failed to decode Protobuf message: "))
          << r.status.error_message();
    }
    EXPECT_TRUE(r.messages.empty());
  }
  EXPECT_TRUE(h.server->would_block("kept.test"));
  EXPECT_FALSE(h.server->liveness().lock_held());
  // An empty request is a well-formed empty message.
  EXPECT_TRUE(raw("ClearDnsPolicy", "").ok());
  EXPECT_FALSE(h.server->would_block("kept.test"));
  server->Shutdown(std::chrono::system_clock::now());
}
