#include "shared/daemon_shared/mtls_provision.h"

#include <grp.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "shared/daemon_shared/tests/temp_dir.h"
#include "shared/types/telemetry/dispatch.h"

namespace vantrel_daemon_shared::mtls_provision {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

ProvisionOptions as_user() {
  ProvisionOptions o;
  o.running_as_root = [] { return false; };
  o.trusted_dir_owner = [](uid_t, bool) { return true; };
  return o;
}

X509* parse(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

uid_t owner_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_uid;
}

TEST(MtlsProvisionTest, ProvisionsAVerifiedSetOnce) {
  TempDir tmp;
  const auto dir = tmp / "mtls";
  auto m = ensure_provisioned_in(dir, as_user());
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_TRUE(verify(*m));
  for (auto [name, mode] : {std::pair{"ca.crt", 0644},
                            {"server.crt", 0644},
                            {"server.key", 0600},
                            {"client.crt", 0644},
                            {"client.key", 0600}}) {
    EXPECT_EQ(mode_of(dir / name), static_cast<mode_t>(mode)) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / ".provision.lock"));
  EXPECT_TRUE(m->server_key.starts_with("-----BEGIN PRIVATE KEY-----"));

  auto again = ensure_provisioned_in(dir, as_user());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ca_cert, m->ca_cert) << "a verified set is never replaced";
}

TEST(MtlsProvisionTest, CertificateProperties) {
  auto m = generate_material();
  ASSERT_TRUE(m);
  X509* ca = parse(m->ca_cert);
  X509* server = parse(m->server_cert);
  X509* client = parse(m->client_cert);
  ASSERT_TRUE(ca && server && client);

  EXPECT_EQ(X509_check_host(server, "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(server, "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(server, "::1", 0), 1);
  EXPECT_NE(X509_check_host(server, "example.com", 0, 0, nullptr), 1);
  EXPECT_NE(X509_check_ip_asc(server, "127.0.0.2", 0), 1);
  EXPECT_EQ(X509_check_ca(ca), 1);
  EXPECT_EQ(X509_check_ca(server), 0);
  EXPECT_EQ(X509_check_purpose(server, X509_PURPOSE_SSL_SERVER, 0), 1);
  EXPECT_EQ(X509_check_purpose(client, X509_PURPOSE_SSL_CLIENT, 0), 1);
  EXPECT_NE(X509_check_purpose(client, X509_PURPOSE_SSL_SERVER, 0), 1);

  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(ca), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "Vantrel Per-Install CA");
  X509_NAME_get_text_by_NID(X509_get_subject_name(client), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "vantrel-client");
  const ASN1_INTEGER* serial = X509_get0_serialNumber(server);
  EXPECT_LE(serial->length, 20);
  EXPECT_EQ(serial->type, V_ASN1_INTEGER) << "top bit cleared: never negative";

  int day = 0, sec = 0;
  ASSERT_EQ(ASN1_TIME_diff(&day, &sec, X509_get0_notBefore(ca), X509_get0_notAfter(ca)), 1);
  EXPECT_GT(day, 365 * 2000);
  X509_free(ca);
  X509_free(server);
  X509_free(client);
}

TEST(MtlsProvisionTest, UnusableMaterialIsReplaced) {
  TempDir tmp;
  const auto dir = tmp / "mtls";
  const auto first = *ensure_provisioned_in(dir, as_user());

  // A missing key: a whole new set from a new authority.
  std::filesystem::remove(dir / "client.key");
  auto second = ensure_provisioned_in(dir, as_user());
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_NE(second->ca_cert, first.ca_cert);

  // Garbage, a leaf from another authority, or a key of another certificate: the same.
  const auto other = *generate_material();
  for (auto [name, text] : {std::pair{"server.crt", std::string("garbage")},
                            {"server.crt", other.server_cert},
                            {"client.key", other.client_key},
                            {"ca.crt", other.ca_cert}}) {
    const auto before = *load_in(dir);
    write_text(dir / name, text);
    auto m = ensure_provisioned_in(dir, as_user());
    ASSERT_TRUE(m) << name << ": " << m.error().message;
    EXPECT_NE(m->ca_cert, before.ca_cert) << name;
    EXPECT_TRUE(verify(*load_in(dir)));
  }
}

