#include "daemon/browser_bridge/session.h"

#include <gtest/gtest.h>

#include <shared_mutex>

#include "daemon/backend/activity/block_log.h"
#include "shared/runtime/runtime.h"
#include "shared/runtime/task_set.h"
#include "shared/runtime/timer.h"
#include "shared/types/telemetry/tests/capture.h"

namespace {

namespace bb = vantrel_daemon_browser_bridge;
namespace pb = ::vantrel::browser_bridge::v1;
using namespace std::chrono_literals;
using bb::session::SessionItem;

constexpr std::uint64_t kInstance = 4242;

// One session on a real runtime with a fake clock, fed and read by the test.
struct SessionHarness {
  vantrel_runtime::Runtime runtime;
  vantrel_runtime::FakeClock clock;
  vantrel_runtime::SystemClock real;
  vantrel_runtime::TaskSet tasks{runtime.executor()};
  std::shared_ptr<bb::browser_rules::BrowserRulesHub> hub = bb::browser_rules::BrowserRulesHub::create();
  std::shared_ptr<bb::host_facts::SessionContext> ctx = std::make_shared<bb::host_facts::SessionContext>();
  vantrel_runtime::BroadcastSender<std::string> settings{8};
  std::optional<vantrel_runtime::ChannelSender<SessionItem>> in;
  std::optional<vantrel_runtime::ChannelReceiver<pb::ServerEvent>> out;

  SessionHarness() {
    ctx->rules_hub = hub;
    ctx->addon_health = std::make_shared<bb::host_facts::SharedAddonHealth>();
    ctx->is_blocked_fn = [](std::string_view u) { return u.find("blocked") != std::string_view::npos; };
    auto [items_tx, items_rx] = vantrel_runtime::make_channel<SessionItem>(16);
    auto [out_tx, out_rx] = vantrel_runtime::make_channel<pb::ServerEvent>(bb::session::kOutboundCapacity);
    in = items_tx;
    out = std::move(out_rx);
    bb::session::SessionDeps deps{&clock, kInstance, &settings};
    tasks.spawn("session",
                bb::session::run_session(std::move(items_rx), items_tx, std::move(out_tx), 1, ctx, deps));
    // The hub subscription, the settings subscription and both timers are in place.
    EXPECT_TRUE(clock.wait_for_sleepers(2));
  }
  ~SessionHarness() {
    tasks.abort_all();
    tasks.wait_idle(5s);
  }

