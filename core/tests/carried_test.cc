#include <gtest/gtest.h>

#include "core/app_icon.h"
#include "core/locks/peer_clock.h"
#include "core/website_icon.h"

namespace vantrel_core {
namespace {

using namespace vantrel_core::domain;

std::string png(std::size_t size) {
  std::string p("\x89PNG\r\n\x1a\n", 8);
  p.resize(size, 'x');
  return p;
}

TEST(CarriedIcons, WhichIconMayTravelAndTheGeofenceWord) {
  struct Row {
    std::string id;
    std::string png;
    bool carriable;
  };
  std::string jpeg = png(100);
  jpeg[0] = '\x88';
  const std::vector<Row> rows = {
      {"app", png(8), false}, {"app", png(9), true}, {"app", png(24576), true}, {"app", png(24577), false},
      {"", png(100), false},  {" ", png(100), true}, {"app", jpeg, false},      {"app", std::string(), false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(app_icon::is_carriable({row.id, row.png}), row.carriable) << row.id << " " << row.png.size();

  using profile_dict::where_unsensable_from_dict_word;
  EXPECT_FALSE(where_unsensable_from_dict_word(std::nullopt));
  EXPECT_FALSE(where_unsensable_from_dict_word(""));
  EXPECT_TRUE(where_unsensable_from_dict_word("deactivate_profile"));
  EXPECT_TRUE(where_unsensable_from_dict_word("deactivateProfile"));
  for (const char* other : {"keep_blocking", "DeactivateProfile", "deactivate-profile", "deactivateprofile",
                            " deactivate_profile", "deactivate_profile "})
    EXPECT_FALSE(where_unsensable_from_dict_word(other)) << other;
}

TEST(CarriedIcons, AppIconsSizeSignatureAndFirstWins) {
  const std::vector<std::string> allowed = {"app", "other"};
  std::vector<BlockedAppIcon> icons = {{"app", png(8)},       {"app", png(9)},        {"app", png(24576)},
                                       {"other", png(24577)}, {"other", "notapng!!"}, {"", png(20)},
                                       {"unlisted", png(20)}};
  auto kept = app_icon::sanitize(icons, allowed);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].png.size(), 9u);
  EXPECT_TRUE(app_icon::sanitize(icons, {}).empty());
  // An own valid icon beats a carried one; a carried one fills a malformed own one.
  auto merged = app_icon::merge_carried({{"app", png(10)}, {"other", png(3)}},
                                        {{"app", png(11)}, {"other", png(12)}}, allowed);
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].png.size(), 10u);
  EXPECT_EQ(merged[1].png.size(), 12u);
  std::vector<BlockedAppOrigin> origins = {{"app", "linux", "d"}, {"gone", "", ""}, {"other", "", ""}};
  app_scope::prune_origins(origins, {"other", "app"});
  EXPECT_EQ(origins.size(), 2u);
  EXPECT_EQ(origins[1].raw_app_id, "other");
}

TEST(CarriedIcons, WebsiteIconKeysAndHosts) {
  using namespace website_icon;
  EXPECT_EQ(site_icon_key(" WWW.Example.com:443 "), "example.com");
  EXPECT_EQ(site_icon_key("www."), "");
  EXPECT_EQ(site_icon_key("www"), "www");
  EXPECT_EQ(entry_host("https://www.example.com/path?x=1"), "example.com");
  EXPECT_EQ(entry_host("localhost"), std::nullopt);
  EXPECT_EQ(entry_host("example.com:8080/x"), std::nullopt);
  EXPECT_FALSE(is_carriable({"Example.com", png(20)}));
  EXPECT_FALSE(is_carriable({"www.example.com", png(20)}));
  EXPECT_FALSE(is_carriable({"example.com", png(8)}));
  EXPECT_TRUE(is_carriable({"example.com", png(24576)}));
  const vantrel_core::domain::EntryList sites = {"https://www.example.com/a", "nothing"},
                                        news = {"news.example"};
  const auto allowed = hosts_named_by({sites, news});
  EXPECT_EQ(allowed, (std::set<std::string>{"example.com", "news.example"}));
  auto kept = merge_carried({{"example.com", png(10)}},
                            {{"example.com", png(11)}, {"other.example", png(12)}}, allowed);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].png.size(), 10u);
}