TEST(MtlsProvisionTest, StaleLockIsTakenOverAfterTheWait) {
  TempDir tmp;
  const auto dir = tmp / "mtls";
  std::filesystem::create_directories(dir);
  write_text(dir / ".provision.lock", "");
  ProvisionOptions o = as_user();
  o.poll_interval = std::chrono::milliseconds(5);
  o.poll_attempts = 20;
  const auto start = std::chrono::steady_clock::now();
  auto m = ensure_provisioned_in(dir, o);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_GE(waited, std::chrono::milliseconds(90));
  EXPECT_FALSE(std::filesystem::exists(dir / ".provision.lock"));
}

TEST(MtlsProvisionTest, ClientShareIsVerified) {
  TempDir tmp;
  auto full = ensure_provisioned_in(tmp.path(), as_user());
  ASSERT_TRUE(full) << full.error().message;
  auto client = load_client_in(tmp.path(), as_user());
  ASSERT_TRUE(client) << client.error().message;
  EXPECT_EQ(client->ca_cert, full->ca_cert);
  EXPECT_EQ(client->client_cert, full->client_cert);
  EXPECT_TRUE(client->server_cert.empty() && client->server_key.empty());
  // A client key of another set does not match the client certificate.
  write_text(tmp / "client.key", generate_material()->client_key);
  auto mismatched = load_client_in(tmp.path(), as_user());
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(mismatched.error().message, "client.key does not match client.crt");
}

TEST(MtlsProvisionTest, LoadReportsTheFirstMissingFile) {
  TempDir tmp;
  auto r = load_in(tmp.path());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("read mtls file " + (tmp / "ca.crt").string() + ": "))
      << r.error().message;
}

TEST(MtlsProvisionTest, RootKeepsTheDirectoryAndHandsFilesOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
  TempDir tmp;
  const auto dir = tmp / "mtls";
  ProvisionOptions o;
  o.running_as_root = [] { return true; };
  o.install_user = [](const std::filesystem::path&) { return std::optional<uid_t>(4242); };
  auto m = ensure_provisioned_in(dir, o);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(owner_of(dir), 0u) << "the directory stays root's";
  EXPECT_EQ(mode_of(dir) & 022, 0u);
  // Only the client's pair is the daemon's; the authority and the helper's own pair stay root's and
  // writable by nobody else.
  struct Want {
    const char* name;
    uid_t owner;
    mode_t mode;
  };
  for (const Want& w : {Want{"ca.crt", 0, 0644}, Want{"server.crt", 0, 0644}, Want{"server.key", 0, 0600},
                        Want{"client.crt", 4242, 0644}, Want{"client.key", 4242, 0600}}) {
    EXPECT_EQ(owner_of(dir / w.name), w.owner) << w.name;
    EXPECT_EQ(mode_of(dir / w.name), w.mode) << w.name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "ca.key")) << "the authority's key is never stored";

  // No installing user found: material stays root-owned.
  TempDir tmp2;
  o.install_user = [](const std::filesystem::path&) { return std::optional<uid_t>(); };
  ASSERT_TRUE(ensure_provisioned_in(tmp2 / "mtls", o));
  EXPECT_EQ(owner_of(tmp2 / "mtls/server.key"), 0u);
}

// The installing user's daemon is a client of the helper: from a set root provisioned it can read the
// authority and its own pair, and nothing of the helper's key.
TEST(MtlsProvisionTest, TheInstallingUserLoadsTheClientShareOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to provision for another user";
  constexpr uid_t kUser = 65534;
  TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  const auto dir = tmp / "mtls";
  ProvisionOptions o;
  o.running_as_root = [] { return true; };
  o.install_user = [kUser](const std::filesystem::path&) { return std::optional<uid_t>(kUser); };
  auto full = ensure_provisioned_in(dir, o);
  ASSERT_TRUE(full) << full.error().message;
  const std::string server_key_error = "read mtls file " + (dir / "server.key").string() + ": ";

  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kUser) != 0 || ::setuid(kUser) != 0) std::_Exit(2);
        auto client = load_client_in(dir);
        auto everything = load_in(dir);
        const bool ok = client && client->client_key == full->client_key && client->server_key.empty() &&
                        !everything && everything.error().message.starts_with(server_key_error);
        std::fprintf(stderr, "%s\n", client ? "client loaded" : client.error().message.c_str());
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "client loaded");
}

