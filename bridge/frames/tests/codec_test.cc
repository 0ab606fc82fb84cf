#include "bridge/frames/codec.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

namespace codec = vantrel_bridge_frames::codec;
namespace pb = ::vantrel::browser_bridge::v1;
using json = nlohmann::json;

TEST(BridgeFramesInbound, CheckUrlIsTheFallbackKind) {
  for (const char* frame :
       {R"({"msgType":"checkUrl","requestId":"r1","url":"https://a.example/x","knownEpoch":4})",
        R"({"msgType":"whatever","requestId":"r1","url":"https://a.example/x","knownEpoch":4})",
        R"({"requestId":"r1","url":"https://a.example/x","knownEpoch":4})",
        R"({"msgType":7,"requestId":"r1","url":"https://a.example/x","knownEpoch":4})"}) {
    auto e = codec::client_event_from_json(frame);
    ASSERT_TRUE(e && e->has_check_url()) << frame;
    EXPECT_EQ(e->check_url().request_id(), "r1");
    EXPECT_EQ(e->check_url().known_epoch(), 4u);
    EXPECT_TRUE(e->traceparent().empty());
  }
  EXPECT_FALSE(codec::client_event_from_json(R"({"msgType":"checkUrl","url":"https://a.example/"})"));
  EXPECT_FALSE(codec::client_event_from_json(R"({"msgType":"pong","nonce":1})"));
  EXPECT_FALSE(codec::client_event_from_json("not json"));
  EXPECT_FALSE(codec::client_event_from_json("[1,2]"));
}

std::string nested(std::size_t depth, const char* open, const char* close) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

// A check-URL frame of exactly `size` bytes: the URL is padded.
std::string check_url_of_size(std::size_t size) {
  const std::string head = R"({"requestId":"r","url":"https://a.example/)";
  const std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// Frames are refused before they are parsed past the limits, on both sides of each.
TEST(BridgeFramesInbound, DepthAndSizeLimits) {
  using vantrel_bridge_frames::codec::kMaxInboundFrameDepth;
  using vantrel_bridge_frames::codec::kMaxInboundFrameJsonBytes;
  // The frame itself is the first level: a member nested to the limit is still read.
  std::string at_limit =
      R"({"requestId":"r","url":"u","x":)" + nested(kMaxInboundFrameDepth - 1, "[", "]") + "}";
  std::string past_limit =
      R"({"requestId":"r","url":"u","x":)" + nested(kMaxInboundFrameDepth, "[", "]") + "}";
  EXPECT_FALSE(codec::frame_shape(at_limit).too_deep);
  EXPECT_TRUE(codec::frame_shape(past_limit).too_deep);
  ASSERT_TRUE(codec::client_event_from_json(at_limit));
  EXPECT_EQ(codec::client_event_from_json(at_limit)->check_url().url(), "u");
  EXPECT_FALSE(codec::client_event_from_json(past_limit));
  EXPECT_TRUE(codec::frame_shape(nested(1 << 20, "{\"a\":", "}")).too_deep);
  EXPECT_FALSE(codec::frame_shape(nested(1 << 20, "[", "]")).json);

  auto fits = check_url_of_size(kMaxInboundFrameJsonBytes);
  ASSERT_EQ(fits.size(), kMaxInboundFrameJsonBytes);
  ASSERT_TRUE(codec::client_event_from_json(fits));
  EXPECT_EQ(codec::client_event_from_json(fits)->check_url().url().size(),
            fits.size() - std::string(R"({"requestId":"r","url":")").size() - 2);
  EXPECT_FALSE(codec::client_event_from_json(check_url_of_size(kMaxInboundFrameJsonBytes + 1)));
}

// What the relay reads of a frame without keeping it: the top-level "type" and "msgType" strings.
TEST(BridgeFramesInbound, FrameShapeReadsOnlyTheTopLevelNames) {
  struct Case {
    const char* text;
    bool json, object;
    std::optional<std::string> type, msg_type;
  };
  const Case cases[] = {
      {R"({"type":"status"})", true, true, "status", std::nullopt},
      {R"({"x":{"type":"status"},"msgType":"sync"})", true, true, std::nullopt, "sync"},
      {R"({"type":"status","type":1})", true, true, std::nullopt, std::nullopt},
      {R"({"type":1,"type":"status"})", true, true, "status", std::nullopt},
      {R"(["type","status"])", true, false, std::nullopt, std::nullopt},
      {R"({"type":"status")", false, false, std::nullopt, std::nullopt},
      {"", false, false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto shape = codec::frame_shape(c.text);
    EXPECT_EQ(shape.json, c.json) << c.text;
    EXPECT_EQ(shape.object, c.object) << c.text;
    EXPECT_EQ(shape.type, c.type) << c.text;
    EXPECT_EQ(shape.msg_type, c.msg_type) << c.text;
  }
  EXPECT_EQ(codec::frame_kind(codec::frame_shape(R"({"msgType":"siteIcon"})")), "siteIcon");
  EXPECT_EQ(codec::frame_kind(codec::frame_shape(R"({"msgType":"other"})")), "checkUrl");
}

TEST(BridgeFramesInbound, FieldReadingRules) {
  struct Case {
    const char* frame;
    std::uint64_t epoch;
  };
  for (auto c :
       {Case{R"({"msgType":"sync","knownEpoch":-3})", 0}, Case{R"({"msgType":"sync","knownEpoch":2.5})", 0},
        Case{R"({"msgType":"sync"})", 0}, Case{R"({"msgType":"sync","knownEpoch":"5"})", 0},
        Case{R"({"msgType":"sync","knownEpoch":18446744073709551615})", 18446744073709551615ull}}) {
    auto e = codec::client_event_from_json(c.frame);
    ASSERT_TRUE(e && e->has_sync()) << c.frame;
    EXPECT_EQ(e->sync().known_epoch(), c.epoch) << c.frame;
  }
  auto sync = codec::client_event_from_json(
      R"({"msgType":"sync","browserKey":"chrome","incognitoAccessAllowed":false,"focusedWindowIncognito":"yes"})");
  ASSERT_TRUE(sync);
  EXPECT_TRUE(sync->sync().has_incognito_access_allowed());  // false is present, not absent
  EXPECT_FALSE(sync->sync().incognito_access_allowed());
  EXPECT_FALSE(sync->sync().has_focused_window_incognito());
  EXPECT_FALSE(sync->sync().has_install_id());

  // Safari health reads the snake-case key only.
  EXPECT_FALSE(codec::client_event_from_json(R"({"msgType":"safariHealth","browserKey":"safari"})"));
  EXPECT_FALSE(codec::client_event_from_json(R"({"msgType":"safariHealth","isIncognitoEnabled":true})"));
  auto health = codec::client_event_from_json(R"({"msgType":"safariHealth","is_incognito_enabled":false})");
  ASSERT_TRUE(health && health->has_safari_health());
  EXPECT_FALSE(health->safari_health().is_incognito_enabled());
}

TEST(BridgeFramesInbound, ReportsFromPrivateTabsAndBadIconsAreDropped) {
  EXPECT_FALSE(
      codec::client_event_from_json(R"({"msgType":"blockOccurred","incognito":true,"url":"https://a/"})"));
  for (const char* passes : {R"({"msgType":"blockOccurred","incognito":"true","url":"https://a/"})",
                             R"({"msgType":"blockOccurred","incognito":1,"url":"https://a/"})"}) {
    auto e = codec::client_event_from_json(passes);
    ASSERT_TRUE(e && e->has_block_occurred()) << passes;
  }
  EXPECT_FALSE(
      codec::client_event_from_json(R"({"msgType":"blockInfo","incognito":true,"requestId":"1","url":"u"})"));
  auto icon =
      codec::client_event_from_json(R"({"msgType":"siteIcon","host":"a.example","pngBase64":"iVBORw=="})");
  ASSERT_TRUE(icon && icon->has_site_icon());
  EXPECT_EQ(icon->site_icon().png(), std::string("\x89PNG", 4));
  EXPECT_FALSE(
      codec::client_event_from_json(R"({"msgType":"siteIcon","host":"a.example","pngBase64":"iVBORw"})"));
  EXPECT_FALSE(
      codec::client_event_from_json(R"({"msgType":"siteIcon","host":"a.example","pngBase64":"iVBOR w=="})"));
}

TEST(BridgeFramesOutbound, SmallEventsAndMergedKeys) {
  pb::ServerEvent ping;
  ping.mutable_ping();
  EXPECT_TRUE(codec::server_event_to_json_frames(ping, codec::kMaxFrameBytes).empty());
  EXPECT_TRUE(codec::server_event_to_json_frames(pb::ServerEvent{}, codec::kMaxFrameBytes).empty());

  pb::ServerEvent open;
  open.mutable_open_extension_settings();
  EXPECT_EQ(codec::server_event_to_json_frames(open, 100),
            std::vector<std::string>{R"({"msgType":"openExtensionSettings"})"});

  pb::ServerEvent info;
  auto* r = info.mutable_block_info_response();
  r->set_request_id("q");
  r->add_profile_names("Work");
  r->set_count_today(4294967295u);
  r->set_total_seconds_today(1ull << 40);
  EXPECT_EQ(
      codec::server_event_to_json_frames(info, 1000)[0],
      R"({"countToday":4294967295,"msgType":"blockInfoResponse","profileNames":["Work"],"requestId":"q",)"
      R"("siteSecondsToday":0,"totalSecondsToday":1099511627776})");

  pb::ServerEvent ack;
  auto* a = ack.mutable_sync_ack();
  a->set_epoch(3);
  a->set_instance_id(9);
  a->set_url_remaps_json("[1]");
  a->mutable_merged()->set_rys_json("null");
  a->mutable_merged()->set_dfr_json("{not json");
  a->mutable_merged()->set_gram_json(R"({"b":1,"a":2})");
  EXPECT_EQ(
      codec::server_event_to_json_frames(ack, 1000),
      std::vector<std::string>{
          R"({"dfr":null,"epoch":3,"gram":{"a":2,"b":1},"instanceId":9,"msgType":"syncAck","rys":null,"urlRemaps":[1]})"});
  a->clear_merged();
  a->set_url_remaps_json("");
  EXPECT_EQ(codec::server_event_to_json_frames(ack, 1000)[0],
            R"({"epoch":3,"instanceId":9,"msgType":"syncAck","urlRemaps":{}})");

  pb::ServerEvent snap;
  snap.mutable_rules()->set_epoch(2);
  snap.mutable_rules()->set_url_remaps_json("nope");
  auto frames = codec::server_event_to_json_frames(snap, 1000);
  ASSERT_EQ(frames.size(), 1u);
  auto f = json::parse(frames[0]);
  EXPECT_EQ(f["msgType"], "rules");
  EXPECT_EQ(f["urlRemaps"], json::object());
  EXPECT_EQ(f["rules"].size(), 7u);
  for (auto& [k, v] : f["rules"].items()) EXPECT_EQ(v, json::array()) << k;
}

pb::BrowserRules domains(std::size_t n, std::size_t len) {
  pb::BrowserRules r;
  for (std::size_t i = 0; i < n; ++i) {
    std::string d = std::to_string(i);
    d.insert(0, len - d.size(), 'a');
    r.add_domain_literals(d);
  }
  return r;
}

TEST(BridgeFramesChunks, ASingleFrameUpToTheLimitThenChunks) {
  auto rules = domains(40000, 14);
  auto whole = codec::rules_frames(5, 1, rules, "", nullptr, SIZE_MAX);
  ASSERT_EQ(whole.size(), 1u);
  const std::size_t exact = whole[0].size();
  EXPECT_EQ(codec::rules_frames(5, 1, rules, "", nullptr, exact).size(), 1u);
  auto chunked = codec::rules_frames(5, 1, rules, "", nullptr, exact - 1);
  ASSERT_GT(chunked.size(), 3u);
  auto start = json::parse(chunked.front());
  EXPECT_EQ(start["msgType"], "rulesChunkStart");
  EXPECT_EQ(start["totalDomains"], 40000);
  EXPECT_EQ(start["chunkCount"], chunked.size() - 2);
  EXPECT_FALSE(start.contains("domainLiterals"));
  EXPECT_EQ(json::parse(chunked.back()), (json{{"msgType", "rulesChunkEnd"}, {"epoch", 5}}));
  // Chunks in index order rebuild the list, and each stays within the budget estimate.
  std::vector<std::string> joined;
  for (std::size_t i = 1; i + 1 < chunked.size(); ++i) {
    auto c = json::parse(chunked[i]);
    EXPECT_EQ(c["index"], i - 1);
    EXPECT_LE(chunked[i].size(), exact - 1);
    for (auto& d : c["domainLiterals"]) joined.push_back(d);
  }
  EXPECT_EQ(joined.size(), 40000u);
  EXPECT_EQ(joined.back(), rules.domain_literals(39999));
}

TEST(BridgeFramesChunks, BudgetBoundaries) {
  // Limit 1000: the budget is raised to 1024. Ten-byte domains cost 13: 78 fit (1014), the 79th
  // starts the next chunk.
  auto frames = codec::rules_frames(1, 1, domains(79, 10), "", nullptr, 1000);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(json::parse(frames[1])["domainLiterals"].size(), 78u);
  EXPECT_EQ(json::parse(frames[2])["domainLiterals"].size(), 1u);
  // A domain longer than the budget forms a chunk of its own.
  auto big = codec::rules_frames(1, 1, domains(2, 2000), "", nullptr, 1000);
  ASSERT_EQ(big.size(), 4u);
  // Oversized although no domain: start with chunkCount 0 and the end frame.
  pb::BrowserRules others;
  for (int i = 0; i < 200; ++i) others.add_regex_fragments(std::string(20, 'x'));
  auto empty = codec::rules_frames(1, 1, others, "", nullptr, 1000);
  ASSERT_EQ(empty.size(), 2u);
  EXPECT_EQ(json::parse(empty[0])["chunkCount"], 0);
}

TEST(BridgeFramesChunks, AnOversizedDecisionSendsItsHeaderThenTheDelivery) {
  pb::ServerEvent ev;
  auto* d = ev.mutable_check_url_decision();
  d->set_request_id("r");
  d->set_decision("block");
  d->set_epoch(8);
  *d->mutable_rules() = domains(200, 10);
  auto frames = codec::server_event_to_json_frames(ev, 1000);
  ASSERT_GE(frames.size(), 4u);
  auto header = json::parse(frames[0]);
  EXPECT_FALSE(header.contains("msgType"));
  EXPECT_FALSE(header.contains("rules"));
  EXPECT_EQ(header["decision"], "block");
  EXPECT_EQ(json::parse(frames[1])["msgType"], "rulesChunkStart");
}

TEST(BridgeFramesKinds, KindLabels) {
  EXPECT_EQ(codec::frame_kind(json::parse(R"({"msgType":"pong"})")), "checkUrl");
  EXPECT_EQ(codec::frame_kind(json::parse(R"({"msgType":"siteIcon"})")), "siteIcon");
  EXPECT_EQ(codec::frame_kind(json::parse("[1]")), "checkUrl");
  EXPECT_EQ(codec::string_field(json::parse(R"({"browserKey":3})")), "");
}

}  // namespace
