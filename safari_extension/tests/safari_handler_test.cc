#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "safari_extension/router.h"
#include "shared/runtime/runtime.h"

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

struct Handler {
  vantrel_runtime::Runtime runtime{{.name = "safari", .worker_threads = 1, .blocking_threads = 1}};
  vantrel_runtime::FakeClock clock;
  std::shared_ptr<se::rules_cache::RulesCache> cache = std::make_shared<se::rules_cache::RulesCache>("");
  std::shared_ptr<se::daemon_bridge::DaemonBridge> bridge;
  std::unique_ptr<se::router::NativeMessageRouter> router;
  Handler() {
    vantrel_browser_bridge_core::session::BridgeConfig nowhere;
    nowhere.endpoint = "http://127.0.0.1:1";
    bridge = se::daemon_bridge::DaemonBridge::create(runtime.executor(), clock, nowhere, cache);
    router = std::make_unique<se::router::NativeMessageRouter>(bridge);
  }
  std::shared_ptr<Ctx> poll() {
    auto c = std::make_shared<Ctx>(json{{"type", "daemon"}, {"action", "waitForFrames"}});
    router->begin_request(c);
    return c;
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
  EXPECT_FALSE(std::filesystem::exists(file));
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

}  // namespace
