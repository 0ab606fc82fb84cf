#include "shared/types/telemetry/remote_ratio.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "shared/types/telemetry/log.h"

namespace vantrel_types::telemetry::remote_ratio {
namespace {

std::mutex g_dir_mu;
std::optional<std::filesystem::path> g_dir;

struct Reading {
  bool stale = true;
  std::chrono::steady_clock::time_point at;
  std::optional<double> ratio;
};
std::mutex g_reading_mu;
Reading g_reading;

void mark_stale() {
  std::lock_guard lock(g_reading_mu);
  g_reading.stale = true;
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point now) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return std::nullopt;
  return ss.str();
}

std::string format_ratio(double r) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, r, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

}  // namespace

void set_dir(std::optional<std::filesystem::path> d) {
  {
    std::lock_guard lock(g_dir_mu);
    g_dir = std::move(d);
  }
  mark_stale();
}

std::optional<std::filesystem::path> dir() {
  std::lock_guard lock(g_dir_mu);
  return g_dir;
}

std::optional<std::pair<double, std::uint64_t>> parse(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (i < text.size()) {
    while (i < text.size() && ws(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !ws(text[i])) ++i;
    if (i > start) pieces.push_back(text.substr(start, i - start));
  }
  if (pieces.size() != 2) return std::nullopt;
  std::string_view r = pieces[0];
  if (!r.empty() && r.front() == '+') r.remove_prefix(1);
  double ratio = 0;
  auto [p, ec] = std::from_chars(r.data(), r.data() + r.size(), ratio, std::chars_format::general);
  if (ec != std::errc() || p != r.data() + r.size() || std::isnan(ratio) || ratio < 0 || ratio > 1)
    return std::nullopt;
  std::string_view e = pieces[1];
  if (!e.empty() && e.front() == '+') e.remove_prefix(1);
  if (e.empty()) return std::nullopt;
  for (char c : e)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t expiry = 0;
  auto [q, ec2] = std::from_chars(e.data(), e.data() + e.size(), expiry);
  if (ec2 != std::errc() || q != e.data() + e.size()) return std::nullopt;
  return std::make_pair(ratio, expiry);
}

std::optional<double> read_at(const std::filesystem::path& path, std::chrono::system_clock::time_point now) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  auto parsed = parse(*text);
  if (!parsed) return std::nullopt;
  std::uint64_t n = unix_seconds(now);
  if (n < parsed->second && parsed->second <= sat_add(n, kMaxTtlSeconds)) return parsed->first;
  return std::nullopt;
}

std::error_code write_at(const std::filesystem::path& path, std::chrono::seconds ttl,
                         std::chrono::system_clock::time_point now, double ratio) {
  if (!std::isfinite(ratio)) return {};
  ratio = std::clamp(ratio, 0.0, 1.0);
  std::uint64_t ttl_s = ttl.count() < 0 ? 0 : static_cast<std::uint64_t>(ttl.count());
  ttl_s = std::min(ttl_s, kMaxTtlSeconds);
  std::uint64_t n = unix_seconds(now);
  std::uint64_t expiry = sat_add(n, ttl_s);
  if (auto existing = read_file(path)) {
    if (auto parsed = parse(*existing)) {
      if (parsed->first == ratio && parsed->second > sat_add(n, ttl_s / 2)) return {};
    }
  }
  std::filesystem::path staging = path;
  staging += ".tmp";
  {
    std::ofstream f(staging, std::ios::binary | std::ios::trunc);
    if (!f) return std::make_error_code(static_cast<std::errc>(errno ? errno : EIO));
    f << format_ratio(ratio) << ' ' << expiry << '\n';
    f.flush();
    if (!f) return std::make_error_code(std::errc::io_error);
  }
  std::error_code ec;
  std::filesystem::rename(staging, path, ec);
  return ec;
}

void accept(std::optional<TelemetryHint> hint) {
  if (!hint) return;
  auto d = dir();
  if (!d) return;
  auto path = *d / "trace-ratio";
  std::error_code ec;
  if (hint->ttl_seconds != 0) {
    ec = write_at(path, std::chrono::seconds(hint->ttl_seconds), std::chrono::system_clock::now(),
                  hint->trace_ratio);
  } else {
    std::filesystem::remove(path, ec);
  }
  if (ec) {
    VLOG_DEBUG("vantrel_types::telemetry::remote_ratio", "trace ratio: not stored",
               {"error.kind", ec.message()});
    return;
  }
  mark_stale();
}

std::optional<double> current() {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(g_reading_mu);
  if (!g_reading.stale && now - g_reading.at < std::chrono::seconds(5)) return g_reading.ratio;
  std::optional<double> result;
  if (auto d = dir()) result = read_at(*d / "trace-ratio", std::chrono::system_clock::now());
  g_reading = Reading{false, now, result};
  return result;
}

}  // namespace vantrel_types::telemetry::remote_ratio
