#include "bridge/core/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <shared_mutex>
#include <thread>

#include "daemon/browser_bridge/service.h"
#include "shared/runtime/runtime.h"
#include "shared/types/telemetry/dispatch.h"

namespace {

namespace bs = vantrel_browser_bridge_core::session;
namespace bb = vantrel_daemon_browser_bridge;
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kToken = "feedfacefeedfacefeedfacefeedfacefeedfacefeedfacefeedfacefeedface";

// What the session tells its owner, for the test thread to wait on.
struct RecordingDelegate final : bs::BridgeDelegate {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::string> frames;
  std::vector<bool> states;

  void on_frame_json(std::string frame) override {
    std::lock_guard lock(mutex);
    frames.push_back(std::move(frame));
    cv.notify_all();
  }
  void on_connection_state(bool connected) override {
    std::lock_guard lock(mutex);
    states.push_back(connected);
    cv.notify_all();
  }
  std::optional<json> frame(const std::function<bool(const json&)>& want,
                            std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex);
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      while (!frames.empty()) {
        auto j = json::parse(frames.front());
        frames.pop_front();
        if (want(j)) return j;
      }
      if (cv.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
    }
  }
  bool state_count(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [&] { return states.size() >= n; });
  }
};

// A daemon-side bridge on a Unix socket in a temporary folder.
struct Daemon {
  vantrel_runtime::Runtime runtime;
  vantrel_runtime::SystemClock clock;
  std::shared_ptr<bb::browser_rules::BrowserRulesHub> hub = bb::browser_rules::BrowserRulesHub::create();
  std::unique_ptr<bb::service::BrowserBridgeServer> server;
  std::shared_ptr<bb::host_facts::SessionContext> ctx;

  void start(const fs::path& sock, std::uint64_t instance, vantrel_runtime::Clock* on = nullptr) {
    ctx = std::make_shared<bb::host_facts::SessionContext>();
    ctx->rules_hub = hub;
    ctx->addon_health = std::make_shared<bb::host_facts::SharedAddonHealth>();
    ctx->is_blocked_fn = [](std::string_view u) { return u.find("blocked") != std::string_view::npos; };
    auto s = bb::service::BrowserBridgeServer::start({std::string(kToken), ctx, on ? on : &clock, instance},
                                                     runtime.executor(), sock, std::nullopt);
    ASSERT_TRUE(s);
    server = std::move(*s);
  }
  void stop() {
    server->stop();
    server.reset();
  }
};

