#include <gtest/gtest.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "daemon/browser_bridge/service.h"
#include "safari_extension/bridge_handle.h"
#include "safari_extension/router.h"
#include "shared/daemon_shared/private_file.h"
#include "shared/runtime/runtime.h"
#include "shared/types/telemetry/dispatch.h"

namespace {

namespace se = vantrel_safari_extension;
using json = nlohmann::json;
using namespace std::chrono_literals;
using se::url_matcher::UrlBlockMatcher;

struct Ctx final : se::extension_context::ExtensionContext {
  std::optional<json> msg;
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<json> reply;
  int completions = 0;
  explicit Ctx(std::optional<json> m = std::nullopt) : msg(std::move(m)) {}
  std::optional<json> message() const override { return msg; }
  void complete(json r) override {
    std::lock_guard lock(mutex);
    reply = std::move(r);
    ++completions;
    cv.notify_all();
  }
  std::optional<json> wait(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, limit, [&] { return reply.has_value(); });
    return reply;
  }
  bool done() {
    std::lock_guard lock(mutex);
    return reply.has_value();
  }
};

// The platform's extension-state answer, scripted; counts the questions.
struct FakeExtensionState final : se::extension_state::ExtensionStateSource {
  enum class Mode { Enabled, Disabled, NoState, Error, Never };
  std::atomic<Mode> mode{Mode::Enabled};
  std::atomic<int> queries{0};
  void get_state(std::string_view id, std::function<void(se::extension_state::StateAnswer)> done) override {
    EXPECT_EQ(id, se::private_browsing::kExtensionIdentifier);
    ++queries;
    se::extension_state::StateAnswer a;
    switch (mode.load()) {
      case Mode::Enabled:
        a.state = se::extension_state::ExtensionState{true};
        break;
      case Mode::Disabled:
        a.state = se::extension_state::ExtensionState{false};
        break;
      case Mode::NoState:
        break;
      case Mode::Error:
        a.error = "The operation couldn't be completed.";
        break;
      case Mode::Never:
        return;
    }
    done(std::move(a));
  }
};

struct Handler {
  vantrel_runtime::Runtime runtime{{.name = "safari", .worker_threads = 1, .blocking_threads = 1}};
  vantrel_runtime::FakeClock clock;
  // The utility queue: evaluations wait here until the test runs them.
  asio::io_context utility;
  FakeExtensionState platform;
  std::atomic<bool> connected{false};
  std::atomic<int> connected_reads{0};
  std::mutex sent_mutex;
  std::vector<std::string> sent;
  std::shared_ptr<se::rules_cache::RulesCache> cache = std::make_shared<se::rules_cache::RulesCache>("");
  std::shared_ptr<se::daemon_bridge::DaemonBridge> bridge;
  std::shared_ptr<se::private_browsing::IncognitoAccess> access;
  std::shared_ptr<se::private_browsing::SafariHealthPublisher> health;
  std::unique_ptr<se::router::NativeMessageRouter> router;
  explicit Handler(se::daemon_bridge::ClientStart start = {.endpoint = "127.0.0.1:1", .token = std::nullopt},
                   bool real_bridge_state = false) {
    bridge = se::daemon_bridge::DaemonBridge::create(runtime.executor(), clock, start, cache);
    access = std::make_shared<se::private_browsing::IncognitoAccess>(platform, 50ms);
    se::private_browsing::SafariHealthPublisher::Bridge b;
    if (real_bridge_state) {
      std::weak_ptr<se::daemon_bridge::DaemonBridge> weak = bridge;
      b.connected = [weak] {
        auto x = weak.lock();
        return x && x->connected();
      };
      b.send = [weak](std::string f) {
        if (auto x = weak.lock()) x->send(f);
      };
    } else {
      b.connected = [this] {
        ++connected_reads;
        return connected.load();
      };
      b.send = [this](std::string f) {
        std::lock_guard lock(sent_mutex);
        sent.push_back(std::move(f));
      };
    }
    health = se::private_browsing::SafariHealthPublisher::create(
        *access, platform, clock, real_bridge_state ? runtime.blocking_executor() : utility.get_executor(), b,
        50ms);
    router = std::make_unique<se::router::NativeMessageRouter>(bridge, access, health);
  }
  std::shared_ptr<Ctx> poll() {
    auto c = std::make_shared<Ctx>(json{{"type", "daemon"}, {"action", "waitForFrames"}});
    router->begin_request(c);
    return c;
  }
  // The health frames sent so far, as their "is_incognito_enabled" values.
  std::vector<bool> pushed() {
    std::lock_guard lock(sent_mutex);
    std::vector<bool> out;
    for (const auto& f : sent) {
      auto j = json::parse(f);
      EXPECT_EQ(j, (json{{"msgType", "safariHealth"},
                         {"browserKey", "safari"},
                         {"is_incognito_enabled", j["is_incognito_enabled"]}}));
      out.push_back(j["is_incognito_enabled"]);
    }
    return out;
  }
  void run_evaluations() {
    utility.restart();
    utility.poll();
  }
};

