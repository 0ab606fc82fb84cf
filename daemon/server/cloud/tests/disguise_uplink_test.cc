// The delivery of partner reports about renamed copies: passes over the queue with the real
// PartnerService client against the fake cloud, on a fake clock. Folding per pattern and UTC hour,
// the back-off table, reports refused for good, a server without the method, a signed-out user,
// expiry after a week, catches that arrive while a report is on its way, and the loop's waits.
#include "daemon/server/cloud/disguise_uplink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/backend/alerts/disguise_reports.h"
#include "shared/runtime/runtime.h"
#include "shared/runtime/task_set.h"
#include "shared/types/telemetry/host.h"
#include "sync/auth.h"
#include "sync/partner/rpc.h"
#include "tests/fakes/cloud/fake_cloud.h"

namespace vantrel_daemon_backend::disguise_reports {
namespace {

namespace auth = vantrel_sync::auth;
namespace fake = vantrel_test::fake_cloud;
namespace pb = vantrel_daemon_protobuf;
using ReportKind = vantrel_sync::partner::rpc::ReportDisguiseError::Kind;
using vantrel_daemon_server::disguise_uplink::RpcUplink;
using vantrel_daemon_shared::disguise::DisguiseEvent;
using namespace std::chrono_literals;

constexpr const char* kReport = "PartnerService/ReportDisguiseAttempt";
// 2023-11-14 22:00:00 UTC: a whole hour.
constexpr std::int64_t kHour0 = 1'700'000'000'000 - 1'700'000'000'000 % 3'600'000;

// The daemon's log lines, as the process's subscriber hands them on.
struct Lines final : vantrel_types::logging::MobileLogSink {
  void deliver_line(std::string_view line) override {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  }
  bool has(std::string_view a, std::string_view b = {}) {
    std::lock_guard lock(mutex);
    for (const auto& l : lines)
      if (l.find(a) != std::string::npos && l.find(b) != std::string::npos) return true;
    return false;
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

std::shared_ptr<Lines> log_lines() {
  static auto lines = [] {
    auto l = std::make_shared<Lines>();
    vantrel_types::logging::init_mobile(l);
    return l;
  }();
  return lines;
}

DisguiseEvent caught(std::string pattern, std::int64_t at_ms) {
  return {std::move(pattern), "Chat", "/home/u/apps/calculator", at_ms};
}

class Uplink : public ::testing::Test {
 protected:
  void SetUp() override {
    log_lines();
    ::setenv("VANTREL_SYNC_URI", cloud_.endpoint().c_str(), 1);
    auth::set_jwt_if_changed(*store_,
                             fake::make_test_token("https://id.test", "owner",
                                                   static_cast<std::int64_t>(auth::now_unix()) + 3600));
    vantrel_sync::client::CallEnv env;
    env.channels = &channels_;
    uplink_ = std::make_shared<RpcUplink>(store_, env);
  }
  void TearDown() override { ::unsetenv("VANTREL_SYNC_URI"); }

  bool pass() { return rt_.block_on(reports_->pass(*uplink_, lookup_, "device-1", clock_)); }
  std::vector<pb::ReportDisguiseAttemptRequest> sent() {
    std::vector<pb::ReportDisguiseAttemptRequest> out;
    for (const auto& c : cloud_.calls(kReport))
      out.push_back(c.request_as<pb::ReportDisguiseAttemptRequest>());
    return out;
  }

  vantrel_runtime::Runtime rt_{{.name = "uplink-test", .worker_threads = 2}};
  fake::FakeCloud cloud_;
  vantrel_sync::client::CloudChannels channels_;
  std::shared_ptr<auth::SyncJwtStore> store_ = auth::new_store();
  std::shared_ptr<RpcUplink> uplink_;
  vantrel_runtime::FakeClock clock_{kHour0 + 3 * 3'600'000};
  std::shared_ptr<DisguiseReports> reports_ = DisguiseReports::load(std::nullopt);
  ProfileLookup lookup_ = [](const std::string& p) {
    return p == "chat" ? std::vector<std::string>{"p1", "p2"} : std::vector<std::string>{};
  };
};

TEST(DisguiseRequest, TheRequestCarriesTheReportWithAtLeastOneAttemptAndSecondsFloored) {
  QueuedReport r{"chat", "Chat", "calculator", -1500, 2999, 0, std::nullopt, 0, 0};
  auto q = request_for(r, "dev");
  EXPECT_EQ(q.app_pattern(), "chat");
  EXPECT_EQ(q.app_name(), "Chat");
  EXPECT_EQ(q.disguised_name(), "calculator");
  EXPECT_EQ(q.device_id(), "dev");
  EXPECT_EQ(q.device_name(), "");
  EXPECT_EQ(q.profile_ids_size(), 0);
  EXPECT_EQ(q.occurred_at_unix(), -2);
  EXPECT_EQ(q.last_occurred_at_unix(), 2);
  EXPECT_EQ(q.attempt_count(), 1u);  // a count of 0 read from a file
  r.count = 7;
  r.profile_ids = std::vector<std::string>{"a", "b"};
  q = request_for(r, "dev");
  EXPECT_EQ(q.attempt_count(), 7u);
  EXPECT_EQ(q.profile_ids_size(), 2);
}

TEST(DisguiseRequest, TheBackOffTableAndTheClassOfEveryStatus) {
  using vantrel_sync::partner::rpc::classify_disguise_status;
  using vantrel_sync::partner::rpc::disguise_backoff_seconds;
  const std::uint64_t table[] = {30, 60, 120, 240, 480, 960, 1800, 1800};
  for (std::uint32_t n = 1; n <= 8; ++n) EXPECT_EQ(disguise_backoff_seconds(n), table[n - 1]) << n;
  EXPECT_EQ(disguise_backoff_seconds(UINT32_MAX), 1800u);
  struct Case {
    int code;
    ReportKind kind;
    std::uint64_t wait;
    std::string reason;
  } cases[] = {
      {16, ReportKind::SignedOut, 0, ""},
      {3, ReportKind::Refused, 0, "InvalidArgument: m"},
      {5, ReportKind::Refused, 0, "NotFound: m"},
      {6, ReportKind::Refused, 0, "AlreadyExists: m"},
      {7, ReportKind::Refused, 0, "PermissionDenied: m"},
      {9, ReportKind::Refused, 0, "FailedPrecondition: m"},
      {11, ReportKind::Refused, 0, "OutOfRange: m"},
      {12, ReportKind::RetryLater, 21600, ""},
      {14, ReportKind::RetryLater, 120, ""},
      {4, ReportKind::RetryLater, 120, ""},
      {8, ReportKind::RetryLater, 120, ""},
      {13, ReportKind::RetryLater, 120, ""},
      {17, ReportKind::RetryLater, 120, ""},
      {-1, ReportKind::RetryLater, 120, ""},
  };
  for (const auto& c : cases) {
    auto e = classify_disguise_status({static_cast<grpc::StatusCode>(c.code), "m"}, 3);
    EXPECT_EQ(e.kind, c.kind) << c.code;
    EXPECT_EQ(e.retry_after_seconds, c.wait) << c.code;
    EXPECT_EQ(e.reason, c.reason) << c.code;
  }
}

TEST_F(Uplink, CatchesFoldPerPatternAndUtcHourAndReachTheCloudOnceEach) {
  // 10:05, 10:40 and 11:02 of one pattern, and 10:10 of another.
  reports_->report_disguise_event(caught("chat", kHour0 + 5 * 60'000));
  reports_->report_disguise_event(caught("chat", kHour0 + 40 * 60'000));
  reports_->report_disguise_event(caught("chat", kHour0 + 62 * 60'000));
  reports_->report_disguise_event(caught("mail", kHour0 + 10 * 60'000));
  EXPECT_FALSE(pass());
  auto got = sent();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].app_pattern(), "chat");
  EXPECT_EQ(got[0].attempt_count(), 2u);
  EXPECT_EQ(got[0].occurred_at_unix(), (kHour0 + 5 * 60'000) / 1000);
  EXPECT_EQ(got[0].last_occurred_at_unix(), (kHour0 + 40 * 60'000) / 1000);
  EXPECT_EQ(std::vector<std::string>(got[0].profile_ids().begin(), got[0].profile_ids().end()),
            (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(got[0].device_id(), "device-1");
  EXPECT_EQ(got[1].attempt_count(), 1u);
  EXPECT_EQ(got[1].occurred_at_unix(), (kHour0 + 62 * 60'000) / 1000);
  EXPECT_EQ(got[2].app_pattern(), "mail");
  EXPECT_EQ(got[2].profile_ids_size(), 0);
  EXPECT_TRUE(reports_->reports().empty());
  EXPECT_TRUE(log_lines()->has("disguise report delivered", "attempt-1"));
}

TEST_F(Uplink, UnavailableBacksOffOnTheTableAndDeliversOnceDue) {
  cloud_.script_times(kReport, 2, fake::status(grpc::StatusCode::UNAVAILABLE, "down"));
  reports_->report_disguise_event(caught("chat", kHour0 + 2 * 3'600'000));
  const std::int64_t t0 = clock_.now_unix_ms();
  pass();
  auto q = reports_->reports();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].failures, 1u);
  EXPECT_EQ(q[0].not_before_ms, t0 + 30'000);
  // Not due 1 ms before: nothing is sent.
  clock_.advance(30'000ms - 1ms);
  pass();
  EXPECT_EQ(cloud_.calls(kReport).size(), 1u);
  clock_.advance(1ms);
  pass();
  q = reports_->reports();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].failures, 2u);
  EXPECT_EQ(q[0].not_before_ms, t0 + 30'000 + 60'000);
  clock_.advance(60'000ms);
  pass();
  EXPECT_TRUE(reports_->reports().empty());
  ASSERT_EQ(cloud_.calls(kReport).size(), 3u);
  cloud_.with_account("https://id.test|owner",
                      [](fake::Account& a) { EXPECT_EQ(a.disguise_reports.size(), 1u); });
}

TEST_F(Uplink, PermissionDeniedDropsTheReportWithItsReason) {
  cloud_.script(kReport, fake::status(grpc::StatusCode::PERMISSION_DENIED, "no partners"));
  reports_->report_disguise_event(caught("chat", kHour0 + 2 * 3'600'000));
  pass();
  EXPECT_TRUE(reports_->reports().empty());
  EXPECT_TRUE(log_lines()->has("disguise report refused for good; dropped", "PermissionDenied: no partners"));
  clock_.advance(3600s);
  pass();
  EXPECT_EQ(cloud_.calls(kReport).size(), 1u);
}

TEST_F(Uplink, AServerWithoutTheMethodIsAskedAgainAfterSixHours) {
  cloud_.script(kReport, fake::status(grpc::StatusCode::UNIMPLEMENTED));
  reports_->report_disguise_event(caught("chat", kHour0 + 2 * 3'600'000));
  const std::int64_t t0 = clock_.now_unix_ms();
  pass();
  auto q = reports_->reports();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].not_before_ms, t0 + 21'600'000);
  EXPECT_EQ(q[0].failures, 1u);
  clock_.advance(6h - 1ms);
  pass();
  EXPECT_EQ(cloud_.calls(kReport).size(), 1u);
  clock_.advance(1ms);
  pass();
  EXPECT_EQ(cloud_.calls(kReport).size(), 2u);
  EXPECT_TRUE(reports_->reports().empty());
}

TEST_F(Uplink, SignedOutOrUnauthenticatedKeepsEveryReportAndStalls) {
  reports_->report_disguise_event(caught("chat", kHour0 + 2 * 3'600'000));
  reports_->report_disguise_event(caught("mail", kHour0 + 2 * 3'600'000));
  cloud_.script(kReport, fake::status(grpc::StatusCode::UNAUTHENTICATED, "expired"));
  EXPECT_TRUE(pass());
  EXPECT_EQ(cloud_.calls(kReport).size(), 1u);  // the second is not tried in this pass
  auto q = reports_->reports();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].failures, 0u);
  EXPECT_EQ(q[0].not_before_ms, 0);
  // Without a token nothing is sent at all.
  auth::set_jwt_if_changed(*store_, "");
  EXPECT_TRUE(pass());
  EXPECT_EQ(cloud_.calls(kReport).size(), 1u);
  EXPECT_EQ(reports_->reports().size(), 2u);
}

TEST_F(Uplink, AReportOlderThanAWeekIsExpiredUnsent) {
  const std::int64_t now = clock_.now_unix_ms();
  reports_->report_disguise_event(caught("chat", now - 8 * 24 * 3'600'000LL));
  reports_->report_disguise_event(caught("mail", now - kExpiryMs + 1));  // a week less 1 ms: kept
  cloud_.script(kReport, fake::status(grpc::StatusCode::UNAVAILABLE));
  pass();
  auto got = sent();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].app_pattern(), "mail");
  ASSERT_EQ(reports_->reports().size(), 1u);
  EXPECT_TRUE(log_lines()->has("disguise report expired unsent: older than a week"));
  // Exactly a week after its last catch it goes too.
  clock_.advance(1ms);
  pass();
  EXPECT_TRUE(reports_->reports().empty());
  EXPECT_EQ(cloud_.calls(kReport).size(), 1u);
}

// Catches that arrive while a report is on its way.
struct Growing final : DisguiseUplink {
  asio::awaitable<ReportAnswer> send(pb::ReportDisguiseAttemptRequest request,
                                     std::uint32_t attempt) override {
    requests.push_back(request);
    attempts.push_back(attempt);
    if (during) std::exchange(during, nullptr)();
    pb::ReportDisguiseAttemptResponse r;
    r.set_attempt_id("a");
    co_return r;
  }
  std::function<void()> during;
  std::vector<pb::ReportDisguiseAttemptRequest> requests;
  std::vector<std::uint32_t> attempts;
};

TEST_F(Uplink, CatchesDuringTheSendStayQueuedAsTheirOwnReport) {
  const std::int64_t at = kHour0 + 2 * 3'600'000;
  for (int i = 0; i < 3; ++i) reports_->report_disguise_event(caught("chat", at + i));
  auto replaced = reports_->reports();
  replaced[0].failures = 4;
  replaced[0].not_before_ms = 1;
  reports_->replace(replaced);
  Growing uplink;
  uplink.during = [&] {
    reports_->report_disguise_event(caught("chat", at + 10));
    reports_->report_disguise_event(caught("chat", at + 11));
  };
  rt_.block_on(reports_->pass(uplink, lookup_, "d", clock_));
  ASSERT_EQ(uplink.attempts, std::vector<std::uint32_t>{5});
  EXPECT_EQ(uplink.requests[0].attempt_count(), 3u);
  auto q = reports_->reports();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].count, 2u);
  EXPECT_EQ(q[0].failures, 0u);
  EXPECT_EQ(q[0].not_before_ms, 0);
  rt_.block_on(reports_->pass(uplink, lookup_, "d", clock_));
  ASSERT_EQ(uplink.requests.size(), 2u);
  EXPECT_EQ(uplink.requests[1].attempt_count(), 2u);
  EXPECT_EQ(uplink.attempts[1], 1u);
  EXPECT_TRUE(reports_->reports().empty());
}

TEST_F(Uplink, TheLoopSleepsWithoutATimerWhenEmptyAndWakesOnACatch) {
  vantrel_runtime::TaskSet tasks(rt_.executor());
  tasks.spawn("uplink", DisguiseReports::run(reports_, uplink_, lookup_, "device-1", clock_));
  // Empty: it waits for a catch only (no timer on the clock).
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(clock_.sleeper_count(), 0u);
  cloud_.script(kReport, fake::status(grpc::StatusCode::UNAVAILABLE));
  reports_->report_disguise_event(caught("chat", kHour0 + 2 * 3'600'000));
  ASSERT_TRUE(cloud_.wait_for_calls(kReport, 1));
  // Backing off: asleep until the report is due (30 s), then it goes out.
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  clock_.advance(30s);
  ASSERT_TRUE(cloud_.wait_for_calls(kReport, 2));
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!reports_->reports().empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(reports_->reports().empty());
  // Signed out: passes recur every 60 s.
  auth::set_jwt_if_changed(*store_, "");
  reports_->report_disguise_event(caught("mail", kHour0 + 2 * 3'600'000));
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  auth::set_jwt_if_changed(
      *store_,
      fake::make_test_token("https://id.test", "owner", static_cast<std::int64_t>(auth::now_unix()) + 3600));
  clock_.advance(60s);
  ASSERT_TRUE(cloud_.wait_for_calls(kReport, 3));
  tasks.abort_all();
}

}  // namespace
}  // namespace vantrel_daemon_backend::disguise_reports
