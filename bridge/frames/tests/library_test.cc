// The pieces for parties that serve add-ons in JSON themselves: relay document, served rules, frame
// endpoint and trust pins.
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "bridge/frames/endpoint.h"
#include "bridge/frames/relay.h"
#include "bridge/frames/served.h"
#include "bridge/frames/trust.h"

namespace {

namespace p = vantrel_bridge_frames::producer;
namespace relay = vantrel_bridge_frames::relay;
namespace served = vantrel_bridge_frames::served;
namespace trust = vantrel_bridge_frames::trust;
using json = nlohmann::json;

relay::RelayRulesDoc doc_of(std::string_view text) {
  auto d = relay::RelayRulesDoc::from_json(text);
  EXPECT_TRUE(d) << text << ": " << (d ? "" : d.error().message);
  return d ? *d : relay::RelayRulesDoc{};
}

TEST(RelayRulesDoc, ReadingIsStrict) {
  auto minimal = doc_of(R"({"version":1,"urlRemaps":{}})");
  EXPECT_EQ(minimal.rules, relay::RelayRuleLists{});
  EXPECT_FALSE(minimal.background_rules || minimal.rys || minimal.dfr || minimal.gram || minimal.yt_channels);
  EXPECT_EQ(doc_of(R"({"version":1,"urlRemaps":{},"ytChannels":null})").yt_channels, std::nullopt);

  struct Case {
    const char* text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"version":1})", "urlRemaps must be an object"},
      {R"({"version":1,"urlRemaps":[]})", "urlRemaps must be an object"},
      {R"({"version":2,"urlRemaps":{}})", "relay rules doc version 2 (this build reads 1)"},
      {R"({"urlRemaps":{}})", "missing field `version`"},
      {R"({"version":1,"urlRemaps":{},"extra":1})", "unknown field `extra`"},
      {R"({"version":1,"urlRemaps":{},"rules":{"domainLiterals":[],"more":[]}})", "unknown field `more`"},
      {R"({"version":1,"urlRemaps":{},"backgroundRules":{"x":[]}})", "unknown field `x`"},
      {R"({"version":1,"version":1,"urlRemaps":{}})", "duplicate field `version`"},
      {R"({"version":1,"urlRemaps":{},"rules":{"urlLiterals":[1]}})", "invalid type: integer `1`"},
      {R"({"version":-1,"urlRemaps":{}})", "invalid value: integer `-1`, expected u32"},
  };
  for (const auto& c : cases) {
    auto d = relay::RelayRulesDoc::from_json(c.text);
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error().message.substr(0, c.error.size()), c.error) << c.text;
  }
}