TEST(SafariLongPoll, AnUnansweredPollGetsTheDeadlineReplyAfter25Seconds) {
  Handler h;
  auto c = h.poll();
  ASSERT_TRUE(h.clock.wait_for_sleepers(1));
  h.clock.advance(24999ms);
  EXPECT_FALSE(c->done());
  h.clock.advance(1ms);
  auto r = c->wait();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (json{{"ok", true}, {"frames", json::array()}, {"connected", false}, {"deadline", true}}));
  EXPECT_EQ(c->completions, 1);
}

TEST(SafariLongPoll, FramesAndStateChangesAnswerParkedPolls) {
  Handler h;
  auto older = h.poll();
  auto younger = h.poll();
  h.bridge->handle_frame(R"({"msgType":"daemonHeartbeat"})");
  EXPECT_EQ((*older->wait())["frames"], json::array({R"({"msgType":"daemonHeartbeat"})"}));
  EXPECT_EQ((*younger->wait())["frames"], json::array());
  // A poll that finds frames is answered at once.
  h.bridge->handle_frame("a");
  auto now = h.poll();
  ASSERT_TRUE(now->done());
  EXPECT_EQ((*now->reply)["frames"], json::array({"a"}));
  // A state change answers every parked poll.
  auto parked = h.poll();
  h.bridge->handle_state(false);
  EXPECT_EQ((*parked->wait())["connected"], false);
  // The deadline that comes later finds nothing to answer.
  h.clock.advance(30s);
  EXPECT_EQ(parked->completions, 1);
}

TEST(SafariFrameQueue, BoundedInFramesAndBytesAndBatchedBySize) {
  Handler h;
  for (int i = 0; i < 513; ++i) h.bridge->handle_frame(std::to_string(i));
  EXPECT_EQ(h.bridge->status()["queued"], 512);
  auto first = h.poll();
  EXPECT_EQ((*first->reply)["frames"][0], "1");  // frame 0 went first
  for (int i = 0; i < 10 && h.bridge->status()["queued"] != 0; ++i) h.poll();

  // 8 MiB of text is kept; one byte more drops the oldest frame.
  const std::string mib(1024 * 1024, 'x');
  for (int i = 0; i < 8; ++i) h.bridge->handle_frame(mib);
  EXPECT_EQ(h.bridge->status()["queued"], 8);
  h.bridge->handle_frame("y");
  EXPECT_EQ(h.bridge->status()["queued"], 8);
  for (int i = 0; i < 20 && h.bridge->status()["queued"] != 0; ++i) h.poll();

  h.bridge->handle_frame(std::string(500000, 'a'));
  h.bridge->handle_frame(std::string(400000, 'b'));
  EXPECT_EQ(h.poll()->reply->at("frames").size(), 1u);
  EXPECT_EQ(h.poll()->reply->at("frames").size(), 1u);
  h.bridge->handle_frame(std::string(900000, 'c'));  // alone, however large
  EXPECT_EQ(h.poll()->reply->at("frames")[0].get<std::string>().size(), 900000u);
}

