// Log export: record forms (standard and strict), the strict guard, and the whole pipeline against
// a loopback collector that decodes the real OTLP log bodies.
#include "shared/types/telemetry/logs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "shared/types/span_state/span_state.h"
#include "shared/types/telemetry/logging.h"
#include "shared/types/telemetry/otel.h"
#include "shared/types/telemetry/policy.h"
#include "shared/types/telemetry/span_context.h"
#include "shared/types/telemetry/tests/capture.h"
#include "tests/fakes/otlp_collector/fake_collector.h"

namespace vantrel_types::telemetry {
namespace {

using logging::Field;
using logging::Level;
using logging::Span;
using vantrel_test::FakeOtlpCollector;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- helpers ----

const Attr* find_attr(const logs::LogRecord& r, std::string_view key) {
  for (const auto& a : r.attrs)
    if (a.key == key) return &a;
  return nullptr;
}

std::string attr_text(const FakeOtlpCollector::LogRecord& r, const std::string& key) {
  for (const auto& kv : r.attributes())
    if (kv.key() == key) {
      const auto& v = kv.value();
      if (v.has_string_value()) return "s:" + v.string_value();
      if (v.has_int_value()) return "i:" + std::to_string(v.int_value());
      if (v.has_bool_value()) return v.bool_value() ? "b:true" : "b:false";
      if (v.has_double_value()) return "d:" + std::to_string(v.double_value());
      return "?";
    }
  return "<absent>";
}

std::string hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xF]);
  }
  return out;
}

logging::Event event(Level level, std::string_view target, std::string_view message,
                     std::span<const Field> fields, const char* file = "/src/vantrel/daemon/backend/x.cc",
                     unsigned line = 12) {
  return logging::Event{level, target, message, fields,
                        file,  line,   nullptr, std::chrono::system_clock::now()};
}

// ---- record forms ----

TEST(LogRecordForm, StandardModeScrubsFieldsAndKeepsTheMessage) {
  const Field fields[] = {{"user_id", 7},
                          {"password", "hunter2"},
                          {"url.full", "https://h/p?k=v"},
                          {"log.target", "forwarded"},
                          {"log.line", 3},
                          {"big", std::uint64_t{1} << 63},
                          {"small", (std::uint64_t{1} << 63) - 1},
                          {"ratio", 0.5},
                          {"ok", true}};
  auto rec = logs::record_for(event(Level::Warn, "vantrel_daemon::x", "hello", fields), false);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->body, "hello");
  EXPECT_EQ(rec->severity_number, 13);
  EXPECT_EQ(rec->severity_text, "WARN");
  EXPECT_EQ(rec->target, "vantrel_daemon::x");
  EXPECT_EQ(find_attr(*rec, "user_id")->value, AttrValue(std::int64_t{7}));
  EXPECT_EQ(find_attr(*rec, "password")->value, AttrValue(std::string("[redacted]")));
  EXPECT_EQ(find_attr(*rec, "url.full")->value, AttrValue(std::string("https://h/p")));
  EXPECT_EQ(find_attr(*rec, "log.target"), nullptr);
  EXPECT_EQ(find_attr(*rec, "log.line"), nullptr);
  EXPECT_EQ(find_attr(*rec, "big")->value, AttrValue(std::string("9223372036854775808")));
  EXPECT_EQ(find_attr(*rec, "small")->value, AttrValue(std::int64_t{INT64_MAX}));
  EXPECT_EQ(find_attr(*rec, "ratio")->value, AttrValue(0.5));
  EXPECT_EQ(find_attr(*rec, "ok")->value, AttrValue(true));
  EXPECT_EQ(find_attr(*rec, "code.module.name")->value, AttrValue(std::string("vantrel_daemon::x")));
  EXPECT_EQ(find_attr(*rec, "code.line.number")->value, AttrValue(std::int64_t{12}));
  EXPECT_NE(find_attr(*rec, "code.file.path"), nullptr);
  EXPECT_FALSE(rec->has_trace);
}

