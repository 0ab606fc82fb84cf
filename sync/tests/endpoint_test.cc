// Endpoint resolution and normalisation, the TLS roots, and the channel cache.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "sync/cloud_channels.h"
#include "sync/cloud_endpoint.h"

namespace {

namespace client = vantrel_sync::client;

TEST(Normalize, TableOfEndpoints) {
  struct Case {
    const char* input;
    const char* url;  // empty: refused
    bool tls;
    const char* error_prefix;
  };
  const Case cases[] = {
      {"grpc://127.0.0.1", "http://127.0.0.1:50054", false, ""},
      {"grpcs://127.0.0.1", "https://127.0.0.1:443", true, ""},
      {"https://127.0.0.1:443/any/path?x=1", "https://127.0.0.1:443", true, ""},
      {"  https://sync.example.net  ", "https://sync.example.net:443", true, ""},
      {"https://sync.example.net?q", "https://sync.example.net:443", true, ""},
      {"127.0.0.1:7000", "http://127.0.0.1:7000", false, ""},
      {"http://localhost:+8080", "http://localhost:8080", false, ""},
      {"http://LocalHost:1", "http://LocalHost:1", false, ""},
      {"[::1]:8443", "http://[::1]:8443", false, ""},
      {"https://[2001:db8::1]:9", "https://[2001:db8::1]:9", true, ""},
      {"http://127.255.0.9:65535", "http://127.255.0.9:65535", false, ""},
      {"127.0.0.1", "", false, "VANTREL_SYNC_URI must be host:port or scheme://host[:port] (got 127.0.0.1)"},
      {"https://", "", false, "invalid VANTREL_SYNC_URI (no host): https://"},
      {"https:///path", "", false, "invalid VANTREL_SYNC_URI (no host): https:///path"},
      {"https://:443", "", false, "invalid host in VANTREL_SYNC_URI: https://:443"},
      {"http://127.0.0.1:70000", "", false, "invalid port in VANTREL_SYNC_URI: http://127.0.0.1:70000"},
      {"http://127.0.0.1:65536", "", false, "invalid port in VANTREL_SYNC_URI: "},
      {"http://127.0.0.1:", "", false, "invalid port in VANTREL_SYNC_URI: http://127.0.0.1:"},
      {"http://127.0.0.1:+", "", false, "invalid port in VANTREL_SYNC_URI: "},
      {"http://127.0.0.1:-1", "", false, "invalid port in VANTREL_SYNC_URI: "},
      // An upper-case scheme is no scheme: its colon is read as the port separator.
      {"HTTPS://127.0.0.1", "", false, "invalid port in VANTREL_SYNC_URI: HTTPS://127.0.0.1"},
      // User information hides the host really reached.
      {"https://user@sync.example.net", "", false, "invalid host in VANTREL_SYNC_URI: "},
      {"https://sync.vantrel.app@evil.example:443", "", false, "invalid host in VANTREL_SYNC_URI: "},
      {"https://user:pw@sync.example.net", "", false, "invalid port in VANTREL_SYNC_URI: "},
      // Plain text leaves no loopback host: the bearer token would cross the network in the clear.
      {"http://192.0.2.1", "", false,
       "invalid VANTREL_SYNC_URI (plain text is allowed only to a loopback host"},
      {"grpc://sync.example.net:50054", "", false, "invalid VANTREL_SYNC_URI (plain text"},
      {"192.0.2.1:443", "", false, "invalid VANTREL_SYNC_URI (plain text"},
      {"http://128.0.0.1:1", "", false, "invalid VANTREL_SYNC_URI (plain text"},
      {"http://127.0.0.1.evil.example:1", "", false, "invalid VANTREL_SYNC_URI (plain text"},
      {"http://localhost.evil.example:1", "", false, "invalid VANTREL_SYNC_URI (plain text"},
      {"http://[::ffff:127.0.0.1]:1", "", false, "invalid VANTREL_SYNC_URI (plain text"},
      {"http://0127.0.0.1:1", "", false, "invalid VANTREL_SYNC_URI (plain text"},
      {"http://127.0.0.1@evil.example:1", "", false, "invalid host"},
  };
  for (const auto& c : cases) {
    auto got = client::normalize_cloud_endpoint(c.input);
    if (*c.url) {
      ASSERT_TRUE(got) << c.input << ": " << got.error();
      EXPECT_EQ(got->url, c.url) << c.input;
      EXPECT_EQ(got->tls, c.tls) << c.input;
    } else {
      ASSERT_FALSE(got) << c.input << " gave " << got->url;
      EXPECT_TRUE(got.error().starts_with(c.error_prefix)) << c.input << ": " << got.error();
      EXPECT_NE(got.error().find(c.input), std::string::npos)
          << "the message names the input as given: " << got.error();
    }
  }
}

TEST(Normalize, LoopbackHosts) {
  for (const char* yes : {"127.0.0.1", "127.1.2.3", "127.0.0.255", "localhost", "LOCALHOST", "[::1]", "::1"})
    EXPECT_TRUE(client::is_loopback_host(yes)) << yes;
  for (const char* no : {"126.0.0.1", "127.0.0", "127.0.0.1.", "127.0.0.256", "1127.0.0.1", "127.0.0.1x",
                         "[::2]", "localhost.", "local", "", "[0:0:0:0:0:0:0:1]"})
    EXPECT_FALSE(client::is_loopback_host(no)) << no;
}

struct FakeEnv {
  std::map<std::string, std::string> vars;
  std::optional<std::filesystem::path> config;
  std::optional<std::string> administrator;  // "syncUri" of the administrator's file
  client::EndpointSources sources(bool development) const {
    client::EndpointSources s;
    s.development = development;
    s.getenv = [this](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    s.config_path = [this] { return config; };
    s.administrator_uri = [this] { return administrator; };
    s.default_uri = " https://sync.vantrel.app ";
    return s;
  }
};

class Resolution : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("vantrel-endpoint-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    env_.config = dir_ / "vantrel_sync.json";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void write_config(const std::string& text) { std::ofstream(*env_.config, std::ios::trunc) << text; }

  std::filesystem::path dir_;
  FakeEnv env_;
};

TEST_F(Resolution, EnvironmentThenFileThenDefaultInADevelopmentBuild) {
  struct Case {
    std::optional<std::string> env;
    std::optional<std::string> file;
    const char* want;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "https://sync.vantrel.app"},
      {"  http://127.0.0.1:9 ", R"({"sync_uri":"https://file.example"})", "http://127.0.0.1:9"},
      {" \t ", R"({"sync_uri":" https://file.example "})", "https://file.example"},
      {std::nullopt, R"({"schema_version":1,"sync_uri":"https://file.example","other":3})",
       "https://file.example"},
      {std::nullopt, R"({"schema_version":2,"sync_uri":"https://file.example"})", "https://sync.vantrel.app"},
      {std::nullopt, R"({"sync_uri":"  "})", "https://sync.vantrel.app"},
      {std::nullopt, R"({"sync_uri":7})", "https://sync.vantrel.app"},
      {std::nullopt, R"({"sync_uri":"a","sync_uri":"b"})", "https://sync.vantrel.app"},
      {std::nullopt, "not json", "https://sync.vantrel.app"},
      // A malformed value is still the endpoint: every call then fails with its normalisation error.
      {"https://", std::nullopt, "https://"},
      {std::nullopt, R"({"sync_uri":"nohost"})", "nohost"},
  };
  for (const auto& c : cases) {
    env_.vars.clear();
    std::filesystem::remove(*env_.config);
    if (c.env) env_.vars["VANTREL_SYNC_URI"] = *c.env;
    if (c.file) write_config(*c.file);
    EXPECT_EQ(client::resolve_sync_uri(env_.sources(true)), c.want)
        << (c.env ? *c.env : "(no env)") << " / " << (c.file ? *c.file : "(no file)");
  }
}

// The file's answer is kept while the file stays as it was, so every kind of change must show: a
// rewrite in place to the same size, another file renamed over it, its removal. The file is left
// to settle first (a file changed within the last moments is never kept).
TEST_F(Resolution, EveryChangeOfTheFileIsReadAfterItsAnswerWasKept) {
  auto settled = [this](const std::string& text) {
    write_config(text);
    std::this_thread::sleep_for(std::chrono::milliseconds(3100));
    EXPECT_EQ(client::resolve_sync_uri(env_.sources(true)), text.substr(13, text.size() - 15));
  };
  settled(R"({"sync_uri":"https://aaaa.example"})");
  write_config(R"({"sync_uri":"https://bbbb.example"})");
  EXPECT_EQ(client::resolve_sync_uri(env_.sources(true)), "https://bbbb.example") << "rewritten in place";

  settled(R"({"sync_uri":"https://cccc.example"})");
  const auto other = dir_ / "other.json";
  std::ofstream(other) << R"({"sync_uri":"https://dddd.example"})";
  std::filesystem::rename(other, *env_.config);
  EXPECT_EQ(client::resolve_sync_uri(env_.sources(true)), "https://dddd.example") << "renamed over";

  settled(R"({"sync_uri":"https://eeee.example"})");
  EXPECT_EQ(client::resolve_sync_uri(env_.sources(true)), "https://eeee.example") << "kept";
  std::filesystem::remove(*env_.config);
  EXPECT_EQ(client::resolve_sync_uri(env_.sources(true)), "https://sync.vantrel.app") << "removed";
}

TEST_F(Resolution, AnInstalledBuildReadsNeitherOverride) {
  env_.vars["VANTREL_SYNC_URI"] = "http://127.0.0.1:9";
  write_config(R"({"sync_uri":"https://file.example"})");
  EXPECT_EQ(client::resolve_sync_uri(env_.sources(false)), "https://sync.vantrel.app");
  env_.vars["SSL_CERT_FILE"] = "/tmp/my-own-ca.pem";
  EXPECT_EQ(client::tls_roots_file(false, env_.sources(false).getenv), client::kSystemRootsFile);
  EXPECT_EQ(client::tls_roots_file(true, env_.sources(true).getenv), "/tmp/my-own-ca.pem");
  env_.vars["SSL_CERT_FILE"] = "  ";
  EXPECT_EQ(client::tls_roots_file(true, env_.sources(true).getenv), client::kSystemRootsFile);
}

// The administrator's setting serves every build; a development build's own overrides still win.
TEST_F(Resolution, TheAdministratorsCloudServesEveryBuildBelowTheDevelopmentOverrides) {
  env_.administrator = "http://127.0.0.1:50054";
  EXPECT_EQ(client::resolve_sync_uri(env_.sources(false)), "http://127.0.0.1:50054");
  EXPECT_EQ(client::resolve_sync_uri(env_.sources(true)), "http://127.0.0.1:50054");
  env_.vars["VANTREL_SYNC_URI"] = "http://127.0.0.1:9";
  EXPECT_EQ(client::resolve_sync_uri(env_.sources(false)), "http://127.0.0.1:50054") << "installed";
  EXPECT_EQ(client::resolve_sync_uri(env_.sources(true)), "http://127.0.0.1:9") << "development";
  env_.vars.clear();
  env_.administrator.reset();
  EXPECT_EQ(client::resolve_sync_uri(env_.sources(false)), "https://sync.vantrel.app");
}

TEST(Capabilities, OnNetworkComesBeforeGeofence) {
  auto off = client::current_capabilities(false);
  ASSERT_EQ(off.size(), 8u);
  EXPECT_EQ(off.back(), "geofence");
  auto on = client::current_capabilities(true);
  ASSERT_EQ(on.size(), 9u);
  EXPECT_EQ(on[7], "on_network");
  EXPECT_EQ(on[8], "geofence");
}

// A channel factory that records what it was asked to build and builds real (lazy) channels.
struct Recorder {
  std::vector<std::string> built;
  client::CloudChannels::Factory factory() {
    return [this](client::EndpointConfig config) {
      built.push_back(config.endpoint.url);
      return client::create_grpc_channel(std::move(config));
    };
  }
};

TEST(ChannelCache, FourEntriesLeastRecentlyUsedFirstAndSpellingsShareOne) {
  Recorder recorder;
  client::CloudChannels cache(recorder.factory());
  auto a = cache.channel("grpcs://127.0.0.1");
  auto a2 = cache.channel("https://127.0.0.1:443/any/path?x=1");
  ASSERT_TRUE(a && a2);
  EXPECT_EQ(a->get(), a2->get());
  EXPECT_EQ(recorder.built.size(), 1u);
  for (int port = 1; port <= 4; ++port)
    ASSERT_TRUE(cache.channel("http://127.0.0.1:" + std::to_string(port)));
  EXPECT_EQ(cache.keys(), (std::vector<std::string>{"http://127.0.0.1:1", "http://127.0.0.1:2",
                                                    "http://127.0.0.1:3", "http://127.0.0.1:4"}));
  // A hit on the least recently used makes it the most recent; the next new endpoint evicts port 2.
  ASSERT_TRUE(cache.channel("127.0.0.1:1"));
  ASSERT_TRUE(cache.channel("http://127.0.0.1:5"));
  EXPECT_EQ(cache.keys(), (std::vector<std::string>{"http://127.0.0.1:3", "http://127.0.0.1:4",
                                                    "http://127.0.0.1:1", "http://127.0.0.1:5"}));
  EXPECT_EQ(recorder.built.size(), 6u);
}

TEST(ChannelCache, ARefusedEndpointMakesNoChannel) {
  Recorder recorder;
  client::CloudChannels cache(recorder.factory());
  for (const char* bad : {"http://192.0.2.1", "https://", "nohost", "https://bad host:1", "https://a%2f:1"}) {
    auto got = cache.channel(bad);
    EXPECT_FALSE(got) << bad;
  }
  EXPECT_TRUE(recorder.built.empty());
  EXPECT_TRUE(cache.keys().empty());
  auto spaced = cache.channel("https://bad host:1");
  ASSERT_FALSE(spaced);
  EXPECT_TRUE(spaced.error().starts_with("invalid sync endpoint: ")) << spaced.error();
}

TEST(ChannelCache, TlsWithoutUsableRootsFailsWithTheTlsText) {
  auto missing = client::cloud_endpoint_with_roots("https://sync.example.net", std::chrono::seconds(20),
                                                   std::chrono::seconds(10), "/nonexistent/roots.pem");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("sync tls config: ")) << missing.error();
  const auto empty =
      std::filesystem::temp_directory_path() / ("vantrel-empty-roots-" + std::to_string(::getpid()));
  std::ofstream(empty) << "no certificates here\n";
  auto none = client::cloud_endpoint_with_roots("https://sync.example.net", std::chrono::seconds(20),
                                                std::chrono::seconds(10), empty);
  std::filesystem::remove(empty);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().starts_with("sync tls config: no certificate")) << none.error();
}

}  // namespace