  void send(pb::ClientEvent e) { runtime.block_on(in->send(bb::session::InboundEvent{std::move(e)})); }
  // The next event the session sends, or none once it has ended. The real-time limit only guards
  // against a hang.
  std::optional<pb::ServerEvent> next() {
    auto r = runtime.block_on(vantrel_runtime::with_timeout(real, 10s, out->receive()));
    if (!r) ADD_FAILURE() << "no event within 10 s";
    return r ? *r : std::nullopt;
  }
  bool nothing_queued() { return !out->try_receive().has_value(); }
};

pb::ClientEvent sync(std::string key, std::uint64_t epoch, std::uint64_t instance) {
  pb::ClientEvent e;
  e.mutable_sync()->set_browser_key(std::move(key));
  e.mutable_sync()->set_known_epoch(epoch);
  e.mutable_sync()->set_known_instance_id(instance);
  return e;
}

bb::browser_rules::BrowserUrlRulesPayload rules_with(std::string domain) {
  bb::browser_rules::BrowserUrlRulesPayload p;
  p.domain_literals = {std::move(domain)};
  return p;
}

TEST(BridgeSession, HandshakeThenPushesEveryNewEpoch) {
  SessionHarness h;
  h.send(sync("chrome", 0, 0));
  auto ack = h.next();
  ASSERT_TRUE(ack && ack->has_sync_ack());
  EXPECT_FALSE(ack->sync_ack().has_rules());  // nothing published yet
  EXPECT_EQ(ack->sync_ack().instance_id(), kInstance);
  EXPECT_EQ(
      ack->sync_ack().url_remaps_json(),
      R"({"searchEngineSafeActive":false,"domainRemaps":{},"urlLiteralRemaps":{},"regexRemapRules":[]})");

  h.hub->publish_url_rules(rules_with("a.com"));
  h.hub->publish_url_rules(rules_with("b.com"));
  // Two publications, two pushes; each reads the rules current when it is sent, so the second is
  // the latest one.
  auto first = h.next();
  ASSERT_TRUE(first && first->has_rules());
  EXPECT_GE(first->rules().epoch(), 1u);
  auto second = h.next();
  ASSERT_TRUE(second && second->has_rules());
  EXPECT_EQ(second->rules().rules().domain_literals(0), "b.com");
  EXPECT_EQ(second->rules().epoch(), 2u);

  h.hub->set_block_embedded_content(true);
  auto embedded = h.next();
  ASSERT_TRUE(embedded && embedded->has_rules());
  EXPECT_NE(embedded->rules().url_remaps_json().find(R"("blockEmbeddedContent":true)"), std::string::npos);

  // A client holding this run's current rules gets none; one from another run gets them.
  h.send(sync("chrome", 3, kInstance));
  EXPECT_FALSE(h.next()->sync_ack().has_rules());
  h.send(sync("chrome", 3, kInstance + 1));
  EXPECT_TRUE(h.next()->sync_ack().has_rules());

  auto health = h.ctx->addon_health->registry.health_for("chrome");
  EXPECT_TRUE(health.ws_connected);
  h.in->close();
  EXPECT_FALSE(h.next());
  EXPECT_FALSE(h.ctx->addon_health->registry.health_for("chrome").ws_connected);
}

TEST(BridgeSession, SafariThatNeverAnswersIsClosedAtTheNextProbe) {
  SessionHarness h;
  pb::ClientEvent health;
  health.mutable_safari_health()->set_browser_key("Safari ");
  h.send(health);
  h.clock.advance(3s);
  auto ping = h.next();
  ASSERT_TRUE(ping && ping->has_ping());
  // The next probe comes exactly one timeout later: overdue, so the session ends.
  h.clock.advance(3s);
  EXPECT_FALSE(h.next());
}

TEST(BridgeSession, SafariThatAnswersStaysAndChromeIsNeverProbed) {
  {
    SessionHarness h;
    pb::ClientEvent health;
    health.mutable_safari_health()->set_browser_key("safari");
    h.send(health);
    for (int i = 0; i < 3; ++i) {
      h.clock.advance(3s);
      ASSERT_TRUE(h.next()->has_ping());
      pb::ClientEvent pong;
      pong.mutable_pong();
      h.send(pong);
    }
    // Read under the lock the session's own writes take.
    std::shared_lock lock(h.ctx->addon_health->mutex);
    EXPECT_TRUE(h.ctx->addon_health->registry.health_for("safari").last_pong_ms > 0);
  }
  {
    SessionHarness h;
    h.send(sync("chrome", 0, 0));
    ASSERT_TRUE(h.next()->has_sync_ack());
    h.clock.advance(9999ms);
    EXPECT_TRUE(h.nothing_queued());
    h.clock.advance(1ms);
    auto beat = h.next();
    ASSERT_TRUE(beat && beat->has_daemon_heartbeat());  // a heartbeat, never a ping
    EXPECT_EQ(beat->daemon_heartbeat().instance_id(), kInstance);
  }
}

TEST(BridgeSession, PongTimeoutIsInclusive) {
  vantrel_runtime::SteadyTime t0{};
  EXPECT_FALSE(bb::session::pong_overdue(t0, t0 + 2999ms));
  EXPECT_TRUE(bb::session::pong_overdue(t0, t0 + 3000ms));
}

TEST(BridgeSession, SettingsRequestsReachOnlyTheirBrowser) {
  SessionHarness h;
  h.send(sync("chrome", 0, 0));
  ASSERT_TRUE(h.next()->has_sync_ack());
  EXPECT_EQ(h.settings.send("safari"), 1u);  // every session is counted, only its browser acts
  EXPECT_EQ(h.settings.send("chrome"), 1u);
  auto open = h.next();
  ASSERT_TRUE(open && open->has_open_extension_settings());
}

TEST(BridgeSession, BlockInfoCountsTodaysExactHost) {
  SessionHarness h;
  auto log = vantrel_daemon_backend::block_log::BlockLog::create();
  std::uint64_t now = 1'700'000'000'000;
  log->set_clock_for_test([&] { return now; });
  for (int i = 0; i < 3; ++i) {
    log->record_event(vantrel_daemon_backend::block_log::BlockKind::Website, "a.example", std::nullopt, 0,
                      std::nullopt);
    now += 5000;
  }
  log->record_event(vantrel_daemon_backend::block_log::BlockKind::Website, "sub.a.example", std::nullopt, 0,
                    std::nullopt);
  h.ctx->block_log = log;
  auto days = log->day_stats();
  ASSERT_EQ(days.size(), 1u);
  std::string day = days.begin()->first;
  h.ctx->today = [day] { return day; };
  EXPECT_EQ(h.ctx->block_info("a.example").count_today, 3u);
  EXPECT_EQ(h.ctx->block_info("other.example").count_today, 0u);
  h.ctx->today = [] { return std::string("1999-01-01"); };
  EXPECT_EQ(h.ctx->block_info("a.example").count_today, 0u);
  auto none = std::make_shared<bb::host_facts::SessionContext>();
  none->rules_hub = h.hub;
  auto empty = none->block_info("a.example");
  EXPECT_EQ(empty.count_today, 0u);
  EXPECT_TRUE(empty.profile_names.empty());
  EXPECT_EQ(empty.site_seconds_today + empty.total_seconds_today, 0u);
}

// The reply to a Sync or a URL check is logged as "sent " and its kind, with what the client held and
// whether its rules came from another run of the daemon.
TEST(BridgeSession, RepliesAreLoggedWithTheClientsView) {
  namespace logcap = vantrel_types::logging::testing;
  logcap::CapturedLines lines;
  logcap::install_capture(lines, "debug");
  {
    SessionHarness h;
    h.hub->publish_url_rules(rules_with("a.com"));
    h.send(sync("chrome", 0, 0));
    ASSERT_TRUE(h.next());  // the push or the ack, in either order
    ASSERT_TRUE(h.next());
    h.send(sync("chrome", 1, kInstance + 1));
    ASSERT_TRUE(h.next());
    pb::ClientEvent check;
    check.mutable_check_url()->set_url("https://blocked.example/");
    check.mutable_check_url()->set_known_epoch(1);
    check.mutable_check_url()->set_known_instance_id(kInstance);
    h.send(check);
    ASSERT_TRUE(h.next());
  }
  logcap::uninstall();
  std::vector<nlohmann::json> sent;
  for (const auto& j : lines.json())
    if (j["fields"]["message"].get<std::string>().starts_with("sent ") &&
        j["fields"]["message"] != "sent daemon heartbeat")
      sent.push_back(j["fields"]);
  ASSERT_EQ(sent.size(), 3u);
  struct Want {
    std::string message, event, request_kind;
    std::uint64_t known_epoch, known_instance_id;
    bool stale, carried;
  };
  const Want wants[] = {{"sent syncAck", "ack", "sync", 0, 0, true, true},
                        {"sent syncAck", "ack", "sync", 1, kInstance + 1, true, true},
                        {"sent checkUrlDecision", "frame_send", "checkUrl", 1, kInstance, false, false}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto& f = sent[i];
    EXPECT_EQ(f["message"], wants[i].message);
    EXPECT_EQ(f["event"], wants[i].event);
    EXPECT_EQ(f["request_kind"], wants[i].request_kind);
    EXPECT_EQ(f["epoch"], 1u);
    EXPECT_EQ(f["known_epoch"], wants[i].known_epoch);
    EXPECT_EQ(f["known_instance_id"], wants[i].known_instance_id);
    EXPECT_EQ(f["instance_id"], kInstance);
    EXPECT_EQ(f["stale_generation"], wants[i].stale);
    EXPECT_EQ(f["carried_rules"], wants[i].carried);
    EXPECT_TRUE(f.contains("frame_bytes"));
  }
}

TEST(BridgeSession, ActiveUrlsAreLoggedCut) {
  std::string url = "https://a.example/" + std::string(500, 'x');
  auto cut = bb::host_facts::cut_for_log(url, 120);
  EXPECT_EQ(cut, url.substr(0, 120) + "\u2026");
  // Never inside a character.
  std::string wide = std::string(119, 'a') + "\xc3\xa9" + "b";
  EXPECT_EQ(bb::host_facts::cut_for_log(wide, 120), std::string(119, 'a') + "\u2026");
}

}  // namespace
