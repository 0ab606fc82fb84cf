#include "shared/types/telemetry/logging.h"

#include <gtest/gtest.h>

#include <thread>

#include "shared/types/telemetry/filter.h"
#include "shared/types/telemetry/telemetry.h"
#include "shared/types/telemetry/tests/capture.h"

namespace vantrel_types::logging {
namespace {

using testing::CapturedLines;

TEST(Filter, DirectivesMatchByPrefixMostSpecificWins) {
  struct Case {
    const char* directives;
    Level level;
    const char* target;
    bool enabled;
  } cases[] = {
      {"info", Level::Info, "anything", true},
      {"info", Level::Debug, "anything", false},
      {"warn,vantrel=info", Level::Info, "vantrel_core::lock", true},
      {"warn,vantrel=info", Level::Info, "hyper::client", false},
      {"warn,vantrel=info", Level::Warn, "hyper::client", true},
      {"info,vantrel_core=off,vantrel_core::lock=debug", Level::Debug, "vantrel_core::lock_policy", true},
      {"info,vantrel_core=off,vantrel_core::lock=debug", Level::Error, "vantrel_core::compile", false},
      {"vantrel=debug", Level::Error, "other", false},  // no default: off
      {"ERROR", Level::Error, "x", true},
      {"error", Level::Warn, "x", false},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.directives);
    ASSERT_TRUE(f) << c.directives;
    EXPECT_EQ(f->enabled(c.level, c.target), c.enabled) << c.directives << " " << c.target;
  }
}

TEST(Filter, UnparsableFallsBackWhole) {
  for (const char* bad : {"verbose", "vantrel=loud", "=info", ""}) EXPECT_FALSE(Filter::parse(bad)) << bad;
  auto f = Filter::parse_or(std::string_view("info,vantrel=loud"), "warn");
  EXPECT_FALSE(f.enabled(Level::Info, "vantrel"));
  EXPECT_TRUE(f.enabled(Level::Warn, "vantrel"));
}

class LinesTest : public ::testing::Test {
 protected:
  void TearDown() override { testing::uninstall(); }
  CapturedLines lines;
};

TEST_F(LinesTest, EventLineHasKeysInOrderAndNoSpanKeys) {
  testing::install_capture(lines, "info");
  VLOG_INFO("vantrel_core::x", "hello", {"n", 3}, {"s", "t\"x"}, {"ok", true}, {"f", 1.5});
  VLOG_DEBUG("vantrel_core::x", "hidden");
  ASSERT_EQ(lines.lines.size(), 1u);
  const std::string& raw = lines.lines[0];
  EXPECT_EQ(raw.back(), '\n');
  EXPECT_EQ(raw.find("\x1b"), std::string::npos);
  auto j = nlohmann::ordered_json::parse(raw);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"timestamp", "level", "fields", "target", "filename", "line_number"}));
  EXPECT_EQ(j["level"], "INFO");
  EXPECT_EQ(j["fields"]["message"], "hello");
  EXPECT_EQ(j["fields"]["n"], 3);
  EXPECT_EQ(j["fields"]["s"], "t\"x");
  EXPECT_EQ(j["fields"]["ok"], true);
  EXPECT_EQ(j["fields"]["f"], 1.5);
  EXPECT_EQ(j["target"], "vantrel_core::x");
  // The source file as the tree names it, whichever folder the build ran in.
  EXPECT_EQ(j["filename"], "shared/types/telemetry/tests/logging_test.cc");
  std::string ts = j["timestamp"];
  ASSERT_EQ(ts.size(), 27u);  // 2024-01-01T00:00:00.000000Z
  EXPECT_EQ(ts.back(), 'Z');
  EXPECT_EQ(ts[19], '.');
  EXPECT_FALSE(j.contains("otel_trace_id"));
}

// An object of a thread that logs from its destructor, after the thread's own line buffer is gone
// (as a library does that shuts down from a static destructor at exit).
struct LogsWhenDestroyed {
  ~LogsWhenDestroyed() {
    VLOG_INFO("vantrel_core::x", "said while the thread ends, long enough to need the heap");
  }
};

