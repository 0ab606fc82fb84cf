// The group and partner event watches against the fake cloud: events reach the page in stream order,
// a stream the fake ends is reopened after 3 s (fake clock), an opening whose headers never come is
// given up at the bound, and at exit the watchers end with the other tracked tasks.
#include "ui/commands/account/cloud_watchers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "shared/runtime/clock.h"
#include "tests/fakes/cloud/fake_cloud.h"
#include "ui/commands/account/social_commands.h"
#include "ui/commands/daemon_client/tasks.h"
#include "ui/commands/tests/harness.h"

namespace {

namespace fake = vantrel_test::fake_cloud;
namespace pb = vantrel_daemon_protobuf;
namespace uc = vantrel_ui_commands;
namespace watchers = uc::watchers;
using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& check, std::chrono::milliseconds timeout = 10s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (check()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return check();
}

class CloudWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)uc::testing::test_runtime();
    uc::tasks::set_clock(&clock);
    ::setenv("VANTREL_SYNC_URI", cloud.endpoint().c_str(), 1);
    env.direct_bound = 1s;
  }
  void TearDown() override {
    uc::tasks::abort_background_tasks();
    EXPECT_TRUE(uc::tasks::wait_background_idle(5s));
    uc::tasks::set_clock(nullptr);
    ::unsetenv("VANTREL_SYNC_URI");
  }
  watchers::JwtSource jwt_of(std::string token) {
    return [token]() -> asio::awaitable<std::string> { co_return token; };
  }

  vantrel_runtime::FakeClock clock;
  fake::FakeCloud cloud;
  vantrel_sync::client::CallEnv env;
  std::string ada = fake::make_test_token("https://id.example", "ada", 4'000'000'000);
  std::string bob = fake::make_test_token("https://id.example", "bob", 4'000'000'000);
};

TEST_F(CloudWatch, EventsReachThePageAndAnEndedStreamIsReopenedAfterThreeSeconds) {
  auto page = std::make_shared<uc::testing::RecordingEmitter>();
  std::atomic<bool> started{false};
  EXPECT_FALSE(watchers::start_watch_group_events_on(started, page, jwt_of(ada), std::nullopt, env));
  EXPECT_TRUE(watchers::start_watch_group_events_on(started, page, jwt_of(ada), std::nullopt, env))
      << "a second start finds the watcher running";
  ASSERT_TRUE(cloud.wait_for_open_streams("GroupService/WatchGroupEvents", 1));

  pb::GroupEvent event;
  auto* m = event.mutable_message_created();
  m->set_id("m1");
  m->set_body("<img src=x onerror=alert(1)>");
  m->set_seq(4);
  cloud.push("GroupService/WatchGroupEvents", event);
  cloud.push("GroupService/WatchGroupEvents", pb::GroupEvent());  // no kind: nothing for the page
  pb::GroupEvent invited;
  invited.mutable_invitation_created()->set_id("inv-1");
  cloud.push("GroupService/WatchGroupEvents", invited);
  ASSERT_TRUE(page->wait_for(2));
  auto events = page->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "group-event");
  EXPECT_EQ(events[0].payload["type"], "message_created");
  EXPECT_EQ(events[0].payload["message"]["body"], "<img src=x onerror=alert(1)>");
  EXPECT_EQ(events[1].payload["type"], "invitation_created");

  cloud.end_streams("GroupService/WatchGroupEvents", grpc::StatusCode::UNAVAILABLE, "restarting");
  ASSERT_TRUE(eventually([&] { return clock.sleeper_count() >= 1; }));
  clock.advance(2999ms);
  EXPECT_EQ(cloud.calls("GroupService/WatchGroupEvents").size(), 1u) << "not before 3 s";
  clock.advance(1ms);
  EXPECT_TRUE(cloud.wait_for_calls("GroupService/WatchGroupEvents", 2));
}

TEST_F(CloudWatch, AnOpeningWithoutHeadersIsGivenUpAtTheBoundAndTriedAgain) {
  cloud.script("PartnerService/WatchPartnerEvents", fake::hang());
  auto page = std::make_shared<uc::testing::RecordingEmitter>();
  std::atomic<bool> started{false};
  watchers::start_watch_partner_events_on(started, page, jwt_of(bob), std::nullopt, env);
  ASSERT_TRUE(cloud.wait_for_calls("PartnerService/WatchPartnerEvents", 1));
  // The opening's bound runs on the real clock (1 s here); after it the watcher sleeps its 3 s.
  ASSERT_TRUE(eventually([&] { return clock.sleeper_count() >= 1; }, 5s));
  EXPECT_TRUE(cloud.wait_for_closed("PartnerService/WatchPartnerEvents")) << "the hanging opening was reset";
  clock.advance(3s);
  ASSERT_TRUE(cloud.wait_for_open_streams("PartnerService/WatchPartnerEvents", 1));
  pb::PartnerEvent granted;
  auto* g = granted.mutable_unlock_approval_granted();
  g->set_profile_id("work");
  g->set_approval_token("approval-1");
  g->set_kind(pb::UNLOCK_REQUEST_KIND_UNLOCK);
  cloud.push("PartnerService/WatchPartnerEvents", granted);
  ASSERT_TRUE(page->wait_for(1));
  EXPECT_EQ(page->events()[0].name, "partner-event");
  EXPECT_EQ(
      page->events()[0].text,
      R"({"type":"unlock_approval_granted","profileId":"work","requestId":"","approvalToken":"approval-1",)"
      R"("kind":"Unlock","thenDelete":false})");
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// Ten minutes of a cloud out of reach (a loopback port nobody listens on) with both watches trying
// every 3 s: the terminal shows one line a watch, whatever else the process prints (gRPC's own
// lines included), not one an attempt.
TEST_F(CloudWatch, ACloudOutOfReachForTenMinutesIsOneTerminalLineAWatch) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(s);
  ::setenv("VANTREL_SYNC_URI", ("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port))).c_str(), 1);

  ::testing::internal::CaptureStderr();
  auto page = std::make_shared<uc::testing::RecordingEmitter>();
  std::atomic<bool> group_started{false}, partner_started{false};
  watchers::start_watch_group_events_on(group_started, page, jwt_of(ada), std::nullopt, env);
  watchers::start_watch_partner_events_on(partner_started, page, jwt_of(ada), std::nullopt, env);
  int rounds = 0;
  for (; rounds < 200; ++rounds) {
    if (!eventually([&] { return clock.sleeper_count() >= 2; })) break;
    clock.advance(3s);
  }
  uc::tasks::abort_background_tasks();
  EXPECT_TRUE(uc::tasks::wait_background_idle(5s));
  const auto lines = lines_of(::testing::internal::GetCapturedStderr());
  EXPECT_EQ(rounds, 200) << "the watches stopped trying";
  EXPECT_LE(lines.size(), 5u) << ::testing::PrintToString(lines);
  for (std::string_view label : {"[group-events] connect failed: ", "[partner-events] connect failed: "})
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.starts_with(label); }),
              1)
        << label << ::testing::PrintToString(lines);
  EXPECT_TRUE(page->events().empty());
}

