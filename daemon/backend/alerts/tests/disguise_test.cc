// The disguise chain: notices debounced per pattern, names resolved for the report queue, catches
// folded per pattern and UTC hour into at most 64 reports, and the queue's file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "daemon/backend/alerts/desktop_notifier.h"
#include "daemon/backend/alerts/disguise_alerts.h"
#include "daemon/backend/alerts/disguise_reports.h"
#include "sync/engine/testing/log_capture.h"

namespace vantrel_daemon_backend {
namespace {

namespace fs = std::filesystem;
using disguise_alerts::DisguiseAlerts;
using disguise_alerts::Notice;
using disguise_reports::DisguiseReports;
using disguise_reports::QueuedReport;
using vantrel_daemon_shared::disguise::DisguiseEvent;
using namespace std::chrono_literals;

struct Recorder final : vantrel_daemon_shared::disguise::DisguiseEventSink {
  void report_disguise_event(DisguiseEvent e) override { events.push_back(std::move(e)); }
  std::vector<DisguiseEvent> events;
};

struct Chain : testing::Test {
  std::shared_ptr<Recorder> next = std::make_shared<Recorder>();
  std::vector<Notice> notices;
  std::chrono::steady_clock::time_point now{};
  DisguiseAlerts alerts{next,
                        [](const std::string& p) -> std::optional<std::string> {
                          if (p == "discord") return "Discord";
                          return std::nullopt;
                        },
                        [this](Notice n) {
                          notices.push_back(std::move(n));
                          return disguise_alerts::Posted::Queued;
                        },
                        [this] { return now; }};
  void catch_copy(std::string pattern, std::string app = "", std::string path = "/tmp/x/renamed") {
    alerts.report_disguise_event({std::move(pattern), std::move(app), std::move(path), 0});
  }
};

TEST_F(Chain, OneNoticePerPatternEveryFiveSecondsAndEveryEventPassedOn) {
  catch_copy("discord");
  now += 4999ms;
  catch_copy("discord");  // debounced
  catch_copy("slack", "Slack");
  EXPECT_EQ(notices.size(), 2u);
  now += 1ms;  // 5 s after the first notice: a new one
  catch_copy("discord");
  ASSERT_EQ(notices.size(), 3u);
  EXPECT_EQ(notices[0], (Notice{"App blocked", "A renamed copy of Discord was blocked"}));
  EXPECT_EQ(notices[1].body, "A renamed copy of Slack was blocked");
  ASSERT_EQ(next->events.size(), 4u);
  EXPECT_EQ(next->events[1].app_name, "Discord");

  // No catalog name, a blank real name and no name in the pattern: the fallback shows, nothing
  // is passed on as the name.
  now += 10s;
  catch_copy(".*chat.*", "   ");
  EXPECT_EQ(notices.back().body, "A renamed copy of a blocked app was blocked");
  EXPECT_EQ(next->events.back().app_name, "");
  catch_copy("^Chat$");  // a name from the pattern
  EXPECT_EQ(next->events.back().app_name, "Chat");
}

TEST(DisguiseNotices, AStuckServiceHoldsEightAndDropsTheNinth) {
  struct Stuck final : vantrel_platform::notices::Notices {
    vantrel_runtime::Result<void> show(const std::string&, const std::string&) override {
      std::unique_lock l(m);
      ++shown;
      cv.wait(l, [&] { return released; });
      return {};
    }
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    int shown = 0;
  };
  auto stuck = std::make_shared<Stuck>();
  {
    vantrel_sync::engine::testing::LogCapture log;
    auto queue = disguise_alerts::notice_queue(stuck);
    auto next = std::make_shared<Recorder>();
    DisguiseAlerts alerts(next, nullptr, disguise_alerts::queue_poster(queue));
    alerts.report_disguise_event({"p0", "A", "/x/a", 0});
    for (int i = 0; i < 200 &&
                    [&] {
                      std::lock_guard l(stuck->m);
                      return stuck->shown == 0;
                    }();
         ++i)
      std::this_thread::sleep_for(5ms);
    std::vector<bool> posted;
    for (int i = 1; i <= 9; ++i) alerts.report_disguise_event({"p" + std::to_string(i), "A", "/x/a", 0});
    EXPECT_EQ(next->events.size(), 10u);  // every event goes on, dropped notice or not
    EXPECT_EQ(log.count("block_notification: notifications are not being shown; dropped one"), 1u);
    // The thread shows its name as Linux keeps it.
    bool named = false;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
      std::string comm;
      std::getline(std::ifstream(task.path() / "comm"), comm);
      named = named || comm == "vantrel-disguis";
    }
    EXPECT_TRUE(named);
    {
      std::lock_guard l(stuck->m);
      stuck->released = true;
    }
    stuck->cv.notify_all();
    queue->flush();
    std::lock_guard l(stuck->m);
    EXPECT_EQ(stuck->shown, 9);  // the one in the service and 8 that waited
  }
}

// The system refusing the notices' thread: a warning at once, every notice dropped with a warning
// of its own, and every event still passed on.
TEST(DisguiseNotices, WithoutTheirThreadNoticesAreDroppedAndEventsStillGoOn) {
  vantrel_sync::engine::testing::LogCapture log;
  struct Counting final : vantrel_platform::notices::Notices {
    vantrel_runtime::Result<void> show(const std::string&, const std::string&) override {
      ++shown;
      return {};
    }
    std::atomic<int> shown = 0;
  };
  auto service = std::make_shared<Counting>();
  auto queue = disguise_alerts::notice_queue(service, [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  EXPECT_FALSE(queue->running());
  ASSERT_EQ(log.count("no notification thread; disguise notices will be dropped"), 1u);
  auto next = std::make_shared<Recorder>();
  DisguiseAlerts alerts(next, nullptr, disguise_alerts::queue_poster(queue));
  alerts.report_disguise_event({"p0", "Chat", "/x/a", 0});
  alerts.report_disguise_event({"p1", "Chat", "/x/b", 0});
  EXPECT_EQ(next->events.size(), 2u);
  EXPECT_EQ(log.count("block_notification: no notification thread; dropped one"), 2u);
  EXPECT_EQ(service->shown, 0);
}

TEST(AppNameFromPattern, Table) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"^Chat$", "Chat"},       {"com.example.Chat", "Chat"},       {"Example.Chat", "Example.Chat"},
      {"My App.exe", "My App"}, {R"(C:\\Games\\game.exe)", "game"}, {".*chat.*", std::nullopt},
      {"a|b", std::nullopt},    {R"(Chat\.App)", "Chat.App"},       {"  ", std::nullopt},
  };
  for (const auto& [pattern, want] : cases)
    EXPECT_EQ(disguise_reports::app_name_from_pattern(pattern), want) << pattern;
}