struct Fixture {
  fs::path dir;
  vantrel_runtime::Runtime client_runtime{{.name = "client", .worker_threads = 1, .blocking_threads = 1}};
  vantrel_runtime::FakeClock clock;
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
  Fixture() {
    char tmpl[] = "/tmp/vantrel-client-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~Fixture() { fs::remove_all(dir); }
  fs::path sock() const { return dir / "bridge.sock"; }
  bs::BridgeConfig config(bs::BridgeToken token) const {
    bs::BridgeConfig c;
    c.endpoint = "http://127.0.0.1:1";  // nothing listens there
    c.uds = sock();
    c.token = std::move(token);
    return c;
  }
};

bs::BridgeToken given(std::string_view t) {
  return bs::BridgeToken{bs::BridgeToken::Given{std::string(t)}};
}

TEST(BridgeClientSession, BackOffSchedule) {
  const std::pair<std::uint32_t, int> cases[] = {{1, 40},   {2, 80},           {3, 160},  {4, 320},
                                                 {5, 640},  {6, 1280},         {7, 2500}, {8, 2500},
                                                 {9, 2500}, {UINT32_MAX, 2500}};
  for (auto [attempt, ms] : cases) EXPECT_EQ(bs::reconnect_delay(attempt).count(), ms) << attempt;
}

TEST(BridgeClientSession, WaitsOnTheClockBetweenAttemptsAndShutsDownDuringTheDelay) {
  Fixture f;
  auto session =
      bs::BridgeSession::start(f.client_runtime.executor(), f.config(given(kToken)), f.delegate, &f.clock);
  ASSERT_TRUE(f.clock.wait_for_sleepers(1));  // first attempt failed; the 40 ms delay runs on our clock
  f.clock.advance(39ms);
  EXPECT_EQ(f.clock.sleeper_count(), 1u);
  f.clock.advance(1ms);
  ASSERT_TRUE(f.clock.wait_for_sleepers(1));  // the second attempt failed too: 80 ms now
  session.shutdown();
  for (int i = 0; i < 5000 && !session.finished(); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(session.finished());  // without the delay running out
  std::lock_guard lock(f.delegate->mutex);
  EXPECT_TRUE(f.delegate->states.empty());  // never connected, never told so
}

TEST(BridgeClientSession, HelloIsReplayedWithTheRulesItHoldsAfterADaemonRestart) {
  Fixture f;
  Daemon d;
  d.start(f.sock(), 111);
  bb::browser_rules::BrowserUrlRulesPayload rules;
  rules.domain_literals = {"blocked.example"};
  d.hub->publish_url_rules(rules);

  auto session =
      bs::BridgeSession::start(f.client_runtime.executor(), f.config(given(kToken)), f.delegate, &f.clock);
  ASSERT_TRUE(f.delegate->state_count(1));
  session.send_json(R"({"msgType":"sync","browserKey":"chrome","knownEpoch":0})");
  auto ack = f.delegate->frame([](const json& j) { return j.value("msgType", "") == "syncAck"; });
  ASSERT_TRUE(ack);
  EXPECT_TRUE(ack->contains("rules"));
  EXPECT_EQ((*ack)["instanceId"], 111);

  // Restarted with the same rules and instance: the replayed hello says it holds them.
  d.stop();
  ASSERT_TRUE(f.delegate->state_count(2));
  EXPECT_FALSE(f.delegate->states[1]);
  d.start(f.sock(), 111);
  d.hub->publish_url_rules(rules);
  ASSERT_TRUE(f.clock.wait_for_sleepers(1));
  f.clock.advance(40ms);  // the first retry after a lost connection waits 40 ms
  ASSERT_TRUE(f.delegate->state_count(3));
  auto again = f.delegate->frame([](const json& j) { return j.value("msgType", "") == "syncAck"; });
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->contains("rules"));

  // A new instance: the same replayed hello now lacks the rules of this run.
  d.stop();
  ASSERT_TRUE(f.delegate->state_count(4));
  d.start(f.sock(), 222);
  d.hub->publish_url_rules(rules);
  ASSERT_TRUE(f.clock.wait_for_sleepers(1));
  f.clock.advance(40ms);
  auto fresh = f.delegate->frame([](const json& j) { return j.value("msgType", "") == "syncAck"; });
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->contains("rules"));
  EXPECT_EQ((*fresh)["instanceId"], 222);

  // The cached delivery is replayed on request, while connected or not.
  session.replay_snapshot();
  auto replayed = f.delegate->frame([](const json& j) { return j.value("msgType", "") == "rules"; });
  ASSERT_TRUE(replayed);
  EXPECT_EQ((*replayed)["epoch"], 1);
  session.clear_snapshot();
  session.replay_snapshot();
  EXPECT_FALSE(f.delegate->frame([](const json& j) { return j.value("msgType", "") == "rules"; }, 300ms));
  session.shutdown();
  d.stop();
}