TEST(RelayRulesDoc, WritingUnionsAndBackgroundRules) {
  relay::RelayRuleLists a, b;
  a.domain_literals = {"b", "a"};
  b.domain_literals = {"a", "c"};
  EXPECT_EQ(relay::RelayRuleLists::union_of(a, &b).domain_literals,
            (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(relay::RelayRuleLists::union_of(a, nullptr).domain_literals,
            (std::vector<std::string>{"a", "b"}));

  auto doc = doc_of(R"({"version":1,"writtenAtMs":5,"urlRemaps":{"z":1,"a":2},"rules":{"urlLiterals":["u"]},
                       "gram":true,"profileNames":["Focus"]})");
  auto with = doc.with_background(a, 9);
  EXPECT_EQ(with.background_rules->domain_literals, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(with.written_at_ms, 9u);
  EXPECT_EQ(with.rules, doc.rules);
  EXPECT_EQ(with.profile_names, doc.profile_names);
  EXPECT_EQ(with.effective_rules().url_literals, std::vector<std::string>{"u"});
  // Written in the document's key order, settings present only when set, and read back the same.
  EXPECT_EQ(
      doc.to_json(),
      R"({"version":1,"writtenAtMs":5,"rules":{"domainLiterals":[],"urlLiterals":["u"],)"
      R"("priorityDomainLiterals":[],"regexFragments":[],"exceptionDomainLiterals":[],)"
      R"("exceptionUrlLiterals":[],"exceptionRegexFragments":[]},"urlRemaps":{"a":2,"z":1},"gram":true,)"
      R"("profileNames":["Focus"]})");
  auto again = doc_of(with.to_json());
  EXPECT_EQ(again.content(), with.content());
  EXPECT_EQ(again.written_at_ms, 9u);
}

TEST(RelayedRules, TheEpochMovesOnlyWithTheContent) {
  relay::RelayedRules state;
  EXPECT_EQ(state.epoch(), 0u);
  auto first =
      doc_of(R"({"version":1,"urlRemaps":{},"rules":{"domainLiterals":["b","a","b"]},"ytChannels":["x"]})");
  EXPECT_TRUE(state.apply(first));
  EXPECT_EQ(state.epoch(), 1u);
  EXPECT_EQ(state.rules().rules.domain_literals_size(), 2);  // sorted and de-duplicated
  EXPECT_EQ(state.rules().rules.domain_literals(0), "a");
  EXPECT_FALSE(state.apply(first));
  // A new time of writing or new profile names alone are the same content.
  auto renamed = doc_of(R"({"version":1,"writtenAtMs":77,"profileNames":["X"],"urlRemaps":{},
                           "rules":{"domainLiterals":["a","b"]},"ytChannels":["x"]})");
  EXPECT_FALSE(state.apply(renamed));
  EXPECT_EQ(state.epoch(), 1u);
  EXPECT_EQ(state.last_doc()->written_at_ms, 77u);

  // Dropping a setting moves the epoch and marks it cleared there: a client that knows epoch 1 gets null.
  auto dropped = doc_of(R"({"version":1,"urlRemaps":{},"rules":{"domainLiterals":["a","b"]}})");
  EXPECT_TRUE(state.apply(dropped));
  EXPECT_EQ(state.epoch(), 2u);
  EXPECT_EQ(state.rules().yt_channels.cleared_at_epoch, 2u);
  EXPECT_EQ(state.rules().yt_channels.for_client(1), nlohmann::json(nullptr));
  EXPECT_EQ(state.rules().yt_channels.for_client(2), std::nullopt);
  EXPECT_EQ(state.rules().merged_for_client(1).yt_channels_json(), "null");
  EXPECT_FALSE(state.rules().merged_for_client(2).has_yt_channels_json());
  // A remap that differs is new content, and so is a background rule.
  EXPECT_TRUE(
      state.apply(doc_of(R"({"version":1,"urlRemaps":{"a":1},"rules":{"domainLiterals":["a","b"]}})")));
  relay::RelayRuleLists bg;
  bg.regex_fragments = {"r"};
  EXPECT_TRUE(state.apply(state.last_doc()->with_background(bg, 1)));
  EXPECT_EQ(state.epoch(), 4u);
  EXPECT_EQ(state.rules().url_remaps_json, R"({"a":1})");
}

TEST(RelayLine, OnlyIconsAndReportedBlocksArePassedOn) {
  const std::string frame = R"({ "url": "https://a.example/", "msgType": "blockOccurred" })";
  p::BridgeRecord reported = p::record::Blocked{123, "a.example"};
  p::BridgeRecord checked = p::record::Blocked{std::nullopt, "a.example"};
  p::BridgeRecord icon = p::record::SiteIcon{"chrome", "a.example", "png"};
  p::BridgeRecord pong = p::record::Pong{1};
  EXPECT_EQ(relay::relay_line(frame, &reported), R"({"msgType":"blockOccurred","url":"https://a.example/"})");
  EXPECT_EQ(relay::relay_line(frame, &icon), R"({"msgType":"blockOccurred","url":"https://a.example/"})");
  EXPECT_EQ(relay::relay_line(frame, &checked), std::nullopt);
  EXPECT_EQ(relay::relay_line(frame, &pong), std::nullopt);
  EXPECT_EQ(relay::relay_line(frame, nullptr), std::nullopt);
  EXPECT_EQ(relay::relay_line("{not json", &reported), std::nullopt);
}

TEST(ServedRules, PublishNumbersChangesAndKeepsListsAsGiven) {
  served::ServedRules rules;
  served::RulesCandidate c;
  c.rules.add_domain_literals("b");
  c.rules.add_domain_literals("a");
  c.url_remaps_json = "{}";
  c.rys = json(true);
  EXPECT_TRUE(rules.publish(c));
  EXPECT_FALSE(rules.publish(c));
  EXPECT_EQ(rules.epoch(), 1u);
  EXPECT_EQ(rules.rules().rules.domain_literals(0), "b");  // not sorted

  served::RulesCandidate reordered = c;
  reordered.rules.mutable_domain_literals()->SwapElements(0, 1);
  EXPECT_TRUE(rules.publish(reordered));  // order is content here
  served::RulesCandidate off = reordered;
  off.rys.reset();
  EXPECT_TRUE(rules.publish(off));
  EXPECT_EQ(rules.epoch(), 3u);
  EXPECT_EQ(rules.rules().rys.cleared_at_epoch, 3u);
  served::RulesCandidate remapped = off;
  remapped.url_remaps_json = "{ }";  // byte for byte
  EXPECT_TRUE(rules.publish(remapped));
  EXPECT_EQ(rules.rules().rys.cleared_at_epoch, 3u);
}

struct Host final : p::BridgeHost {
  p::BridgeRules current;
  p::BridgeRules rules() override { return current; }
  bool is_blocked(std::string_view) override { return false; }
  p::BlockInfo block_info(std::string_view) override { return {}; }
};

TEST(FrameEndpoint, JsonInJsonOut) {
  vantrel_bridge_frames::endpoint::FrameEndpoint e(77, 300);
  Host host;
  auto junk = e.receive_frame("not json", host);
  EXPECT_TRUE(junk.frames.empty());
  EXPECT_FALSE(junk.record);

  auto block =
      e.receive_frame(R"({"msgType":"blockOccurred","url":"https://x.example/p","occurredAtMs":5})", host);
  EXPECT_TRUE(block.frames.empty());
  ASSERT_TRUE(block.record);
  EXPECT_EQ(std::get<p::record::Blocked>(*block.record).host, "x.example");

  auto small = e.receive_frame(R"({"msgType":"sync","browserKey":"chrome","knownEpoch":0})", host);
  ASSERT_EQ(small.frames.size(), 1u);
  EXPECT_EQ(json::parse(small.frames[0])["msgType"], "syncAck");
  EXPECT_TRUE(small.record && std::holds_alternative<p::record::Sync>(*small.record));

  // Rules larger than the endpoint's limit come as a header and a chunked delivery.
  host.current.epoch = 3;
  for (int i = 0; i < 40; ++i)
    host.current.rules.add_domain_literals("site" + std::to_string(i) + ".example");
  auto big = e.receive_frame(R"({"msgType":"sync","browserKey":"chrome","knownEpoch":0})", host);
  ASSERT_GT(big.frames.size(), 2u);
  EXPECT_EQ(json::parse(big.frames.back())["msgType"], "rulesChunkEnd");

  auto beat = e.heartbeat(0);
  ASSERT_EQ(beat.size(), 1u);
  EXPECT_EQ(json::parse(beat[0]),
            (json{{"msgType", "daemonHeartbeat"}, {"sentAtMs", 0}, {"instanceId", 77}}));
  auto pushed = e.rules_changed(host.current);
  EXPECT_FALSE(pushed.empty());
  EXPECT_EQ(e.producer().client_known_epoch(), 3u);
}

TEST(TrustPins, DigestsArePinnedPerKindPackageAndBuild) {
  const std::string release(64, 'a');
  const std::string debug = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const trust::TrustPin table[] = {
      {"com.example.app", release, trust::PinKind::MobileApp, false},
      {"com.example.app", debug, trust::PinKind::MobileApp, true},
      {"com.example.app", trust::kUnfilledDigest, trust::PinKind::MobileApp, false},
      {"com.example.web", trust::kUnfilledDigest, trust::PinKind::MobileBrowser, false},
  };
  const auto app = trust::PinKind::MobileApp;
  // Upper case with ":" between byte pairs is the same digest.
  std::string spaced;
  for (std::size_t i = 0; i < debug.size(); i += 2) spaced += (i ? ":" : "") + debug.substr(i, 2);
  for (auto& ch : spaced) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(trust::is_trusted(app, "com.example.app", spaced, true, table));
  EXPECT_FALSE(
      trust::is_trusted(app, "com.example.app", spaced, false, table));  // debug only with allow_debug
  EXPECT_TRUE(trust::is_trusted(app, "com.example.app", release, false, table));
  EXPECT_FALSE(trust::is_trusted(app, "com.example.app", release.substr(1), true, table));  // 63 characters
  EXPECT_FALSE(trust::is_trusted(trust::PinKind::MobileBrowser, "com.example.app", release, true, table));
  EXPECT_FALSE(trust::is_trusted(app, "com.example", release, true, table));
  EXPECT_FALSE(trust::is_trusted(trust::PinKind::MobileBrowser, "com.example.web",
                                 std::string(trust::kUnfilledDigest), true, table));
  EXPECT_EQ(trust::pinned_digests(app, "com.example.app", true, table),
            (std::vector<std::string>{release, debug}));
  EXPECT_EQ(trust::pinned_packages(app, false, table), std::vector<std::string>{"com.example.app"});
  EXPECT_EQ(trust::unfilled_release_pins(table).size(), 2u);
  EXPECT_TRUE(trust::unfilled_release_pins(std::span(table, 2)).empty());
  // This build's own table: every release digest is still to be filled in, so nothing is trusted.
  EXPECT_EQ(trust::unfilled_release_pins().size(), trust::pins().size());
  for (const auto& pin : trust::pins())
    EXPECT_TRUE(trust::pinned_digests(pin.kind, pin.package, true).empty());
}

}  // namespace
