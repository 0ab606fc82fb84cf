// Resending requests the cloud turned away before acting on them: the retry policy, the waits, the
// resend loop and the small helpers that carry a server's wait hint through error texts.
//
// The cloud sheds load by refusing a request before it acts on it: a trailers-only answer with a
// `retry-after-ms` hint, or RESOURCE_EXHAUSTED "Too many active requests for the connection". Such a
// request is sent again after a jittered wait while the policy's budget lasts; the caller sees one
// answer, or one status saying that the sync server is busy.
//
// Durations are nanoseconds; every sum and product saturates at the largest one instead of
// overflowing. Other waits of the system (the doorbell's reconnects, the relay listener) use
// equal_jitter, hinted_wait, jitter and the hint helpers.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shared/runtime/clock.h"
#include "shared/types/telemetry/log.h"
#include "sync/call.h"

namespace vantrel_sync::load_shed {

using Nanos = std::chrono::nanoseconds;
inline constexpr std::string_view kTarget = "vantrel_sync::load_shed";
inline constexpr std::string_view kHintHeader = "retry-after-ms";
inline constexpr std::string_view kBusySentence = "The sync server is busy";
inline constexpr std::string_view kTooManyActive = "Too many active requests for the connection";

// The budget of a resend loop: `deadline` from the start of the first attempt, the first back-off
// step `base`, and the largest step `cap`. Only the deadline ends the resends.
struct RetryPolicy {
  Nanos deadline;
  Nanos base;
  Nanos cap;

  // The wait before the next resend after `attempt` refusals (the first refusal is 1), or nothing
  // when the loop must give up. A hint is a floor: the exponential back-off wins when it is longer.
  std::optional<Nanos> next_wait_hinted(std::uint32_t attempt, Nanos elapsed, std::optional<Nanos> hint,
                                        double jitter) const;
};

// The policy of every cloud channel: 8 s budget, 250 ms first step, 2 s largest step.
inline constexpr RetryPolicy kCloudPolicy{std::chrono::seconds(8), std::chrono::milliseconds(250),
                                          std::chrono::seconds(2)};

// A jitter outside [0, 1] (NaN included) counts as 0.
double clamp_jitter(double jitter);
// In [d/2, d]: half of d plus the jitter's share of the other half.
Nanos equal_jitter(Nanos wait, double jitter);
// In [h, 1.5 h], saturating; no upper bound of its own.
Nanos hinted_wait(Nanos hint, double jitter);
// A uniform value in [0, 1) for spreading resends apart: not cryptographic, takes no lock.
double jitter();

// The hint carried in a `retry-after-ms` value: tabs and visible ASCII, trimmed, a non-empty run of
// digits that fits 64 bits (milliseconds). Anything else, a leading "+" included, is no hint.
std::optional<Nanos> parse_hint_value(std::string_view value);
// The hint of a status's `retry-after-ms` metadata (its first value).
std::optional<Nanos> status_hint(const call::Status& status);
// The hint of the first "retry-after-ms=" marker in a text; a later marker is not considered.
std::optional<Nanos> hint_in_text(std::string_view text);
// `message`, and with a hint " (retry-after-ms=<whole ms>)".
std::string with_hint_marker(std::string message, std::optional<Nanos> hint);
// "The sync server is busy: it turned this request away <n> time(s) in <s.s>s and changed nothing.
// Try again in a moment."
std::string server_busy_message(std::uint32_t refusals, Nanos elapsed);
// Whether a text carries the busy sentence (case-sensitive).
bool is_server_busy_error(std::string_view text);

// What the refusal test says of one attempt's result.
struct Refusal {
  enum class Kind { None, WithoutHint, WithHint } kind = Kind::None;
  Nanos hint{0};
  static Refusal none() { return {}; }
  static Refusal without_hint() { return {Kind::WithoutHint, Nanos(0)}; }
  static Refusal with_hint(Nanos h) { return {Kind::WithHint, h}; }
  bool refused() const { return kind != Kind::None; }
  std::optional<Nanos> hint_if_any() const {
    return kind == Kind::WithHint ? std::optional<Nanos>(hint) : std::nullopt;
  }
};

// The end of a resend loop.
template <class T>
struct Retried {
  T outcome;                   // the last attempt's result
  Nanos elapsed{0};            // since the first attempt, at the last decision
  std::optional<Nanos> hint;   // when it gave up: the last refusal's hint
  std::uint32_t refusals = 0;  // refusals seen
  bool exhausted = false;      // gave up while the server still refused
};

// Everything a resend loop takes from its surroundings.
struct LoopEnv {
  vantrel_runtime::Clock* clock = nullptr;  // sleeps and elapsed time; REQUIRED
  std::function<double()> jitter;           // load_shed::jitter when empty
  // A wait before a resend ends here at the latest (the call's bound); the next attempt then sees
  // that the bound has passed.
  std::optional<vantrel_runtime::SteadyTime> deadline;
};

void log_resend(std::string_view op, std::uint32_t refusals, std::optional<Nanos> hint, Nanos wait);
void log_give_up(std::string_view op, std::uint32_t refusals, std::optional<Nanos> hint, Nanos elapsed);

// Runs `attempt` until `refused` says not a refusal or the policy gives up, sleeping the policy's
// wait in between. Cancelling the awaiting coroutine cancels the attempt in flight or the sleep and
// sends nothing more.
template <class T>
asio::awaitable<Retried<T>> retry_shed(RetryPolicy policy, std::string op, LoopEnv env,
                                       std::function<asio::awaitable<T>()> attempt,
                                       std::function<Refusal(const T&)> refused) {
  vantrel_runtime::Clock& clock = *env.clock;
  const auto start = clock.now_steady();
  std::uint32_t refusals = 0;
  while (true) {
    T result = co_await attempt();
    const Refusal verdict = refused(result);
    const Nanos elapsed = std::chrono::duration_cast<Nanos>(clock.now_steady() - start);
    if (!verdict.refused()) co_return Retried<T>{std::move(result), elapsed, std::nullopt, refusals, false};
    if (refusals < UINT32_MAX) ++refusals;
    const double j = env.jitter ? env.jitter() : jitter();
    auto wait = policy.next_wait_hinted(refusals, elapsed, verdict.hint_if_any(), j);
    if (!wait) {
      log_give_up(op, refusals, verdict.hint_if_any(), elapsed);
      co_return Retried<T>{std::move(result), elapsed, verdict.hint_if_any(), refusals, true};
    }
    log_resend(op, refusals, verdict.hint_if_any(), *wait);
    auto until = clock.now_steady() + std::chrono::duration_cast<vantrel_runtime::SteadyDuration>(*wait);
    if (env.deadline && *env.deadline < until) until = *env.deadline;
    co_await clock.sleep_until(until);
  }
}

}  // namespace vantrel_sync::load_shed
