// What a block page is told: the running profiles that block its site, and the time on it today.
#include "daemon/server/block_info_sources.h"

#include <gtest/gtest.h>

#include "daemon/server/tests/server_fixture.h"

namespace vantrel_daemon_server {
namespace {

namespace bis = block_info_sources;

TEST(BlockInfoSources, SiteSecondsAreTheExactKeysAndTheDaysTotal) {
  vantrel_daemon_backend::DesktopStatisticsSnapshot day;
  day.website_buckets = {{"news.example", 90}, {"m.news.example", 30}, {"video.example", 5}};
  struct Case {
    const char* key;
    std::uint64_t on_site;
  };
  for (const Case& c : {Case{"news.example", 90}, Case{"m.news.example", 30}, Case{"other.example", 0},
                        Case{"NEWS.example", 0}}) {
    EXPECT_EQ(bis::site_seconds(day, c.key), (std::pair<std::uint64_t, std::uint64_t>{c.on_site, 125}))
        << c.key;
  }
  EXPECT_EQ(bis::site_seconds({}, "news.example"), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  EXPECT_EQ(bis::site_time(nullptr)("news.example"), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
}

TEST(BlockInfoSources, TheHostIsAttributedToTheRunningProfilesThatBlockIt) {
  testing::InstanceDir dir;
  testing::ServerFixture f("block-info");
  auto make = [&](const std::string& name, const std::string& site, bool enabled) {
    pb::CreateProfileRequest q;
    q.set_name(name);
    q.mutable_rules()->add_blocked_websites(site);
    auto made = f.run(f.server().create_profile({std::move(q), {}}));
    ASSERT_TRUE(made) << made.error().error_message();
    if (!enabled) return;
    pb::SetProfileEnabledRequest on;
    on.set_id(made->profile().id());
    on.set_enabled(true);
    ASSERT_TRUE(f.run(f.server().set_profile_enabled({std::move(on), {}})));
  };
  make("Work", "news.example", true);
  make("Evening", "news.example", true);
  make("Off", "news.example", false);
  make("Video", "video.example", true);
  auto attribute = bis::host_attribution(f.server().backend().profiles(), f.server().backend().block_lists());
  EXPECT_EQ(attribute("news.example"), (std::vector<std::string>{"Evening", "Work"}));
  EXPECT_EQ(attribute("video.example"), (std::vector<std::string>{"Video"}));
  EXPECT_TRUE(attribute("quiet.example").empty());
  EXPECT_TRUE(bis::host_attribution(nullptr, nullptr)("news.example").empty());
}

}  // namespace
}  // namespace vantrel_daemon_server
