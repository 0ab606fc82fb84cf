// The positioning-service client against a geolocate server on the loopback, over https with a CA made
// for the run: what is sent (JSON, the radios, the key only in the query), how each answer is
// judged, that only keyed requests count, that a redirect is not followed, that a server the CA did
// not sign is refused, and that the key never reaches a log.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "shared/daemon_shared/ichnaea.h"
#include "shared/daemon_shared/mtls_provision.h"
#include "shared/types/telemetry/dispatch.h"

namespace {

namespace ich = vantrel_daemon_shared::ichnaea;
namespace lg = vantrel_types::logging;
using vantrel_platform::wifi::bssid::Bssid;
using vantrel_platform::wifi::wifi_scan::VisibleAccessPoint;

class Recorded final : public lg::Sink {
 public:
  explicit Recorded(std::shared_ptr<std::string> out) : out_(std::move(out)) {}
  bool enabled(lg::Level, std::string_view, bool, std::string_view) const override { return true; }
  std::uint8_t most_verbose() const override { return 0; }
  void on_event(const lg::Event& e) override {
    std::lock_guard lock(mutex_);
    *out_ += std::string(e.message);
    for (const auto& f : e.fields) *out_ += " " + std::string(f.key) + "=" + lg::field_value_text(f.value);
    *out_ += "\n";
  }

 private:
  std::shared_ptr<std::string> out_;
  std::mutex mutex_;
};

class LoopbackGeolocate : public ::testing::Test {
 protected:
  void SetUp() override {
    auto material = vantrel_daemon_shared::mtls_provision::generate_material();
    ASSERT_TRUE(material) << material.error().message;
    ca_file = std::filesystem::temp_directory_path() /
              ("vantrel-geolocate-ca-" + std::to_string(::getpid()) + ".pem");
    std::ofstream(ca_file) << material->ca_cert;
    BIO* cert_bio =
        BIO_new_mem_buf(material->server_cert.data(), static_cast<int>(material->server_cert.size()));
    BIO* key_bio =
        BIO_new_mem_buf(material->server_key.data(), static_cast<int>(material->server_key.size()));
    X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    BIO_free(cert_bio);
    BIO_free(key_bio);
    server = std::make_unique<httplib::SSLServer>(cert, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    server->Post("/v1/geolocate", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      ++requests;
      last_body = req.body;
      last_type = req.get_header_value("Content-Type");
      last_key = req.has_param("key") ? std::optional(req.get_param_value("key")) : std::nullopt;
      res.status = status;
      if (!location.empty()) res.set_header("Location", location);
      res.set_content(answer, "application/json");
    });
    server->Post("/v1/moved", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex);
      ++requests;
      res.set_content(R"({"location":{"lat":1,"lng":2},"accuracy":3})", "application/json");
    });
    port = server->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    thread = std::thread([this] { server->listen_after_bind(); });
    for (int i = 0; i < 200 && !server->is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    url = "https://127.0.0.1:" + std::to_string(port) + "/v1/geolocate";
    std::vector<std::unique_ptr<lg::Sink>> sinks;
    sinks.push_back(std::make_unique<Recorded>(log));
    lg::replace_dispatcher_for_test(std::make_unique<lg::Dispatcher>(std::move(sinks)));
  }
  void TearDown() override {
    if (server) server->stop();
    if (thread.joinable()) thread.join();
    std::filesystem::remove(ca_file);
  }
  void reply(int s, std::string body) {
    std::lock_guard lock(mutex);
    status = s;
    answer = std::move(body);
  }
  int seen() {
    std::lock_guard lock(mutex);
    return requests;
  }

  static VisibleAccessPoint ap(std::array<std::uint8_t, 6> b, std::optional<std::int32_t> dbm = -60,
                               std::optional<std::uint32_t> mhz = 2437) {
    return VisibleAccessPoint{dbm, mhz, Bssid(b), false};
  }
  const std::vector<VisibleAccessPoint> three = {
      ap({0x00, 0x11, 0x22, 0x33, 0x44, 0x55}), ap({0x00, 0x11, 0x22, 0x33, 0x44, 0x56}),
      ap({0x00, 0x11, 0x22, 0x33, 0x44, 0x0a}, std::nullopt, std::nullopt)};
  ich::LookupSettings trusted() const { return {ca_file.string(), std::chrono::milliseconds(5000)}; }

  std::filesystem::path ca_file;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;
  std::string url;
  std::shared_ptr<std::string> log = std::make_shared<std::string>();
  std::mutex mutex;
  int requests = 0;
  int status = 200;
  std::string answer, location, last_body, last_type;
  std::optional<std::string> last_key;
};