// Keeps each "bridge.connect" span as it closes: its fields as text, in declaration order.
class ConnectSpans final : public vantrel_types::logging::Sink {
 public:
  using Fields = std::vector<std::pair<std::string, std::string>>;
  bool enabled(vantrel_types::logging::Level, std::string_view, bool, std::string_view) const override {
    return true;
  }
  std::uint8_t most_verbose() const override { return 0; }
  void on_close(vantrel_types::logging::detail::SpanData& span) override {
    if (span.name != "bridge.connect") return;
    Fields fields;
    {
      std::lock_guard lock(span.mu);
      for (const auto& f : span.fields)
        fields.emplace_back(f.key, vantrel_types::logging::field_value_text(f.value));
    }
    std::lock_guard lock(mutex_);
    closed_.push_back(std::move(fields));
  }
  std::vector<Fields> closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  std::mutex mutex_;
  std::vector<Fields> closed_;
};

std::string field(const ConnectSpans::Fields& fields, std::string_view key) {
  for (const auto& [k, v] : fields)
    if (k == key) return v;
  return "<undeclared>";
}

TEST(BridgeClientSession, AWrongTokenIsRefusedThenTheRightOneConnects) {
  auto* spans = new ConnectSpans;
  {
    std::vector<std::unique_ptr<vantrel_types::logging::Sink>> sinks;
    sinks.emplace_back(spans);
    vantrel_types::logging::replace_dispatcher_for_test(
        std::make_unique<vantrel_types::logging::Dispatcher>(std::move(sinks)));
  }
  Fixture f;
  Daemon d;
  d.start(f.sock(), 5);
  auto current = std::make_shared<std::string>("not the token");
  auto mutex = std::make_shared<std::mutex>();
  bs::BridgeToken token{bs::BridgeToken::ReadEachConnect{[current, mutex]() -> std::optional<std::string> {
    std::lock_guard lock(*mutex);
    return *current;
  }}};
  auto session = bs::BridgeSession::start(f.client_runtime.executor(), f.config(token), f.delegate, &f.clock);
  ASSERT_TRUE(f.clock.wait_for_sleepers(1));  // refused: waiting to retry, never connected
  EXPECT_FALSE(session.connected());
  {
    std::lock_guard lock(*mutex);
    *current = std::string(kToken);
  }
  f.clock.advance(40ms);
  ASSERT_TRUE(f.delegate->state_count(1));
  EXPECT_TRUE(f.delegate->states[0]);
  EXPECT_TRUE(session.connected());
  EXPECT_EQ(bs::BridgeToken(given("secret")).debug_text(), "Given(..)");
  session.shutdown();
  d.stop();

  // Each attempt had its span: the refused one failed with the status code's words, the second
  // connected over the Unix socket and ended without a status.
  auto closed = spans->closed();
  ASSERT_EQ(closed.size(), 2u);
  for (const auto& s : closed) {
    EXPECT_EQ(field(s, "otel.kind"), "client");
    EXPECT_EQ(field(s, "bridge.transport"), "uds");
    EXPECT_EQ(field(s, "bridge.session_id"), field(closed[0], "bridge.session_id"));
  }
  EXPECT_EQ(field(closed[0], "otel.status_code"), "ERROR");
  EXPECT_EQ(field(closed[0], "otel.status_description"),
            "bridge channel rejected: The request does not have valid authentication credentials");
  EXPECT_NE(field(closed[1], "otel.status_code"), "ERROR");
  vantrel_types::logging::replace_dispatcher_for_test(nullptr);
}

// The clock the daemon's add-on health registry stamps its notes with, while a test sets one. On
// its own the registry reads the wall clock to the millisecond, and two pongs answered over a
// local socket can land in the same millisecond: their stamps would then look like one pong.
std::atomic<vantrel_runtime::FakeClock*> registry_clock{nullptr};

std::uint64_t registry_now() {
  auto* clock = registry_clock.load();
  return clock ? static_cast<std::uint64_t>(clock->now_unix_ms()) : 0;
}

