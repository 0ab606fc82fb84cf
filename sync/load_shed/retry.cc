#include "sync/load_shed/retry.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>

#include "shared/runtime/random.h"
#include "shared/runtime/siphash.h"

namespace vantrel_sync::load_shed {

namespace {

constexpr std::int64_t kMaxNs = std::numeric_limits<std::int64_t>::max();

Nanos sat_add(Nanos a, Nanos b) {
  if (b.count() > 0 && a.count() > kMaxNs - b.count()) return Nanos(kMaxNs);
  return a + b;
}

Nanos non_negative(Nanos d) {
  return d.count() < 0 ? Nanos(0) : d;
}

// The jitter's share of `d`, at nanosecond resolution (truncated).
Nanos share(double j, Nanos d) {
  const long double product = static_cast<long double>(j) * static_cast<long double>(d.count());
  if (product >= static_cast<long double>(kMaxNs)) return Nanos(kMaxNs);
  return Nanos(static_cast<std::int64_t>(product));
}

bool is_tab_or_visible(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

std::string_view trim_ascii(std::string_view s) {
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// A run of decimal digits as a u64, or nothing when empty or too large.
std::optional<std::uint64_t> parse_digits(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

Nanos millis_to_nanos(std::uint64_t ms) {
  if (ms > static_cast<std::uint64_t>(kMaxNs / 1'000'000)) return Nanos(kMaxNs);
  return Nanos(static_cast<std::int64_t>(ms) * 1'000'000);
}

std::uint64_t whole_millis(Nanos d) {
  return static_cast<std::uint64_t>(non_negative(d).count() / 1'000'000);
}

}  // namespace

double clamp_jitter(double j) {
  return (j >= 0.0 && j <= 1.0) ? j : 0.0;
}

std::optional<Nanos> RetryPolicy::next_wait_hinted(std::uint32_t attempt, Nanos elapsed,
                                                   std::optional<Nanos> hint, double jitter) const {
  const double j = clamp_jitter(jitter);
  const std::uint32_t k = std::min<std::uint32_t>(attempt == 0 ? 0 : attempt - 1, 16);
  const Nanos b = non_negative(base);
  const Nanos step = b.count() > (kMaxNs >> k) ? Nanos(kMaxNs) : Nanos(b.count() << k);
  const Nanos capped = std::min(step, non_negative(cap));
  const Nanos backoff = equal_jitter(capped, j);
  elapsed = non_negative(elapsed);
  if (!hint) {
    if (sat_add(elapsed, backoff) <= deadline) return backoff;
    return std::nullopt;
  }
  const Nanos h = non_negative(*hint);
  if (elapsed > deadline) return std::nullopt;
  const Nanos remaining = deadline - elapsed;
  if (h > remaining) return std::nullopt;
  const Nanos left = remaining - h;
  const Nanos extra = share(j, std::min(h / 2, left));
  const Nanos hinted = sat_add(h, extra);
  const Nanos wait = std::max(backoff, hinted);
  if (wait <= remaining) return wait;
  return std::nullopt;
}

Nanos equal_jitter(Nanos wait, double jitter) {
  const Nanos half = non_negative(wait) / 2;
  return half + share(clamp_jitter(jitter), half);
}

Nanos hinted_wait(Nanos hint, double jitter) {
  const Nanos h = non_negative(hint);
  return sat_add(h, share(clamp_jitter(jitter), h / 2));
}

double jitter() {
  // One key pair per thread from the system's source; every call moves its first key on.
  thread_local std::array<std::uint64_t, 2> keys = [] {
    vantrel_runtime::SystemRandom random;
    return std::array<std::uint64_t, 2>{random.next_u64(), random.next_u64()};
  }();
  keys[0] += 1;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
  const std::uint64_t s = static_cast<std::uint64_t>(secs.count());
  const std::uint32_t ns = static_cast<std::uint32_t>(std::chrono::duration_cast<Nanos>(now - secs).count());
  vantrel_runtime::SipHash<1, 3> hash(keys[0], keys[1]);
  std::uint8_t bytes[12];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(s >> (8 * i));
  for (int i = 0; i < 4; ++i) bytes[8 + i] = static_cast<std::uint8_t>(ns >> (8 * i));
  hash.write(bytes, sizeof bytes);
  return static_cast<double>(hash.finish() >> 11) * 0x1.0p-53;
}

std::optional<Nanos> parse_hint_value(std::string_view value) {
  if (!is_tab_or_visible(value)) return std::nullopt;
  auto digits = parse_digits(trim_ascii(value));
  if (!digits) return std::nullopt;
  return millis_to_nanos(*digits);
}

std::optional<Nanos> status_hint(const call::Status& status) {
  const std::string* value = status.metadata.get(kHintHeader);
  if (!value) return std::nullopt;
  return parse_hint_value(*value);
}

std::optional<Nanos> hint_in_text(std::string_view text) {
  const std::string marker = std::string(kHintHeader) + "=";
  const auto at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = text.substr(at + marker.size());
  std::size_t n = 0;
  while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
  auto digits = parse_digits(rest.substr(0, n));
  if (!digits) return std::nullopt;
  return millis_to_nanos(*digits);
}

std::string with_hint_marker(std::string message, std::optional<Nanos> hint) {
  if (!hint) return message;
  message += " (";
  message += kHintHeader;
  message += "=";
  message += std::to_string(whole_millis(*hint));
  message += ")";
  return message;
}

std::string server_busy_message(std::uint32_t refusals, Nanos elapsed) {
  char seconds[64];
  std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(non_negative(elapsed).count()) / 1e9);
  std::string out(kBusySentence);
  out += ": it turned this request away ";
  out += std::to_string(refusals);
  out += refusals == 1 ? " time" : " times";
  out += " in ";
  out += seconds;
  out += "s and changed nothing. Try again in a moment.";
  return out;
}

bool is_server_busy_error(std::string_view text) {
  return text.find(kBusySentence) != std::string_view::npos;
}

void log_resend(std::string_view op, std::uint32_t refusals, std::optional<Nanos> hint, Nanos wait) {
  namespace logging = vantrel_types::logging;
  constexpr std::string_view kMessage =
      "vantrel_sync: the server turned this request away before acting on it; sending it again";
  if (hint)
    VLOG_INFO(kTarget, kMessage, {"op", op}, {"refusals", refusals}, {"hint_ms", whole_millis(*hint)},
              {"wait_ms", whole_millis(wait)});
  else
    VLOG_INFO(kTarget, kMessage, {"op", op}, {"refusals", refusals}, {"wait_ms", whole_millis(wait)});
}

void log_give_up(std::string_view op, std::uint32_t refusals, std::optional<Nanos> hint, Nanos elapsed) {
  namespace logging = vantrel_types::logging;
  constexpr std::string_view kMessage =
      "vantrel_sync: the server is still turning this request away at the retry deadline (or asks for a wait "
      "past it); giving up";
  if (hint)
    VLOG_WARN(kTarget, kMessage, {"op", op}, {"refusals", refusals}, {"hint_ms", whole_millis(*hint)},
              {"elapsed_ms", whole_millis(elapsed)});
  else
    VLOG_WARN(kTarget, kMessage, {"op", op}, {"refusals", refusals}, {"elapsed_ms", whole_millis(elapsed)});
}

}  // namespace vantrel_sync::load_shed