TEST_F(LoopbackGeolocate, TheRadiosArePostedAndEachAnswerIsJudged) {
  const auto free = ich::Endpoint::free_at(url);
  struct Case {
    const char* what;
    int status;
    std::string body;
    ich::Outcome outcome;
  } cases[] = {
      {"a fix", 200, R"({"location":{"lat":52.52,"lng":13.405},"accuracy":25.5})",
       ich::Located{52.52, 13.405, 25.5}},
      {"the poles' edge", 200, R"({"location":{"lat":90.0,"lng":-180.0},"accuracy":0})",
       ich::Located{90, -180, 0}},
      {"a fix by IP", 200, R"({"location":{"lat":52.5,"lng":13.4},"accuracy":5000,"fallback":"ipf"})",
       ich::NoFix{}},
      {"no fix for these radios", 404, R"({"error":{"code":404}})", ich::NoFix{}},
      {"a negative accuracy", 200, R"({"location":{"lat":52.5,"lng":13.4},"accuracy":-1})", ich::Failure{}},
      {"the service down", 503, "", ich::Failure{}},
      {"a body that is not an answer", 200, "<html>", ich::Failure{}},
  };
  for (const auto& c : cases) {
    reply(c.status, c.body);
    EXPECT_EQ(ich::lookup(free, three, trusted()), c.outcome) << c.what;
  }
  std::lock_guard lock(mutex);
  EXPECT_EQ(last_body, *ich::build_geolocate_body(three));
  EXPECT_NE(last_body.find(R"({"macAddress":"00:11:22:33:44:0a"})"), std::string::npos) << last_body;
  EXPECT_EQ(last_type, "application/json");
  EXPECT_FALSE(last_key.has_value());
}

TEST_F(LoopbackGeolocate, OnlyKeyedRequestsCountAndTheKeyGoesOnlyIntoTheQuery) {
  reply(200, R"({"location":{"lat":1,"lng":2},"accuracy":3})");
  const auto before = ich::paid_lookups().load();
  ASSERT_TRUE(
      std::holds_alternative<ich::Located>(ich::lookup(ich::Endpoint::free_at(url), three, trusted())));
  EXPECT_EQ(ich::paid_lookups().load(), before);
  const auto paid = ich::Endpoint::paid_at(url, "  k3y-Secret_9  ");
  ASSERT_TRUE(paid);
  ASSERT_TRUE(std::holds_alternative<ich::Located>(ich::lookup(*paid, three, trusted())));
  EXPECT_EQ(ich::paid_lookups().load(), before + 1);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(last_key, "k3y-Secret_9");
    EXPECT_EQ(last_body.find("k3y"), std::string::npos);
  }
  // A server the test CA did not sign (the system's roots know nothing of it) is never answered.
  EXPECT_EQ(ich::lookup(*paid, three, {std::nullopt, std::chrono::milliseconds(5000)}),
            ich::Outcome(ich::Failure{}));
  EXPECT_NE(log->find("keyed positioning lookup"), std::string::npos) << *log;
  EXPECT_NE(log->find("positioning service unreachable"), std::string::npos) << *log;
  EXPECT_EQ(log->find("k3y-Secret_9"), std::string::npos) << *log;
}

TEST_F(LoopbackGeolocate, TooFewRadiosMakeNoRequestAndARedirectIsNotFollowed) {
  reply(200, R"({"location":{"lat":1,"lng":2},"accuracy":3})");
  // Two heard, one of them locally administered: no body, no request.
  const std::vector<VisibleAccessPoint> thin = {ap({0x00, 0x11, 0x22, 0x33, 0x44, 0x55}),
                                                ap({0x02, 0x11, 0x22, 0x33, 0x44, 0x56})};
  EXPECT_EQ(ich::lookup(ich::Endpoint::free_at(url), thin, trusted()), ich::Outcome(ich::NoFix{}));
  EXPECT_EQ(seen(), 0);
  EXPECT_NE(log->find("too few usable access points for a positioning lookup heard=2 min=2"),
            std::string::npos)
      << *log;
  {
    std::lock_guard lock(mutex);
    status = 307;
    location = "https://127.0.0.1:" + std::to_string(port) + "/v1/moved";
  }
  EXPECT_EQ(ich::lookup(ich::Endpoint::free_at(url), three, trusted()), ich::Outcome(ich::Failure{}));
  EXPECT_EQ(seen(), 1);
}

}  // namespace
