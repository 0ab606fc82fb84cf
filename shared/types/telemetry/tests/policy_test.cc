#include "shared/types/telemetry/policy.h"

#include <gtest/gtest.h>

namespace vantrel_types::telemetry::policy {
namespace {

TEST(Policy, SensitiveKeys) {
  for (const char* k : {"user.email", "X-Api-Key", "name", "device.name", "auth_token", "lat"})
    EXPECT_TRUE(key_is_sensitive(k)) << k;
  for (const char* k : {"apikeyring", "emails", "service.name", "span.name", "server.address",
                        "http.route.extra", "Level", "count"})
    EXPECT_FALSE(key_is_sensitive(k)) << k;
}

TEST(Policy, SensitiveValues) {
  EXPECT_TRUE(value_is_sensitive("eyJhbGciOi.eyJzdWIi.c2ln"));
  EXPECT_FALSE(value_is_sensitive("eyJhbGciOi.eyJzdWIi"));
  EXPECT_TRUE(value_is_sensitive("Bearer abc"));
  EXPECT_FALSE(value_is_sensitive("Bearer"));
  EXPECT_TRUE(value_is_sensitive(" basic dXNlcjpwYXNz"));
  EXPECT_TRUE(value_is_sensitive("x -----BEGIN PRIVATE KEY----- y"));
  EXPECT_FALSE(value_is_sensitive("plain words"));
}

TEST(Policy, StandardScrubbing) {
  auto long_text = std::string(300, 'x');
  auto cut = scrub_str("detail", long_text);
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, std::string(256, 'x') + "\xE2\x80\xA6");
  EXPECT_EQ(scrub_str("url.full", "https://h/p?token=1"), "https://h/p");
  EXPECT_EQ(scrub_str("note", "see https://h/p#f"), "see https://h/p");
  EXPECT_EQ(scrub_str("note", "short"), std::nullopt);
  EXPECT_EQ(scrub_str("note", "Bearer abc"), std::string(kRedacted));
  AttrValue v = std::int64_t{42};
  scrub_value("refresh_token", v);
  EXPECT_EQ(std::get<std::string>(v), kRedacted);
}

TEST(Policy, StrictRules) {
  struct Case {
    const char* key;
    AttrValue in;
    std::optional<AttrValue> out;
  } cases[] = {
      {"count", std::string("42"), AttrValue(std::int64_t{42})},
      {"count", std::string("-1"), std::nullopt},
      {"count", std::string("4.2"), std::nullopt},
      {"count", std::string(" 42"), std::nullopt},
      {"count", std::string("12345678901234567890"), std::nullopt},
      {"count", std::int64_t{7}, AttrValue(std::int64_t{7})},
      {"kind", std::string("a b"), std::nullopt},
      {"kind", std::string("tick.reading"), AttrValue(std::string("tick.reading"))},
      {"http.request.method", std::string("get"), AttrValue(std::string("_OTHER"))},
      {"http.request.method", std::string("GET"), AttrValue(std::string("GET"))},
      {"trace_id", std::string("abc"), std::nullopt},
      {"detail", std::string("abc"), std::nullopt},  // deny list
      {"unlisted.key", std::string("abc"), std::nullopt},
      {"elapsed_ms", 1.0 / 0.0, std::nullopt},
      {"code.file.path", std::string("/home/me/x/src/a.cc"), AttrValue(std::string("x/src/a.cc"))},
      {"db.query.text", std::string("SELECT $1"), AttrValue(std::string("SELECT $1"))},
      {"db.query.text", std::string("SELECT $name"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(strict_scalar(c.key, c.in), c.out) << c.key;
}

// Under the strict policy a vocabulary value or span name that names a host, an address or an opaque
// token leaves as "[redacted]"; this system's own words, dotted or not, leave unchanged.
TEST(Policy, StrictRedactsHostShapedValues) {
  const std::string redacted(kRedacted);
  struct Case {
    const char* text;
    bool identifying;
  } cases[] = {
      // host names
      {"news.example", true},
      {"www.news.example.com", true},
      {"bad-site.io", true},
      {"News.Example.COM", true},
      {"news.example.", true},
      {"api.vantrel.example", true},
      {"tracker.example/path", true},
      {"fetch:news.example", true},
      {"GET news.example", true},
      {"com.apple.safari", true},
      // Hosts that begin with a word of this system's own names are still hosts: only whole names are ours.
      {"apps.visited-site.example", true},
      {"store.example", true},
      {"dns.example.org", true},
      {"profiles.save.example", true},
      {"killswitch.lower.example", true},
      // IP addresses
      {"127.0.0.1", true},
      {"10.0.0.1:53", true},
      {"::1", true},
      {"fe80::1", true},
      {"2001:db8::8a2e:370:7334", true},
      // opaque tokens
      {"550e8400-e29b-41d4-a716-446655440000", true},
      {"0123456789abcdef0123456789abcdef", true},
      {"deadbeef12345678", true},
      {"phc_AbCdEf1234567890GhIj", true},
      {"12345678901234567890", true},
      // ordinary words and this system's own names
      {"timer", false},
      {"reading", false},
      {"tick.reading", false},
      {"killswitch.lower", false},
      {"core.decide.merge", false},
      {"profiles.save", false},
      {"sync.push.build", false},
      {"store_file.sync", false},
      {"vantrel.privileged.PrivilegedService", false},
      {"vantrel.privileged.PrivilegedService/SetPolicy", false},
      {"vantrel_daemon::sync", false},
      {"not_found", false},
      {"1.1", false},
      {"2.0.3", false},
      {"localhost", false},
      {"http2_stream_v1_timeout", false},
      {"internationalization", false},
      {"deadbeefcafe1234", true},
      {"deadbeefcafe123", false},      // 15 hexadecimal digits: short of a token
      {"abcdefghij123456789", false},  // 19 letters and digits
      {"GET /v1/sync/{id}", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(looks_identifying(c.text), c.identifying) << c.text;
    if (!is_vocab(c.text)) continue;
    const AttrValue want = c.identifying ? AttrValue(redacted) : AttrValue(std::string(c.text));
    for (const char* key : {"server.address", "outcome", "kind", "mode", "command", "target", "error.type"}) {
      EXPECT_EQ(strict_scalar(key, std::string(c.text)), std::optional<AttrValue>(want))
          << key << " " << c.text;
    }
  }
  // A value that was redacted once stays as it is (log records are checked again before export).
  EXPECT_EQ(strict_scalar("kind", redacted), std::optional<AttrValue>(AttrValue(redacted)));
}

TEST(Policy, QueryText) {
  EXPECT_TRUE(is_safe_query_text("select * from t where a = $1"));
  EXPECT_FALSE(is_safe_query_text("select $name"));
  EXPECT_FALSE(is_safe_query_text("select $"));
  EXPECT_FALSE(is_safe_query_text("select 'x'"));
  EXPECT_FALSE(is_safe_query_text(""));
  EXPECT_FALSE(is_safe_query_text(std::string(256, 'a')));
}

TEST(Policy, SourcePaths) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/Users/someone/dev/app/src/main.cc", "app/src/main.cc"},
      {"/Users/someone/src/main.cc", "src/main.cc"},
      {"/Users/src/x.cc", "x.cc"},
      {"C:\\work\\pkg\\src\\lib.cc", "pkg/src/lib.cc"},
      {"/opt/a b/src/x.cc", "src/x.cc"},
      {"notes.txt", "unknown.cc"},
      {"/build/daemon/main.cc", "build/daemon/main.cc"},
      {"", "unknown.cc"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_source_path(c.in), c.out) << c.in;
}

TEST(Policy, LoopbackHosts) {
  for (const char* u : {"http://LOCALHOST:4318/v1/traces", "http://user@127.0.0.2/x", "http://[::1]:4318/x",
                        "https://127.0.0.1"})
    EXPECT_TRUE(url_host_is_loopback(u)) << u;
  for (const char* u : {"http://localhost.evil.com/x", "http://[::ffff:127.0.0.1]/", "localhost:4318",
                        "https://example.com", "http://[::1/x"})
    EXPECT_FALSE(url_host_is_loopback(u)) << u;
}

TEST(Policy, ResolveAndNames) {
  EXPECT_EQ(resolve(std::nullopt, "http://127.0.0.1:4318/v1/traces", std::nullopt, std::nullopt),
            Policy::Standard);
  EXPECT_EQ(resolve(std::nullopt, "http://127.0.0.1:4318/v1/traces", std::nullopt, " Strict "),
            Policy::Strict);
  EXPECT_EQ(resolve("https://a.example/i/v0/e/", std::nullopt, std::nullopt, std::nullopt), Policy::Strict);
  EXPECT_TRUE(is_safe_span_name("grpc.server (x)"));
  EXPECT_FALSE(is_safe_span_name("bad|name"));
  EXPECT_TRUE(is_pipeline_target("vantrel::telemetry::otel"));
  EXPECT_TRUE(is_pipeline_target("vantrel::span"));
  EXPECT_FALSE(is_pipeline_target("vantrel::ui::more"));
  EXPECT_FALSE(is_pipeline_target("vantrel_types::telemetry::grpc"));
}

TEST(Policy, CallsiteBody) {
  auto body = callsite_body("INFO", "bad target", std::nullopt, std::nullopt);
  EXPECT_EQ(body, "INFO other unknown.cc:0");
  EXPECT_TRUE(is_callsite_body(body));
  EXPECT_TRUE(is_callsite_body("WARN vantrel_core::x src/a.cc:12"));
  for (const char* t :
       {"INFO x a.cc:", "NOTE x a.cc:1", "INFO x a.cc:1 extra", "INFO x :1", "INFO x a b.cc:1"})
    EXPECT_FALSE(is_callsite_body(t)) << t;
}

}  // namespace
}  // namespace vantrel_types::telemetry::policy