Profile code_locked(std::uint64_t disabled_until, CodeLock lock) {
  Profile p;
  p.id = "p";
  p.disabled_until_unix = disabled_until;
  p.lock = LockType{std::move(lock)};
  return p;
}

TEST(PeerClock, ClampPeerBreak) {
  const std::uint64_t now = 1000;
  CodeLock stock;
  stock.emergency.emergency_seconds = 900;
  // Breaks disabled and no stock left: the allowance is 0, clamped to now.
  Profile p = code_locked(now + 5000, stock);
  auto served = peer_clock::clamp_peer_break(p, now, std::nullopt);
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(p.disabled_until_unix, now);
  EXPECT_EQ(*served, (peer_clock::ServedBreak{now + 5000, now}));
  // Judged before: the same record comes back and the served end holds.
  Profile again = code_locked(now + 5000, stock);
  EXPECT_EQ(peer_clock::clamp_peer_break(again, now + 10, served), served);
  EXPECT_EQ(again.disabled_until_unix, now);
  // One emergency break in stock allows 900 seconds.
  stock.emergency.count = 1;
  Profile q = code_locked(now + 5000, stock);
  peer_clock::clamp_peer_break(q, now, std::nullopt);
  EXPECT_EQ(q.disabled_until_unix, now + 900);
  // Partner approval or a timer lock: nothing changes.
  Profile partner = code_locked(now + 5000, stock);
  partner.require_partner_approval = true;
  EXPECT_FALSE(peer_clock::clamp_peer_break(partner, now, std::nullopt).has_value());
  Profile timer = partner;
  timer.require_partner_approval = false;
  timer.lock = LockType{TimerLock{60, {}}};
  EXPECT_FALSE(peer_clock::clamp_peer_break(timer, now, std::nullopt).has_value());
  EXPECT_EQ(timer.disabled_until_unix, now + 5000);
}

TEST(PeerClock, HoldCommittedSession) {
  const std::uint64_t start = 10'000;
  Profile local;
  local.id = "p";
  local.session = Session{start, start + 3600, true, Continuous{}};
  struct Case {
    const char* what;
    std::optional<Session> incoming;
    std::uint64_t now;
    bool replaced;
  } cases[] = {
      {"extends", Session{start, start + 7200, true, Continuous{}}, start + 60, false},
      {"shortens", Session{start, start + 60, true, Continuous{}}, start + 30, true},
      {"unlocks", Session{start, start + 7200, false, Continuous{}}, start + 60, true},
      {"working pomodoro", Session{start, start + 7200, true, Pomodoro{1500, 300}}, start + 60, true},
      {"zero pomodoro counts as continuous", Session{start, start + 7200, true, Pomodoro{0, 300}}, start + 60,
       false},
      {"no session", std::nullopt, start + 60, true},
      {"over here", std::nullopt, start + 3600, false},
  };
  for (const auto& c : cases) {
    Profile incoming;
    incoming.id = "p";
    incoming.session = c.incoming;
    EXPECT_EQ(peer_clock::hold_committed_session(local, incoming, c.now), c.replaced) << c.what;
    if (c.replaced) {
      EXPECT_EQ(incoming.session, local.session) << c.what;
    }
  }
  // Started more than 12 hours ago: over, whatever its end says.
  Profile old = local;
  old.session->until_unix = start + 100'000;
  Profile incoming;
  incoming.id = "p";
  EXPECT_FALSE(peer_clock::hold_committed_session(old, incoming, start + 43200));
}

}  // namespace
}  // namespace vantrel_core
