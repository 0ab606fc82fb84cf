#include "daemon/browser_bridge/browser_rules.h"

#include <gtest/gtest.h>

#include "core/patterns/regex_util.h"
#include "daemon/browser_bridge/embedded_block_domains.h"

namespace {

using namespace vantrel_daemon_browser_bridge::browser_rules;
using vantrel_core::regex_util::CompiledBlockedPatterns;
using vantrel_daemon_browser_bridge::embedded_block_domains::expand_embedded_block_domains;
using vantrel_runtime::BroadcastError;

BrowserUrlRulesPayload domains(std::vector<std::string> d) {
  BrowserUrlRulesPayload p;
  p.domain_literals = std::move(d);
  return p;
}

// Everything a receiver has been sent so far, and whether it was told it lagged.
struct Drained {
  std::vector<std::uint64_t> epochs;
  std::uint64_t lagged = 0;
};
Drained drain(vantrel_runtime::BroadcastReceiver<std::uint64_t>& rx) {
  Drained d;
  while (true) {
    auto r = rx.try_receive();
    if (r) {
      d.epochs.push_back(*r);
    } else if (r.error().kind == BroadcastError::Lagged) {
      d.lagged += r.error().skipped;
    } else {
      return d;
    }
  }
}

TEST(BrowserRulesHub, PublishingAdvancesTheEpochOnlyOnAChange) {
  auto hub = BrowserRulesHub::create();
  auto rx = hub->subscribe();
  EXPECT_EQ(hub->epoch(), 0u);

  EXPECT_TRUE(hub->publish_url_rules(domains({"a.com"})));
  EXPECT_FALSE(hub->publish_url_rules(domains({"a.com"})));
  EXPECT_EQ(drain(rx).epochs, std::vector<std::uint64_t>{1});

  // Order matters for the regex list.
  BrowserUrlRulesPayload ab = domains({"a.com"}), ba = domains({"a.com"});
  ab.regex_fragments = {"x", "y"};
  ba.regex_fragments = {"y", "x"};
  EXPECT_TRUE(hub->publish_url_rules(ab));
  EXPECT_TRUE(hub->publish_url_rules(ba));
  EXPECT_EQ(hub->epoch(), 3u);

  // Remaps: absent means unchanged; equal maps built in another order are unchanged.
  BrowserUrlRemapsPayload r1, r2;
  r1.domain_remaps = {{"a", "1"}, {"b", "2"}};
  r2.domain_remaps.emplace("b", "2");
  r2.domain_remaps.emplace("a", "1");
  EXPECT_TRUE(hub->publish_url_rules(ba, r1));
  EXPECT_FALSE(hub->publish_url_rules(ba, r2));
  EXPECT_FALSE(hub->publish_url_rules(ba, std::nullopt));
  r2.regex_remap_rules = {{"p", "t"}};
  EXPECT_TRUE(hub->publish_url_rules(ba, r2));
  r2.search_engine_safe_active = true;
  EXPECT_TRUE(hub->publish_url_rules(ba, r2));
  EXPECT_EQ(drain(rx).epochs, (std::vector<std::uint64_t>{2, 3, 4, 5, 6}));
  EXPECT_TRUE(hub->snapshot().remaps.search_engine_safe_active);
}

TEST(BrowserRulesHub, MergedSlotsRecordWhenTheyWereCleared) {
  auto hub = BrowserRulesHub::create();
  for (int i = 0; i < 7; ++i) hub->publish_url_rules(domains({std::to_string(i)}));
  auto rx = hub->subscribe();

  EXPECT_TRUE(hub->set_merged(MergedSetting::RedditDistraction, nlohmann::json{{"feed", true}}));
  EXPECT_EQ(hub->epoch(), 8u);
  EXPECT_FALSE(hub->set_merged(MergedSetting::RedditDistraction, nlohmann::json{{"feed", true}}));
  EXPECT_TRUE(hub->set_merged(MergedSetting::RedditDistraction, std::nullopt));
  auto s = hub->snapshot();
  EXPECT_EQ(s.epoch, 9u);
  EXPECT_FALSE(s.slot(MergedSetting::RedditDistraction).value);
  EXPECT_EQ(s.slot(MergedSetting::RedditDistraction).cleared_at_epoch, 9u);
  // Clearing an absent slot changes nothing.
  EXPECT_FALSE(hub->set_merged(MergedSetting::RedditDistraction, std::nullopt));
  EXPECT_FALSE(hub->set_merged(MergedSetting::YoutubeChannels, std::nullopt));
  // Setting it again puts the clearing mark back to 0.
  EXPECT_TRUE(hub->set_merged(MergedSetting::RedditDistraction, nlohmann::json(1)));
  EXPECT_EQ(hub->snapshot().slot(MergedSetting::RedditDistraction).cleared_at_epoch, 0u);
  // A value whose text differs is a change, even when the numbers compare equal.
  EXPECT_TRUE(hub->set_merged(MergedSetting::RedditDistraction, nlohmann::json(1.0)));
  EXPECT_EQ(drain(rx).epochs, (std::vector<std::uint64_t>{8, 9, 10, 11}));
}

TEST(BrowserRulesHub, BlockingEmbeddedContentIsANewEpoch) {
  // The flag is part of the remaps document the browsers receive, so turning it on or off must
  // reach them even when no blocked domain has embed hosts.
  auto hub = BrowserRulesHub::create();
  hub->publish_url_rules(domains({"example.com"}));
  auto rx = hub->subscribe();
  EXPECT_TRUE(hub->set_block_embedded_content(true));
  EXPECT_FALSE(hub->set_block_embedded_content(true));
  EXPECT_TRUE(hub->block_embedded_content());
  EXPECT_TRUE(hub->set_block_embedded_content(false));
  EXPECT_EQ(drain(rx).epochs, (std::vector<std::uint64_t>{2, 3}));
}

TEST(BrowserRulesHub, ASubscriberThatFallsBehindIsToldItLagged) {
  auto hub = BrowserRulesHub::create();
  auto rx = hub->subscribe();
  for (int i = 1; i <= 65; ++i) hub->publish_url_rules(domains({std::to_string(i)}));
  auto first = rx.try_receive();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, BroadcastError::Lagged);
  EXPECT_EQ(first.error().skipped, 1u);
  // After the notice the session reads the latest snapshot itself.
  EXPECT_EQ(hub->read([](const BrowserRulesSnapshot& s) { return s.url_rules.domain_literals; }),
            std::vector<std::string>{"65"});

