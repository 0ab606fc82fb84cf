#include "shared/types/telemetry/trace_ids.h"

#include <sys/random.h>

#include <array>
#include <atomic>
#include <cstring>

#include "shared/runtime/hex.h"
#include "shared/runtime/siphash.h"
#include "shared/runtime/unicode.h"

namespace vantrel_types::telemetry {
namespace {

// Hex text (lower-case only, when `lower_only`) of at most 32 digits as a number.
bool parse_hex(std::string_view s, bool lower_only, u128& out) {
  if (lower_only && s.find_first_of("ABCDEF") != std::string_view::npos) return false;
  std::string even(s.size() % 2, '0');
  even += s;
  auto bytes = vantrel_runtime::hex_decode(even);
  if (!bytes) return false;
  u128 v = 0;
  for (auto b : *bytes) v = (v << 8) | b;
  out = v;
  return true;
}

// `digits` (even) lower-case hex digits of v.
void put_hex(std::string& out, u128 v, int digits) {
  std::uint8_t bytes[16];
  const int n = digits / 2;
  for (int i = n - 1; i >= 0; --i, v >>= 8) bytes[i] = static_cast<std::uint8_t>(v);
  out += vantrel_runtime::hex_encode(std::span<const std::uint8_t>(bytes, static_cast<std::size_t>(n)));
}

std::atomic<std::uint64_t> COUNTER{0};

struct ThreadKeys {
  std::uint64_t k0 = 0, k1 = 0;
  ThreadKeys() {
    std::array<std::uint64_t, 2> keys{};
    auto* p = reinterpret_cast<unsigned char*>(keys.data());
    std::size_t got = 0;
    while (got < sizeof(keys)) {
      ssize_t n = getrandom(p + got, sizeof(keys) - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    k0 = keys[0];
    k1 = keys[1];
  }
};

}  // namespace

std::string_view trim_ascii_space(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::optional<TraceParent> TraceParent::parse(std::string_view text) {
  text = vantrel_runtime::trim_white_space(text);
  std::string_view parts[4];
  std::size_t count = 0;
  std::size_t start = 0;
  for (;;) {
    std::size_t dash = text.find('-', start);
    if (count == 4) return std::nullopt;  // a fifth part, even empty
    parts[count++] =
        text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (count != 4) return std::nullopt;
  if (parts[0].size() != 2 || parts[1].size() != 32 || parts[2].size() != 16 || parts[3].size() != 2)
    return std::nullopt;
  if (parts[0] != "00") return std::nullopt;
  u128 trace = 0, span = 0, flags = 0;
  if (!parse_hex(parts[1], true, trace) || !parse_hex(parts[2], true, span) ||
      !parse_hex(parts[3], true, flags))
    return std::nullopt;
  if (trace == 0 || span == 0) return std::nullopt;
  return TraceParent{trace, static_cast<std::uint64_t>(span), (flags & 1) != 0};
}

std::string format_traceparent(u128 trace_id, std::uint64_t span_id, bool sampled) {
  std::string out;
  out.reserve(55);
  out += "00-";
  put_hex(out, trace_id, 32);
  out += '-';
  put_hex(out, span_id, 16);
  out += sampled ? "-01" : "-00";
  return out;
}

std::string TraceParent::to_string() const {
  return format_traceparent(trace_id, span_id, sampled);
}

std::optional<std::uint64_t> parse_trace_id16(std::string_view text) {
  text = vantrel_runtime::trim_white_space(text);
  if (text.size() != 16) return std::nullopt;
  u128 v = 0;
  if (!parse_hex(text, false, v) || v == 0) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

std::string format_trace_id16(std::uint64_t id) {
  std::string out;
  out.reserve(16);
  put_hex(out, id, 16);
  return out;
}

std::string format_trace_id32(u128 id) {
  std::string out;
  out.reserve(32);
  put_hex(out, id, 32);
  return out;
}

std::string format_span_id(std::uint64_t id) {
  return format_trace_id16(id);
}

std::uint64_t splitmix64(std::uint64_t x) {
  std::uint64_t z = x + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

std::uint64_t derived_span_id(std::uint64_t trace_id, std::uint64_t n) {
  std::uint64_t v = splitmix64(splitmix64(n) ^ trace_id);
  return v == 0 ? 1 : v;
}

std::string truncate_for_span(std::string_view text, std::size_t limit) {
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < limit) {
    vantrel_runtime::decode_utf8_at(text, i);
    ++count;
  }
  if (i >= text.size()) return std::string(text);
  std::string out(text.substr(0, i));
  out += "\xE2\x80\xA6";
  return out;
}

std::string strip_url_query(std::string_view text) {
  return std::string(text.substr(0, text.find_first_of("?#")));
}

std::uint64_t VantrelIds::random_u64() {
  thread_local ThreadKeys keys;
  for (;;) {
    std::uint64_t n = COUNTER.fetch_add(1, std::memory_order_relaxed);
    std::uint64_t v =
        vantrel_runtime::siphash13_u64(keys.k0, keys.k1, n);  // n little-endian: the machine order
    keys.k0 += 1;
    if (v != 0) return v;
  }
}

}  // namespace vantrel_types::telemetry
