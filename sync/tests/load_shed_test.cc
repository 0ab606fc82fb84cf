// The resend layer's waits, hints and texts, the refusal test, and the resend loop on a fake clock.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "shared/runtime/runtime.h"
#include "sync/load_shed/channel.h"
#include "sync/load_shed/retry.h"

namespace {

namespace ls = vantrel_sync::load_shed;
using ls::Nanos;
using std::chrono::milliseconds;
using std::chrono::seconds;

Nanos ms(std::int64_t v) {
  return milliseconds(v);
}

TEST(Waits, ResendsOneToFiveWithoutHints) {
  const std::pair<Nanos, Nanos> bounds[] = {{ms(125), ms(250)},
                                            {ms(250), ms(500)},
                                            {ms(500), ms(1000)},
                                            {ms(1000), ms(2000)},
                                            {ms(1000), ms(2000)}};
  for (double j : {0.0, 0.25, 0.5, 0.999999, 1.0}) {
    for (std::uint32_t n = 1; n <= 5; ++n) {
      auto wait = ls::kCloudPolicy.next_wait_hinted(n, Nanos(0), std::nullopt, j);
      ASSERT_TRUE(wait) << n;
      EXPECT_GE(*wait, bounds[n - 1].first) << "resend " << n << " jitter " << j;
      EXPECT_LE(*wait, bounds[n - 1].second) << "resend " << n << " jitter " << j;
    }
  }
  // With the policy's own jitter too.
  for (int i = 0; i < 100; ++i)
    for (std::uint32_t n = 1; n <= 5; ++n) {
      auto wait = ls::kCloudPolicy.next_wait_hinted(n, Nanos(0), std::nullopt, ls::jitter());
      ASSERT_TRUE(wait);
      EXPECT_GE(*wait, bounds[n - 1].first);
      EXPECT_LE(*wait, bounds[n - 1].second);
    }
}

TEST(Waits, StepsBudgetAndHints) {
  const ls::RetryPolicy p{seconds(8), ms(250), seconds(2)};
  // Attempt 0 and 1 both step at base; 17 and 18 at 2^16 base, which the cap limits.
  EXPECT_EQ(p.next_wait_hinted(0, Nanos(0), std::nullopt, 0), ms(125));
  EXPECT_EQ(p.next_wait_hinted(1, Nanos(0), std::nullopt, 0), ms(125));
  const ls::RetryPolicy uncapped{Nanos(std::numeric_limits<std::int64_t>::max()), Nanos(1),
                                 Nanos(std::numeric_limits<std::int64_t>::max())};
  EXPECT_EQ(uncapped.next_wait_hinted(17, Nanos(0), std::nullopt, 0),
            uncapped.next_wait_hinted(18, Nanos(0), std::nullopt, 0));
  EXPECT_EQ(uncapped.next_wait_hinted(18, Nanos(0), std::nullopt, 1), Nanos(65536));
  // The budget, on both sides: elapsed + backoff may equal the deadline, not pass it.
  EXPECT_EQ(p.next_wait_hinted(5, seconds(7), std::nullopt, 0), seconds(1));
  EXPECT_FALSE(p.next_wait_hinted(5, seconds(7) + Nanos(1), std::nullopt, 0));
  // A hint equal to what is left is the wait, unless the back-off is longer: then the loop gives up.
  EXPECT_EQ(p.next_wait_hinted(1, seconds(7), seconds(1), 0.7), seconds(1));
  EXPECT_FALSE(p.next_wait_hinted(5, ms(7500), ms(500), 1.0));
  // A hint past what is left, or elapsed already past the deadline: give up at once.
  EXPECT_FALSE(p.next_wait_hinted(1, seconds(7), seconds(1) + Nanos(1), 0));
  EXPECT_FALSE(p.next_wait_hinted(1, seconds(9), ms(1), 0));
  // A hint is a floor, and the jitter adds at most half of it within the budget.
  EXPECT_EQ(p.next_wait_hinted(1, Nanos(0), ms(300), 0), ms(300));
  EXPECT_EQ(p.next_wait_hinted(1, Nanos(0), ms(300), 1), ms(450));
  EXPECT_EQ(p.next_wait_hinted(4, Nanos(0), ms(300), 0), seconds(1));  // the back-off is longer
  // Saturation: a huge base steps to the largest duration, which no budget fits.
  const ls::RetryPolicy huge{seconds(8), Nanos(std::numeric_limits<std::int64_t>::max() / 2), Nanos::max()};
  EXPECT_FALSE(huge.next_wait_hinted(3, Nanos(0), std::nullopt, 0));
}

TEST(Waits, JitterHelpers) {
  for (double j : {-0.5, 1.5, std::nan("")}) {
    EXPECT_EQ(ls::equal_jitter(seconds(3), j), ms(1500)) << j;
    EXPECT_EQ(ls::hinted_wait(seconds(2), j), seconds(2)) << j;
  }
  EXPECT_EQ(ls::equal_jitter(Nanos(1), 0.9), Nanos(0));
  EXPECT_EQ(ls::equal_jitter(seconds(3), 0), ms(1500));
  EXPECT_EQ(ls::equal_jitter(seconds(3), 1), seconds(3));
  EXPECT_EQ(ls::hinted_wait(seconds(2), 1), seconds(3));
  EXPECT_EQ(ls::hinted_wait(Nanos::max(), 1), Nanos::max());
  for (int i = 0; i < 1000; ++i) {
    const double j = ls::jitter();
    ASSERT_GE(j, 0.0);
    ASSERT_LT(j, 1.0);
  }
}

TEST(Hints, ParsersAndMarker) {
  struct Case {
    const char* value;
    std::optional<Nanos> hint;
  };
  const Case values[] = {{"300", ms(300)},
                         {" 250 ", ms(250)},
                         {"\t250\t", ms(250)},
                         {"0", ms(0)},
                         {"+250", std::nullopt},
                         {"2.5", std::nullopt},
                         {"", std::nullopt},
                         {"  ", std::nullopt},
                         {"-1", std::nullopt},
                         {"1e3", std::nullopt},
                         {"25\xc3\xa9", std::nullopt},
                         // Fits 64 bits as milliseconds; saturates as a duration.
                         {"18446744073709551615", Nanos::max()},
                         {"18446744073709551616", std::nullopt}};
  for (const auto& c : values) EXPECT_EQ(ls::parse_hint_value(c.value), c.hint) << c.value;
  vantrel_sync::call::Status with(grpc::StatusCode::UNAVAILABLE, "");
  with.metadata.add("retry-after-ms", "300");
  with.metadata.add("retry-after-ms", "9");
  EXPECT_EQ(ls::status_hint(with), ms(300));
  EXPECT_FALSE(ls::status_hint(vantrel_sync::call::Status(grpc::StatusCode::UNAVAILABLE, "")));

  const std::string marked = ls::with_hint_marker("x", ms(1500));
  EXPECT_EQ(marked, "x (retry-after-ms=1500)");
  EXPECT_EQ(ls::hint_in_text(marked), ms(1500));
  EXPECT_EQ(ls::with_hint_marker("x", std::nullopt), "x");
  EXPECT_EQ(ls::with_hint_marker("x", Nanos(1'999'999)), "x (retry-after-ms=1)");
  EXPECT_FALSE(ls::hint_in_text("retry-after-ms=abc then retry-after-ms=5"));
  EXPECT_FALSE(ls::hint_in_text("retry-after-ms 5"));
  EXPECT_FALSE(ls::hint_in_text("retry-after-ms=99999999999999999999"));
  EXPECT_EQ(ls::hint_in_text("busy (retry-after-ms=42) more"), ms(42));
}

TEST(Texts, BusyMessage) {
  EXPECT_EQ(
      ls::server_busy_message(1, ms(7440)),
      "The sync server is busy: it turned this request away 1 time in 7.4s and changed nothing. Try again in "
      "a moment.");
  EXPECT_EQ(ls::server_busy_message(11, ms(7875)).substr(0, 62),
            "The sync server is busy: it turned this request away 11 times ");
  EXPECT_TRUE(ls::is_server_busy_error("push_changes: code: 'x', message: \"The sync server is busy: ...\""));
  EXPECT_FALSE(ls::is_server_busy_error("the sync server is busy"));
}

TEST(Refusals, WhatCountsAsOne) {
  using vantrel_sync::grpc_call::UnaryAttempt;
  auto attempt = [](grpc::StatusCode code, std::string message, std::optional<std::string> hint,
                    bool headers) {
    UnaryAttempt a;
    a.status = vantrel_sync::call::Status(code, std::move(message));
    if (hint) a.status.metadata.add("retry-after-ms", *hint);
    a.headers_received = headers;
    return a;
  };
  using K = ls::Refusal::Kind;
  struct Case {
    UnaryAttempt a;
    K kind;
  };
  const Case cases[] = {
      {attempt(grpc::StatusCode::INTERNAL, "", "300", false), K::WithHint},
      {attempt(grpc::StatusCode::INTERNAL, "", std::nullopt, false), K::None},
      {attempt(grpc::StatusCode::OK, "", "300", false), K::None},
      // An answer that started with headers is being acted on.
      {attempt(grpc::StatusCode::UNAVAILABLE, "", "300", true), K::None},
      {attempt(grpc::StatusCode::RESOURCE_EXHAUSTED, "Too many active requests for the connection ",
               std::nullopt, false),
       K::WithoutHint},
      {attempt(grpc::StatusCode::RESOURCE_EXHAUSTED, "Too many active requests for the connection", "20",
               false),
       K::WithHint},
      {attempt(grpc::StatusCode::RESOURCE_EXHAUSTED, "quota", std::nullopt, false), K::None},
      {attempt(grpc::StatusCode::UNAVAILABLE, "", "+300", false), K::None},
  };
  for (const auto& c : cases) EXPECT_EQ(ls::channel::answer_refusal(c.a).kind, c.kind) << c.a.status.message;
}

// The loop itself: attempts, waits and the give-up on a fake clock, with no network.
TEST(Loop, GivesUpAtTheBudgetWithEveryWaitOnTheClock) {
  vantrel_runtime::Runtime rt;
  vantrel_runtime::FakeClock clock;
  int attempts = 0;
  std::function<asio::awaitable<int>()> attempt = [&]() -> asio::awaitable<int> {
    ++attempts;
    co_return attempts;
  };
  std::function<ls::Refusal(const int&)> refused = [](const int&) { return ls::Refusal::without_hint(); };
  std::atomic<bool> done{false};
  std::thread driver([&] {
    // Every wait is a multiple of 125 ms from the start (jitter 0), so steps of 125 ms land on each
    // sleeper's deadline exactly.
    while (!done)
      if (clock.wait_for_sleepers(1, milliseconds(20))) clock.advance(milliseconds(125));
  });
  auto result = rt.block_on(ls::retry_shed<int>(ls::kCloudPolicy, "/svc/M",
                                                ls::LoopEnv{&clock, [] { return 0.0; }}, attempt, refused));
  done = true;
  driver.join();
  // Jitter 0: waits 125, 250, 500, then 1000 ms; the 11th refusal would end past 8 s.
  EXPECT_TRUE(result.exhausted);
  EXPECT_EQ(result.refusals, 11u);
  EXPECT_EQ(attempts, 11);
  EXPECT_EQ(result.elapsed, ms(7875));
  EXPECT_FALSE(result.hint);
  EXPECT_EQ(
      ls::server_busy_message(result.refusals, result.elapsed),
      "The sync server is busy: it turned this request away 11 times in 7.9s and changed nothing. Try again "
      "in a moment.");
}

}  // namespace
