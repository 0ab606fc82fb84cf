#include "shared/types/telemetry/trace_ids.h"

#include <gtest/gtest.h>

#include <set>

namespace vantrel_types::telemetry {
namespace {

constexpr u128 kTrace = (static_cast<u128>(0x4bf92f3577b34da6ULL) << 64) | 0xa3ce929d0e0e4736ULL;

TEST(TraceParent, ParsesValidForms) {
  struct Case {
    const char* text;
    bool sampled;
  } cases[] = {
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", true},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00", false},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-03", true},
      {"  00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01\n", true},
  };
  for (const auto& c : cases) {
    auto tp = TraceParent::parse(c.text);
    ASSERT_TRUE(tp) << c.text;
    EXPECT_EQ(tp->trace_id, kTrace);
    EXPECT_EQ(tp->span_id, 0x00f067aa0ba902b7ULL);
    EXPECT_EQ(tp->sampled, c.sampled);
    EXPECT_EQ(tp->to_string().substr(53), c.sampled ? "01" : "00");
  }
}

TEST(TraceParent, RefusesDefects) {
  const char* bad[] = {
      "00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01",   // upper case
      "01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01",   // version
      "00-00000000000000000000000000000000-00f067aa0ba902b7-01",   // zero trace
      "00-4bf92f3577b34da6a3ce929d0e0e4736-0000000000000000-01",   // zero span
      "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-",  // fifth (empty) part
      "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-x",
      "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7",    // missing part
      "00-4bf92f3577b34da6a3ce929d0e0e473-00f067aa0ba902b7-01",  // short trace
      "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-0g",   "",
  };
  for (const char* t : bad) EXPECT_FALSE(TraceParent::parse(t)) << t;
}

TEST(TraceParent, FormatsZeroPadded) {
  EXPECT_EQ(format_traceparent(0x2a, 1, true), "00-0000000000000000000000000000002a-0000000000000001-01");
}

TEST(TraceId16, ParsesAndRefuses) {
  EXPECT_EQ(parse_trace_id16("A3CE929D0E0E4736"), 0xa3ce929d0e0e4736ULL);
  EXPECT_EQ(parse_trace_id16("  a3ce929d0e0e4736\t"), 0xa3ce929d0e0e4736ULL);
  for (const char* t :
       {"0000000000000000", "a3ce929d0e0e473", "a3ce929d0e0e47360", "0xa3ce929d0e0e47", "a3ce929d0e0e473g"})
    EXPECT_FALSE(parse_trace_id16(t)) << t;
  EXPECT_EQ(format_trace_id16(0x2a), "000000000000002a");
}

TEST(DerivedSpanId, MatchesTheSharedDerivation) {
  EXPECT_EQ(splitmix64(0), 0xE220A8397B1DCDAFULL);
  EXPECT_EQ(derived_span_id(0x83E82E7FFBA84E44ULL, 0), 1u);
  EXPECT_EQ(derived_span_id(0x1234, 0), splitmix64(0x1234 ^ 0xE220A8397B1DCDAFULL));
  for (std::uint64_t t = 0; t < 1000; ++t) EXPECT_NE(derived_span_id(t, t * 7), 0u);
}

TEST(TextHelpers, TruncateCountsCharacters) {
  std::string ascii(300, 'a');
  auto cut = truncate_for_span(ascii, 256);
  EXPECT_EQ(cut.size(), 259u);
  EXPECT_EQ(cut.substr(256), "\xE2\x80\xA6");
  std::string exact(256, 'b');
  EXPECT_EQ(truncate_for_span(exact, 256), exact);
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "\xE2\x82\xAC";  // three-byte euro sign
  auto wcut = truncate_for_span(wide, 256);
  EXPECT_EQ(wcut.size(), 256u * 3 + 3);
  EXPECT_EQ(wcut.substr(0, 768), wide.substr(0, 768));
}

TEST(TextHelpers, StripUrlQuery) {
  EXPECT_EQ(strip_url_query("https://h/p?q=1#frag"), "https://h/p");
  EXPECT_EQ(strip_url_query("https://h/p#a?b"), "https://h/p");
  EXPECT_EQ(strip_url_query("?x"), "");
  EXPECT_EQ(strip_url_query("plain"), "plain");
}

TEST(RandomIds, NeverZeroNorRepeated) {
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 10000; ++i) {
    auto v = VantrelIds::random_u64();
    EXPECT_NE(v, 0u);
    EXPECT_TRUE(seen.insert(v).second);
  }
}

}  // namespace
}  // namespace vantrel_types::telemetry
