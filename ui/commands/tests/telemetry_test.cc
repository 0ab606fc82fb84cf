// The desktop application's spans as the trace export receives them (a recording exporter behind
// the real trace sink): command spans inside the page's trace, the client span of every daemon call
// and the trace headers it sends, the watches' attempt spans and the links of their events, the
// HTTP client span, the daemon-command outcomes, the diagnostics and telemetry commands through the
// real dispatch, and that no password, typed text or token reaches a span or a log line.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "shared/daemon_shared/consent.h"
#include "shared/runtime/post.h"
#include "shared/types/telemetry/diagnostics.h"
#include "shared/types/telemetry/dispatch.h"
#include "shared/types/telemetry/errors.h"
#include "shared/types/telemetry/filter.h"
#include "shared/types/telemetry/json_line.h"
#include "shared/types/telemetry/otel.h"
#include "shared/types/telemetry/otel_state.h"
#include "shared/types/telemetry/trace_ids.h"
#include "ui/commands/daemon_client/watchers.h"
#include "ui/commands/dispatch/ui_telemetry.h"
#include "ui/commands/dispatch/uicmd.h"
#include "ui/commands/installer/daemon_outcomes.h"
#include "ui/commands/system/system_commands.h"
#include "ui/commands/tests/harness.h"

namespace vantrel_ui_commands {
namespace {

namespace pb = vantrel_daemon_protobuf;
namespace fs = std::filesystem;
namespace logging = vantrel_types::logging;
namespace telemetry = vantrel_types::telemetry;
using nlohmann::json;
using telemetry::SpanRecord;
using testing::Reply;

// ---- Recording the export -------------------------------------------------------------------------

struct Exported {
  std::mutex mu;
  std::vector<SpanRecord> spans;
  std::vector<std::string> lines;
};

class MemoryExporter final : public telemetry::otel::SpanExporter {
 public:
  explicit MemoryExporter(std::shared_ptr<Exported> out) : out_(std::move(out)) {}
  bool export_batch(std::vector<SpanRecord>& batch, std::chrono::milliseconds) override {
    std::lock_guard lock(out_->mu);
    for (auto& s : batch) out_->spans.push_back(std::move(s));
    return true;
  }

 private:
  std::shared_ptr<Exported> out_;
};

std::string attr(const SpanRecord& s, std::string_view key) {
  for (const auto& a : s.attrs)
    if (a.key == key)
      return std::visit(
          [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::string>)
              return v;
            else if constexpr (std::is_same_v<V, bool>)
              return v ? "true" : "false";
            else
              return std::to_string(v);
          },
          a.value);
  return "<absent>";
}

// Installs the trace sink (loopback endpoint, every span sampled) with the recording exporter, and
// a line sink that keeps every log line; both at debug level.
class Recording {
 public:
  Recording() : out_(std::make_shared<Exported>()) {
    telemetry::config::ExportConfig cfg;
    cfg.endpoint = "http://127.0.0.1:9/v1/traces";
    cfg.environment = "development";
    cfg.filter = "debug";
    cfg.schedule_delay = std::chrono::milliseconds(10);
    auto trace = telemetry::otel::layer_with("shell", cfg, std::make_unique<MemoryExporter>(out_));
    EXPECT_TRUE(trace);
    std::vector<std::unique_ptr<logging::Sink>> sinks;
    sinks.push_back(
        logging::make_line_sink(*logging::Filter::parse("debug"), [out = out_](std::string_view l) {
          std::lock_guard lock(out->mu);
          out->lines.emplace_back(l);
        }));
    sinks.push_back(std::move(trace));
    logging::replace_dispatcher_for_test(std::make_unique<logging::Dispatcher>(std::move(sinks)));
  }
  ~Recording() {
    telemetry::otel::uninstall_for_test();
    logging::replace_dispatcher_for_test(nullptr);
  }