TEST_F(LinesTest, AnEventLoggedAfterTheThreadsBuffersAreGoneIsStillWhole) {
  testing::install_capture(lines, "info");
  std::thread([] {
    thread_local LogsWhenDestroyed late;  // made first, so destroyed after the line buffer
    (void)&late;
    VLOG_INFO("vantrel_core::x", "the first line of the thread, long enough to need the heap");
  }).join();
  auto j = lines.json();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0]["fields"]["message"], "the first line of the thread, long enough to need the heap");
  EXPECT_EQ(j[1]["fields"]["message"], "said while the thread ends, long enough to need the heap");
}

TEST_F(LinesTest, InvalidUtf8BecomesReplacementCharacter) {
  testing::install_capture(lines, "info");
  VLOG_INFO("t", "bad \xff\xfe end", {"path", std::string("a\xc0z")});
  auto j = lines.json().at(0);
  EXPECT_EQ(j["fields"]["message"], "bad \xEF\xBF\xBD\xEF\xBF\xBD end");
  EXPECT_EQ(j["fields"]["path"], "a\xEF\xBF\xBDz");
}

TEST_F(LinesTest, NothingIsEnabledWithoutADispatcher) {
  testing::uninstall();
  EXPECT_FALSE(enabled(Level::Error, "x"));
  Span span("t", "s");
  EXPECT_FALSE(span.is_enabled());
}

TEST_F(LinesTest, RecordFailureFillsOnlyDeclaredFields) {
  testing::install_capture(lines, "info", /*timing=*/true);
  {
    Span declared("vantrel::t", "declared", {Field::empty("otel.status_code"), Field::empty("error.type")});
    telemetry::record_failure(declared, "not_found");
    Span bare("vantrel::t", "bare");
    telemetry::record_failure(bare, "io");
    EXPECT_FALSE(bare.handle().data()->declares("error.type"));
  }
  Span off(Level::Trace, "vantrel::t", "off");
  telemetry::record_failure(off, "io");  // empty span: nothing happens
  auto js = lines.json();
  ASSERT_EQ(js.size(), 2u);
  EXPECT_EQ(js[0]["fields"]["span_name"], "bare");
  EXPECT_FALSE(js[0]["fields"].contains("error_type"));
  EXPECT_EQ(js[1]["fields"]["span_name"], "declared");
  EXPECT_EQ(js[1]["fields"]["error_type"], "not_found");
}

TEST_F(LinesTest, SpanCloseReportsDurationParentAndInheritedTraceId) {
  testing::install_capture(lines, "info", /*timing=*/true);
  std::uint64_t outer_id = 0;
  {
    Span outer("vantrel::t", "outer", {{"trace_id", "00000000000000ab"}});
    outer_id = outer.id();
    Span hidden(Level::Debug, "vantrel::t", "hidden");  // filtered out: skipped as a parent
    EXPECT_FALSE(hidden.is_enabled());
    Span inner("vantrel::t", "inner", {Field::empty("error.type")});
    inner.record({"error.type", "Bad Type"});
  }
  auto js = lines.json();
  ASSERT_EQ(js.size(), 2u);
  auto inner = js[0]["fields"];
  EXPECT_EQ(inner["message"], "span_close");
  EXPECT_EQ(inner["span_name"], "inner");
  EXPECT_EQ(inner["parent_id"], outer_id);
  EXPECT_EQ(inner["trace_id"], "00000000000000ab");
  EXPECT_EQ(inner["error_type"], "error");  // cleaned: upper case and a blank
  EXPECT_TRUE(inner["dur_ms"].is_number());
  EXPECT_TRUE(inner["start_unix_ms"].is_number());
  EXPECT_EQ(js[0]["target"], "vantrel::span");
  auto outer = js[1]["fields"];
  EXPECT_EQ(outer["parent_id"], 0);
  EXPECT_FALSE(outer.contains("error_type"));
}