TEST(LogRecordForm, BodyRules) {
  std::string long_text(20000, 'a');
  std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJlc2lnbmF0dXJl";
  struct Case {
    std::string message;
    std::vector<Field> fields;
    std::string body;
  } cases[] = {
      {long_text, {}, std::string(16384, 'a') + "\xE2\x80\xA6"},
      {std::string(16384, 'a'), {}, std::string(16384, 'a')},
      {jwt, {}, "[redacted]"},
      {"Bearer abcdefghijklmnopqrstuvwxyz012345", {}, "[redacted]"},
      {"ignored", {{"message", 42}}, "42"},
      {"ignored", {{"message", -3}}, "-3"},
      {"ignored", {{"message", 1.5}}, "1.5"},
      {"ignored", {{"message", false}}, "false"},
      {"ignored", {{"message", "first"}, {"message", "second"}}, "second"},
  };
  for (const auto& c : cases) {
    auto rec = logs::record_for(event(Level::Error, "vantrel_sync::engine", c.message, c.fields), false);
    ASSERT_TRUE(rec);
    EXPECT_EQ(*rec->body, c.body) << c.message.substr(0, 40);
    EXPECT_EQ(find_attr(*rec, "message"), nullptr);
  }
}

TEST(LogRecordForm, StrictModeKeepsOnlyTheCallSiteAndAllowListedScalars) {
  const Field fields[] = {{"user_id", 7}, {"kind", "reading"}, {"count", "12"}, {"detail", "/Users/me"}};
  auto rec = logs::record_for(event(Level::Info, "vantrel_daemon::x", "hello /Users/me", fields), true);
  ASSERT_TRUE(rec);
  EXPECT_TRUE(policy::is_callsite_body(*rec->body)) << *rec->body;
  EXPECT_TRUE(rec->body->starts_with("INFO vantrel_daemon::x ")) << *rec->body;
  EXPECT_TRUE(rec->body->ends_with(":12")) << *rec->body;
  EXPECT_EQ(rec->body->find("hello"), std::string::npos);
  EXPECT_EQ(find_attr(*rec, "user_id"), nullptr);
  EXPECT_EQ(find_attr(*rec, "detail"), nullptr);
  EXPECT_EQ(find_attr(*rec, "kind")->value, AttrValue(std::string("reading")));
  EXPECT_EQ(find_attr(*rec, "count")->value, AttrValue(std::int64_t{12}));
  EXPECT_EQ(find_attr(*rec, "code.module.name")->value, AttrValue(std::string("vantrel_daemon::x")));

  // An unusable target is sent as "other", without a module name; no file means the fallback name.
  auto odd = logs::record_for(event(Level::Warn, "has blank", "m", {}, nullptr, 0), true);
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->target, "other");
  EXPECT_EQ(*odd->body, "WARN other unknown.cc:0");
  EXPECT_EQ(find_attr(*odd, "code.module.name"), nullptr);
  EXPECT_EQ(find_attr(*odd, "code.file.path"), nullptr);
  EXPECT_EQ(find_attr(*odd, "code.line.number"), nullptr);
}

TEST(LogRecordForm, PipelineTargetsAndQuietRemoteTracesMakeNoRecord) {
  EXPECT_FALSE(logs::record_for(event(Level::Error, "vantrel::telemetry", "x", {}), false));
  EXPECT_FALSE(logs::record_for(event(Level::Error, "grpc", "x", {}), false));
  {
    auto quiet = vantrel_span_state::enter_remote_trace_as(42, true);
    EXPECT_FALSE(logs::record_for(event(Level::Error, "vantrel_daemon::x", "x", {}), false));
  }
  {
    auto loud = vantrel_span_state::enter_remote_trace_as(42, false);
    EXPECT_TRUE(logs::record_for(event(Level::Error, "vantrel_daemon::x", "x", {}), false));
  }
}

// ---- strict guard ----

struct Recorded final : logs::LogProcessor {
  std::vector<logs::LogRecord>* out;
  explicit Recorded(std::vector<logs::LogRecord>* o) : out(o) {}
  void emit(logs::LogRecord r) override { out->push_back(std::move(r)); }
  bool force_flush(std::chrono::milliseconds) override { return true; }
  bool shutdown(std::chrono::milliseconds) override { return true; }
};

