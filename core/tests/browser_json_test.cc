#include "core/browser_json.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/enforcement_reach.h"
#include "core/json_form.h"

namespace vantrel_core::browser_json {
namespace {

using domain::Profile;

Profile with(std::string id, std::uint32_t priority, std::optional<std::string> Profile::*field,
             std::string text) {
  Profile p;
  p.id = std::move(id);
  p.priority = priority;
  p.*field = std::move(text);
  return p;
}

TEST(BrowserJson, FlatMergeOrderAndSwitches) {
  const auto f = &Profile::instagram_distraction_settings_json;
  // Input order differs from merge order (priority, then id).
  const std::vector<Profile> ps = {
      with("b", 2, f, R"({"flag":false,"n":5})"), with("a", 1, f, R"({"flag":true,"n":3,"only":"x"})"),
      with("c", 2, f, "   "), with("d", 0, f, "[1,2]"), with("e", 0, f, "not json")};
  EXPECT_EQ(merge_instagram_distraction(ps), Json::parse(R"({"flag":true,"n":5,"only":"x"})"));
  EXPECT_FALSE(merge_instagram_distraction({with("c", 2, f, "   "), with("d", 0, f, "[1]")}).has_value());
  const auto y = &Profile::youtube_suggestions_settings_json;
  EXPECT_EQ(merge_youtube_suggestions(
                {with("a", 0, y, R"({"hide":true,"global_enable":false,"add_reveal_button":true})")}),
            Json::parse(R"({"hide":true,"global_enable":true,"add_reveal_button":false})"));
}

TEST(BrowserJson, DiscussionSiteListsAndAdultFilters) {
  const auto r = &Profile::reddit_distraction_settings_json;
  const std::vector<Profile> ps = {
      with("a", 0, r, R"({"whitelist":["  Cats ", 7, ""],"blocks":{"feed":true}})"),
      with("b", 1, r, R"({"whitelist":["cats","dogs"],"blocks":{"feed":false,"ads":true},"mode":1})")};
  auto m = merge_reddit_distraction(ps);
  EXPECT_EQ(
      m,
      Json::parse(
          R"({"whitelist":["  Cats ","dogs"],"blocks":{"feed":true,"ads":true},"mode":1,"enabled":true})"));
  EXPECT_EQ(with_adult_content_filters(std::nullopt, false), std::nullopt);
  EXPECT_EQ(
      with_adult_content_filters(std::nullopt, true),
      Json::parse(
          R"({"mode":0,"whitelist":[],"blacklist":[],"blocks":{},"enabled":true,"nsfw":true,"nsfwImages":true})"));
  EXPECT_EQ((*with_adult_content_filters(m, true))["nsfwImages"], true);
}

TEST(BrowserJson, ChannelRules) {
  const auto c = &Profile::youtube_channel_rules_json;
  const std::vector<Profile> ps = {
      with(
          "a", 0, c,
          R"({"channels":[{"handle":"https://site.example/c/@MixedCase"},{"handle":"@@@"},{"channelId":" UCabc "},5]})"),
      with("b", 1, c, R"({"mode":"allow","channels":[{"channelId":"ucABC"},{"handle":"Other"}]})"),
      with("c", 2, c, R"({"mode":"allow","channels":[{"handle":""}]})")};
  EXPECT_EQ(merge_youtube_channel_rules(ps), Json::parse(R"({"mode":"allow","blockedHandles":["@mixedcase"],
      "blockedChannelIds":["UCabc"],"allowedHandles":["@other"],"allowedChannelIds":["ucABC"]})"));
  EXPECT_EQ((*merge_youtube_channel_rules({ps[0], ps[2]}))["mode"], "block");
  EXPECT_FALSE(merge_youtube_channel_rules({ps[2]}).has_value());
}

TEST(EnforcementReach, SwitchesHostsAndAdultLists) {
  using namespace enforcement_reach;
  EXPECT_FALSE(switched_on(PageSetting::YoutubeSuggestions,
                           Json::parse(R"({"add_reveal_button":true,"global_enable":true})")));
  EXPECT_TRUE(switched_on(PageSetting::YoutubeSuggestions, Json::parse(R"({"hide":true})")));
  EXPECT_FALSE(switched_on(PageSetting::YoutubeChannelRules,
                           Json::parse(R"({"blockedHandles":[],"allowedHandles":[]})")));
  EXPECT_FALSE(switched_on(PageSetting::InstagramDistraction, Json::parse("[true]")));
  EXPECT_TRUE(switched_on(PageSetting::RedditDistraction, Json::parse(R"({"blocks":{"x":true}})")));

  struct Case {
    const char* entry;
    std::optional<std::string> host;
  } cases[] = {{"https://Example.com/", "example.com"},
               {"*.example.com", "example.com"},
               {"u:p@example.com:8443", "example.com"},
               {"example.com/page", {}},
               {"example.com?q=1", "example.com"},
               {"localhost", {}},
               {"-example.com", {}},
               {"a..b.com", {}},
               {"exa_mple.com", {}},
               {"", {}}};
  for (const auto& c : cases) EXPECT_EQ(web_filter_host(c.entry), c.host) << c.entry;

  using always_reachable::host_is_always_reachable;
  EXPECT_TRUE(host_is_always_reachable(" VANTREL.APP. "));
  EXPECT_TRUE(host_is_always_reachable("api.vantrel.app"));
  EXPECT_FALSE(host_is_always_reachable("notvantrel.app"));

  using namespace adult_content;
  const domain::BlockListMap lists = {
      {std::string(kWebsiteNsfw), {std::string(kWebsiteNsfw), "", domain::BlockListKind::Websites, {}}},
      {std::string(kDnsNsfw),
       {std::string(kDnsNsfw), "", domain::BlockListKind::Dns, {"b.example", "a.example"}}},
      {std::string(kWebsiteBypass),
       {std::string(kWebsiteBypass), "", domain::BlockListKind::Dns, {"wrong-kind"}}},
  };
  EXPECT_TRUE(hosts_for(TargetPlatform::Ios, lists).dns_hosts.empty());
  EXPECT_EQ(hosts_for(TargetPlatform::Android, lists).android_hosts,
            (std::set<std::string>{"a.example", "b.example"}));
  const auto desktop = hosts_for(TargetPlatform::Linux, lists);
  EXPECT_TRUE(desktop.website_hosts.empty());
  EXPECT_EQ(desktop.dns_hosts, (std::set<std::string>{"a.example", "b.example"}));
  EXPECT_TRUE(desktop.android_hosts.empty());
}

// The small built-in lists shipped under core/data read as block lists and feed the adult switch.
TEST(EnforcementReach, ShippedBuiltinLists) {
  std::ifstream in(std::filesystem::path(VANTREL_CORE_DATA_DIR) / "builtin_block_lists.json");
  std::stringstream ss;
  ss << in.rdbuf();
  auto doc = vantrel_runtime::parse_strict(ss.str());
  ASSERT_TRUE(doc.has_value());
  domain::BlockListMap lists;
  for (const auto& v : *doc) {
    auto b = json_form::block_list_from_json(v);
    ASSERT_TRUE(b.has_value()) << b.error().message;
    lists.emplace(b->id, *b);
  }
  const auto hosts = adult_content::hosts_for(TargetPlatform::Linux, lists);
  EXPECT_TRUE(hosts.website_hosts.contains("adult.example"));
  EXPECT_TRUE(hosts.dns_hosts.contains("vpn.example"));
  EXPECT_EQ(adult_content::hosts_for(TargetPlatform::Android, lists).android_hosts.size(), 4u);
}

}  // namespace
}  // namespace vantrel_core::browser_json
