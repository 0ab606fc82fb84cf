// The trace pipeline against a loopback collector that decodes the real OTLP bodies.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "shared/types/telemetry/otel.h"
#include "shared/types/telemetry/telemetry.h"
#include "shared/types/telemetry/tests/capture.h"
#include "shared/types/telemetry/ticks.h"
#include "tests/fakes/otlp_collector/fake_collector.h"

namespace vantrel_types::telemetry {
namespace {

using logging::Field;
using logging::Span;
using vantrel_test::FakeOtlpCollector;
namespace fs = std::filesystem;

std::string attr_text(const FakeOtlpCollector::Span& s, const std::string& key) {
  for (const auto& kv : s.attributes())
    if (kv.key() == key) {
      const auto& v = kv.value();
      if (v.has_string_value()) return v.string_value();
      if (v.has_int_value()) return std::to_string(v.int_value());
      if (v.has_bool_value()) return v.bool_value() ? "true" : "false";
      return "?";
    }
  return "<absent>";
}

std::uint64_t be64(const std::string& b) {
  std::uint64_t v = 0;
  for (unsigned char c : b.substr(b.size() - 8)) v = (v << 8) | c;
  return v;
}

const FakeOtlpCollector::Span* named(const std::vector<FakeOtlpCollector::Span>& spans,
                                     const std::string& name) {
  for (const auto& s : spans)
    if (s.name() == name) return &s;
  return nullptr;
}

class PipelineTest : public ::testing::Test {
 protected:
  void TearDown() override {
    otel::uninstall_for_test();
    logging::testing::uninstall();
    fs::remove_all(dir_);
  }

  void install(config::ExportConfig cfg) {
    cfg.filter = "info";
    auto sink = otel::layer_with("daemon", cfg);
    ASSERT_TRUE(sink);
    std::vector<std::unique_ptr<logging::Sink>> extra;
    extra.push_back(std::move(sink));
    logging::testing::install_capture(lines_, "info", false, std::move(extra));
  }

  config::ExportConfig loopback() {
    config::ExportConfig cfg;
    cfg.endpoint = collector_.traces_url();
    cfg.environment = "development";
    cfg.schedule_delay = std::chrono::milliseconds(50);
    return cfg;
  }

  config::ExportConfig gated(bool consent) {
    fs::create_directories(dir_);
    auto marker = dir_ / "diagnostics-consent";
    if (consent) std::ofstream(marker) << "";
    config::ExportConfig cfg;
    cfg.endpoint = "https://collector.example/v1/traces";  // off the machine: strict and gated
    cfg.gate = diagnostics::DiagnosticsGate::marker(marker);
    cfg.strict = true;
    cfg.id_key = *policy::IdKey::parse(std::string(64, '7'));
    cfg.schedule_delay = std::chrono::milliseconds(50);
    return cfg;
  }

  // The gated config's endpoint is not reachable; send through the test collector instead.
  void install_gated(config::ExportConfig cfg) {
    cfg.filter = "info";
    auto exporter = otel::otlp_http_span_exporter(collector_.traces_url(), {},
                                                  *exporter_http_client(std::chrono::seconds(2)),
                                                  otel::resource("daemon", "production"));
    auto sink = otel::layer_with("daemon", cfg, std::move(exporter));
    ASSERT_TRUE(sink);
    std::vector<std::unique_ptr<logging::Sink>> extra;
    extra.push_back(std::move(sink));
    logging::testing::install_capture(lines_, "info", false, std::move(extra));
  }