TEST(SafariRouter, MalformedRequestsAreAnsweredNotDropped) {
  Handler h;
  struct Case {
    std::optional<json> message;
    std::string error;
  };
  const Case cases[] = {
      {std::nullopt, "expected dictionary message"},
      {json::array(), "expected dictionary message"},
      {json{{"type", "other"}}, "unknown message type"},
      {json{{"type", "daemon"}}, "unknown action: "},
      {json{{"type", "daemon"}, {"action", "WaitForFrames"}}, "unknown action: WaitForFrames"},
      {json{{"type", "daemon"}, {"action", "checkUrl"}, {"url", 7}}, "missing url"},
      {json{{"type", "daemon"}, {"action", "send"}}, "missing message"},
      {json{{"type", "daemon"}, {"action", "reportIncognitoEnabled"}, {"is_incognito_enabled", "yes"}},
       "missing is_incognito_enabled"},
  };
  for (const auto& c : cases) {
    auto ctx = std::make_shared<Ctx>(c.message);
    h.router->begin_request(ctx);
    ASSERT_TRUE(ctx->done());
    EXPECT_EQ(*ctx->reply, (json{{"ok", false}, {"error", c.error}}))
        << (c.message ? c.message->dump() : "none");
  }
  const json ok = {{"ok", true}};
  json log_request = {{"type", "log"}, {"level", "error"}, {"message", "x"}};
  EXPECT_EQ(h.router->handle(log_request), ok);
  json clear_request = {{"type", "daemon"}, {"action", "clearRules"}};
  EXPECT_EQ(h.router->handle(clear_request), ok);
  auto check = h.router->handle(json{{"type", "daemon"}, {"action", "checkUrl"}, {"url", "https://a/"}});
  EXPECT_EQ(check, (json{{"ok", true}, {"blocked", false}, {"ready", false}, {"epoch", 0}}));
}

// Records the level and message of every event.
class Messages final : public vantrel_types::logging::Sink {
 public:
  bool enabled(vantrel_types::logging::Level, std::string_view, bool, std::string_view) const override {
    return true;
  }
  std::uint8_t most_verbose() const override { return 0; }
  void on_event(const vantrel_types::logging::Event& e) override {
    std::lock_guard lock(mutex);
    seen.emplace_back(e.level, std::string(e.message));
  }
  bool has(vantrel_types::logging::Level level, std::string_view text) {
    std::lock_guard lock(mutex);
    return std::ranges::find(seen, std::pair{level, std::string(text)}) != seen.end();
  }
  std::mutex mutex;
  std::vector<std::pair<vantrel_types::logging::Level, std::string>> seen;
};