  // 64 behind is not yet a lag.
  auto rx2 = hub->subscribe();
  for (int i = 66; i < 66 + 64; ++i) hub->publish_url_rules(domains({std::to_string(i)}));
  auto d = drain(rx2);
  EXPECT_EQ(d.lagged, 0u);
  EXPECT_EQ(d.epochs.size(), 64u);
  // A new receiver never sees the current epoch.
  auto rx3 = hub->subscribe();
  EXPECT_TRUE(drain(rx3).epochs.empty());
}

TEST(BrowserRulesPayload, ListsFromTheCompiledPatterns) {
  CompiledBlockedPatterns p;
  p.replace_pipe_compounds("prio.com", "zeta.com|alpha.com|^re+gex$|news.site/daily", "ok.alpha.com|^ex+$");
  auto out = browser_rules_payload(p, false);
  EXPECT_EQ(out.domain_literals, (std::vector<std::string>{"alpha.com", "prio.com", "zeta.com"}));
  EXPECT_EQ(out.priority_domain_literals, std::vector<std::string>{"prio.com"});
  ASSERT_EQ(out.regex_fragments.size(), 2u);
  EXPECT_EQ(out.regex_fragments[0], "^re+gex$");  // sources first, then prefix fragments
  EXPECT_EQ(out.regex_fragments[1], p.blocked_prefix_fragments().at(0));
  EXPECT_EQ(out.exception_domain_literals, (std::vector<std::string>{"ok.alpha.com", "vantrel.app"}));
  EXPECT_EQ(out.exception_regex_fragments, std::vector<std::string>{"^ex+$"});
  EXPECT_TRUE(out.url_literals.empty());
  EXPECT_TRUE(out.exception_url_literals.empty());

  // The product's own domain appears once, also when it is an exception already or none is given.
  CompiledBlockedPatterns q;
  q.replace_pipe_compounds("", "a.com", "vantrel.app");
  EXPECT_EQ(browser_rules_payload(q, false).exception_domain_literals,
            std::vector<std::string>{"vantrel.app"});
  EXPECT_EQ(browser_rules_payload(CompiledBlockedPatterns{}, false).exception_domain_literals,
            std::vector<std::string>{"vantrel.app"});
}

TEST(BrowserRulesPayload, EmbeddedHostsFollowTheirServiceWhenAsked) {
  CompiledBlockedPatterns p;
  p.add_pipe_compound("m.youtube.com|x.com|twitter.com|zzz.org");
  EXPECT_EQ(browser_rules_payload(p, false).domain_literals,
            (std::vector<std::string>{"m.youtube.com", "twitter.com", "x.com", "zzz.org"}));
  EXPECT_EQ(browser_rules_payload(p, true).domain_literals,
            (std::vector<std::string>{"m.youtube.com", "youtube-nocookie.com", "twitter.com",
                                      "platform.twitter.com", "twimg.com", "x.com", "zzz.org"}));
}

TEST(EmbeddedBlockDomains, ExpansionCases) {
  struct Case {
    std::vector<std::string> in, out;
  };
  const Case cases[] = {
      {{" reddit.com ", "", "reddit.com"}, {"reddit.com", "redditmedia.com", "embed.reddit.com"}},
      // A listed embed host is not added twice, and added hosts are not expanded.
      {{"twimg.com", "x.com"}, {"twimg.com", "x.com", "platform.twitter.com"}},
      {{"facebook.com.evil.org", "notinstagram.com"}, {"facebook.com.evil.org", "notinstagram.com"}},
      {{"www.instagram.com"}, {"www.instagram.com", "cdninstagram.com"}},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_embedded_block_domains(c.in), c.out) << c.in.at(0);
}

}  // namespace
