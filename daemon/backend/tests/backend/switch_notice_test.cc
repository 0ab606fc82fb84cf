// The terminal's line for each move of a profile's state.
#include "daemon/backend/switch_notice.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

using vantrel_daemon_backend::switch_notice::ProfileState;
using vantrel_daemon_backend::switch_notice::switch_line;

TEST(SwitchNotice, EachMoveHasItsLineAndNoMoveHasNone) {
  using S = ProfileState;
  struct Case {
    std::optional<S> before;
    S now;
    const char* line;  // nullptr: no line
  };
  const Case cases[] = {
      {std::nullopt, S::Off, nullptr},
      {std::nullopt, S::Armed, "profile \"Work\" is on: it blocks when its conditions hold"},
      {std::nullopt, S::Blocking, "profile \"Work\" is on and blocking"},
      {S::Off, S::Blocking, "profile \"Work\" switched on: blocking now"},
      {S::Off, S::Armed, "profile \"Work\" switched on: it blocks when its conditions hold"},
      {S::Blocking, S::Off, "profile \"Work\" switched off"},
      {S::Armed, S::Off, "profile \"Work\" switched off"},
      {S::Armed, S::Blocking, "profile \"Work\" is blocking: its conditions hold"},
      {S::Blocking, S::Armed, "profile \"Work\" stopped blocking: its conditions no longer hold"},
      {S::Blocking, S::Blocking, nullptr},
      {S::Off, S::Off, nullptr},
  };
  for (const auto& c : cases) {
    const auto got = switch_line("Work", c.before, c.now, std::nullopt);
    SCOPED_TRACE(c.line ? c.line : "(none)");
    if (c.line == nullptr) {
      EXPECT_FALSE(got) << *got;
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.line);
    }
  }
}

TEST(SwitchNotice, ABreakSaysWhenItEndsInLocalTime) {
  const std::time_t at = 1'767'000'000;
  std::tm tm{};
  localtime_r(&at, &tm);
  char hhmm[8];
  std::strftime(hhmm, sizeof hhmm, "%H:%M", &tm);
  EXPECT_EQ(switch_line("Work", ProfileState::Blocking, ProfileState::Off, static_cast<std::uint64_t>(at)),
            std::string("profile \"Work\" switched off for a break until ") + hhmm);
}

}  // namespace