TEST(SafariHandlerLog, EntriesCarryTheirValuesInTheirText) {
  using vantrel_types::logging::Level;
  auto sink = std::make_unique<Messages>();
  auto* log = sink.get();
  std::vector<std::unique_ptr<vantrel_types::logging::Sink>> sinks;
  sinks.push_back(std::move(sink));
  vantrel_types::logging::replace_dispatcher_for_test(
      std::make_unique<vantrel_types::logging::Dispatcher>(std::move(sinks)));
  {
    Handler h;
    h.router->handle(json{{"type", "daemon"}, {"action", "status"}});
    h.router->handle(json{{"type", "log"}, {"level", "error"}, {"message", "page said hi"}});
    h.bridge->handle_state(true);
    h.bridge->handle_state(false);
    UrlBlockMatcher m;
    m.rebuild(json{{"regexFragments", {"("}}});
  }
  vantrel_types::logging::replace_dispatcher_for_test(nullptr);
  const std::pair<Level, std::string_view> expected[] = {
      {Level::Info, "daemon action=status"},
      {Level::Info, "extension log"},
      {Level::Debug, "[error] page said hi"},
      {Level::Info, "bridge state connected=true"},
      {Level::Info, "bridge state connected=false"},
      {Level::Error, "invalid combined regex: missing ): ^(()$"},
  };
  for (const auto& [level, text] : expected) EXPECT_TRUE(log->has(level, text)) << text;
}

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SafariRulesCache, ChunkedDeliveriesAreAssembledAndPersisted) {
  char tmpl[] = "/tmp/vantrel-safari-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl);
  auto file = dir / "safari-rules.json";
  {
    se::rules_cache::RulesCache cache(file);
    EXPECT_FALSE(
        cache.ingest_frame(R"({"msgType":"rulesChunkStart","epoch":4,"chunkCount":2,"regexFragments":[]})"));
    EXPECT_FALSE(
        cache.ingest_frame(R"({"msgType":"rulesChunk","epoch":4,"index":0,"domainLiterals":["a.example"]})"));
    EXPECT_FALSE(
        cache.ingest_frame(R"({"msgType":"rulesChunk","epoch":4,"index":1,"domainLiterals":["b.example"]})"));
    auto derived = cache.ingest_frame(R"({"msgType":"rulesChunkEnd","epoch":4})");
    ASSERT_TRUE(derived);
    EXPECT_EQ(json::parse(*derived)["rules"]["domainLiterals"], json::array({"a.example", "b.example"}));
    EXPECT_TRUE(cache.check_url("https://www.b.example/x").blocked);
  }
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  se::rules_cache::RulesCache reloaded(file);  // a restarted handler blocks from its saved rules
  auto c = reloaded.check_url("https://b.example/");
  EXPECT_TRUE(c.blocked);
  EXPECT_TRUE(c.ready);
  EXPECT_EQ(c.epoch, 4u);
  reloaded.clear_all();
  EXPECT_EQ(json::parse(read_text(file)), (json{{"vantrelDaemonRulesEpoch", 0}}));
  EXPECT_EQ(se::rules_cache::RulesCache(file).cached_epoch(), 0u);
  std::filesystem::remove_all(dir);
}

// A rules object with `n` blocked domains d0.example ... d{n-1}.example.
json rules_with_domains(int n) {
  json domains = json::array();
  for (int i = 0; i < n; ++i) domains.push_back("d" + std::to_string(i) + ".example");
  return json{{"domainLiterals", domains}, {"priorityDomainLiterals", {"p.example"}}};
}

