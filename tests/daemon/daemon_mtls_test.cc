// The legacy TCP listener: mutual TLS with client certificates from the installation's CA; a client
// without a certificate, or with one from another CA, never gets an answer.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <utility>
#include <vector>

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

// Output and exit code of `argv` run as the user (uid, gid), with exactly the environment `env`.
std::pair<int, std::string> run_as_user(uid_t uid, gid_t gid, std::vector<std::string> argv,
                                        const std::map<std::string, std::string>& env) {
  std::string command = "/usr/bin/setpriv --reuid=" + std::to_string(uid) +
                        " --regid=" + std::to_string(gid) + " --clear-groups /usr/bin/env -i";
  for (const auto& [k, v] : env) command += " '" + k + "=" + v + "'";
  for (const auto& a : argv) command += " '" + a + "'";
  command += " 2>&1";
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {-1, "popen failed"};
  for (int c; (c = std::fgetc(pipe)) != EOF;) out.push_back(static_cast<char>(c));
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// An installed system: root provisioned the set and handed the installing user its client share
// only ("server.key" stays root's). The user's daemon listens on TCP under an identity of its own,
// and the user's desktop client, which reads only the client share, connects to it and is served.
TEST(MtlsDaemonInstalled, TheUsersListenerAndClientConnectOnASetRootProvisioned) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to provision the set and to become the user";
  const TestUser user = own_user();
  DaemonProcess daemon;
  ASSERT_EQ(::chmod(daemon.root()->path().c_str(), 0755), 0);
  mtls::ProvisionOptions as_root;
  as_root.running_as_root = [] { return true; };
  as_root.install_user = [&user](const fs::path&) { return std::optional<uid_t>(user.uid); };
  ASSERT_TRUE(mtls::ensure_provisioned_in(daemon.mtls_dir(), as_root));
  const int port = free_port();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  daemon.set_env("VANTREL_DAEMON_GRPC_ADDR", address);
  daemon.run_as(user.uid, user.gid);
  ASSERT_TRUE(daemon.start()) << daemon.output();

  const fs::path own = daemon.instance_dir() / "config" / mtls::kListenerIdentityDirName;
  struct stat key {};
  ASSERT_EQ(::stat((own / "server.key").c_str(), &key), 0) << daemon.output();
  EXPECT_EQ(key.st_uid, user.uid);
  EXPECT_EQ(key.st_mode & 07777, 0600u);
  struct stat set_key {};
  ASSERT_EQ(::stat((daemon.mtls_dir() / "server.key").c_str(), &set_key), 0);
  EXPECT_EQ(set_key.st_uid, 0u) << "the helper's key stays root's";

  const auto [code, out] =
      run_as_user(user.uid, user.gid, {vantrel_tests::daemon_binary_dir() + "/vantrel_test_tcp_client_probe"},
                  {{"GRPC_SERVER_ADDRESS", "https://" + address},
                   {"VANTREL_MTLS_DIR", daemon.mtls_dir().string()},
                   {"VANTREL_DAEMON_INSTANCE_DIR", daemon.instance_dir().string()},
                   {"HOME", (daemon.root()->path() / "home").string()},
                   {"VANTREL_OTEL", "0"},
                   {"VANTREL_ERROR_REPORTS", "0"}});
  EXPECT_EQ(code, 0) << out << daemon.output();
  EXPECT_NE(out.find("listed 0 profiles"), std::string::npos) << out;
  EXPECT_EQ(daemon.terminate(), 0);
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