TEST(StrictLogGuardTest, RefusesWholeRecordsAndKeysIds) {
  auto key = *policy::IdKey::parse(std::string(64, '5'));
  std::vector<logs::LogRecord> passed;
  logs::StrictLogGuard guard(std::make_unique<Recorded>(&passed), key);

  auto base = [] {
    logs::LogRecord r;
    r.target = "vantrel_daemon::x";
    r.body = "WARN vantrel_daemon::x daemon/x.cc:3";
    r.attrs = {{"kind", std::string("reading")}, {"count", std::int64_t{3}}};
    r.has_trace = true;
    r.trace_id = 0x1234;
    r.span_id = 0x99;
    r.flags = 1;
    return r;
  };
  guard.emit(base());
  auto mapped = base();
  mapped.flags = 1 | logs::kMappedFlag;
  guard.emit(mapped);
  auto no_body = base();
  no_body.body.reset();
  no_body.target = "bad|target";
  guard.emit(no_body);

  auto refused = [](auto change) {
    auto r = [] {
      logs::LogRecord r;
      r.body = "WARN vantrel_daemon::x daemon/x.cc:3";
      return r;
    }();
    change(r);
    return r;
  };
  guard.emit(refused([](auto& r) { r.body = "hello"; }));
  guard.emit(refused([](auto& r) { r.attrs = {{"path", std::string("/Users/me")}}; }));
  guard.emit(refused([](auto& r) { r.attrs = {{"count", std::string("12")}}; }));  // would become 12
  guard.emit(refused([](auto& r) { r.attrs = {{"kind", std::string("two words")}}; }));

  EXPECT_EQ(guard.refused(), 4u);
  ASSERT_EQ(passed.size(), 3u);
  EXPECT_EQ(passed[0].trace_id, key.trace(0x1234));
  EXPECT_EQ(passed[0].span_id, key.span(0x99));
  EXPECT_EQ(passed[0].flags, 1);
  EXPECT_EQ(passed[1].trace_id, u128{0x1234});  // already keyed by the sender
  EXPECT_EQ(passed[1].span_id, key.span(0x99));
  EXPECT_EQ(passed[1].flags, 1);
  EXPECT_EQ(passed[2].target, "other");
  EXPECT_NE(guard.debug().find("refused: 4"), std::string::npos);
  EXPECT_EQ(guard.debug().find("5555"), std::string::npos);
}

TEST(StrictLogGuardTest, AcceptsEveryStrictRecordTheLayerMakes) {
  std::vector<logs::LogRecord> passed;
  logs::StrictLogGuard guard(std::make_unique<Recorded>(&passed), policy::IdKey::for_process());
  const Field fields[] = {{"count", "12"}, {"kind", "two words"}, {"path", "/Users/me"}};
  struct Case {
    const char* target;
    const char* file;
  } cases[] = {{"vantrel_daemon::x", "/src/vantrel/daemon/x.cc"},
               {"-----begin", "/src/vantrel/daemon/x.cc"},  // a module path the policy takes for a key
               {"has blank", nullptr},
               {"vantrel::x", "C:\\Users\\me\\src\\x.cc"}};
  for (const auto& c : cases) {
    auto rec = logs::record_for(event(Level::Error, c.target, "m", fields, c.file, 9), true);
    ASSERT_TRUE(rec);
    guard.emit(*rec);
    EXPECT_EQ(guard.refused(), 0u) << c.target;
  }
  EXPECT_EQ(passed.size(), std::size(cases));
}

// ---- the pipeline ----

class LogExportTest : public ::testing::Test {
 protected:
  void TearDown() override {
    logs::uninstall_for_test();
    otel::uninstall_for_test();
    logging::testing::uninstall();
    fs::remove_all(dir_);
  }

  config::LogExportConfig loopback() {
    config::LogExportConfig cfg;
    cfg.endpoint = collector_.logs_url();
    cfg.environment = "development";
    cfg.filter = "warn,vantrel=info";
    return cfg;
  }

  // Off the machine, hence strict and gated; sent to the test collector through a replaced exporter.
  config::LogExportConfig gated(bool consent) {
    fs::create_directories(dir_);
    auto marker = dir_ / "diagnostics-consent";
    if (consent) std::ofstream(marker) << "";
    config::LogExportConfig cfg;
    cfg.endpoint = "https://collector.example/v1/logs";
    cfg.environment = "production";
    cfg.filter = "warn,vantrel=info";
    cfg.gate = diagnostics::DiagnosticsGate::marker(marker);
    cfg.strict = true;
    cfg.id_key = *policy::IdKey::parse(std::string(64, '7'));
    return cfg;
  }

  std::unique_ptr<logs::LogExporter> to_collector() {
    return logs::otlp_http_log_exporter(collector_.logs_url(), {}, *exporter_http_client(2s),
                                        otel::resource("daemon", "production"));
  }