TEST(SafariRulesCache, DeliveriesEpochsAndTheLargeListThreshold) {
  se::rules_cache::RulesCache cache("");
  // A "syncAck" without rules changes nothing and yields nothing.
  EXPECT_FALSE(cache.ingest_frame(R"({"msgType":"syncAck","epoch":3})"));
  // A "rules" frame without an epoch takes the cached one plus 1; a lower epoch still replaces.
  auto derived = cache.ingest_frame(R"({"msgType":"rules","rules":{"domainLiterals":["a.example"]}})");
  ASSERT_TRUE(derived);
  EXPECT_EQ(json::parse(*derived),
            (json{{"msgType", "rules"}, {"epoch", 1}, {"rules", {{"domainLiterals", {"a.example"}}}}}));
  cache.ingest_frame(R"({"msgType":"rules","epoch":9,"rules":{"domainLiterals":["b.example"]}})");
  cache.ingest_frame(R"({"msgType":"rules","epoch":2,"rules":{"domainLiterals":["c.example"]}})");
  EXPECT_EQ(cache.cached_epoch(), 2u);
  EXPECT_TRUE(cache.check_url("https://c.example/").blocked);
  EXPECT_FALSE(cache.check_url("https://b.example/").blocked);
  // A chunk end of another epoch leaves the assembly open for its own end; a chunk without an
  // epoch matches only an assembly of epoch 0.
  cache.ingest_frame(R"({"msgType":"rulesChunkStart","epoch":5,"totalDomains":2,"chunkCount":3})");
  cache.ingest_frame(R"({"msgType":"rulesChunk","domainLiterals":["lost.example"]})");
  cache.ingest_frame(R"({"msgType":"rulesChunk","epoch":5,"domainLiterals":["e.example"]})");
  EXPECT_FALSE(cache.ingest_frame(R"({"msgType":"rulesChunkEnd","epoch":4})"));
  ASSERT_TRUE(cache.ingest_frame(R"({"msgType":"rulesChunkEnd","epoch":5})"));  // fewer chunks than announced
  EXPECT_TRUE(cache.check_url("https://e.example/").blocked);
  EXPECT_FALSE(cache.check_url("https://lost.example/").blocked);

  // 5000 blocked domains are not a large list; 5001 are.
  for (int n : {4999, 5000}) {
    json frame = {{"msgType", "rules"}, {"epoch", 7}, {"rules", rules_with_domains(n)}};
    auto slim = json::parse(*cache.ingest_frame(frame.dump()));
    auto snapshot = cache.rules_snapshot(true);
    const bool large = n + 1 > 5000;
    EXPECT_EQ(slim["rules"]["domainLiterals"].size(), large ? 0u : static_cast<std::size_t>(n)) << n;
    EXPECT_EQ(slim["rules"].contains("domainsInFile"), large) << n;
    EXPECT_EQ(snapshot.contains("rules"), !large) << n;
    EXPECT_EQ(snapshot.value("hasRules", false), large) << n;
    EXPECT_EQ(snapshot["domainCount"], n + 1);
  }
  // A delivery whose lists are empty, or hold only exceptions, still yields a frame but is not ready.
  for (const char* rules : {R"({})", R"({"exceptionDomainLiterals":["x.example"]})"}) {
    EXPECT_TRUE(cache.ingest_frame(std::string(R"({"msgType":"rules","epoch":8,"rules":)") + rules + "}"));
    EXPECT_EQ(cache.check_url("https://d1.example/").ready, false) << rules;
    EXPECT_FALSE(cache.rules_snapshot(false).contains("rules")) << rules;
  }
}

TEST(SafariRulesCache, ALargeListLivesInTheDomainsFile) {
  char tmpl[] = "/tmp/vantrel-safari-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl);
  auto settings = dir / "safari-rules.json";
  {
    se::rules_cache::RulesCache cache(settings);
    json rules = rules_with_domains(5000);
    rules["urlLiterals"] = {"https://u.example/page"};
    cache.ingest_frame(json{{"msgType", "rules"}, {"epoch", 4}, {"rules", rules}}.dump());
    auto stored = json::parse(read_text(settings));
    EXPECT_EQ(stored["vantrelDaemonRulesEpoch"], 4);
    EXPECT_EQ(stored["vantrelDaemonRulesMeta"], 5001);
    EXPECT_EQ(stored["vantrelDaemonRulesPayload"]["domainLiterals"], json::array());
    EXPECT_EQ(stored["vantrelDaemonRulesPayload"]["domainsInFile"], true);
    auto text = read_text(cache.domains_file());
    EXPECT_EQ(text.substr(0, 25), "d0.example\nd1.example\nd10");  // sorted, no final line feed
    EXPECT_NE(text.back(), '\n');
  }
  {
    se::rules_cache::RulesCache reloaded(settings);
    EXPECT_TRUE(reloaded.check_url("https://www.d4999.example/").blocked);
    EXPECT_TRUE(reloaded.check_url("https://p.example/").blocked);
    EXPECT_TRUE(reloaded.check_url("https://u.example/page").blocked);
    EXPECT_TRUE(reloaded.rules_snapshot(false)["hasRules"]);
  }
  // With no settings but a domains file, its trimmed names are in force.
  std::filesystem::remove(settings);
  {
    se::rules_cache::RulesCache cache(settings);
    auto file = cache.domains_file();
    std::filesystem::remove(file);
    ASSERT_TRUE(vantrel_daemon_shared::private_file::replace(file, file.string() + ".tmp",
                                                             "  a.example \r\nb.example\r\n\n"));
  }
  se::rules_cache::RulesCache from_file(settings);
  EXPECT_TRUE(from_file.check_url("https://a.example/").blocked);
  EXPECT_TRUE(from_file.check_url("https://b.example/").blocked);
  EXPECT_EQ(from_file.rules_snapshot(false)["rules"], (json{{"domainsInFile", true}}));
  // A delivery whose lists are empty clears the stored payload, meta and file, keeping its epoch.
  from_file.ingest_frame(R"({"msgType":"rules","epoch":6,"rules":{}})");
  EXPECT_EQ(json::parse(read_text(settings)), (json{{"vantrelDaemonRulesEpoch", 6}}));
  EXPECT_FALSE(std::filesystem::exists(from_file.domains_file()));
  std::filesystem::remove_all(dir);
}

