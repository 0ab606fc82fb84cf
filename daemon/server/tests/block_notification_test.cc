#include "daemon/server/block_notification.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "shared/types/telemetry/tests/capture.h"

namespace vantrel_daemon_server::block_notification {
namespace {

namespace bl = vantrel_daemon_backend::block_log;
namespace logcap = vantrel_types::logging::testing;

std::optional<nlohmann::json> line(logcap::CapturedLines& lines, const std::string& message) {
  for (const auto& j : lines.json())
    if (j["fields"]["message"] == message) return j;
  return std::nullopt;
}

// Every ended application is recorded as an "app" block under its label; the desktop notice follows
// the user's preference, and a notice the service refuses is warned about with the app's identity.
TEST(BlockedAppNotice, RecordsTheBlockAndShowsTheNoticeWhenWanted) {
  struct Case {
    std::string display_name, bundle_id;
    bool wanted, show_fails;
    std::string label;
  };
  const std::vector<Case> cases = {
      {"Chess", "org.gnome.Chess.desktop", true, false, "Chess"},
      {"", "org.gnome.Chess.desktop", true, false, "org.gnome.Chess.desktop"},
      {"Chess", "", false, false, "Chess"},
      {"Chess", "org.gnome.Chess.desktop", true, true, "Chess"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display_name + "|" + c.bundle_id);
    logcap::CapturedLines lines;
    logcap::install_capture(lines, "info");
    auto log = bl::BlockLog::create();
    std::vector<std::pair<std::string, std::string>> shown;
    NoticeDeps deps;
    deps.block_log = log;
    deps.notice_wanted = [&] { return c.wanted; };
    deps.show = [&](std::string title, std::string body, std::function<void(std::string)> failed) {
      shown.emplace_back(title, body);
      if (c.show_fails) failed("no notification service");
    };
    on_blocked_app_notice(deps, {c.display_name, c.bundle_id});
    logcap::uninstall();

    auto received = line(lines, "block_notification: received blocked-app notice");
    ASSERT_TRUE(received);
    EXPECT_EQ((*received)["target"], "vantrel_block_notification");
    EXPECT_EQ((*received)["fields"]["display_name"], c.display_name);
    EXPECT_EQ((*received)["fields"]["bundle_id"], c.bundle_id);
    EXPECT_EQ((*received)["fields"]["label"], c.label);

    auto events = log->recent_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, bl::BlockKind::App);
    EXPECT_EQ(events[0].target, c.label);
    EXPECT_EQ(events[0].bundle_id, c.bundle_id.empty() ? std::nullopt : std::optional(c.bundle_id));

    if (c.wanted) {
      ASSERT_EQ(shown.size(), 1u);
      EXPECT_EQ(shown[0].first, "App blocked");
      EXPECT_EQ(shown[0].second, "Vantrel blocked " + c.label);
    } else {
      EXPECT_TRUE(shown.empty());
    }
    auto failed = line(lines, "block_notification: failed to show desktop notification");
    ASSERT_EQ(failed.has_value(), c.show_fails);
    if (failed) {
      EXPECT_EQ((*failed)["level"], "WARN");
      EXPECT_EQ((*failed)["fields"]["error"], "no notification service");
      EXPECT_EQ((*failed)["fields"]["display_name"], c.display_name);
      EXPECT_EQ((*failed)["fields"]["bundle_id"], c.bundle_id);
    }
  }
}

}  // namespace
}  // namespace vantrel_daemon_server::block_notification