  FakeOtlpCollector collector_;
  logging::testing::CapturedLines lines_;
  fs::path dir_ = fs::temp_directory_path() / ("vt-pipe-" + std::to_string(::getpid()));
};

TEST_F(PipelineTest, StandardExportScrubsValuesAndKeepsLocalIds) {
  install(loopback());
  std::string console_span_id;
  {
    Span parent("vantrel_daemon::x", "parent",
                {{"user.email", "a@b.example"}, {"url.full", "https://h/p?k=v"}});
    Span child("vantrel_daemon::x", "child", {Field::empty("otel.status_code"), Field::empty("error.type")});
    record_failure(child, "not_found");
    VLOG_INFO("vantrel_daemon::x", "inside");
    auto line = lines_.json().back();
    ASSERT_TRUE(line.contains("otel_span_id"));
    console_span_id = line["otel_span_id"];
  }
  ASSERT_TRUE(otel::force_flush(std::chrono::seconds(5)));
  ASSERT_TRUE(collector_.wait_for_spans([](auto& s) { return s.size() >= 2; }, std::chrono::seconds(5)));
  auto spans = collector_.spans();
  auto* parent = named(spans, "parent");
  auto* child = named(spans, "child");
  ASSERT_TRUE(parent && child);
  EXPECT_EQ(attr_text(*parent, "user.email"), "[redacted]");
  EXPECT_EQ(attr_text(*parent, "url.full"), "https://h/p");
  EXPECT_EQ(child->trace_id(), parent->trace_id());
  EXPECT_EQ(child->parent_span_id(), parent->span_id());
  EXPECT_EQ(format_span_id(be64(child->span_id())), console_span_id);
  EXPECT_EQ(child->status().code(), opentelemetry::proto::trace::v1::Status::STATUS_CODE_ERROR);
  EXPECT_EQ(attr_text(*child, "error.type"), "not_found");
  ASSERT_EQ(child->events_size(), 1);
  EXPECT_EQ(child->events(0).name(), "inside");
  // Ids minted here keep the upper 64 bits of the trace id zero.
  EXPECT_EQ(parent->trace_id().substr(0, 8), std::string(8, '\0'));
}

TEST_F(PipelineTest, StrictExportKeysIdsAndDropsUnlistedAttributes) {
  auto cfg = gated(true);
  auto key = cfg.id_key;
  install_gated(cfg);
  std::uint64_t local_span = 0;
  {
    Span s("vantrel_daemon::x", "bad|name",
           {{"kind", "reading"}, {"path", "/Users/me/secret"}, {"count", "12"}});
    local_span = span_context_of(s.handle().data().get())->span_id;
  }
  ASSERT_TRUE(otel::force_flush(std::chrono::seconds(5)));
  ASSERT_TRUE(collector_.wait_for_spans([](auto& s) { return !s.empty(); }, std::chrono::seconds(5)));
  auto s = collector_.spans().at(0);
  EXPECT_EQ(s.name(), "span");
  EXPECT_EQ(be64(s.span_id()), key.span(local_span));
  EXPECT_EQ(attr_text(s, "kind"), "reading");
  EXPECT_EQ(attr_text(s, "count"), "12");
  EXPECT_EQ(attr_text(s, "path"), "<absent>");
  EXPECT_TRUE(s.trace_state().empty());
}

TEST_F(PipelineTest, StrictExportRedactsSpanNamesAndValuesNamedAfterASite) {
  install_gated(gated(true));
  {
    Span site("vantrel_daemon::x", "news.example.com", {{"kind", "tracker.example"}, {"mode", "strict"}});
    Span own("vantrel_daemon::x", "killswitch.raise", {{"error.type", "10.1.2.3"}});
  }
  ASSERT_TRUE(otel::force_flush(std::chrono::seconds(5)));
  ASSERT_TRUE(collector_.wait_for_spans([](auto& s) { return s.size() >= 2; }, std::chrono::seconds(5)));
  auto spans = collector_.spans();
  auto* site = named(spans, "[redacted]");
  auto* own = named(spans, "killswitch.raise");
  ASSERT_TRUE(site && own);
  EXPECT_EQ(attr_text(*site, "kind"), "[redacted]");
  EXPECT_EQ(attr_text(*site, "mode"), "strict");
  EXPECT_EQ(attr_text(*own, "error.type"), "[redacted]");
}

TEST_F(PipelineTest, NothingLeavesWithoutConsent) {
  install_gated(gated(false));
  { Span s("vantrel_daemon::x", "work"); }
  ASSERT_TRUE(otel::force_flush(std::chrono::seconds(5)));
  EXPECT_FALSE(collector_.wait_for_spans([](auto& s) { return !s.empty(); }, std::chrono::milliseconds(300)));
  EXPECT_FALSE(otel::diagnostics_relay());
}

TEST_F(PipelineTest, QuietTraceExportsNothing) {
  install(loopback());
  {
    auto h = logging::SpanHandle::create(logging::Level::Info, "vantrel_daemon::x", "served");
    accept_remote_with(h, "00-0000000000000000000000000000002a-0000000000000001-00", "other=1, vantrel=quiet",
                       std::nullopt);
    auto entered = h.enter();
    EXPECT_TRUE(current_span_is_quiet());
    Span child("vantrel_daemon::x", "child");
  }
  { Span loud("vantrel_daemon::x", "loud"); }
  ASSERT_TRUE(otel::force_flush(std::chrono::seconds(5)));
  ASSERT_TRUE(collector_.wait_for_spans([](auto& s) { return !s.empty(); }, std::chrono::seconds(5)));
  auto spans = collector_.spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].name(), "loud");
}

