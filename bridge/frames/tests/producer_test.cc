#include "bridge/frames/producer.h"

#include <gtest/gtest.h>

#include "bridge/frames/url.h"

namespace {

namespace p = vantrel_bridge_frames::producer;
namespace url = vantrel_bridge_frames::url;
namespace pb = ::vantrel::browser_bridge::v1;

struct FakeHost final : p::BridgeHost {
  p::BridgeRules current;
  std::vector<std::string> asked;
  p::BridgeRules rules() override { return current; }
  bool is_blocked(std::string_view u) override { return u.find("blocked") != std::string_view::npos; }
  p::BlockInfo block_info(std::string_view host) override {
    asked.emplace_back(host);
    return {{"Focus"}, 10, 20, 3};
  }
};

constexpr std::uint64_t kId = 1700000000000;

pb::ClientEvent sync(std::uint64_t epoch, std::uint64_t instance) {
  pb::ClientEvent e;
  e.mutable_sync()->set_browser_key("chrome@/opt/chrome");
  e.mutable_sync()->set_known_epoch(epoch);
  e.mutable_sync()->set_known_instance_id(instance);
  return e;
}

TEST(FrameProducer, RulesTravelOnlyToAClientThatLacksThem) {
  FakeHost host;
  host.current.epoch = 5;
  host.current.rules.add_domain_literals("a.com");
  struct Case {
    const char* name;
    std::uint64_t rules_epoch, known_epoch, known_instance;
    bool carried;
    std::uint64_t known_after;
  };
  const Case cases[] = {
      {"same epoch and instance", 5, 5, kId, false, 5},
      {"client ahead", 5, 7, kId, false, 7},
      {"client behind", 5, 4, kId, true, 5},
      {"daemon restarted", 5, 5, kId - 1, true, 5},
      {"nothing published yet", 0, 0, 0, false, 0},
  };
  for (const auto& c : cases) {
    p::FrameProducer producer(kId);
    host.current.epoch = c.rules_epoch;
    auto got = producer.receive(sync(c.known_epoch, c.known_instance), host);
    ASSERT_TRUE(got.reply && got.reply->has_sync_ack()) << c.name;
    EXPECT_EQ(got.reply->sync_ack().has_rules(), c.carried) << c.name;
    EXPECT_TRUE(got.reply->sync_ack().has_merged()) << c.name;
    EXPECT_EQ(got.reply->sync_ack().epoch(), c.rules_epoch) << c.name;
    EXPECT_EQ(got.reply->sync_ack().instance_id(), kId) << c.name;
    EXPECT_EQ(producer.client_known_epoch(), c.known_after) << c.name;
    EXPECT_EQ(producer.browser(), p::KnownBrowser::Chromium);
    ASSERT_TRUE(got.record);
    EXPECT_TRUE(std::holds_alternative<p::record::Sync>(*got.record));
  }
}

TEST(FrameProducer, ClearedSettingsReachClientsThatMayHoldThem) {
  FakeHost host;
  host.current.epoch = 6;
  host.current.dfr = {std::nullopt, 6};
  host.current.rys = {nlohmann::json{{"on", true}}, 0};
  p::FrameProducer producer(kId);
  auto at5 = producer.receive(sync(5, kId), host).reply->sync_ack().merged();
  EXPECT_EQ(at5.dfr_json(), "null");
  EXPECT_EQ(at5.rys_json(), R"({"on":true})");
  EXPECT_FALSE(at5.has_gram_json());
  auto at6 = producer.receive(sync(6, kId), host).reply->sync_ack().merged();
  EXPECT_FALSE(at6.has_dfr_json());

  // A push is computed with what the client knew before it.
  p::FrameProducer pushed(kId);
  pushed.receive(sync(5, kId), host);
  host.current.epoch = 9;
  host.current.dfr = {std::nullopt, 9};
  auto snap = pushed.rules_changed(host.current);
  EXPECT_EQ(snap.rules().merged().dfr_json(), "null");
  EXPECT_EQ(snap.rules().epoch(), 9u);
  EXPECT_EQ(pushed.client_known_epoch(), 9u);

  // One setting on its own: the value itself (a present null too), null once cleared after the
  // client's epoch, nothing at or past it.
  struct Case {
    std::optional<nlohmann::json> value;
    std::uint64_t cleared, known;
    std::optional<nlohmann::json> want;
  };
  for (const Case& c : {Case{nlohmann::json{1}, 6, 5, nlohmann::json{1}},
                        Case{nlohmann::json(nullptr), 0, 0, nlohmann::json(nullptr)},
                        Case{std::nullopt, 6, 5, nlohmann::json(nullptr)},
                        Case{std::nullopt, 6, 6, std::nullopt}, Case{std::nullopt, 0, 0, std::nullopt}}) {
    EXPECT_EQ(p::merged_for_client(c.value, c.cleared, c.known), c.want) << c.cleared << "/" << c.known;
    EXPECT_EQ((p::MergedSetting{c.value, c.cleared}.for_client(c.known)), c.want);
  }
}

TEST(FrameProducer, ChecksRecordsAndReplies) {
  FakeHost host;
  host.current.epoch = 2;
  p::FrameProducer producer(kId);

  pb::ClientEvent check;
  check.mutable_check_url()->set_request_id("r");
  check.mutable_check_url()->set_url("https://user@blocked.example:8080/p");
  check.mutable_check_url()->set_known_epoch(2);
  check.mutable_check_url()->set_known_instance_id(kId);
  auto got = producer.receive(check, host);
  EXPECT_EQ(got.reply->check_url_decision().decision(), "block");
  EXPECT_FALSE(got.reply->check_url_decision().has_rules());
  ASSERT_TRUE(got.record);
  auto blocked = std::get<p::record::Blocked>(*got.record);
  EXPECT_EQ(blocked.host, "blocked.example");
  EXPECT_FALSE(blocked.occurred_at_ms);

  check.mutable_check_url()->set_url("https://fine.example/");
  got = producer.receive(check, host);
  EXPECT_EQ(got.reply->check_url_decision().decision(), "allow");
  EXPECT_FALSE(got.record);

  pb::ClientEvent info;
  info.mutable_block_info()->set_request_id("i");
  info.mutable_block_info()->set_url("plain-host");
  got = producer.receive(info, host);
  EXPECT_EQ(host.asked.back(), "plain-host");
  EXPECT_EQ(got.reply->block_info_response().count_today(), 3u);
  EXPECT_EQ(got.reply->block_info_response().request_id(), "i");

  pb::ClientEvent own;
  own.mutable_active_browser_url()->set_browser_key("vantrelbrowser");
  own.mutable_active_browser_url()->set_url("https://a.example/");
  own.mutable_active_browser_url()->set_focused_window_incognito(true);
  EXPECT_FALSE(std::get<p::record::ActiveBrowserUrl>(*producer.receive(own, host).record).url);
  own.mutable_active_browser_url()->set_browser_key("chrome");
  EXPECT_TRUE(std::get<p::record::ActiveBrowserUrl>(*producer.receive(own, host).record).url);

  pb::ClientEvent empty;
  empty.set_traceparent("00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
  got = producer.receive(empty, host);
  EXPECT_TRUE(got.empty);
  EXPECT_FALSE(got.reply);
}

TEST(FrameProducer, BrowserFamiliesAndHosts) {
  EXPECT_EQ(p::known_browser_from_key("chrome@/opt/x"), p::KnownBrowser::Chromium);
  EXPECT_EQ(p::known_browser_from_key("  SAFARI "), p::KnownBrowser::Safari);
  EXPECT_EQ(p::known_browser_from_key("zen"), p::KnownBrowser::Chromium);
  EXPECT_EQ(p::known_browser_from_key("@chrome"), p::KnownBrowser::Unknown);
  EXPECT_EQ(url::host_or_url("https://u:p@h.example:1/x"), "h.example");
  EXPECT_EQ(url::host_or_url("http://[::1]:80/"), "::1");
  EXPECT_EQ(url::host_or_url("no-scheme/path"), "no-scheme/path");
  EXPECT_EQ(url::host_or_url("https:///path"), "");
  EXPECT_EQ(p::clamp_instance_id(0), 1u);
  EXPECT_EQ(p::clamp_instance_id(-5), 1u);
  EXPECT_EQ(p::clamp_instance_id(INT64_MAX), p::kMaxInstanceId);
}

TEST(BridgeWire, EmptyMembersAreStillWritten) {
  pb::ServerEvent ping;
  ping.mutable_ping();
  EXPECT_EQ(ping.SerializeAsString(), std::string("\x22\x00", 2));
  pb::ClientEvent pong;
  pong.mutable_pong();
  EXPECT_EQ(pong.SerializeAsString(), std::string("\x2a\x00", 2));
  pb::ServerEvent open;
  open.mutable_open_extension_settings();
  EXPECT_EQ(open.SerializeAsString(), std::string("\x3a\x00", 2));
  pb::ServerEvent back;
  ASSERT_TRUE(back.ParseFromString(std::string("\x22\x00", 2)));
  EXPECT_TRUE(back.has_ping());
}

}  // namespace