  // Console capture, the trace pipeline on loopback (so spans have contexts) and the log sink.
  void install(std::unique_ptr<logging::Sink> log_sink) {
    ASSERT_TRUE(log_sink);
    config::ExportConfig trace;
    trace.endpoint = traces_.traces_url();
    trace.filter = "info";
    std::vector<std::unique_ptr<logging::Sink>> extra;
    extra.push_back(otel::layer_with("daemon", trace));
    extra.push_back(std::move(log_sink));
    logging::testing::install_capture(lines_, "info", false, std::move(extra));
  }

  std::vector<FakeOtlpCollector::LogRecord> flushed_logs(std::size_t at_least) {
    EXPECT_TRUE(logs::force_flush(5s));
    collector_.wait_for_logs([&](auto& l) { return l.size() >= at_least; }, 5s);
    return collector_.logs();
  }

  FakeOtlpCollector collector_, traces_;
  logging::testing::CapturedLines lines_;
  fs::path dir_ = fs::temp_directory_path() / ("vt-logs-" + std::to_string(::getpid()));
};

TEST_F(LogExportTest, WarningIsExportedWithScrubbedAttributesAndTheSpanIds) {
  install(logs::layer("daemon", loopback()));
  std::string console_trace, console_span;
  {
    Span work("vantrel_daemon::x", "work");
    VLOG_WARN("vantrel_daemon::x", "store slow", {"user.email", "a@b.example"}, {"wait_ms", 40});
    auto line = lines_.json().back();
    console_trace = line["otel_trace_id"];
    console_span = line["otel_span_id"];
  }
  auto records = flushed_logs(1);
  ASSERT_EQ(records.size(), 1u);
  const auto& r = records[0];
  EXPECT_EQ(r.body().string_value(), "store slow");
  EXPECT_EQ(r.severity_number(), opentelemetry::proto::logs::v1::SEVERITY_NUMBER_WARN);
  EXPECT_EQ(r.severity_text(), "WARN");
  EXPECT_EQ(attr_text(r, "user.email"), "s:[redacted]");
  EXPECT_EQ(attr_text(r, "wait_ms"), "i:40");
  EXPECT_EQ(attr_text(r, "code.module.name"), "s:vantrel_daemon::x");
  EXPECT_TRUE(attr_text(r, "code.file.path").ends_with("logs_test.cc")) << attr_text(r, "code.file.path");
  EXPECT_EQ(hex(r.trace_id()), console_trace);
  EXPECT_EQ(hex(r.span_id()), console_span);
  EXPECT_EQ(r.flags(), 1u);
  EXPECT_GT(r.time_unix_nano(), 0u);

  auto req = collector_.log_requests().at(0);
  const auto& rl = req.resource_logs(0);
  EXPECT_EQ(rl.scope_logs(0).scope().name(), "vantrel_daemon::x");
  bool named = false;
  for (const auto& kv : rl.resource().attributes())
    named |= kv.key() == "service.name" && kv.value().string_value() == "vantrel-daemon";
  EXPECT_TRUE(named);
}

TEST_F(LogExportTest, DefaultDirectivesSelectWarningsAndOurOwnInfo) {
  auto cfg = loopback();
  cfg.filter = "not a directive=";  // falls back to the default
  install(logs::layer("daemon", cfg));
  VLOG_WARN("hyper::client", "outside warn");
  VLOG_INFO("hyper::client", "outside info");
  VLOG_INFO("vantrel_sync::engine", "own info");
  VLOG_DEBUG("vantrel_sync::engine", "own debug");
  VLOG_ERROR("vantrel::telemetry", "pipeline error");
  auto records = flushed_logs(2);
  std::this_thread::sleep_for(100ms);
  records = collector_.logs();
  std::vector<std::string> bodies;
  for (const auto& r : records) bodies.push_back(r.body().string_value());
  EXPECT_EQ(bodies, (std::vector<std::string>{"outside warn", "own info"}));
}

TEST_F(LogExportTest, NothingLeavesWithoutConsent) {
  install(logs::layer("daemon", gated(false), to_collector()));
  VLOG_ERROR("vantrel_daemon::x", "failed");
  EXPECT_TRUE(logs::force_flush(5s));
  EXPECT_FALSE(collector_.wait_for_logs([](auto& l) { return !l.empty(); }, 300ms));
}