// Stamps `d`'s registry with `clock` until it goes, which must be before the clock does.
struct RegistryStampedBy {
  RegistryStampedBy(Daemon& d, vantrel_runtime::FakeClock& clock) {
    registry_clock.store(&clock);
    std::unique_lock lock(d.ctx->addon_health->mutex);
    d.ctx->addon_health->registry.set_clock_for_test(&registry_now);
  }
  ~RegistryStampedBy() { registry_clock.store(nullptr); }
  RegistryStampedBy(const RegistryStampedBy&) = delete;
  RegistryStampedBy& operator=(const RegistryStampedBy&) = delete;
};

TEST(BridgeClientSession, TheDaemonsPingsAreAnsweredByTheSessionItself) {
  Fixture f;
  vantrel_runtime::FakeClock daemon_clock;
  Daemon d;
  d.start(f.sock(), 3, &daemon_clock);
  RegistryStampedBy stamped(d, daemon_clock);
  const auto start_ms = static_cast<std::uint64_t>(daemon_clock.now_unix_ms());
  auto session =
      bs::BridgeSession::start(f.client_runtime.executor(), f.config(given(kToken)), f.delegate, &f.clock);
  ASSERT_TRUE(f.delegate->state_count(1));
  session.send_json(R"({"msgType":"safariHealth","browserKey":"safari","is_incognito_enabled":true})");
  ASSERT_TRUE(daemon_clock.wait_for_sleepers(2));  // the session's heartbeat and liveness timers
  auto last_pong = [&] {
    std::shared_lock lock(d.ctx->addon_health->mutex);
    return d.ctx->addon_health->registry.health_for("safari").last_pong_ms;
  };
  // Pings go to Safari sessions only: the daemon must have read the health frame that says this is
  // one before the first probe.
  auto known_as_safari = [&] {
    std::shared_lock lock(d.ctx->addon_health->mutex);
    return d.ctx->addon_health->registry.health_for("safari").is_incognito_enabled.has_value();
  };
  for (int i = 0; i < 5000 && !known_as_safari(); ++i) std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(known_as_safari());
  for (std::uint64_t probe = 1; probe <= 2; ++probe) {
    // Both timers wait again (the liveness one re-arms after the ping it sent), so the clock's
    // next move reaches the liveness one.
    ASSERT_TRUE(daemon_clock.wait_for_sleepers(2, 60s)) << "probe " << probe;
    daemon_clock.advance(3s);  // a ping; a missed pong would close the session at the next probe
    // This probe's pong, stamped with the daemon's clock as it stands now, has arrived before the
    // clock moves on, however slow the machine is.
    const std::uint64_t pong_ms = start_ms + 3000 * probe;
    for (int i = 0; i < 5000 && last_pong() != pong_ms; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(last_pong(), pong_ms) << "probe " << probe;
  }
  EXPECT_TRUE(session.connected());
  std::lock_guard lock(f.delegate->mutex);
  EXPECT_TRUE(f.delegate->frames.empty());  // pings never reach the extension
  EXPECT_EQ(f.delegate->states.size(), 1u);
}

TEST(BridgeClientSession, FramesWhileDisconnectedAndUnparseableFrames) {
  Fixture f;
  auto session =
      bs::BridgeSession::start(f.client_runtime.executor(), f.config(given(kToken)), f.delegate, &f.clock);
  ASSERT_TRUE(f.clock.wait_for_sleepers(1));
  session.send_json(R"({"msgType":"sync","browserKey":"firefox","knownEpoch":0})");  // remembered
  session.send_json(R"({"requestId":"dropped","url":"https://blocked.example/"})");  // dropped
  session.send_json("not json");
  Daemon d;
  d.start(f.sock(), 9);
  f.clock.advance(40ms);
  ASSERT_TRUE(f.delegate->state_count(1));
  // The hello sent while disconnected goes out on connect and is answered.
  EXPECT_TRUE(f.delegate->frame([](const json& j) { return j.value("msgType", "") == "syncAck"; }));
  EXPECT_FALSE(f.delegate->frame([](const json& j) { return j.value("requestId", "") == "dropped"; }, 300ms));
  session.send_json(R"({"requestId":"live","url":"https://blocked.example/"})");
  auto decision = f.delegate->frame([](const json& j) { return j.value("requestId", "") == "live"; });
  ASSERT_TRUE(decision);
  EXPECT_EQ((*decision)["decision"], "block");
  session.shutdown();
  d.stop();
}

TEST(BridgeClientSession, ConfigFromTheEnvironment) {
  struct Case {
    const char* addr;
    const char* endpoint;
    bool uds;
  };
  const Case cases[] = {
      {nullptr, "http://127.0.0.1:50052", true},
      {"", "http://127.0.0.1:50052", true},
      {"127.0.0.1:6000", "http://127.0.0.1:6000", false},
      {"https://127.0.0.1:7000", "https://127.0.0.1:7000", false},
      {"  ", "http://  ", true},
  };
  for (const auto& c : cases) {
    if (c.addr)
      ::setenv("VANTREL_BROWSER_BRIDGE_ADDR", c.addr, 1);
    else
      ::unsetenv("VANTREL_BROWSER_BRIDGE_ADDR");
    auto config = bs::BridgeConfig::from_env();
    EXPECT_EQ(config.endpoint, c.endpoint) << (c.addr ? c.addr : "unset");
    EXPECT_EQ(config.uds.has_value(), c.uds) << (c.addr ? c.addr : "unset");
    EXPECT_EQ(config.max_frame_bytes, 800000u);
    EXPECT_EQ(config.token.debug_text(), "ReadEachConnect");
  }
  ::unsetenv("VANTREL_BROWSER_BRIDGE_ADDR");
}

}  // namespace

namespace {

namespace logging = vantrel_types::logging;

// The session's events and the outcome fields of closed spans, for the checks below.
struct Recorder final : logging::Sink {
  struct Seen {
    std::string message;
    std::map<std::string, std::string> fields;
  };
  mutable std::mutex mutex;
  std::vector<Seen> events;
  std::vector<Seen> spans;

  static std::string text(const logging::FieldValue& v) {
    return std::visit(
        [](const auto& x) -> std::string {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::string>)
            return x;
          else if constexpr (std::is_same_v<T, bool>)
            return x ? "true" : "false";
          else if constexpr (std::is_same_v<T, logging::Empty>)
            return "";
          else
            return std::to_string(x);
        },
        v);
  }
  bool enabled(logging::Level, std::string_view, bool, std::string_view) const override { return true; }
  std::uint8_t most_verbose() const override { return 0; }
  void on_event(const logging::Event& e) override {
    if (e.target != "vantrel_browser_bridge_core::session") return;
    Seen s{std::string(e.message), {}};
    for (const auto& f : e.fields) s.fields[std::string(f.key)] = text(f.value);
    std::lock_guard lock(mutex);
    events.push_back(std::move(s));
  }
  void on_close(logging::detail::SpanData& span) override {
    if (span.name != "page.frame") return;
    Seen s{span.name, {}};
    {
      std::lock_guard lock(span.mu);
      for (const auto& f : span.fields) s.fields[f.key] = text(f.value);
    }
    std::lock_guard lock(mutex);
    spans.push_back(std::move(s));
  }
};

}  // namespace

// Each frame handed over in a span says on that span what became of it, and every event of the
// session names its direction, its kind and its session.
TEST(BridgeClientSession, AFramesOutcomeIsRecordedOnItsCallersSpanAndEveryEventIsLabelled) {
  auto sink = std::make_unique<Recorder>();
  Recorder& seen = *sink;
  std::vector<std::unique_ptr<logging::Sink>> sinks;
  sinks.push_back(std::move(sink));
  logging::replace_dispatcher_for_test(std::make_unique<logging::Dispatcher>(std::move(sinks)));
  {
    Fixture f;
    auto session =
        bs::BridgeSession::start(f.client_runtime.executor(), f.config(given(kToken)), f.delegate, &f.clock);
    ASSERT_TRUE(f.clock.wait_for_sleepers(1));
    const auto send_in_span = [&](std::string_view label, std::string_view frame) {
      logging::Span span(logging::Level::Info, "page", "page.frame",
                         {{"label", label},
                          logging::Field::empty("outcome"),
                          logging::Field::empty("otel.status_code"),
                          logging::Field::empty("error.type")});
      session.send_json(frame);
    };
    send_in_span("hello", R"({"msgType":"sync","browserKey":"firefox","knownEpoch":0})");
    send_in_span("check while away", R"({"requestId":"away","url":"https://blocked.example/"})");
    send_in_span("garbage", "not json");
    Daemon d;
    d.start(f.sock(), 9);
    f.clock.advance(40ms);
    ASSERT_TRUE(f.delegate->state_count(1));
    ASSERT_TRUE(f.delegate->frame([](const json& j) { return j.value("msgType", "") == "syncAck"; }));
    send_in_span("check", R"({"requestId":"live","url":"https://blocked.example/"})");
    ASSERT_TRUE(f.delegate->frame([](const json& j) { return j.value("requestId", "") == "live"; }));
    send_in_span("garbage live", "{");
    session.shutdown();
    for (int i = 0; i < 5000 && !session.finished(); ++i) std::this_thread::sleep_for(2ms);
    d.stop();
  }
  logging::replace_dispatcher_for_test(nullptr);

  std::lock_guard lock(seen.mutex);
  std::map<std::string, std::map<std::string, std::string>> by_label;
  for (const auto& s : seen.spans) by_label[s.fields.at("label")] = s.fields;
  ASSERT_EQ(by_label.size(), 5u);
  EXPECT_EQ(by_label["hello"]["outcome"], "remembered");
  EXPECT_EQ(by_label["check while away"]["outcome"], "dropped");
  EXPECT_EQ(by_label["garbage"]["outcome"], "unparseable");
  EXPECT_EQ(by_label["garbage"]["otel.status_code"], "ERROR");
  EXPECT_EQ(by_label["garbage"]["error.type"], "unparseable");
  EXPECT_EQ(by_label["check"]["outcome"], "sent");
  EXPECT_EQ(by_label["check"]["otel.status_code"], "");
  EXPECT_EQ(by_label["garbage live"]["outcome"], "unparseable");

  const std::map<std::string, std::pair<std::string, std::string>> expected = {
      {"bridge client session starting", {"a2d", "session_open"}},
      {"bridge connected over unix socket", {"a2d", "session_open"}},
      {"bridge connected", {"a2d", "session_open"}},
      {"replayed sync hello on (re)connect", {"a2d", "handshake"}},
      {"forwarded extension frame to daemon", {"a2d", "frame_send"}},
      {"delivered daemon frame to extension", {"d2a", "frame_recv"}},
      {"dropping unparseable outbound frame", {"a2d", "protocol_error"}},
      {"scheduling bridge reconnect", {"a2d", "reconnect"}},
      {"bridge client session shut down", {"a2d", "session_close"}},
  };
  std::set<std::string> messages;
  for (const auto& e : seen.events) {
    messages.insert(e.message);
    EXPECT_EQ(e.fields.count("subsystem") ? e.fields.at("subsystem") : "", "bridge") << e.message;
    EXPECT_TRUE(e.fields.count("session_id")) << e.message;
    auto want = expected.find(e.message);
    if (want == expected.end()) continue;
    EXPECT_EQ(e.fields.count("direction") ? e.fields.at("direction") : "", want->second.first) << e.message;
    EXPECT_EQ(e.fields.count("event") ? e.fields.at("event") : "", want->second.second) << e.message;
  }
  for (const auto& [message, _] : expected) EXPECT_TRUE(messages.count(message)) << message;
}
