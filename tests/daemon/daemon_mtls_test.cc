// The legacy TCP listener: mutual TLS with client certificates from the installation's CA; a client
// without a certificate, or with one from another CA, never gets an answer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "profile_service.grpc.pb.h"
#include "shared/daemon_shared/mtls_provision.h"
#include "tests/daemon/daemon_process.h"

namespace vantrel_tests {
namespace {

namespace pb = vantrel_daemon_protobuf;
namespace mtls = vantrel_daemon_shared::mtls_provision;

// A refused client's write can meet a socket the other end has closed: the tests look for that
// error, which a SIGPIPE would turn into the test's end.
[[maybe_unused]] const bool kNoPipeSignal = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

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
    port = vantrel_tests::free_loopback_port();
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

// A TCP connection to the listener, or -1.
int connect_tcp(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the peer ends the connection within `within` (EOF or reset), reading and dropping
// whatever it sends before.
bool ends_within(int fd, std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  char buf[4096];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (::poll(&p, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
  return false;
}

constexpr char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// The client preface and an empty SETTINGS frame.
std::string h2_opening() {
  return std::string(kPreface, 24) + std::string("\0\0\0\x04\0\0\0\0\0", 9);
}

// A client of OpenSSL's own with the installation's client certificate, offering `alpn` (ALPN's wire
// form; empty: no ALPN at all). Whether the daemon answered its HTTP/2 opening with a frame.
bool served_with_alpn(int port, const mtls::MtlsMaterial& m, const std::string& alpn) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  auto pem = [](const std::string& text) {
    return BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  };
  BIO* b = pem(m.client_cert);
  X509* cert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  b = pem(m.client_key);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!alpn.empty())
    SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(alpn.data()),
                            static_cast<unsigned>(alpn.size()));
  const int fd = connect_tcp(port);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  bool served = false;
  if (SSL_connect(ssl) == 1) {
    const std::string opening = h2_opening();
    if (SSL_write(ssl, opening.data(), static_cast<int>(opening.size())) > 0) {
      char frame[9];
      served = SSL_read(ssl, frame, sizeof frame) > 0;
    }
  }
  ERR_clear_error();
  SSL_free(ssl);
  ::close(fd);
  SSL_CTX_free(ctx);
  return served;
}

// An HTTP/2 client over TLS with the installation's certificate that opens its connection and then
// says nothing more: the desktop application's channel at rest.
class IdleTlsClient {
 public:
  IdleTlsClient(int port, const mtls::MtlsMaterial& m) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    BIO* b = BIO_new_mem_buf(m.client_cert.data(), -1);
    X509* cert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    b = BIO_new_mem_buf(m.client_key.data(), -1);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    SSL_CTX_set_alpn_protos(ctx_, reinterpret_cast<const unsigned char*>("\x02h2"), 3);
    fd_ = connect_tcp(port);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    const std::string opening = h2_opening();
    ok_ = SSL_connect(ssl_) == 1 && SSL_write(ssl_, opening.data(), static_cast<int>(opening.size())) > 0;
    ERR_clear_error();
  }
  ~IdleTlsClient() {
    SSL_free(ssl_);
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  bool connected() const { return ok_; }
  // Whether the daemon still holds the connection: what it sent is read, and no end came.
  bool open() {
    char buf[4096];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (SSL_pending(ssl_) == 0 && ::poll(&p, 1, 0) == 0) return true;
      const int n = SSL_read(ssl_, buf, sizeof buf);
      ERR_clear_error();
      if (n <= 0) return false;
    }
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool ok_ = false;
};

// More idle connections than the relay carries: each new one takes the place of one that never made
// a call, as on the Unix socket, and the desktop application's channel is served among them.
TEST_F(MtlsDaemonTest, IdleConnectionsPastTheRelaysCapMakeWayForANewClient) {
  constexpr std::size_t kIdle = 140;      // past the relay's 128
  constexpr std::size_t kRelayCap = 128;  // request_watch::Relay::kMaxConnections
  std::vector<std::unique_ptr<IdleTlsClient>> idle;
  for (std::size_t i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<IdleTlsClient>(port, material));
    ASSERT_TRUE(idle.back()->connected()) << i << daemon.output();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // all read by the relay
  pb::ListProfilesResponse r;
  auto s = list(mtls::client_credentials(material), target, &r);
  EXPECT_TRUE(s.ok()) << s.error_message() << daemon.output();
  std::size_t still_open = 0;
  for (auto& c : idle) still_open += c->open() ? 1 : 0;
  EXPECT_LT(still_open, kRelayCap);
  EXPECT_GT(still_open, kRelayCap / 2);
}

// ALPN must settle on "h2": a client offering other protocols only, or none, is not served.
TEST_F(MtlsDaemonTest, AClientThatDoesNotOfferHttp2IsRefused) {
  const struct {
    const char* name;
    std::string alpn;
    bool served;
  } cases[] = {
      {"h2", std::string("\x02h2", 3), true},
      {"http/1.1 then h2", std::string("\x08http/1.1\x02h2", 12), true},
      {"http/1.1 only", std::string("\x08http/1.1", 9), false},
      {"no ALPN", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(served_with_alpn(port, material, c.alpn), c.served) << c.name;
  pb::ListProfilesResponse r;
  EXPECT_TRUE(list(mtls::client_credentials(material), target, &r).ok());
}

// Every refusal is closed and told at INFO once a minute at most, none at ERROR; the daemon serves on.
TEST_F(MtlsDaemonTest, RefusedClientsAreClosedAndLoggedOnceEachWithoutAnError) {
  const std::size_t logged_before = daemon.output().size();
  auto other = mtls::generate_material();
  ASSERT_TRUE(other);
  for (int round = 0; round < 2; ++round) {
    pb::ListProfilesResponse r;
    grpc::SslCredentialsOptions none;
    none.pem_root_certs = material.ca_cert;
    EXPECT_FALSE(list(grpc::SslCredentials(none), target, &r).ok());
    grpc::SslCredentialsOptions foreign = none;
    foreign.pem_cert_chain = other->client_cert;
    foreign.pem_private_key = other->client_key;
    EXPECT_FALSE(list(grpc::SslCredentials(foreign), target, &r).ok());
    // HTTP/2 without TLS.
    const int fd = connect_tcp(port);
    ASSERT_GE(fd, 0);
    const std::string opening = h2_opening();
    ASSERT_EQ(::send(fd, opening.data(), opening.size(), MSG_NOSIGNAL), static_cast<ssize_t>(opening.size()));
    EXPECT_TRUE(ends_within(fd, std::chrono::seconds(5)));
    ::close(fd);
    EXPECT_FALSE(served_with_alpn(port, material, std::string("\x08http/1.1", 9)));
  }
  pb::ListProfilesResponse r;
  ASSERT_TRUE(list(mtls::client_credentials(material), target, &r).ok()) << daemon.output();
  const std::string logged = daemon.output().substr(logged_before);
  for (const char* said :
       {"a TCP client without a client certificate was refused",
        "a TCP client whose certificate the installation's authority did not issue was refused",
        "a TCP client that does not speak TLS was refused",
        "a TCP client that does not offer HTTP/2 (ALPN h2) was refused"}) {
    std::size_t lines = 0;
    for (auto at = logged.find(said); at != std::string::npos; at = logged.find(said, at + 1)) ++lines;
    EXPECT_EQ(lines, 1u) << said << "\n" << logged;
  }
  std::istringstream lines(logged);
  for (std::string l; std::getline(lines, l);) {
    if (l.find("Failed to bind browser bridge") != std::string::npos) continue;
    EXPECT_EQ(l.find("ERROR"), std::string::npos) << l;
  }
}

// A handshake that does not finish is closed after 10 s, and not before.
TEST_F(MtlsDaemonTest, AStalledHandshakeIsClosedAfterTenSeconds) {
  const int fd = connect_tcp(port);
  ASSERT_GE(fd, 0);
  const std::string hello_start("\x16\x03\x01\x02\x00", 5);  // a record header, then nothing
  ASSERT_EQ(::send(fd, hello_start.data(), hello_start.size(), MSG_NOSIGNAL), 5);
  const auto opened = std::chrono::steady_clock::now();
  EXPECT_FALSE(ends_within(fd, std::chrono::seconds(8)));
  EXPECT_TRUE(ends_within(fd, std::chrono::seconds(12)));
  EXPECT_GE(std::chrono::steady_clock::now() - opened, std::chrono::seconds(10));
  ::close(fd);
  EXPECT_NE(daemon.output().find("a TCP client that did not finish its TLS handshake in time was closed"),
            std::string::npos);
  pb::ListProfilesResponse r;
  EXPECT_TRUE(list(mtls::client_credentials(material), target, &r).ok());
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
  const int port = vantrel_tests::free_loopback_port();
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

// An address another socket listens on ends the daemon with the bind's reason and the hint; it is
// never shared with the other listener.
TEST(MtlsDaemonStart, AnAddressInUseEndsTheDaemonWithTheBindText) {
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taken, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  DaemonProcess daemon;
  daemon.set_env("VANTREL_DAEMON_GRPC_ADDR", address);
  daemon.spawn();
  auto code = daemon.wait_exit();
  ::close(taken);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1);
  EXPECT_NE(
      daemon.console().find("Server failed to listen on TCP " + address + ": could not bind " + address +
                            ": Address already in use. For TCP, if the address is already in use"),
      std::string::npos)
      << daemon.console();
}

}  // namespace
}  // namespace vantrel_tests