  std::vector<SpanRecord> spans() {
    EXPECT_TRUE(telemetry::otel::force_flush(std::chrono::seconds(5)));
    std::lock_guard lock(out_->mu);
    return out_->spans;
  }
  // Flushes until a span named `name` has ended (spans close when their last holder lets go).
  std::vector<SpanRecord> spans_with(std::string_view name, std::size_t count = 1) {
    for (int i = 0; i < 200; ++i) {
      auto all = spans();
      std::size_t n = 0;
      for (const auto& s : all) n += s.name == name;
      if (n >= count) return all;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return spans();
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(out_->mu);
    return out_->lines;
  }
  void clear() {
    (void)spans();
    std::lock_guard lock(out_->mu);
    out_->spans.clear();
    out_->lines.clear();
  }

 private:
  std::shared_ptr<Exported> out_;
};

std::vector<const SpanRecord*> named(const std::vector<SpanRecord>& all, std::string_view name) {
  std::vector<const SpanRecord*> out;
  for (const auto& s : all)
    if (s.name == name) out.push_back(&s);
  return out;
}

const SpanRecord& only(const std::vector<SpanRecord>& all, std::string_view name) {
  auto found = named(all, name);
  if (found.size() != 1) {
    ADD_FAILURE() << "spans named " << name << ": " << found.size();
    static SpanRecord none;
    return none;
  }
  return *found[0];
}

// Fails when `secret` appears in any exported span (name, attribute, event, status) or log line.
void expect_nowhere(Recording& rec, const std::string& secret) {
  for (const auto& s : rec.spans()) {
    EXPECT_EQ(s.name.find(secret), std::string::npos) << s.name;
    EXPECT_EQ(s.status_description.find(secret), std::string::npos) << s.name;
    for (const auto& a : s.attrs)
      EXPECT_EQ(attr(s, a.key).find(secret), std::string::npos) << s.name << " " << a.key;
    for (const auto& e : s.events)
      for (const auto& a : e.attrs)
        if (auto* v = std::get_if<std::string>(&a.value)) {
          EXPECT_EQ(v->find(secret), std::string::npos) << e.name;
        }
  }
  for (const auto& line : rec.lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

constexpr std::string_view kPageTrace = "00000000000000ab";

class TelemetryTest : public testing::FakeDaemonTest {
 protected:
  void SetUp() override {
    FakeDaemonTest::SetUp();
    bodies = std::make_shared<CommandBodies>();
    uicmd::register_daemon_commands(*bodies, std::make_shared<testing::SignedOutCtx>(emitter), emitter);
    dispatcher = std::make_unique<Dispatcher>(testing::test_runtime().executor(), bodies);
  }
  Answer invoke(std::string name, json args = json::object()) {
    return testing::invoke(*dispatcher, name, args);
  }

  Recording rec;
  std::shared_ptr<testing::RecordingEmitter> emitter = std::make_shared<testing::RecordingEmitter>();
  std::shared_ptr<CommandBodies> bodies;
  std::unique_ptr<Dispatcher> dispatcher;
};

// ---- Command spans and the daemon client's span ---------------------------------------------------

TEST_F(TelemetryTest, ACommandsSpanAndItsDaemonCallJoinThePagesTraceAndTheCallCarriesTheClientSpan) {
  pb::GetControlDnsResponse on;
  on.set_enabled(true);
  daemon.script("GetControlDns", Reply::message(on));
  daemon.script("GetControlDns", Reply::error(grpc::StatusCode::UNAVAILABLE, "helper down"));
  ASSERT_TRUE(invoke("get_control_dns_command", {{"vnTraceId", kPageTrace}}).ok);
  auto failed = invoke("get_control_dns_command", {{"vnTraceId", kPageTrace}});
  ASSERT_FALSE(failed.ok);

  auto all = rec.spans_with("shell.get_control_dns", 2);
  auto commands = named(all, "shell.get_control_dns");
  auto calls = named(all, "vantrel_daemon_protobuf.ProfileService/GetControlDns");
  ASSERT_EQ(commands.size(), 2u);
  ASSERT_EQ(calls.size(), 2u);
  auto headers = daemon.trace_headers("GetControlDns");
  ASSERT_EQ(headers.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    const auto& command = *commands[i];
    // The page's trace: 64 bits of the page's id, the upper half zero.
    EXPECT_EQ(command.ctx.trace_id, telemetry::u128(0xab));
    const SpanRecord* call = nullptr;
    for (const auto* c : calls)
      if (c->parent_span_id == command.ctx.span_id) call = c;
    ASSERT_NE(call, nullptr) << "the call's span is the command span's child";
    EXPECT_EQ(call->kind, telemetry::SpanKind::Client);
    EXPECT_EQ(call->ctx.trace_id, command.ctx.trace_id);
    // The daemon receives the client span itself as the caller.
    auto sent = telemetry::TraceParent::parse(headers[i].at("traceparent"));
    ASSERT_TRUE(sent);
    bool matches = false;
    for (const auto* c : calls) matches |= c->ctx.span_id == sent->span_id;
    EXPECT_TRUE(matches);
    EXPECT_EQ(headers[i].at("trace_id"), kPageTrace);
  }
  // The failed one: the command span and its call both failed, the page's text whole.
  const auto* bad = commands[0]->status == telemetry::StatusCode::Error ? commands[0] : commands[1];
  EXPECT_EQ(bad->status, telemetry::StatusCode::Error);
  EXPECT_EQ(bad->status_description, failed.value.get<std::string>());
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const SpanRecord* c) { return c->status == telemetry::StatusCode::Error; }),
            1);
}

TEST_F(TelemetryTest, ACommandWithoutTheTraceArgumentStillRunsInItsOwnTrace) {
  pb::GetControlDnsResponse on;
  daemon.script("GetControlDns", Reply::message(on));
  ASSERT_TRUE(invoke("get_control_dns_command", {{"vnTraceId", "00000000000000AB"}}).ok);
  auto all = rec.spans_with("shell.get_control_dns");
  const auto& command = only(all, "shell.get_control_dns");
  EXPECT_NE(command.ctx.trace_id, telemetry::u128(0xab)) << "an id in capitals is not the page's";
  EXPECT_EQ(only(all, "vantrel_daemon_protobuf.ProfileService/GetControlDns").parent_span_id,
            command.ctx.span_id);
}

// Each command span is named for its command, declares the fields its record lists and fills them:
// from the arguments at creation, from the answer once converted, the page's trace where declared.
TEST_F(TelemetryTest, CommandSpansCarryTheirNamedFields) {
  pb::ProfileResponse one;
  one.mutable_profile()->set_id("p1");
  daemon.script("GetProfile", Reply::message(one));
  pb::ListProfilesResponse listed;
  listed.add_profiles()->set_id("p1");
  listed.add_profiles()->set_id("p2");
  daemon.script("ListProfiles", Reply::message(listed));
  daemon.script("ListVantrelSyncDevices", Reply::message(pb::ListVantrelSyncDevicesResponse()));
  pb::GetDesktopUsageStatisticsResponse usage;
  usage.add_window_times();
  usage.add_days()->add_website_times();
  daemon.script("GetDesktopUsageStatistics", Reply::message(usage));

  ASSERT_TRUE(invoke("get_profile_command", {{"id", "p1"}}).ok);
  ASSERT_TRUE(invoke("list_profiles_command").ok);
  ASSERT_TRUE(invoke("list_vantrel_sync_devices_command").ok);
  ASSERT_TRUE(invoke("get_desktop_usage_statistics_command", {{"vnTraceId", kPageTrace}}).ok);
  auto icons =
      invoke("get_app_icons_for_paths_command", {{"paths", json::array()}, {"vnTraceId", kPageTrace}});

  // Spans end when their last holder lets go, not in the order the commands answered: wait for each.
  std::vector<SpanRecord> all;
  for (const char* name :
       {"shell.get_profile", "shell.list_profiles", "profile.view", "shell.list_vantrel_sync_devices",
        "shell.get_desktop_usage_statistics", "statistics.to_view", "shell.get_app_icons_for_paths"})
    all = rec.spans_with(name);
  EXPECT_EQ(attr(only(all, "shell.get_profile"), "profile_id"), "p1");
  EXPECT_EQ(attr(only(all, "shell.list_profiles"), "profile_count"), "2");
  const auto& view = only(all, "profile.view");
  EXPECT_EQ(attr(view, "profile_count"), "2");
  EXPECT_EQ(view.parent_span_id, only(all, "shell.list_profiles").ctx.span_id);
  EXPECT_EQ(only(all, "shell.list_vantrel_sync_devices").status, telemetry::StatusCode::Unset);
  const auto& statistics = only(all, "shell.get_desktop_usage_statistics");
  EXPECT_EQ(attr(statistics, "trace_id"), kPageTrace);
  EXPECT_EQ(statistics.ctx.trace_id, telemetry::u128(0xab));
  const auto& to_view = only(all, "statistics.to_view");
  EXPECT_EQ(to_view.parent_span_id, statistics.ctx.span_id);
  EXPECT_EQ(attr(to_view, "day_count"), "1");
  EXPECT_EQ(attr(to_view, "row_count"), "2");
  const auto& icon_span = only(all, "shell.get_app_icons_for_paths");
  EXPECT_EQ(attr(icon_span, "trace_id"), kPageTrace);
  EXPECT_EQ(attr(icon_span, "requested"), "0");
  if (icons.ok) {
    EXPECT_EQ(icons.value, nlohmann::ordered_json::object());
    EXPECT_EQ(attr(icon_span, "icon_count"), "0");
  } else {
    EXPECT_EQ(icon_span.status, telemetry::StatusCode::Error);
  }
  for (const auto& s : all) EXPECT_FALSE(s.name.ends_with("_command")) << s.name;
}

// Each command span carries the fields its arguments give, filled when it is created: a body that
// fails at the daemon (nothing is scripted here but the create) still shows them.
TEST_F(TelemetryTest, CommandSpansFillTheirFieldsFromThePagesArguments) {
  pb::ProfileResponse created;
  created.mutable_profile()->set_id("new-id");
  daemon.script("CreateProfile", Reply::message(created));
  const json password = {{"variant", "password"}, {"value", "hunter2"}};
  struct Case {
    const char* command;
    json args;
    std::vector<std::pair<const char*, std::string>> fields;
  };
  const std::vector<Case> cases = {
      {"get_block_list_command", {{"id", "bl-1"}}, {{"block_list_id", "bl-1"}}},
      {"create_block_list_command",
       {{"name", ""}, {"kind", 5}, {"entries", {"a.example", "a.example", ""}}},
       {{"kind", "5"}, {"entry_count", "3"}}},
      {"update_block_list_command",
       {{"data", {{"id", "bl-2"}, {"name", "n"}, {"kind", 2}, {"entries", {"x"}}}}},
       {{"block_list_id", "bl-2"}, {"kind", "2"}, {"entry_count", "1"}}},
      {"delete_block_list_command", {{"id", "bl-3"}}, {{"block_list_id", "bl-3"}}},
      {"list_block_lists_command", json::object(), {{"entry_count", "<absent>"}}},
      {"unlock_profile_command",
       {{"id", "p1"}, {"unlockData", password}, {"vnTraceId", kPageTrace}},
       {{"profile_id", "p1"}, {"unlock_method", "password"}, {"trace_id", std::string(kPageTrace)}}},
      {"begin_unlock_attempt_command",
       {{"profileId", "p2"}, {"purpose", "Unlock"}},
       {{"profile_id", "p2"}, {"purpose", "other"}}},
      {"submit_unlock_group_command",
       {{"profileId", "p3"}, {"attemptId", "a"}, {"text", "typed"}},
       {{"profile_id", "p3"}}},
      {"temporarily_disable_profile_command",
       {{"id", "p4"}, {"durationSeconds", 600}},
       {{"profile_id", "p4"}, {"duration_seconds", "600"}, {"unlock_method", "none"}}},
      {"start_profile_session_command",
       {{"id", "p5"}, {"durationSeconds", 1500}, {"commit", true}},
       {{"profile_id", "p5"}, {"duration_seconds", "1500"}, {"pomodoro", "false"}, {"commit", "true"}}},
      {"end_profile_session_command", {{"id", "p6"}}, {{"profile_id", "p6"}}},
      {"set_profile_enabled_command",
       {{"id", "p7"}, {"enabled", false}, {"vnTraceId", kPageTrace}},
       {{"profile_id", "p7"}, {"enabled", "false"}, {"trace_id", std::string(kPageTrace)}}},
      {"delete_profile_command", {{"id", "p8"}}, {{"profile_id", "p8"}}},
      {"update_profile_command", {{"data", {{"id", "p9"}, {"name", "n"}}}}, {{"profile_id", "p9"}}},
      {"take_emergency_break_command", {{"profileId", "p10"}, {"requestId", "r"}}, {{"profile_id", "p10"}}},
      {"create_profile_command",
       {{"data", {{"name", "Work"}, {"priority", 1}, {"sync_device_ids", json::array()}}}},
       {{"profile_id", "new-id"}}},
  };
  for (const auto& c : cases) (void)invoke(c.command, c.args);

  std::vector<SpanRecord> all;
  for (const auto& c : cases) {
    std::string_view command = c.command;
    command.remove_suffix(std::string_view("_command").size());
    const std::string span = "shell." + std::string(command);
    all = rec.spans_with(span);
    const auto& found = only(all, span);
    for (const auto& [field, value] : c.fields) EXPECT_EQ(attr(found, field), value) << span << " " << field;
  }
  // The unlock data's value and the typed group never reach a span.
  for (const auto& s : all)
    for (const auto& a : s.attrs)
      if (const auto* text = std::get_if<std::string>(&a.value)) {
        EXPECT_NE(*text, "hunter2") << s.name;
        EXPECT_NE(*text, "typed") << s.name;
      }
}

// A record argument that does not decode is the frame's argument error: the body never runs and no
// command span is opened for it (the same call with arguments that decode opens exactly one).
TEST_F(TelemetryTest, RecordArgumentsThatDoNotDecodeAreRefusedBeforeAnySpanOpens) {
  struct Case {
    const char* command;
    const char* key;
    json refused;
    const char* reason;
    json accepted;
  };
  const std::vector<Case> cases = {
      {"create_profile_command",
       "data",
       {{"data", {{"priority", 1}}}},
       "missing field `name`",
       {{"data", {{"name", "Work"}, {"priority", 1}, {"sync_device_ids", json::array()}}}}},
      {"update_profile_command",
       "data",
       {{"data", {{"name", "n"}}}},
       "missing field `id`",
       {{"data", {{"id", "p1"}}}}},
      {"update_block_list_command",
       "data",
       {{"data", {{"id", "b"}, {"name", "n"}, {"kind", 1}}}},
       "missing field `entries`",
       {{"data", {{"id", "b"}, {"name", "n"}, {"kind", 1}, {"entries", json::array()}}}}},
      {"temporarily_disable_profile_command",
       "unlockData",
       {{"id", "p2"}, {"durationSeconds", 60}, {"unlockData", {{"variant", "password"}}}},
       "missing field `value`",
       {{"id", "p2"}, {"durationSeconds", 60}}},
      {"unlock_profile_command",
       "unlockData",
       {{"id", "p3"}, {"unlockData", {{"value", "x"}}}},
       "missing field `variant`",
       {{"id", "p3"}}},
      {"start_profile_session_command",
       "pomodoro",
       {{"id", "p4"},
        {"durationSeconds", 0},
        {"commit", false},
        {"pomodoro", {{"cycles", 1}, {"workSeconds", 2}}}},
       "missing field `restSeconds`",
       {{"id", "p4"}, {"durationSeconds", 0}, {"commit", false}}},
  };
  for (const auto& c : cases) {
    auto answer = invoke(c.command, c.refused);
    EXPECT_EQ(answer, Answer::error(std::string("invalid args `") + c.key + "` for command `" + c.command +
                                    "`: " + c.reason))
        << c.command;
  }
  // Spans reach the export in the order they end: every refused call answered before these began.
  for (const auto& c : cases) (void)invoke(c.command, c.accepted);
  for (const auto& c : cases) {
    std::string_view command = c.command;
    command.remove_suffix(std::string_view("_command").size());
    const std::string span = "shell." + std::string(command);
    auto all = rec.spans_with(span);
    const auto& found = only(all, span);
    EXPECT_EQ(found.status_description.find("invalid args"), std::string::npos) << span;
  }
}

// ---- Spans across suspensions ---------------------------------------------------------------------

asio::awaitable<std::uint64_t> child_after_a_hop() {
  // Resumes on another thread of the pool, then opens a span: its parent must still be current.
  co_await vantrel_runtime::post(testing::test_runtime().blocking_executor());
  co_await vantrel_runtime::post(asio::make_strand(testing::test_runtime().executor()));
  auto child = logging::SpanHandle::create(logging::Level::Info, "t", "child");
  co_return child.data() && child.data()->parent ? child.data()->parent->id : 0;
}

TEST_F(TelemetryTest, ASpanStaysCurrentAcrossTheCoroutinesHopsAndAnAbortStillEndsIt) {
  auto parent = logging::SpanHandle::create(logging::Level::Info, "t", "parent");
  EXPECT_EQ(testing::run(ui_telemetry::in_span(parent, child_after_a_hop())), parent.id());
  EXPECT_FALSE(logging::SpanHandle::current().is_enabled()) << "left again on this thread";

  // A tracked task waiting inside in_span ends at abort.
  auto waits = [](logging::SpanHandle span) -> asio::awaitable<void> {
    vantrel_runtime::FakeClock never;
    co_await ui_telemetry::in_span(span, never.sleep_for(std::chrono::hours(1)));
  };
  auto handle = tasks::spawn_tracked("waits", waits(parent));
  tasks::abort_background_tasks();
  EXPECT_TRUE(tasks::wait_background_idle(std::chrono::seconds(10)));
  EXPECT_TRUE(handle.finished());
}

// ---- Watches: attempts, links, the activation watch -----------------------------------------------

// A watch command's span is the library operation's own: the activation start names its profile,
// the statistics start says whether it replaced a loop, and the stop opens none.
TEST_F(TelemetryTest, TheWatchCommandsSpansAreTheLibrarysOwnWithTheirFields) {
  ASSERT_EQ(invoke("start_watch_activation_command", {{"profileId", "p-watched"}}), Answer::success());
  ASSERT_EQ(invoke("start_watch_desktop_usage_statistics_command", {{"vnTraceId", kPageTrace}}),
            Answer::success());
  ASSERT_EQ(invoke("start_watch_desktop_usage_statistics_command", {{"vnTraceId", kPageTrace}}),
            Answer::success());
  ASSERT_EQ(invoke("stop_watch_desktop_usage_statistics_command"), Answer::success());
  ASSERT_EQ(invoke("stop_watch_desktop_usage_statistics_command"), Answer::success());

  auto all = rec.spans_with("shell.start_watch_desktop_usage_statistics", 2);
  all = rec.spans_with("shell.start_watch_activation");
  const auto& activation = only(all, "shell.start_watch_activation");
  EXPECT_EQ(attr(activation, "profile_id"), "p-watched");
  auto starts = named(all, "shell.start_watch_desktop_usage_statistics");
  ASSERT_EQ(starts.size(), 2u) << "one span each, not a command span around the library's";
  EXPECT_EQ(attr(*starts[0], "replaced"), "false");
  EXPECT_EQ(attr(*starts[1], "replaced"), "true");
  EXPECT_EQ(attr(*starts[1], "trace_id"), std::string(kPageTrace));
  EXPECT_EQ(starts[1]->ctx.trace_id, telemetry::u128(0xab));
  for (const auto& s : all) {
    EXPECT_EQ(s.name.find("stop_watch"), std::string::npos) << s.name;
    EXPECT_NE(s.name, "start_watch_desktop_usage_statistics");
  }
}

TEST_F(TelemetryTest, TheFirstCatalogAttemptJoinsTheStartRequestLaterOnesAreRootsAndChangesLinkBack) {
  auto& clock = use_fake_clock();
  pb::ProfileCatalogChange change;
  change.set_reason("renamed by hand");
  daemon.script("WatchProfileCatalog", Reply::stream({&change}));  // one change, then the end
  daemon.script("WatchProfileCatalog", Reply::error(grpc::StatusCode::UNAVAILABLE, "restarting"));
  daemon.script("ListProfiles", Reply::message(pb::ListProfilesResponse()));
  ASSERT_EQ(invoke("start_watch_profile_catalog_command", {{"vnTraceId", kPageTrace}}), Answer::success());
  ASSERT_TRUE(emitter->wait_for(1));
  ASSERT_TRUE(daemon.wait_for_calls("ListProfiles", 1));
  // The calls' time limits sleep on the same clock: advance until the watcher has tried again.
  for (int i = 0; i < 50 && !daemon.wait_for_calls("WatchProfileCatalog", 2, std::chrono::milliseconds(100));
       ++i)
    if (clock.wait_for_sleepers(1)) clock.advance(watchers::kReconnectDelay);
  ASSERT_EQ(daemon.calls("WatchProfileCatalog"), 2u);

  auto all = rec.spans_with("watch_profile_catalog", 2);
  const auto& start = only(all, "shell.start_watch_profile_catalog");
  EXPECT_EQ(start.ctx.trace_id, telemetry::u128(0xab));
  EXPECT_EQ(attr(start, "already_watching"), "false");
  auto attempts = named(all, "watch_profile_catalog");
  ASSERT_EQ(attempts.size(), 2u);
  const auto& first = *attempts[0];
  const auto& second = *attempts[1];
  EXPECT_EQ(attr(first, "reconnect"), "false");
  EXPECT_EQ(first.parent_span_id, start.ctx.span_id) << "the first attempt belongs to the start request";
  EXPECT_EQ(first.ctx.trace_id, start.ctx.trace_id);
  EXPECT_EQ(attr(first, "trace_id"), kPageTrace);
  EXPECT_EQ(attr(second, "reconnect"), "true");
  EXPECT_EQ(second.parent_span_id, 0u) << "a later attempt is a trace of its own";
  EXPECT_NE(second.ctx.trace_id, start.ctx.trace_id);
  EXPECT_EQ(second.status, telemetry::StatusCode::Error);
  EXPECT_EQ(attr(second, "error.type"), "unavailable");

  const auto& changed = only(all, "profile_catalog_changed");
  EXPECT_EQ(changed.parent_span_id, 0u) << "each change is a new root";
  EXPECT_EQ(attr(changed, "reason"), "other");
  EXPECT_EQ(attr(changed, "profile_count"), "0");
  ASSERT_EQ(changed.links.size(), 1u);
  EXPECT_EQ(changed.links[0].ctx.span_id, first.ctx.span_id) << "linked to the attempt that read it";
  // The stream's own call is the attempt's child; the listing during the change is the change's.
  for (const auto& s : all) {
    if (s.name == "vantrel_daemon_protobuf.ProfileService/ListProfiles") {
      EXPECT_EQ(s.parent_span_id, changed.ctx.span_id);
    }
    if (s.name == "vantrel_daemon_protobuf.ProfileService/WatchProfileCatalog") {
      EXPECT_TRUE(s.parent_span_id == first.ctx.span_id || s.parent_span_id == second.ctx.span_id);
    }
  }
}

TEST_F(TelemetryTest, ActivationItemsAreRootSpansLinkedToTheWatchAndTellWhetherTheyWereEmitted) {
  pb::ActivationState on, off;
  on.set_active(true);
  on.set_enabled(true);
  off.set_active(false);
  daemon.script("WatchActivation", Reply::stream({&on, &on, &off}, Reply::End::Hang));
  std::uint64_t starter = 0;
  {
    auto start = logging::SpanHandle::create(logging::Level::Info, "t", "starter");
    starter = ui_telemetry::span_context(start)->span_id;
    testing::run(ui_telemetry::in_span(start, uictx::start_watching_profile("p1", emitter)));
  }
  ASSERT_TRUE(emitter->wait_for(2));
  EXPECT_EQ(only(rec.spans_with("starter"), "starter").ctx.span_id, starter)
      << "the starter's span ends while the watch runs on";
  daemon.end_streams("WatchActivation");

  auto all = rec.spans_with("watch_profile_activation");
  const auto& watch = only(all, "watch_profile_activation");
  EXPECT_EQ(attr(watch, "profile_id"), "p1");
  EXPECT_EQ(watch.parent_span_id, 0u);
  ASSERT_EQ(watch.links.size(), 1u);
  EXPECT_EQ(watch.links[0].ctx.span_id, starter);
  auto items = named(all, "activation_changed");
  ASSERT_EQ(items.size(), 3u);
  std::vector<std::string> emitted;
  for (const auto* item : items) {
    EXPECT_EQ(item->parent_span_id, 0u);
    ASSERT_EQ(item->links.size(), 1u);
    EXPECT_EQ(item->links[0].ctx.span_id, watch.ctx.span_id);
    emitted.push_back(attr(*item, "active") + "/" + attr(*item, "enabled") + "/" + attr(*item, "emitted"));
  }
  EXPECT_EQ(emitted, (std::vector<std::string>{"true/true/true", "true/true/false", "false/<absent>/true"}));
  // Each item's line names the pair emitted before it.
  std::vector<std::string> lasts;
  for (const auto& line : rec.lines())
    if (line.find("watch stream item") != std::string::npos) {
      const std::string key = "\"last\":\"";
      auto at = line.find(key);
      if (at == std::string::npos) {
        lasts.push_back("<absent>");
        continue;
      }
      at += key.size();
      lasts.push_back(line.substr(at, line.find('"', at) - at));
    }
  EXPECT_EQ(lasts, (std::vector<std::string>{"none", "true,true", "true,true"}));
}

TEST_F(TelemetryTest, AWatchThatCannotOpenItsStreamMarksItsSpanFailed) {
  daemon.script("WatchActivation", Reply::error(grpc::StatusCode::UNAVAILABLE, "down"));
  testing::run(uictx::start_watching_profile("p2", emitter));
  auto all = rec.spans_with("watch_profile_activation");
  EXPECT_EQ(only(all, "watch_profile_activation").status, telemetry::StatusCode::Error);
}

// ---- HTTP client spans and trace headers ----------------------------------------------------------

TEST(HttpTarget, AddressPortAndPathFromTheUrl) {
  struct Case {
    std::string url;
    std::string address;
    std::optional<std::uint16_t> port;
    std::string path;
  };
  const Case cases[] = {
      {"https://user:pw@[::1]:8443/a/b?q=1#f", "::1", 8443, "/a/b?q=1#f"},
      {"grpcs://sync.example", "sync.example", 443, "/"},
      {"ftp://files.example:99999/x", "files.example", std::nullopt, "/x"},
      {"http://h.example:+80", "h.example", 80, "/"},
      {"http://h.example:/p", "h.example", 80, "/p"},
      {"HTTP://h.example?x", "h.example", 80, "/"},
      {"grpc://[fe80::1", "fe80::1", 80, "/"},
      {"no-scheme.example/path", "unknown", std::nullopt, "/"},
  };
  for (const auto& c : cases) {
    auto t = ui_telemetry::http_target_of(c.url);
    EXPECT_EQ(t.address, c.address) << c.url;
    EXPECT_EQ(t.port, c.port) << c.url;
    EXPECT_EQ(t.path, c.path) << c.url;
  }
}

TEST(HttpClientSpan, FieldsStatusOnBothSidesOf400AndFailures) {
  Recording rec;
  {
    auto span = ui_telemetry::http_client_span("GET", "https://user:pw@[::1]:8443/a/b?token=x#f", false);
    ui_telemetry::record_http_status(span, 399);
  }
  {
    auto span = ui_telemetry::http_client_span("POST", "https://up.example/diagnostics/upload", false);
    ui_telemetry::record_http_status(span, 400);
  }
  {
    auto span = ui_telemetry::http_client_span("GET", "https://www.example/@my-handle?x=1", true);
    ui_telemetry::record_http_failure(span, "timeout");
  }
  auto all = rec.spans();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].name, "HTTP GET ::1");
  EXPECT_EQ(all[0].kind, telemetry::SpanKind::Client);
  EXPECT_EQ(attr(all[0], "server.port"), "8443");
  EXPECT_EQ(attr(all[0], "url.template"), "/a/b");
  EXPECT_EQ(attr(all[0], "http.response.status_code"), "399");
  EXPECT_EQ(all[0].status, telemetry::StatusCode::Unset);
  EXPECT_EQ(attr(all[0], "error.type"), "<absent>");
  EXPECT_EQ(all[1].status, telemetry::StatusCode::Error);
  EXPECT_EQ(all[1].status_description, "HTTP 400");
  EXPECT_EQ(attr(all[1], "error.type"), "400");
  EXPECT_EQ(attr(all[2], "url.template"), "<absent>") << "a URL with the user's input keeps no template";
  EXPECT_EQ(attr(all[2], "error.type"), "timeout");
  EXPECT_EQ(all[2].status, telemetry::StatusCode::Error);
  expect_nowhere(rec, "pw@");
  expect_nowhere(rec, "my-handle");
}