// The daemon's TCP listener on a set root provisioned: the user holds the client share only, so the
// listener serves under an identity of the user's own (issued once, kept 0600), still requires the
// set's client certificate, and the client, trusting both authorities, connects to it.
TEST(MtlsProvisionTest, AListenerTheUserRunsOnARootSetHasItsOwnIdentityAndTheClientConnects) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to provision for another user";
  constexpr uid_t kUser = 65534;
  TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  const auto dir = tmp / "mtls";
  ProvisionOptions o;
  o.running_as_root = [] { return true; };
  o.install_user = [kUser](const std::filesystem::path&) { return std::optional<uid_t>(kUser); };
  auto full = ensure_provisioned_in(dir, o);
  ASSERT_TRUE(full) << full.error().message;
  const auto home = tmp / "home";
  std::filesystem::create_directories(home);
  ASSERT_EQ(::chown(home.c_str(), kUser, kUser), 0);
  ASSERT_EQ(::chmod(home.c_str(), 0700), 0);
  const auto own = home / "config" / "tcp-listener";

  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kUser) != 0 || ::setuid(kUser) != 0) std::_Exit(2);
        auto say = [](const char* what) {
          std::fprintf(stderr, "%s\n", what);
          std::_Exit(1);
        };
        auto listener = listener_material_in(dir, own);
        if (!listener) say(listener.error().message.c_str());
        if (listener->server_key == full->server_key || listener->ca_cert != full->ca_cert)
          say("the listener does not serve under its own identity beside the set's authority");
        if (mode_of(own / "server.key") != 0600 || mode_of(own) != 0700) say("the identity is not private");
        auto again = listener_material_in(dir, own);
        if (!again || again->server_key != listener->server_key) say("the identity was issued anew");

        int port = 0;
        grpc::CallbackGenericService nothing_served;  // the handshake is what is tried
        grpc::ServerBuilder builder;
        builder.RegisterCallbackGenericService(&nothing_served);
        builder.AddListeningPort("127.0.0.1:0", server_credentials(*listener), &port);
        auto server = builder.BuildAndStart();
        if (!server || port == 0) say("the listener did not start");
        auto client = load_client_in(dir);
        if (!client) say(client.error().message.c_str());
        auto connects = [port](const std::string& roots, const std::string& key, const std::string& cert) {
          grpc::SslCredentialsOptions tls;
          tls.pem_root_certs = roots;
          tls.pem_private_key = key;
          tls.pem_cert_chain = cert;
          grpc::ChannelArguments args;
          args.SetSslTargetNameOverride("localhost");
          auto channel =
              grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::SslCredentials(tls), args);
          // Until the first attempt is decided: ready, or a failed handshake (no waiting for retries).
          const auto limit = std::chrono::system_clock::now() + std::chrono::seconds(30);
          for (auto state = channel->GetState(true); state != GRPC_CHANNEL_READY;
               state = channel->GetState(true)) {
            if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || !channel->WaitForStateChange(state, limit))
              return false;
          }
          return true;
        };
        const std::string roots = listener_trust_roots(*client, own);
        if (!connects(roots, client->client_key, client->client_cert)) say("the client did not connect");
        // The peer is still authenticated: without the set's client certificate there is no connection.
        if (connects(roots, "", "")) say("a client without a certificate connected");
        if (connects(client->ca_cert, client->client_key, client->client_cert))
          say("a client trusting the set's authority alone connected");
        server->Shutdown(std::chrono::system_clock::now());
        std::fprintf(stderr, "connected\n");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "connected");
}

// Where the user provisioned the set itself, the listener serves with the set's own server pair and
// the client trusts the set's authority alone.
TEST(MtlsProvisionTest, AListenerOnASetOfTheUsersOwnServesWithTheSet) {
  TempDir tmp;
  const auto dir = tmp / "mtls";
  const auto own = tmp / "config" / "tcp-listener";
  auto listener = listener_material_in(dir, own, as_user());
  ASSERT_TRUE(listener) << listener.error().message;
  auto full = load_in(dir, as_user());
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(listener->server_key, full->server_key);
  EXPECT_FALSE(std::filesystem::exists(own));
  EXPECT_EQ(listener_trust_roots(*full, own, as_user()), full->ca_cert);
}

