#include "shared/types/telemetry/host.h"

#include <gtest/gtest.h>

#include "shared/types/telemetry/log.h"
#include "shared/types/telemetry/tests/capture.h"

namespace vantrel_types {
namespace {

using telemetry::ui_trace::UiTraceKeys;

TEST(UiTraceKeys, TakesKeysAndRewritesCompactSorted) {
  auto plain = UiTraceKeys::take("not json at all");
  EXPECT_EQ(plain.payload, "not json at all");
  EXPECT_FALSE(plain.trace_id);
  auto arr = UiTraceKeys::take("[\"vnTraceId\"]");
  EXPECT_EQ(arr.payload, "[\"vnTraceId\"]");
  auto full =
      UiTraceKeys::take(R"({"z": 1, "vnTraceId": " 00000000000000AB ", "vnTraceQuiet": true, "a": 2})");
  EXPECT_EQ(full.trace_id, " 00000000000000AB ");
  EXPECT_TRUE(full.quiet);
  EXPECT_EQ(full.payload, R"({"a":2,"z":1})");
  auto zeros = UiTraceKeys::take(R"({"vnTraceId": "0000000000000000", "vnTraceQuiet": "true"})");
  EXPECT_FALSE(zeros.trace_id);
  EXPECT_FALSE(zeros.quiet);
  EXPECT_EQ(zeros.payload, "{}");
  auto inside = UiTraceKeys::take(R"({"b": "\"vnTrace", "a": 1})");
  EXPECT_EQ(inside.payload, R"({"a":1,"b":"\"vnTrace"})");
}

TEST(HostLogging, UiSpanCloseAndSelftest) {
  logging::testing::CapturedLines lines;
  logging::testing::install_capture(lines, "info");
  logging::ui_span_close("page.load", 12.5, std::nullopt, "00000000000000ab", false, std::string("  boom  "));
  std::atomic<bool> done{false};
  EXPECT_TRUE(logging::sink_selftest(done, "lib", true));
  EXPECT_FALSE(logging::sink_selftest(done, "lib", true));
  auto js = lines.json();
  ASSERT_EQ(js.size(), 2u);
  EXPECT_EQ(js[0]["target"], "vantrel::ui");
  EXPECT_EQ(js[0]["fields"]["err"], "boom");
  EXPECT_EQ(js[0]["fields"]["ok"], false);
  EXPECT_EQ(js[1]["fields"]["message"], "sink_selftest");
  logging::testing::uninstall();
}

struct HostLines final : logging::MobileLogSink {
  void deliver_line(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

// The host gets one flat JSON object a line: timestamp, level, the fields at top level with the
// message among them, then where the event came from; no line break and no span keys.
TEST(HostLogging, TheHostSinkGetsFlatLinesWithoutTheirBreak) {
  auto sink = std::make_shared<HostLines>();
  logging::replace_dispatcher_for_test(logging::mobile_subscriber(sink));
  VLOG_WARN("vantrel.host_test", "handed over", {"attempt", 2}, {"what", "a\nb"});
  VLOG_DEBUG("vantrel.host_test", "below the default level");
  logging::testing::uninstall();
  ASSERT_EQ(sink->lines.size(), 1u);
  const std::string& line = sink->lines[0];
  EXPECT_TRUE(line.starts_with("{\"timestamp\":\"")) << line;
  EXPECT_NE(line.find("\",\"level\":\"WARN\",\"message\":\"handed over\",\"attempt\":2,\"what\":\"a\\nb\","
                      "\"target\":\"vantrel.host_test\",\"filename\":"),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("\"line_number\":"), std::string::npos) << line;
  EXPECT_EQ(line.find("\"fields\""), std::string::npos) << line;
  EXPECT_FALSE(line.ends_with("\n"));
}

}  // namespace
}  // namespace vantrel_types