TEST_F(LogExportTest, ConsentedRecordIsStrictWithKeyedIds) {
  auto cfg = gated(true);
  auto key = cfg.id_key;
  install(logs::layer("daemon", cfg, to_collector()));
  SpanContext local, mapped;
  {
    Span work("vantrel_daemon::x", "work");
    local = *span_context_of(work.handle().data().get());
    VLOG_WARN("vantrel_daemon::x", "user me@example.org failed", {"kind", "reading"}, {"path", "/Users/me"});
  }
  {
    auto h = logging::SpanHandle::create(Level::Info, "vantrel_daemon::x", "served");
    accept_remote_with(h, "00-0000000000000000000000000000abcd-0000000000000007-01", "vantrel=mapped",
                       std::nullopt);
    auto entered = h.enter();
    mapped = *current_span_context();
    VLOG_WARN("vantrel_daemon::x", "served remote");
  }
  auto records = flushed_logs(2);
  ASSERT_EQ(records.size(), 2u);
  const auto& r = records[0];
  EXPECT_TRUE(policy::is_callsite_body(r.body().string_value())) << r.body().string_value();
  EXPECT_EQ(r.body().string_value().find("me@"), std::string::npos);
  EXPECT_EQ(attr_text(r, "kind"), "s:reading");
  EXPECT_EQ(attr_text(r, "path"), "<absent>");
  std::string keyed_trace = format_trace_id32(key.trace(local.trace_id));
  EXPECT_EQ(hex(r.trace_id()), keyed_trace);
  EXPECT_NE(keyed_trace, format_trace_id32(local.trace_id));
  EXPECT_EQ(hex(r.span_id()), format_span_id(key.span(local.span_id)));

  // A trace the sender already keyed keeps its id; the span id is still keyed; the mark never leaves.
  const auto& m = records[1];
  EXPECT_EQ(hex(m.trace_id()), format_trace_id32(0xabcd));
  EXPECT_EQ(hex(m.span_id()), format_span_id(key.span(mapped.span_id)));
  EXPECT_EQ(m.flags() & logs::kMappedFlag, 0u);
}

TEST_F(LogExportTest, RecordsOfAQuietTraceAreNotExported) {
  install(logs::layer("daemon", loopback()));
  {
    auto h = logging::SpanHandle::create(Level::Info, "vantrel_daemon::x", "served");
    accept_remote_with(h, "00-0000000000000000000000000000002a-0000000000000001-00", "vantrel=quiet",
                       std::nullopt);
    auto entered = h.enter();
    Span child("vantrel_daemon::x", "child");
    VLOG_WARN("vantrel_daemon::x", "quiet span");
  }
  {
    auto scope = vantrel_span_state::enter_remote_trace_as(0x2a, true);
    Span inner("vantrel_daemon::x", "under quiet remote");
    VLOG_WARN("vantrel_daemon::x", "quiet remote");
  }
  VLOG_WARN("vantrel_daemon::x", "loud");
  auto records = flushed_logs(1);
  std::this_thread::sleep_for(100ms);
  records = collector_.logs();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].body().string_value(), "loud");
  EXPECT_TRUE(records[0].trace_id().empty());
}

TEST_F(LogExportTest, InstallsOncePerProcessAndRefusesUngatedRemoteEndpoints) {
  auto remote = loopback();
  remote.endpoint = "https://collector.example/v1/logs";
  EXPECT_FALSE(logs::layer("daemon", remote));
  EXPECT_FALSE(logs::installed());

  auto first = logs::layer("server", remote, to_collector());  // the server may export anywhere
  ASSERT_TRUE(first);
  EXPECT_TRUE(logs::installed());
  EXPECT_FALSE(logs::layer("daemon", loopback()));
}

TEST_F(LogExportTest, ShutdownSendsWhatIsQueued) {
  ::setenv("OTEL_BLRP_SCHEDULE_DELAY", "60000", 1);
  auto sink = logs::layer("daemon", loopback());
  ::unsetenv("OTEL_BLRP_SCHEDULE_DELAY");
  install(std::move(sink));
  VLOG_ERROR("vantrel_daemon::x", "last words");
  EXPECT_TRUE(shutdown_all(2s));
  auto records = collector_.logs();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].body().string_value(), "last words");
}

}  // namespace
}  // namespace vantrel_types::telemetry