TEST(TraceHeaders, TheCurrentSpansTraceReplacesEarlierHeaders) {
  Recording rec;
  std::map<std::string, std::string> headers{{"traceparent", "stale"}, {"accept", "*/*"}};
  std::uint64_t span_id = 0;
  {
    auto span = ui_telemetry::http_client_span("GET", "http://127.0.0.1:4318/v1/x", false);
    auto entered = span.enter();
    span_id = ui_telemetry::span_context(span)->span_id;
    ui_telemetry::inject_trace_headers(headers);
  }
  auto parent = telemetry::TraceParent::parse(headers.at("traceparent"));
  ASSERT_TRUE(parent);
  EXPECT_EQ(parent->span_id, span_id);
  EXPECT_EQ(headers.at("trace_id"), telemetry::format_trace_id16(telemetry::low64(parent->trace_id)));
  EXPECT_EQ(headers.at("accept"), "*/*");

  std::map<std::string, std::string> none;
  ui_telemetry::inject_trace_headers(none);
  EXPECT_TRUE(none.empty()) << "no span, no trace to send";
}

// ---- Daemon-command outcomes ----------------------------------------------------------------------

TEST(DaemonOutcomes, EachKindsSpanRecordsTheStateOrTheFailure) {
  namespace d = daemon_outcomes;
  Recording rec;
  std::vector<std::string> names;
  for (auto kind : d::kDaemonCommands) names.push_back(std::string(d::operation_name(kind)));
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "vantrel_daemon_status", "install_vantrel_daemon_standard", "install_vantrel_system_daemon",
                "install_vantrel_privileged_helper", "install_vantrel_full_system", "install_vantrel_daemon",
                "uninstall_vantrel_system_daemon", "uninstall_vantrel_privileged_helper",
                "uninstall_vantrel_daemon_standard", "uninstall_vantrel_daemon"}));

  d::DaemonStatus status;
  status.installed = status.loaded = true;
  status.persistence_mode = "launchAgent";
  status.daemon_path = "/home/u/.local/bin/vantrel-daemon-server";
  using StatusResult = std::expected<d::DaemonStatus, std::string>;
  using VoidResult = std::expected<void, std::string>;
  EXPECT_TRUE(
      d::run(d::DaemonCommand::Install, std::string(kPageTrace), [&] { return StatusResult(status); }));
  status.persistence_mode = "cron";
  EXPECT_TRUE(d::run(d::DaemonCommand::InstallFullSystem, std::string("not-a-trace"),
                     [&] { return StatusResult(status); }));
  auto refused = d::run(d::DaemonCommand::Uninstall, std::nullopt,
                        [] { return VoidResult(std::unexpected(std::string("a profile is locked"))); });
  EXPECT_EQ(refused, VoidResult(std::unexpected(std::string("a profile is locked"))));
  EXPECT_EQ(d::known(std::string_view("oidc"), {"oidc", "dev_test"}), "oidc");
  EXPECT_EQ(d::known(std::nullopt, {"oidc", "dev_test"}), "other");

  auto all = rec.spans();
  const auto& install = only(all, "shell.install_vantrel_daemon");
  EXPECT_EQ(install.ctx.trace_id, telemetry::u128(0xab));
  EXPECT_EQ(attr(install, "trace_id"), kPageTrace);
  EXPECT_EQ(attr(install, "installed"), "true");
  EXPECT_EQ(attr(install, "persistence_mode"), "launchAgent");
  EXPECT_EQ(attr(install, "privileged_loaded"), "false");
  const auto& full = only(all, "shell.install_vantrel_full_system");
  EXPECT_EQ(attr(full, "persistence_mode"), "other") << "a mode outside the labels never reaches the span";
  EXPECT_EQ(attr(full, "trace_id"), "<absent>");
  const auto& uninstall = only(all, "shell.uninstall_vantrel_daemon");
  EXPECT_EQ(uninstall.status, telemetry::StatusCode::Error);
  EXPECT_EQ(uninstall.status_description, "a profile is locked");
  EXPECT_EQ(attr(uninstall, "installed"), "<absent>") << "no state on a failed command";
  expect_nowhere(rec, "vantrel-daemon-server");

  auto page = status.to_json();
  std::vector<std::string> keys;
  for (const auto& [k, _] : page.items()) keys.push_back(k);
  EXPECT_EQ(keys.front(), "installed");
  EXPECT_EQ(keys.back(), "protectionUpdateWaiting");
  EXPECT_EQ(keys.size(), 17u);
  EXPECT_TRUE(page["runAsUser"].is_null());
}