// A run of failures is one line, its end another; a later failure is a new run and a new line.
TEST_F(CloudWatch, AWatchSaysOnceThatItFailsAndOnceThatItIsBack) {
  cloud.script_times("GroupService/WatchGroupEvents", 20,
                     fake::status(grpc::StatusCode::UNAVAILABLE, "down"));
  ::testing::internal::CaptureStderr();
  auto page = std::make_shared<uc::testing::RecordingEmitter>();
  std::atomic<bool> started{false};
  watchers::start_watch_group_events_on(started, page, jwt_of(ada), std::nullopt, env);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(eventually([&] { return clock.sleeper_count() >= 1; })) << i;
    clock.advance(3s);
  }
  ASSERT_TRUE(cloud.wait_for_open_streams("GroupService/WatchGroupEvents", 1));
  EXPECT_EQ(cloud.calls("GroupService/WatchGroupEvents").size(), 21u);
  cloud.end_streams("GroupService/WatchGroupEvents", grpc::StatusCode::UNAVAILABLE, "restarting");
  ASSERT_TRUE(eventually([&] { return clock.sleeper_count() >= 1; }));
  uc::tasks::abort_background_tasks();
  EXPECT_TRUE(uc::tasks::wait_background_idle(5s));
  const auto lines = lines_of(::testing::internal::GetCapturedStderr());
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with("[group-events] connect failed: ") ||
              lines[0].starts_with("[group-events] stream error: "))
      << lines[0];
  EXPECT_EQ(lines[1], "[group-events] connected again after 20 failed attempts");
  EXPECT_TRUE(lines[2].starts_with("[group-events] stream error: ")) << lines[2];
}

// Signed out: no attempt until somebody signs in; the sign-in is asked for again every 10 s.
class LaterCtx : public uc::testing::SignedOutCtx {
 public:
  LaterCtx() : SignedOutCtx(std::make_shared<uc::testing::RecordingEmitter>()) {}
  asio::awaitable<uc::uictx::Outcome<std::string>> auth_jwt() override {
    if (token.empty()) co_return std::unexpected(std::string("not signed in"));
    co_return token;
  }
  std::string token;  // set by the test while the watcher sleeps
};

TEST_F(CloudWatch, NobodySignedInMeansNoAttemptUntilASignIn) {
  auto ctx = std::make_shared<LaterCtx>();
  auto page = std::make_shared<uc::testing::RecordingEmitter>();
  std::atomic<bool> started{false};
  watchers::start_watch_group_events_on(started, page, watchers::background_jwt_source(ctx), std::nullopt,
                                        env);
  ASSERT_TRUE(eventually([&] { return clock.sleeper_count() >= 1; }));
  ctx->token = ada;
  clock.advance(9999ms);
  EXPECT_TRUE(cloud.calls("GroupService/WatchGroupEvents").empty());
  clock.advance(1ms);
  EXPECT_TRUE(cloud.wait_for_open_streams("GroupService/WatchGroupEvents", 1));
}

// Both watchers are tracked: the exit's abort ends them and their streams (the group watcher was
// left running before).
TEST_F(CloudWatch, BothWatchersEndWithTheApplication) {
  auto page = std::make_shared<uc::testing::RecordingEmitter>();
  std::atomic<bool> group_started{false}, partner_started{false};
  watchers::start_watch_group_events_on(group_started, page, jwt_of(ada), std::nullopt, env);
  watchers::start_watch_partner_events_on(partner_started, page, jwt_of(ada), std::nullopt, env);
  ASSERT_TRUE(cloud.wait_for_open_streams("GroupService/WatchGroupEvents", 1));
  ASSERT_TRUE(cloud.wait_for_open_streams("PartnerService/WatchPartnerEvents", 1));
  EXPECT_GE(uc::tasks::abort_background_tasks(), 2u);
  EXPECT_TRUE(uc::tasks::wait_background_idle(5s));
  EXPECT_TRUE(cloud.wait_for_closed("GroupService/WatchGroupEvents"));
  EXPECT_TRUE(cloud.wait_for_closed("PartnerService/WatchPartnerEvents"));
}

}  // namespace