TEST_F(PipelineTest, RemoteParentIsAdopted) {
  install(loopback());
  {
    auto h = logging::SpanHandle::create(logging::Level::Info, "vantrel_daemon::x", "served",
                                         {Field::empty("trace_id")});
    auto id = accept_remote_with(h, "00-0000000000000000000000000000002a-0000000000000009-01", std::nullopt,
                                 std::nullopt);
    EXPECT_EQ(id, "000000000000002a");
  }
  ASSERT_TRUE(otel::force_flush(std::chrono::seconds(5)));
  ASSERT_TRUE(collector_.wait_for_spans([](auto& s) { return !s.empty(); }, std::chrono::seconds(5)));
  auto s = collector_.spans().at(0);
  EXPECT_EQ(be64(s.trace_id()), 0x2au);
  EXPECT_EQ(be64(s.parent_span_id()), 9u);
  EXPECT_EQ(attr_text(s, "trace_id"), "000000000000002a");
}

TEST_F(PipelineTest, TickBufferHoldsANormalRunAndExportsAFailingOne) {
  install(loopback());
  {
    Span tick("vantrel_daemon::activation", "activation.reading", {{"vantrel.tick", true}});
    Span inner("vantrel_daemon::activation", "compile");
  }
  {
    Span tick("vantrel_daemon::activation", "activation.reading",
              {{"vantrel.tick", true}, Field::empty("otel.status_code"), Field::empty("error.type")});
    record_failure(tick, "io");
  }
  ASSERT_TRUE(otel::force_flush(std::chrono::seconds(5)));
  ASSERT_TRUE(collector_.wait_for_spans([](auto& s) { return !s.empty(); }, std::chrono::seconds(5)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto spans = collector_.spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(attr_text(spans[0], "vantrel.tick.kept"), "failed");
  EXPECT_EQ(attr_text(spans[0], "error.type"), "io");
}

TEST_F(PipelineTest, KeepTickExportsTheRunningTick) {
  install(loopback());
  {
    Span tick("vantrel_daemon::activation", "activation.usage", {{"vantrel.tick", true}});
    EXPECT_TRUE(otel::current_span_is_undecided_tick());
    keep_tick(std::uint8_t{0});
    EXPECT_FALSE(otel::current_span_is_undecided_tick());
  }
  ASSERT_TRUE(otel::force_flush(std::chrono::seconds(5)));
  ASSERT_TRUE(collector_.wait_for_spans([](auto& s) { return !s.empty(); }, std::chrono::seconds(5)));
  EXPECT_EQ(attr_text(collector_.spans().at(0), "vantrel.tick.kept"), "changed");
}

TEST(Sampling, RatioIsTheSameTestEverywhere) {
  int sampled = 0;
  for (std::uint64_t t = 1; t <= 10000; ++t) {
    EXPECT_TRUE(otel::ratio_samples(t, 1.0));
    EXPECT_FALSE(otel::ratio_samples(t, 0.0));
    sampled += otel::ratio_samples(t, 0.5);
  }
  EXPECT_NEAR(sampled, 5000, 300);
}

TEST(BuildVersion, CommitRules) {
  std::string c40(40, 'a');
  EXPECT_EQ(otel::build_version("0.1.0", c40), "0.1.0+" + c40);
  EXPECT_EQ(otel::build_version("0.1.0", c40 + "-dirty"), "0.1.0+" + c40 + "-dirty");
  EXPECT_EQ(otel::build_version("0.1.0", "abcdef"), "0.1.0");
  EXPECT_EQ(otel::build_version("0.1.0", "abcdefg"), "0.1.0");
  EXPECT_EQ(otel::build_version("0.1.0", std::nullopt), "0.1.0");
}

TEST(UiSpanInterval, StartsBefore2024OrInTheFutureEndNow) {
  using namespace std::chrono;
  auto now = system_clock::time_point(milliseconds(1'750'000'000'000));
  auto [s1, e1] = otel::ui_span_interval(1000.0, now, 50);
  EXPECT_EQ(e1, now);
  EXPECT_EQ(now - s1, milliseconds(50));
  auto [s2, e2] = otel::ui_span_interval(1'760'000'000'000.0, now, 50);
  EXPECT_EQ(e2, now);
  auto [s3, e3] = otel::ui_span_interval(1'749'999'999'000.0, now, 10);
  EXPECT_EQ(s3, now - milliseconds(1000));
  EXPECT_EQ(e3, now);  // ends before now: ends now
}

TEST(TraceState, ExactEntries) {
  EXPECT_TRUE(tracestate_says_quiet("other=1,vantrel=quiet "));
  EXPECT_FALSE(tracestate_says_quiet("vantrel=quiet2"));
  EXPECT_TRUE(tracestate_says_exported("vantrel=mapped"));
  EXPECT_FALSE(tracestate_says_quiet("vantrel=mapped"));
}

}  // namespace
}  // namespace vantrel_types::telemetry
