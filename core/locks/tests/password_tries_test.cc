#include "core/locks/password_tries.h"

#include <gtest/gtest.h>

namespace {

using namespace vantrel_core::password_tries;

TEST(PasswordTries, FiveFreeThenDoublingFromOneSecondToFifteenMinutes) {
  struct Case {
    std::uint32_t failures;
    std::uint64_t wait;
  };
  const Case cases[] = {{0, 0},    {4, 0},    {5, 1},    {6, 2},     {7, 4},           {10, 32},
                        {14, 512}, {15, 900}, {16, 900}, {200, 900}, {UINT32_MAX, 900}};
  for (const auto& c : cases) EXPECT_EQ(wait_after(c.failures), c.wait) << c.failures;
}

TEST(PasswordTries, TheWaitRunsFromTheLastWrongPassword) {
  PasswordTries t;
  for (int i = 0; i < 5; ++i) t = after_failure(t, 1000);
  EXPECT_EQ(t, (PasswordTries{5, 1000}));
  EXPECT_EQ(seconds_to_wait(t, 1000), 1u);
  EXPECT_EQ(seconds_to_wait(t, 1001), 0u);
  t = after_failure(t, 1001);
  EXPECT_EQ(seconds_to_wait(t, 1002), 1u);
  EXPECT_EQ(seconds_to_wait(t, 1003), 0u);
  // Ten wrong ones later the cap holds: 899 s after the last wrong one it still waits, at 900 s not.
  for (int i = 0; i < 10; ++i) t = after_failure(t, 5000);
  EXPECT_EQ(seconds_to_wait(t, 5899), 1u);
  EXPECT_EQ(seconds_to_wait(t, 5900), 0u);
  // A clock moved back before the last wrong one waits the full length, never more.
  EXPECT_EQ(seconds_to_wait(t, 10), 900u);
}

}  // namespace
