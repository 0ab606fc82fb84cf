// The legacy TCP listener: mutual TLS with client certificates from the installation's CA; a client
// without a certificate, or with one from another CA, never gets an answer.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "profile_service.grpc.pb.h"
#include "shared/daemon_shared/mtls_provision.h"
#include "tests/daemon/daemon_process.h"

namespace vantrel_tests {
namespace {

namespace pb = vantrel_daemon_protobuf;
namespace mtls = vantrel_daemon_shared::mtls_provision;

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

grpc::Status list(const std::shared_ptr<grpc::ChannelCredentials>& creds, const std::string& target,
                  pb::ListProfilesResponse* out) {
  grpc::ChannelArguments args;
  // The leaf certificates name the loopback service, not the numeric address.
  args.SetSslTargetNameOverride("localhost");
  auto channel = grpc::CreateCustomChannel(target, creds, args);
  auto client = pb::ProfileService::NewStub(channel);
  grpc::ClientContext ctx;
  // Long enough for a handshake on a loaded machine: a refused one ends at once with UNAVAILABLE.
  with_deadline(ctx, std::chrono::seconds(30));
  return client->ListProfiles(&ctx, pb::ListProfilesRequest(), out);
}

class MtlsDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port = free_port();
    target = "127.0.0.1:" + std::to_string(port);
    daemon.set_env("VANTREL_DAEMON_GRPC_ADDR", target);
    ASSERT_TRUE(daemon.start()) << daemon.output();
    auto loaded = mtls::load_in(daemon.mtls_dir());
    ASSERT_TRUE(loaded) << loaded.error().message << daemon.output();
    material = *loaded;
  }
  void TearDown() override {
    if (daemon.running()) daemon.terminate();
  }
  DaemonProcess daemon;
  int port = 0;
  std::string target;
  mtls::MtlsMaterial material;
};

TEST_F(MtlsDaemonTest, AClientWithTheInstallationsCertificateIsServed) {
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride("localhost");
  auto client = pb::ProfileService::NewStub(
      grpc::CreateCustomChannel(target, mtls::client_credentials(material), args));
  std::string id;
  {
    pb::CreateProfileRequest q;
    q.set_name("over TCP");
    q.mutable_rules()->add_blocked_websites("example.com");
    grpc::ClientContext ctx;
    with_deadline(ctx);
    pb::ProfileResponse r;
    auto s = client->CreateProfile(&ctx, q, &r);
    ASSERT_TRUE(s.ok()) << s.error_message() << daemon.output();
    id = r.profile().id();
  }
  {
    pb::SetProfileEnabledRequest q;
    q.set_id(id);
    q.set_enabled(true);
    grpc::ClientContext ctx;
    with_deadline(ctx);
    pb::SetProfileEnabledResponse r;
    ASSERT_TRUE(client->SetProfileEnabled(&ctx, q, &r).ok());
    EXPECT_TRUE(r.changed());
  }
  pb::ListProfilesResponse r;
  auto s = list(mtls::client_credentials(material), target, &r);
  EXPECT_TRUE(s.ok()) << s.error_message() << daemon.output();
  ASSERT_EQ(r.profiles_size(), 1);
  EXPECT_EQ(r.profiles(0).id(), id);
  EXPECT_TRUE(r.profiles(0).enabled());
  {
    pb::DeleteProfileRequest q;
    q.set_id(id);
    grpc::ClientContext ctx;
    with_deadline(ctx);
    pb::DeleteProfileResponse d;
    EXPECT_TRUE(client->DeleteProfile(&ctx, q, &d).ok());
  }
  // No Unix socket is claimed in TCP mode.
  EXPECT_FALSE(fs::exists(daemon.socket_path()));
  EXPECT_EQ(daemon.terminate(), 0);
}

TEST_F(MtlsDaemonTest, AClientWithoutACertificateIsRefused) {
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = material.ca_cert;
  pb::ListProfilesResponse r;
  auto s = list(grpc::SslCredentials(options), target, &r);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE) << s.error_message();
}

TEST_F(MtlsDaemonTest, AClientWithACertificateFromAnotherAuthorityIsRefused) {
  auto other = mtls::generate_material();
  ASSERT_TRUE(other);
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = material.ca_cert;
  options.pem_cert_chain = other->client_cert;
  options.pem_private_key = other->client_key;
  pb::ListProfilesResponse r;
  auto s = list(grpc::SslCredentials(options), target, &r);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE) << s.error_message();
}

TEST(MtlsDaemonStart, AHostNameInsteadOfAnAddressEndsTheDaemonWithTheParseText) {
  DaemonProcess daemon;
  daemon.set_env("VANTREL_DAEMON_GRPC_ADDR", "localhost:50051");
  daemon.spawn();
  auto code = daemon.wait_exit();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1);
  EXPECT_NE(
      daemon.console().find("VANTREL_DAEMON_GRPC_ADDR: invalid socket address (use e.g. 127.0.0.1:50051): "),
      std::string::npos)
      << daemon.console();
}

}  // namespace
}  // namespace vantrel_tests