TEST(SafariUrlMatcher, ExceptionsWinAndHostsMatchByLabel) {
  UrlBlockMatcher m;
  m.rebuild(json{{"domainLiterals", {"blocked.example", "10.0.0.1"}},
                 {"priorityDomainLiterals", {"prio.example"}},
                 {"urlLiterals", {"https://exact.example/page"}},
                 {"regexFragments", {"https://rx\\.example/.*"}},
                 {"exceptionDomainLiterals", {"ok.blocked.example"}},
                 {"exceptionUrlLiterals", json::array()},
                 {"exceptionRegexFragments", {"https://rx\\.example/allowed"}}});
  struct Case {
    const char* url;
    bool blocked;
  };
  const Case cases[] = {
      {"https://blocked.example/", true},
      {"https://a.b.blocked.example:8080/", true},
      {"https://ok.blocked.example/", false},
      {"https://notblocked.example/", false},
      {"https://prio.example", true},
      {"https://exact.example/page", true},
      {"https://exact.example/page2", false},
      {"https://rx.example/anything", true},
      {"https://rx.example/allowed", false},
      {"http://10.0.0.1/", true},
      {"http://1.10.0.0.1/", true},
      {"blocked.example/no-scheme", false},
      {"https://user@blocked.example/", true},
      {"https://[::1]/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(m.matches(c.url), c.blocked) << c.url;
  EXPECT_TRUE(UrlBlockMatcher::is_ipv4_literal("0.10.255.1"));
  for (const char* no : {"256.1.1.1", "01.1.1.1", "1.1.1", "1.1.1.1.1", "a.b.c.d", "1..1.1"})
    EXPECT_FALSE(UrlBlockMatcher::is_ipv4_literal(no)) << no;
}

TEST(SafariPrivateBrowsing, TheIncognitoAccessAnswerAndWhereItComesFrom) {
  using Mode = FakeExtensionState::Mode;
  struct Case {
    Mode mode;
    json reply;
  };
  const Case cases[] = {
      {Mode::Enabled, {{"ok", true}}}, {Mode::Disabled, {{"ok", true}, {"incognitoAccessAllowed", false}}},
      {Mode::NoState, {{"ok", true}}}, {Mode::Error, {{"ok", true}}},
      {Mode::Never, {{"ok", true}}},  // the wait runs out
  };
  const json question = {{"type", "daemon"}, {"action", "incognitoAccess"}};
  for (const auto& c : cases) {
    Handler h;
    h.platform.mode = c.mode;
    EXPECT_EQ(h.router->handle(question), c.reply) << static_cast<int>(c.mode);
    h.router->handle(question);
    EXPECT_EQ(h.platform.queries, 2) << "asked every time, never from the publisher's cache";
  }
  // Once the scripts reported, their report is the answer and the platform is not asked.
  Handler h;
  h.platform.mode = Mode::Disabled;
  EXPECT_EQ(h.router->handle(json{
                {"type", "daemon"}, {"action", "reportIncognitoEnabled"}, {"is_incognito_enabled", true}}),
            (json{{"ok", true}}));
  EXPECT_EQ(h.router->handle(question), (json{{"ok", true}, {"incognitoAccessAllowed", true}}));
  EXPECT_EQ(h.platform.queries, 0);
}

TEST(SafariPrivateBrowsing, HealthGoesToTheDaemonOnChangesAndOncePerConnection) {
  using Mode = FakeExtensionState::Mode;
  Handler h;
  // Disconnected: nothing is asked and nothing sent, whatever triggers.
  h.access->note_js_report(true);
  h.run_evaluations();
  EXPECT_EQ(h.platform.queries, 0);
  EXPECT_TRUE(h.pushed().empty());

  // A report that came before the connection is sent by the first evaluation after it.
  h.connected = true;
  h.health->push_if_changed("bridgeConnect");
  EXPECT_EQ(h.pushed(), std::vector<bool>{true});
  h.access->note_js_report(true);  // the same value again: no frame
  h.run_evaluations();
  EXPECT_EQ(h.pushed(), std::vector<bool>{true});
  h.clock.set_unix_ms(h.clock.now_unix_ms() + 1000);
  h.access->note_js_report(false);
  h.run_evaluations();
  EXPECT_EQ(h.pushed(), (std::vector<bool>{true, false}));

  // After a disconnect the same value is sent again, once.
  h.health->forget_on_disconnect();
  h.health->push_if_changed("bridgeConnect");
  h.health->push_if_changed("nativeMessage");
  EXPECT_EQ(h.pushed(), (std::vector<bool>{true, false, false}));

  // Not enabled: false even against the scripts' report. Unavailable: skipped, so a later evaluation
  // pushes what has changed meanwhile.
  Handler d;
  d.connected = true;
  d.platform.mode = Mode::Disabled;
  d.health->push_if_changed("nativeMessage");
  EXPECT_EQ(d.pushed(), std::vector<bool>{false});
  Handler u;
  u.connected = true;
  u.access->note_js_report(true);
  for (Mode m : {Mode::NoState, Mode::Error, Mode::Never}) {
    u.platform.mode = m;
    u.health->push_if_changed("nativeMessage");
  }
  EXPECT_TRUE(u.pushed().empty());
  u.platform.mode = Mode::Enabled;
  u.health->push_if_changed("nativeMessage");
  EXPECT_EQ(u.pushed(), std::vector<bool>{true});

  // Enabled and no report yet: nothing, until the scripts report.
  Handler w;
  w.connected = true;
  w.health->push_if_changed("nativeMessage");
  EXPECT_TRUE(w.pushed().empty());
  w.access->note_js_report(false);
  w.run_evaluations();
  EXPECT_EQ(w.pushed(), std::vector<bool>{false});
}

TEST(SafariPrivateBrowsing, ThePlatformsAnswerIsReusedForFiveHundredMilliseconds) {
  Handler h;
  EXPECT_EQ(h.health->query_extension_enabled_cached(), true);
  EXPECT_EQ(h.health->query_extension_enabled_cached(), true);
  EXPECT_EQ(h.platform.queries, 1);
  const auto t0 = h.clock.now_unix_ms();
  h.clock.set_unix_ms(t0 + 500);
  h.health->query_extension_enabled_cached();
  EXPECT_EQ(h.platform.queries, 1);
  h.clock.set_unix_ms(t0 + 501);
  h.platform.mode = FakeExtensionState::Mode::Disabled;
  EXPECT_EQ(h.health->query_extension_enabled_cached(), false);
  EXPECT_EQ(h.platform.queries, 2);
  // A wall clock set back keeps the answer it has.
  h.clock.set_unix_ms(t0 - 60'000);
  EXPECT_EQ(h.health->query_extension_enabled_cached(), false);
  EXPECT_EQ(h.platform.queries, 2);
  // An unavailable answer leaves the cache as it was; a disconnect empties it.
  h.health->forget_on_disconnect();
  h.platform.mode = FakeExtensionState::Mode::Error;
  EXPECT_EQ(h.health->query_extension_enabled_cached(), std::nullopt);
  h.platform.mode = FakeExtensionState::Mode::Enabled;
  EXPECT_EQ(h.health->query_extension_enabled_cached(), true);
  EXPECT_EQ(h.platform.queries, 4);
}

TEST(SafariPrivateBrowsing, EveryRequestSchedulesOneEvaluation) {
  Handler h;
  const json requests[] = {
      json{{"type", "log"}, {"message", "x"}},
      json{{"type", "daemon"}, {"action", "status"}},
      json{{"type", "daemon"}, {"action", "nope"}},
      json::array(),
      json{{"type", "daemon"}, {"action", "waitForFrames"}},
  };
  for (const auto& r : requests) h.router->begin_request(std::make_shared<Ctx>(r));
  h.router->begin_request(std::make_shared<Ctx>());
  EXPECT_EQ(h.connected_reads, 0);  // scheduled, not run on the request's thread
  h.run_evaluations();
  EXPECT_EQ(h.connected_reads, 6);
}

TEST(SafariBridgeBoundary, HalvesBuiltFromAnotherDescriptionStopTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(se::bridge_handle::check_contract("vantrel_bridge_ffi/0 new"), "two halves differ");
  EXPECT_DEATH(se::bridge_handle::check_contract(nullptr), "two halves differ");
  se::bridge_handle::check_contract(vantrel_bridge_ffi_contract());  // returns
}

// The handler's whole path: the request router, the bridge through the C boundary, the daemon's
// bridge service in this process and its add-on health registry.
TEST(SafariBridgeBoundary, TheHandlerAnnouncesItselfAndItsHealthReachesTheDaemon) {
  namespace bb = vantrel_daemon_browser_bridge;
  constexpr std::string_view kToken = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  vantrel_runtime::Runtime daemon_runtime;
  vantrel_runtime::SystemClock daemon_clock;
  auto ctx = std::make_shared<bb::host_facts::SessionContext>();
  ctx->rules_hub = bb::browser_rules::BrowserRulesHub::create();
  ctx->addon_health = std::make_shared<bb::host_facts::SharedAddonHealth>();
  auto server = bb::service::BrowserBridgeServer::start(
      {std::string(kToken), ctx, &daemon_clock, 9}, daemon_runtime.executor(), std::nullopt, "127.0.0.1:0");
  ASSERT_TRUE(server);
  Handler h({.endpoint = "127.0.0.1:" + std::to_string((*server)->tcp_port()), .token = std::string(kToken)},
            true);
  h.platform.mode = FakeExtensionState::Mode::Enabled;
  auto health = [&] {
    std::shared_lock lock(ctx->addon_health->mutex);
    return ctx->addon_health->registry.health_for("safari");
  };
  EXPECT_EQ(h.router->handle(json{{"type", "daemon"}, {"action", "ensureConnected"}})["ok"], true);
  // The handler's own hello on connecting: the daemon answers it with its instance id.
  bool acked = false;
  for (int i = 0; i < 50 && !acked; ++i) {
    auto batch = h.poll()->wait(10s);
    ASSERT_TRUE(batch);
    for (const auto& f : (*batch)["frames"]) {
      auto j = json::parse(f.get<std::string>());
      acked = acked || (j.value("msgType", "") == "syncAck" && j["instanceId"] == 9);
    }
  }
  ASSERT_TRUE(acked);
  h.router->begin_request(std::make_shared<Ctx>(
      json{{"type", "daemon"}, {"action", "reportIncognitoEnabled"}, {"is_incognito_enabled", true}}));
  for (int i = 0; i < 500 && health().is_incognito_enabled != true; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(health().is_incognito_enabled, true);
  EXPECT_TRUE(health().ws_connected);
  (*server)->stop();
}

}  // namespace
