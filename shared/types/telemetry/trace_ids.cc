#include "shared/types/telemetry/trace_ids.h"

#include <sys/random.h>

#include <array>
#include <atomic>
#include <cstring>

#include "shared/runtime/siphash.h"

namespace vantrel_types::telemetry {
namespace {

int hex_value(char c, bool lower_only) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (!lower_only && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool parse_hex(std::string_view s, bool lower_only, u128& out) {
  u128 v = 0;
  for (char c : s) {
    int d = hex_value(c, lower_only);
    if (d < 0) return false;
    v = (v << 4) | static_cast<unsigned>(d);
  }
  out = v;
  return true;
}

void put_hex(std::string& out, u128 v, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out.push_back(kDigits[static_cast<unsigned>(v >> (4 * i)) & 0xF]);
}

// Length of the UTF-8 sequence starting with byte b (1 for stray bytes, so scanning always moves).
std::size_t utf8_len(unsigned char b) {
  if (b < 0x80) return 1;
  if ((b >> 5) == 0x6) return 2;
  if ((b >> 4) == 0xE) return 3;
  if ((b >> 3) == 0x1E) return 4;
  return 1;
}

// Decodes one scalar at s[i]; returns its byte length through len.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  len = utf8_len(b);
  if (i + len > s.size()) len = 1;
  if (len == 1) return b;
  char32_t cp = b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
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

std::string_view trim_unicode_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t len;
    if (!is_unicode_space(decode_at(s, begin, len))) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // step back to the start of the previous scalar
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t len;
    if (!is_unicode_space(decode_at(s, start, len)) || start + len != end) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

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
  text = trim_unicode_space(text);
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
  text = trim_unicode_space(text);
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
    std::size_t len = utf8_len(static_cast<unsigned char>(text[i]));
    if (i + len > text.size()) len = text.size() - i;
    i += len;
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