// An installer that answers each status and failure the test gives it.
class ScriptedInstaller final : public daemon_installer::Installer {
 public:
  vantrel_runtime::Result<bool> refresh_stale_standard_copy() override { return false; }

 public:
  using Status = vantrel_runtime::Result<daemon_outcomes::DaemonStatus>;
  Status status;
  Status installed_system_daemon;
  Status installed_helper = vantrel_runtime::fail("no helper");
  vantrel_runtime::Result<void> removed;

  Status daemon_status() override { return status; }
  bool guarded_tier_installed() override { return true; }
  bool privileged_helper_present() override { return false; }
  vantrel_runtime::Result<void> install_launch_agent_files() override { return {}; }
  Status install_system_daemon() override { return installed_system_daemon; }
  Status install_privileged_helper() override { return installed_helper; }
  Status install_system_daemon_and_privileged() override { return status; }
  vantrel_runtime::Result<void> uninstall_daemon() override { return removed; }
  vantrel_runtime::Result<void> uninstall_system_daemon() override { return removed; }
  vantrel_runtime::Result<void> uninstall_launch_agent() override { return removed; }
  vantrel_runtime::Result<void> run_guarded_script_as_admin(const std::vector<std::string>&,
                                                            const std::string&) override {
    return removed;
  }
  void restore_the_resolvers_the_user_had_before_the_proxy() override {}
  vantrel_runtime::Result<void> uninstall_vantrel_from_this_machine() override { return removed; }
};