// Every event as "message key=value ...", one a line.
class EventLines final : public vantrel_types::logging::Sink {
 public:
  explicit EventLines(std::string& out) : out_(out) {}
  bool enabled(vantrel_types::logging::Level, std::string_view, bool, std::string_view) const override {
    return true;
  }
  std::uint8_t most_verbose() const override { return 0; }
  void on_event(const vantrel_types::logging::Event& e) override {
    out_ += std::string(e.message);
    for (const auto& f : e.fields)
      out_ += " " + std::string(f.key) + "=" + vantrel_types::logging::field_value_text(f.value);
    out_ += "\n";
  }

 private:
  std::string& out_;
};

// A hand-over the system refuses is logged under its own text, with the path and the error, and the
// file is still written, owned by the writer.
TEST(MtlsProvisionTest, ARefusedHandOverIsLoggedAndTheFileWrittenAnyway) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  constexpr uid_t kWriter = 65534;
  TempDir tmp;
  ASSERT_EQ(::chown(tmp.path().c_str(), kWriter, kWriter), 0);
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  const auto dir = tmp / "mtls";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kWriter) != 0 || ::setuid(kWriter) != 0) std::_Exit(2);
        std::string log;
        std::vector<std::unique_ptr<vantrel_types::logging::Sink>> sinks;
        sinks.push_back(std::make_unique<EventLines>(log));
        vantrel_types::logging::replace_dispatcher_for_test(
            std::make_unique<vantrel_types::logging::Dispatcher>(std::move(sinks)));
        ProvisionOptions o;
        o.running_as_root = [] { return true; };  // as root would, but without the right to chown
        o.install_user = [](const std::filesystem::path&) { return std::optional<uid_t>(4242); };
        o.trusted_dir_owner = [](uid_t, bool) { return true; };
        auto m = ensure_provisioned_in(dir, o);
        vantrel_types::logging::replace_dispatcher_for_test(nullptr);
        std::fprintf(stderr, "%s", log.c_str());
        const bool ok = m && owner_of(dir / "client.key") == kWriter && mode_of(dir / "client.key") == 0600;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      "mtls provisioning: chown to install user failed path=[^ ]*/mtls/client.crt error=");
}

// The two steps that name a path say which one failed.
TEST(MtlsProvisionTest, AFailedWriteNamesItsStep) {
  struct Case {
    const char* blocker;  // a directory planted here makes the step fail
    std::string expected_prefix;
  };
  const std::string staged = ".ca.crt." + std::to_string(::getpid()) + ".tmp";
  for (const Case& c : {Case{"blocker-at-staged", "open "}, Case{"blocker-at-target", "rename into "}}) {
    TempDir tmp;
    const auto dir = tmp / "mtls";
    std::filesystem::create_directories(dir);
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    const bool at_staged = std::string_view(c.blocker) == "blocker-at-staged";
    const auto blocked = dir / (at_staged ? staged : std::string("ca.crt"));
    std::filesystem::create_directories(blocked / "inside");
    auto r = provision_set(dir, as_user());
    ASSERT_FALSE(r) << c.blocker;
    EXPECT_TRUE(r.error().message.starts_with(c.expected_prefix + blocked.string() + ": "))
        << r.error().message;
  }
}

TEST(MtlsProvisionTest, RootRefusesADirectoryOthersControl) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
  ProvisionOptions o;
  o.running_as_root = [] { return true; };
  o.install_user = [](const std::filesystem::path&) { return std::optional<uid_t>(); };

  TempDir foreign;
  ASSERT_EQ(::chown(foreign.path().c_str(), 4242, 4242), 0);
  auto r = ensure_provisioned_in(foreign.path(), o);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("owned by uid 4242"), std::string::npos) << r.error().message;
  EXPECT_FALSE(std::filesystem::exists(foreign / "ca.crt"));

  TempDir open_dir;
  ::chmod(open_dir.path().c_str(), 0777);
  r = ensure_provisioned_in(open_dir.path(), o);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("mode 777 is writable by other users"), std::string::npos)
      << r.error().message;

  // A link to a directory is not followed.
  TempDir real;
  TempDir holder;
  std::filesystem::create_directory_symlink(real.path(), holder / "link");
  r = ensure_provisioned_in(holder / "link", o);
  ASSERT_FALSE(r);
  EXPECT_FALSE(std::filesystem::exists(real / "ca.crt"));
}

