#include "core/session.h"

#include <gtest/gtest.h>

#include "core/tests/lock_fixtures.h"

namespace vantrel_core::session {
namespace {

using namespace vantrel_core::testing;
constexpr std::uint64_t kT = 1'700'000'000;

SessionRequest request(std::uint64_t seconds, bool commit, Rhythm rhythm = Continuous{}) {
  return SessionRequest{seconds, rhythm, commit};
}

TEST(PlanSession, CommittedSessionsOnlyGrow) {
  std::optional<Session> current = make_session(kT, kT + 3600, true);
  auto shorter = plan_session(current, request(1800, true), kT + 600);
  ASSERT_FALSE(shorter);
  EXPECT_EQ(shorter.error().message(), "This session was committed to and cannot be ended early.");
  EXPECT_EQ(shorter.error().to_error().code, vantrel_runtime::ErrorCode::FailedPrecondition);
  EXPECT_EQ(plan_session(current, request(7200, false), kT + 600).error().kind, SessionRefusal::Committed);
  auto longer = plan_session(current, request(7200, true), kT + 600);
  ASSERT_TRUE(longer);
  EXPECT_EQ(*longer, make_session(kT, kT + 7800, true));
  // Twelve hours after the start the commitment is over: an uncommitted session starts now.
  auto later = plan_session(current, request(60, false), kT + 43200);
  ASSERT_TRUE(later);
  EXPECT_EQ(*later, make_session(kT + 43200, kT + 43260, false));
}

TEST(PlanSession, TwelveHourCap) {
  EXPECT_EQ(*plan_session(std::nullopt, request(43200, true), kT), make_session(kT, kT + 43200, true));
  auto too_long = plan_session(std::nullopt, request(43201, true), kT);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(
      too_long.error().message(),
      "A committed session can run for at most 12 hours and this one asks for 12 h 1 m; shorten it, or start "
      "it without committing.");
  EXPECT_EQ(too_long.error().to_error().code, vantrel_runtime::ErrorCode::InvalidArgument);
  auto extended = plan_session(make_session(kT, kT + 43200, true), request(7200, true), kT + 39600);
  ASSERT_FALSE(extended);
  EXPECT_EQ(extended.error().asked_seconds, 46800u);
  EXPECT_NE(extended.error().message().find("asks for 13 h;"), std::string::npos);
  EXPECT_NE(SessionRefusal({SessionRefusal::TooLong, 45 * 60 - 30}).message().find("asks for 45 m;"),
            std::string::npos);
  EXPECT_TRUE(plan_session(std::nullopt, request(100000, false), kT));  // uncommitted: no limit
}

TEST(PlanSession, RhythmOfACommittedPomodoro) {
  std::optional<Session> pomodoro = make_session(kT, kT + 3600, true, Pomodoro{1500, 300});
  EXPECT_EQ(plan_session(pomodoro, request(7200, true, Pomodoro{3000, 600}), kT + 60).error().kind,
            SessionRefusal::Committed);
  EXPECT_TRUE(plan_session(pomodoro, request(7200, true, Pomodoro{1500, 300}), kT + 60));
  EXPECT_TRUE(plan_session(pomodoro, request(7200, true, Continuous{}), kT + 60));
  EXPECT_TRUE(plan_session(pomodoro, request(7200, true, Pomodoro{0, 300}), kT + 60));
  std::optional<Session> continuous = make_session(kT, kT + 3600, true);
  EXPECT_FALSE(plan_session(continuous, request(7200, true, Pomodoro{1500, 300}), kT + 60));
  // A session whose start is 0 commits nothing.
  EXPECT_TRUE(plan_session(make_session(0, kT + 3600, true), request(60, false), kT));
}

}  // namespace
}  // namespace vantrel_core::session