TEST_F(TelemetryTest, InstallerCommandsThroughTheDispatchRecordTheirOutcomeOnTheirSpan) {
  auto installer = std::make_shared<ScriptedInstaller>();
  daemon_outcomes::DaemonStatus state;
  state.installed = true;
  state.loaded = true;
  state.persistence_mode = "userService";
  state.privileged_installed = true;
  state.dns_enforcement_available = true;
  state.daemon_path = "/home/u/.local/bin/vantrel-daemon-server";
  installer->status = state;
  state.persistence_mode = "cron";
  installer->installed_system_daemon = state;
  const std::string long_failure(300, 'x');
  installer->installed_helper = vantrel_runtime::fail(long_failure);
  system_commands::Services services;
  services.installer = installer;
  const fs::path nobody_signed_in =
      fs::temp_directory_path() / ("vt-no-sign-in-" + std::to_string(::getpid()));
  services.sign_in_dir = [nobody_signed_in]() -> std::optional<fs::path> { return nobody_signed_in; };
  auto helper_bodies = std::make_shared<CommandBodies>();
  system_commands::register_system_commands(*helper_bodies, services);
  Dispatcher helpers(testing::test_runtime().executor(), helper_bodies);
  auto call = [&](std::string name, json args = json::object()) {
    return testing::invoke(helpers, std::move(name), std::move(args));
  };

  auto status = call("vantrel_daemon_status_command", {{"vnTraceId", kPageTrace}});
  ASSERT_TRUE(status.ok) << status.value;
  EXPECT_EQ(status.value["persistenceMode"], "userService");
  EXPECT_EQ(status.value["daemonPath"], "/home/u/.local/bin/vantrel-daemon-server");
  auto odd = call("install_vantrel_system_daemon_command", {{"vnTraceId", "not-a-trace-id!!"}});
  ASSERT_TRUE(odd.ok) << odd.value;
  EXPECT_EQ(odd.value["persistenceMode"], "cron") << "the page gets the mode as the installer gave it";
  EXPECT_EQ(call("install_vantrel_privileged_helper_command"), Answer::error(long_failure));
  EXPECT_EQ(call("uninstall_vantrel_daemon_command"), Answer::success(nullptr));
  installer->removed = vantrel_runtime::fail("a profile is locked");
  EXPECT_EQ(call("uninstall_vantrel_system_daemon_command"), Answer::error("a profile is locked"));

  EXPECT_EQ(call("get_current_vantrel_account_command", {{"vnTraceId", kPageTrace}}),
            Answer::success(nullptr));

  auto all = rec.spans_with("shell.uninstall_vantrel_system_daemon");
  all = rec.spans_with("shell.get_current_vantrel_account");
  const auto& account = only(all, "shell.get_current_vantrel_account");
  EXPECT_EQ(account.ctx.trace_id, telemetry::u128(0xab)) << "the summary continues the page's trace";
  EXPECT_EQ(attr(account, "trace_id"), kPageTrace);
  EXPECT_EQ(attr(account, "signed_in"), "false");
  const auto& shown = only(all, "shell.vantrel_daemon_status");
  EXPECT_EQ(shown.ctx.trace_id, telemetry::u128(0xab)) << "the span continues the page's trace";
  EXPECT_EQ(attr(shown, "trace_id"), kPageTrace);
  EXPECT_NE(shown.status, telemetry::StatusCode::Error);
  const std::vector<std::pair<std::string, std::string>> recorded = {{"installed", "true"},
                                                                     {"loaded", "true"},
                                                                     {"persistence_mode", "userService"},
                                                                     {"privileged_installed", "true"},
                                                                     {"privileged_loaded", "false"},
                                                                     {"dns_enforcement_available", "true"}};
  for (const auto& [key, value] : recorded) EXPECT_EQ(attr(shown, key), value) << key;

  const auto& other = only(all, "shell.install_vantrel_system_daemon");
  EXPECT_EQ(attr(other, "persistence_mode"), "other") << "a mode outside the labels is not copied";
  EXPECT_EQ(attr(other, "trace_id"), "<absent>") << "an invalid page trace id is not adopted";

  const auto& failed = only(all, "shell.install_vantrel_privileged_helper");
  EXPECT_EQ(failed.status, telemetry::StatusCode::Error);
  EXPECT_EQ(failed.status_description, std::string(256, 'x') + "\u2026");
  for (const auto& [key, _] : recorded) EXPECT_EQ(attr(failed, key), "<absent>") << "no state: " << key;

  const auto& removed = only(all, "shell.uninstall_vantrel_daemon");
  EXPECT_NE(removed.status, telemetry::StatusCode::Error);
  EXPECT_EQ(attr(removed, "installed"), "<absent>") << "a removal has no state to record";
  const auto& refused = only(all, "shell.uninstall_vantrel_system_daemon");
  EXPECT_EQ(refused.status, telemetry::StatusCode::Error);
  EXPECT_EQ(refused.status_description, "a profile is locked");
  expect_nowhere(rec, "vantrel-daemon-server");
}