TEST_F(LinesTest, ErrorTypeRulesAndStatusCode) {
  testing::install_capture(lines, "info", true);
  struct Case {
    std::vector<std::pair<const char*, FieldValue>> records;
    std::optional<std::string> expected;
  } cases[] = {
      {{{"error.type", std::string("db.timeout_2")}}, "db.timeout_2"},
      {{{"error.type", std::string(41, 'a')}}, "error"},
      {{{"error.type", std::string(40, 'a')}}, std::string(40, 'a')},
      {{{"otel.status_code", std::string("ERROR")}}, "error"},
      {{{"otel.status_code", std::string("errors")}}, std::nullopt},
      {{{"otel.status_code", std::string("Error")}, {"error.type", std::string("io")}}, "io"},
  };
  for (auto& c : cases) {
    lines.clear();
    {
      Span s("vantrel::t", "s", {Field::empty("otel.status_code"), Field::empty("error.type")});
      for (auto& [k, v] : c.records) {
        Field f = Field::empty(k);
        f.value = v;
        s.record(f);
      }
    }
    auto j = lines.json().at(0)["fields"];
    if (c.expected)
      EXPECT_EQ(j["error_type"], *c.expected);
    else
      EXPECT_FALSE(j.contains("error_type"));
  }
}

TEST_F(LinesTest, LevelErrorHidesSpanClose) {
  testing::install_capture(lines, "error", true);
  { Span s(Level::Error, "vantrel::t", "s"); }
  VLOG_ERROR("vantrel::t", "boom");
  auto js = lines.json();
  ASSERT_EQ(js.size(), 1u);
  EXPECT_EQ(js[0]["fields"]["message"], "boom");
}

TEST_F(LinesTest, LegacyTraceWithoutContext) {
  testing::install_capture(lines, "info", true);
  EXPECT_FALSE(telemetry::current_trace_id16());
  EXPECT_FALSE(telemetry::current_traceparent());
  EXPECT_FALSE(telemetry::current_span_is_exported());
  Span parent("vantrel::t", "p", {{"trace_id", "00000000000000ab"}});
  Span child("vantrel::t", "c");
  auto legacy = current_legacy_trace();
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->first, "00000000000000ab");
  EXPECT_EQ(telemetry::current_trace_id16(), "00000000000000ab");
  auto tp = telemetry::current_traceparent();
  ASSERT_TRUE(tp);
  EXPECT_EQ(tp->substr(0, 35), "00-000000000000000000000000000000ab");
  EXPECT_EQ(tp->substr(53), "00");
  EXPECT_FALSE(telemetry::current_span_is_exported());
}

TEST_F(LinesTest, HandleEnteredOnAnotherThreadParentsItsEvents) {
  testing::install_capture(lines, "info", true);
  SpanHandle handle;
  {
    Span s("vantrel::t", "work", {{"trace_id", "00000000000000cd"}});
    handle = s.handle();
  }
  EXPECT_TRUE(lines.lines.empty());  // still open: a handle holds it
  std::thread([&] {
    auto entered = handle.enter();
    EXPECT_EQ(telemetry::current_trace_id16(), "00000000000000cd");
  }).join();
  handle.reset();
  ASSERT_EQ(lines.lines.size(), 1u);
}

TEST(RunWithin, EmptyIsTrueAndSlowJobTimesOut) {
  EXPECT_TRUE(run_within(std::chrono::milliseconds(0), {}));
  auto start = std::chrono::steady_clock::now();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  bool ok = run_within(std::chrono::milliseconds(100),
                       {[] {},
                        [flag] {
                          std::this_thread::sleep_for(std::chrono::milliseconds(300));
                          flag->store(true);
                        }});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(ok);
  EXPECT_LT(took, std::chrono::milliseconds(280));
  EXPECT_FALSE(flag->load());
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_TRUE(flag->load());  // finished in the background
}

TEST(Component, NamedAfterExecutableStem) {
  EXPECT_EQ(component_from_executable("/usr/bin/my tool.v2.exe"), "my-tool-v2");
  EXPECT_EQ(component_from_executable("/"), "vantrel");
}

}  // namespace
}  // namespace vantrel_types::logging