struct QueueFile : testing::Test {
  void SetUp() override {
    char tmpl[] = "/tmp/vantrel-disguise-XXXXXX";
    dir = ::mkdtemp(tmpl);
    path = dir / "disguise_reports.json";
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir, path;
  static constexpr std::int64_t kTen = 1'800'000'000'000 / 3'600'000 * 3'600'000;  // a 10:00 hour
};

TEST_F(QueueFile, CatchesFoldPerPatternAndUtcHourAndTheOldestGoesPastSixtyFour) {
  auto q = DisguiseReports::load(path);
  auto at = [](std::int64_t minutes) { return kTen + minutes * 60000; };
  q->report_disguise_event({"discord", "Discord", "/tmp/a/notdiscord", at(40)});
  q->report_disguise_event({"discord", "", "/tmp/a/other", at(5)});  // earlier, same hour
  q->report_disguise_event({"discord", "", "/tmp/a/x", at(62)});     // the next hour
  auto r = q->reports();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].count, 2u);
  EXPECT_EQ(r[0].first_at_ms, at(5));
  EXPECT_EQ(r[0].last_at_ms, at(40));
  EXPECT_EQ(r[0].disguised_name, "notdiscord");
  EXPECT_EQ(r[1].count, 1u);
  EXPECT_EQ(r[1].app_name, "discord");  // from the pattern

  // 64 at most: the 65th evicts the smallest first_at_ms.
  for (int i = 0; i < 62; ++i)
    q->report_disguise_event({"p" + std::to_string(i), "", "/x", at(120 + i * 60)});
  EXPECT_EQ(q->reports().size(), 64u);
  q->report_disguise_event({"late", "", "/x", at(100000)});
  r = q->reports();
  ASSERT_EQ(r.size(), 64u);
  EXPECT_EQ(r.front().first_at_ms, at(62));  // the 10:05 report went
  EXPECT_EQ(r.back().pattern, "late");

  // Saved owner-only, read back the same.
  q->persist_if_dirty();
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(DisguiseReports::load(path)->reports(), r);
}

TEST_F(QueueFile, StrangeFilesStartEmptyAndMissingCountersReadAsZero) {
  struct Case {
    const char* text;
    std::size_t reports;
  };
  const Case cases[] = {
      {R"({"version":1,"reports":[{"pattern":"p","app_name":"","disguised_name":"","first_at_ms":5,)"
       R"("last_at_ms":5,"count":1,"extra":true}]})",
       1},
      {R"({"version":2,"reports":[]})", 0},
      {R"({"version":1})", 0},
      {R"({"version":1,"reports":[{"pattern":"p"}]})", 0},
      {R"({"version":1,"version":1,"reports":[]})", 0},
      {"[", 0},
  };
  for (const auto& c : cases) {
    std::ofstream(path) << c.text;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    const auto r = DisguiseReports::load(path)->reports();
    ASSERT_EQ(r.size(), c.reports) << c.text;
    if (!r.empty()) {
      EXPECT_EQ(r[0].not_before_ms, 0);
      EXPECT_EQ(r[0].failures, 0u);
      EXPECT_EQ(r[0].profile_ids, std::nullopt);
    }
  }
  EXPECT_EQ(disguise_reports::encode_queue({QueuedReport{"p", "A", "d", 1, 2, 3, std::nullopt, 0, 0}}),
            R"({"version":1,"reports":[{"pattern":"p","app_name":"A","disguised_name":"d","first_at_ms":1,)"
            R"("last_at_ms":2,"count":3,"profile_ids":null,"not_before_ms":0,"failures":0}]})");
}

}  // namespace
}  // namespace vantrel_daemon_backend