// Whoever runs the process, a material directory that group or others can write is refused, for
// provisioning and for loading alike. The child drops root first when the test runs as root, so the real
// identity checks (no seams) are the ones that decide.
TEST(MtlsProvisionTest, ADirectoryOthersCanWriteIsRefusedWithoutRoot) {
  constexpr uid_t kNobody = 65534;
  TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  const auto open_dir = tmp / "mtls";
  ASSERT_TRUE(std::filesystem::create_directory(open_dir));
  ASSERT_EQ(::chmod(open_dir.c_str(), 0777), 0);
  const uid_t user = ::geteuid() == 0 ? kNobody : ::geteuid();
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(open_dir.c_str(), user, static_cast<gid_t>(-1)), 0);
  }
  // A complete, valid set planted by someone else: it must not be trusted either.
  {
    ProvisionOptions o = as_user();
    TempDir staging;
    auto m = ensure_provisioned_in(staging.path(), o);
    ASSERT_TRUE(m) << m.error().message;
    for (const char* name : {"ca.crt", "server.crt", "server.key", "client.crt", "client.key"}) {
      std::filesystem::copy_file(staging / name, open_dir / name);
      ::chmod((open_dir / name).c_str(), 0644);
    }
  }
  const std::string want = "refusing mtls dir " + open_dir.string() + ": mode 777 is writable by other users";

  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
          std::fprintf(stderr, "could not drop privileges\n");
          std::_Exit(2);
        }
        auto provisioned = ensure_provisioned_in(open_dir);
        auto loaded = load_in(open_dir);
        const bool refused =
            !provisioned && !loaded && provisioned.error().message == want && loaded.error().message == want;
        std::fprintf(stderr, "%s\n", provisioned ? "provisioned" : provisioned.error().message.c_str());
        std::_Exit(refused ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "mode 777 is writable by other users");
}

TEST(MtlsProvisionTest, MissingFoldersAreCreatedWithoutGroupOrOtherWrite) {
  TempDir tmp;
  const auto dir = tmp / "state" / "vantrel" / "mtls";
  const mode_t old_mask = ::umask(0);
  auto m = ensure_provisioned_in(dir, as_user());
  ::umask(old_mask);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(mode_of(tmp / "state"), 0755u);
  EXPECT_EQ(mode_of(tmp / "state" / "vantrel"), 0755u);
  EXPECT_EQ(mode_of(dir), 0755u);
}

TEST(MtlsProvisionTest, LoadChecksTheDirectoryAsProvisioningDoes) {
  TempDir tmp;
  ASSERT_TRUE(ensure_provisioned_in(tmp.path(), as_user()));
  EXPECT_TRUE(load_in(tmp.path(), as_user()));
  ::chmod(tmp.path().c_str(), 0770);
  auto r = load_in(tmp.path(), as_user());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "refusing mtls dir " + tmp.path().string() + ": mode 770 is writable by other users");
  ::chmod(tmp.path().c_str(), 0700);

  ProvisionOptions foreign = as_user();
  foreign.trusted_dir_owner = [](uid_t, bool) { return false; };
  r = load_in(tmp.path(), foreign);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("refusing mtls dir " + tmp.path().string() + ": owned by uid "))
      << r.error().message;
}

TEST(MtlsProvisionTest, StagedFilesNeverFollowLinks) {
  TempDir tmp;
  write_text(tmp / "victim", "precious");
  // A planted link under a staged name is removed, not written through.
  const std::string staged = ".server.key." + std::to_string(::getpid()) + ".tmp";
  std::filesystem::create_symlink(tmp / "victim", tmp / staged);
  auto m = ensure_provisioned_in(tmp.path(), as_user());
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(read_text(tmp / "victim"), "precious");
  EXPECT_EQ(read_text(tmp / "server.key"), m->server_key);
  EXPECT_EQ(mode_of(tmp / "server.key"), 0600u);
  EXPECT_EQ(std::filesystem::symlink_status(tmp / staged).type(), std::filesystem::file_type::not_found);
}

}  // namespace
}  // namespace vantrel_daemon_shared::mtls_provision