// ---- Diagnostics and telemetry commands through the dispatch ---------------------------------------

class DiagnosticsCommandsTest : public TelemetryTest {
 protected:
  void SetUp() override {
    TelemetryTest::SetUp();
    home_ = fs::temp_directory_path() / ("vantrel-uitel-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_);
    saved_home_ = getenv_or("HOME");
    saved_xdg_ = getenv_or("XDG_CONFIG_HOME");
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
  }
  void TearDown() override {
    restore("HOME", saved_home_);
    restore("XDG_CONFIG_HOME", saved_xdg_);
    ::unsetenv("VANTREL_DEV_LOG_DIR");
    telemetry::diagnostics::set_gate(telemetry::diagnostics::DiagnosticsGate::none());
    fs::remove_all(home_);
    TelemetryTest::TearDown();
  }
  static std::optional<std::string> getenv_or(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& v) {
    if (v)
      ::setenv(name, v->c_str(), 1);
    else
      ::unsetenv(name);
  }
  static std::string contents(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path home_;
  std::optional<std::string> saved_home_, saved_xdg_;
};

TEST_F(DiagnosticsCommandsTest, ConsentMarkersAreWrittenAndRemovedAndReadBack) {
  namespace errors = vantrel_daemon_shared::error_reports_consent;
  auto marker = errors::marker_path();
  ASSERT_TRUE(marker);
  ASSERT_TRUE(marker->string().starts_with(home_.string()));
  EXPECT_EQ(invoke("error_reports_consent_command"), Answer::success(false));
  EXPECT_EQ(invoke("set_error_reports_consent_command", {{"granted", true}}), Answer::success());
  EXPECT_EQ(invoke("set_error_reports_consent_command", {{"granted", true}}), Answer::success());
  EXPECT_TRUE(fs::is_regular_file(*marker));
  EXPECT_EQ(fs::file_size(*marker), 0u);
  EXPECT_EQ(invoke("error_reports_consent_command"), Answer::success(true));
  EXPECT_EQ(invoke("set_error_reports_consent_command", {{"granted", false}}), Answer::success());
  EXPECT_EQ(invoke("set_error_reports_consent_command", {{"granted", false}}), Answer::success())
      << "refusing without a marker succeeds";
  EXPECT_FALSE(fs::exists(*marker));
  EXPECT_EQ(invoke("set_error_reports_consent_command", {{"granted", "yes"}}).ok, false);

  auto diagnostics = vantrel_daemon_shared::diagnostics_consent::marker_path();
  ASSERT_TRUE(diagnostics);
  // The answer is whether a gated exporter runs, not what was recorded.
  EXPECT_EQ(invoke("set_diagnostics_consent_command", {{"granted", true}}), Answer::success(false));
  EXPECT_TRUE(fs::exists(*diagnostics));
  uicmd::install_diagnostics_gate();  // what the shell does before logging starts
  ASSERT_TRUE(telemetry::diagnostics::gate().as_marker());
  EXPECT_EQ(telemetry::diagnostics::gate().as_marker()->path, *diagnostics);
  // This process's trace pipeline goes to a collector on this machine, which no consent governs.
  EXPECT_EQ(invoke("set_diagnostics_consent_command", {{"granted", false}}), Answer::success(false));
  EXPECT_FALSE(fs::exists(*diagnostics));

  uicmd::gate_error_reports_on_consent();
  EXPECT_EQ(telemetry::errors::configured_gate(), marker);
}

TEST_F(DiagnosticsCommandsTest, TheDestinationGoesToBothFilesOrToNeither) {
  namespace errors = vantrel_daemon_shared::error_reports_consent;
  auto first = *errors::destination_path();
  auto second = *vantrel_daemon_shared::diagnostics_consent::destination_path();
  EXPECT_EQ(invoke("set_error_reports_destination_command", {{"destination", "local"}}), Answer::success());
  EXPECT_EQ(contents(first), "local");
  EXPECT_EQ(contents(second), "local");
  auto refused = invoke("set_error_reports_destination_command", {{"destination", "Local"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(contents(first), "local");
  EXPECT_EQ(invoke("set_error_reports_destination_command", {{"destination", "production"}}),
            Answer::success());
  EXPECT_FALSE(fs::exists(first));
  EXPECT_FALSE(fs::exists(second));

  // The library's own checks, in order: the word, then the path; a failed first write stops.
  EXPECT_EQ(testing::run(uicmd::record_error_reports_destination(first, "Local")).error(),
            "\"Local\" is not an error-report destination: production, local or off");
  EXPECT_EQ(testing::run(uicmd::record_error_reports_destination(std::nullopt, "off")).error(),
            "no home directory to keep the choice in");
  EXPECT_EQ(testing::run(uicmd::record_destinations(std::nullopt, second, "off")).error(),
            "no home directory to keep the choice in");
  EXPECT_FALSE(fs::exists(second)) << "the diagnostics file stays as it was";
}

TEST_F(DiagnosticsCommandsTest, MarkerFailuresGiveThePagesTextsAndAWarning) {
  EXPECT_EQ(testing::run(uicmd::record_error_reports_consent(std::nullopt, true)).error(),
            "no home directory to keep the answer in");
  // A marker whose folder is a file cannot be written.
  std::ofstream(home_ / "blocker") << "x";
  auto failed = testing::run(uicmd::record_diagnostics_consent(home_ / "blocker" / "enabled", true));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("the answer could not be recorded: ")) << failed.error();
  bool warned = false;
  for (const auto& line : rec.lines())
    warned |= line.find("diagnostics: the consent marker could not be written") != std::string::npos;
  EXPECT_TRUE(warned);
}

TEST_F(DiagnosticsCommandsTest, ThePagesSpansAreAcceptedAndGoToTheDeveloperLogOnlyWhenItIsOn) {
  json span = {{"command", "list_profiles_command"}, {"durMs", 12}, {"traceId", kPageTrace}, {"ok", true}};
  EXPECT_EQ(invoke("export_ui_span_command", span), Answer::success());
  span["startUnixMs"] = 1.7e12;
  span["trigger"] = "click";
  EXPECT_EQ(invoke("export_ui_span_command", span), Answer::success());
  json dev = {{"spanName", "editor.save"},
              {"durMs", 3.5},
              {"traceId", kPageTrace},
              {"ok", false},
              {"err", "Password does not match"}};
  EXPECT_EQ(invoke("dev_trace_ui_span_command", dev), Answer::success());
  auto closes = [&] {
    int n = 0;
    for (const auto& line : rec.lines()) n += line.find("ui_span_close") != std::string::npos;
    return n;
  };
  EXPECT_EQ(closes(), 0) << "without developer logging nothing is logged";
  EXPECT_FALSE(invoke("export_ui_span_command", {{"command", "x"}, {"traceId", "t"}, {"ok", true}}).ok)
      << "durMs is required";

  ::setenv("VANTREL_DEV_LOG_DIR", "", 1);
  EXPECT_EQ(invoke("dev_trace_ui_span_command", dev), Answer::success());
  EXPECT_EQ(invoke("export_ui_span_command", span), Answer::success());
  EXPECT_EQ(closes(), 2);
}

// The page's spans leave as "ui <name>" root spans of the page's trace, under the scope
// "vantrel.ui", with a checked name and trigger word; the developer path carries the error text.
TEST_F(DiagnosticsCommandsTest, ThePagesSpansAreExportedAsUiSpansOfThePagesTrace) {
  const std::string long_name(129, 'a');
  const std::vector<json> spans = {
      {{"command", "list_profiles_command"},
       {"durMs", 12},
       {"traceId", kPageTrace},
       {"ok", true},
       {"trigger", "tap"}},
      {{"command", "has a blank"}, {"durMs", 1}, {"traceId", kPageTrace}, {"ok", false}, {"trigger", "Tap"}},
      {{"command", long_name}, {"durMs", 1}, {"traceId", kPageTrace}, {"ok", true}},
      {{"command", std::string(128, 'b')}, {"durMs", 1}, {"traceId", kPageTrace}, {"ok", true}},
      {{"command", "not_a_trace"}, {"durMs", 1}, {"traceId", "zz"}, {"ok", true}},
  };
  for (const auto& span : spans) EXPECT_EQ(invoke("export_ui_span_command", span), Answer::success());
  ::setenv("VANTREL_DEV_LOG_DIR", "", 1);
  EXPECT_EQ(invoke("dev_trace_ui_span_command", {{"spanName", "editor.save"},
                                                 {"durMs", 3.5},
                                                 {"traceId", kPageTrace},
                                                 {"ok", false},
                                                 {"err", "  Password does not match  "}}),
            Answer::success());

  auto all = rec.spans_with("ui editor.save");
  const auto& listed = only(all, "ui list_profiles_command");
  EXPECT_EQ(listed.scope, "vantrel.ui");
  EXPECT_EQ(listed.ctx.trace_id, telemetry::u128(0xab)) << "the root span of the page's trace";
  EXPECT_EQ(attr(listed, "vantrel.ui.command"), "list_profiles_command");
  EXPECT_EQ(attr(listed, "vantrel.ui.ok"), "true");
  EXPECT_EQ(attr(listed, "vantrel.ui.trigger"), "tap");
  auto others = named(all, "ui other");
  ASSERT_EQ(others.size(), 2u) << "a name with a blank, and one of 129 bytes";
  EXPECT_EQ(attr(*others[0], "vantrel.ui.command"), "other");
  EXPECT_EQ(attr(*others[0], "vantrel.ui.trigger"), "unspecified") << "trigger words are lower case";
  EXPECT_EQ(others[0]->status, telemetry::StatusCode::Error);
  EXPECT_EQ(others[0]->status_description, "failed");
  EXPECT_EQ(attr(*others[1], "vantrel.ui.trigger"), "<absent>");
  EXPECT_EQ(named(all, "ui " + std::string(128, 'b')).size(), 1u) << "128 bytes is still a name";
  for (const auto& s : all) EXPECT_EQ(s.name.find("not_a_trace"), std::string::npos) << "no trace, no span";
  const auto& dev = only(all, "ui editor.save");
  EXPECT_EQ(dev.status_description, "Password does not match");
}

TEST_F(DiagnosticsCommandsTest, SendingTheLogsWithoutAnythingToSaveThemToIsAnErrorNotASuccess) {
  auto answer = invoke("export_diagnostics_command");
  EXPECT_EQ(answer, Answer::error("this build has no Downloads folder to save the logs to"));
  auto all = rec.spans_with("shell.send_diagnostics");
  EXPECT_EQ(only(all, "shell.send_diagnostics").status, telemetry::StatusCode::Error);
}

// ---- Profile payloads: the span of their conversion, and no secret anywhere -----------------------

TEST_F(TelemetryTest, TheProfilePayloadSpanWrapsTheConversionAndNoSecretReachesASpanOrALine) {
  pb::ActivationState s;
  daemon.script("WatchActivation", Reply::stream({&s}, Reply::End::Hang));
  pb::ProfileResponse created;
  created.mutable_profile()->set_id("p9");
  created.mutable_profile()->mutable_lock()->mutable_password()->set_password("hunter2-secret");
  daemon.script("CreateProfile", Reply::message(created));
  json data = {{"name", "Work"},
               {"priority", 1},
               {"sync_device_ids", json::array()},
               {"activation_condition", R"({"and":{"expressions":[]}})"},
               {"lock", {{"type", "password"}, {"password", "hunter2-secret"}}}};
  auto refused = invoke("create_profile_command", {{"data", data}, {"vnTraceId", kPageTrace}});
  EXPECT_FALSE(refused.ok);
  data.erase("activation_condition");
  auto made = invoke("create_profile_command", {{"data", data}, {"vnTraceId", kPageTrace}});
  ASSERT_TRUE(made.ok) << made.value;
  // Typed text and a token, through commands whose daemon calls fail: not even their errors carry them.
  (void)invoke("unlock_profile_command",
               {{"id", "p9"},
                {"unlockData", {{"variant", "password"}, {"value", "typed-hunter3"}}},
                {"forEdit", false}});
  (void)invoke("set_vantrel_sync_jwt_command", {{"jwt", "eyJ.token-hunter4.sig"}});

  auto all = rec.spans_with("profile.payload", 2);
  auto payloads = named(all, "profile.payload");
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(attr(*payloads[0], "has_condition"), "true");
  EXPECT_EQ(attr(*payloads[0], "has_lock"), "true");
  EXPECT_EQ(attr(*payloads[0], "error.type"), "invalid_argument");
  EXPECT_EQ(payloads[0]->status, telemetry::StatusCode::Error);
  EXPECT_EQ(attr(*payloads[1], "has_condition"), "false");
  EXPECT_EQ(payloads[1]->status, telemetry::StatusCode::Unset);
  // Both command spans end, also the one whose profile is now watched.
  // A list of its own: `payloads` points into `all`.
  auto command_spans = rec.spans_with("shell.create_profile", 2);
  auto commands = named(command_spans, "shell.create_profile");
  ASSERT_EQ(commands.size(), 2u);
  for (const auto* p : payloads) {
    EXPECT_TRUE(p->parent_span_id == commands[0]->ctx.span_id ||
                p->parent_span_id == commands[1]->ctx.span_id)
        << "the conversion runs inside the command span";
    EXPECT_EQ(p->ctx.trace_id, telemetry::u128(0xab));
  }
  for (const std::string secret : {"hunter2-secret", "typed-hunter3", "token-hunter4"})
    expect_nowhere(rec, secret);
}

}  // namespace
}  // namespace vantrel_ui_commands
