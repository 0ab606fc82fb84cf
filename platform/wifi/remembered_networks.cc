#include "platform/wifi/remembered_networks.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "platform/wifi/wifi_scan.h"
#include "shared/runtime/unicode.h"

namespace vantrel_platform::wifi::remembered_networks {
namespace {

namespace rt = vantrel_runtime;

template <class F>
void for_each_line(std::string_view text, F&& f) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    start = end + 1;
  }
}

// A decimal integer with an optional sign within the signed 64-bit range, else 0.
std::int64_t timestamp_of(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return 0;
  return v;
}

}  // namespace

std::optional<RememberedNetwork> remembered_from(const SavedConnection& c) {
  std::string_view name = rt::trim_white_space(c.id);
  if (name.empty()) name = rt::trim_white_space(c.ssid);
  if (name.empty()) return std::nullopt;
  RememberedNetwork out{rt::sanitize_utf8(name), {}, c.timestamp};
  for (const auto& b : c.seen_bssids) {
    const std::string_view t = rt::trim_white_space(b);
    if (t.empty() || t == "--") continue;
    out.bssids.emplace_back(t);
  }
  if (out.bssids.empty()) return std::nullopt;
  return out;
}

void sort_remembered(std::vector<RememberedNetwork>& networks) {
  std::vector<std::pair<std::string, RememberedNetwork>> keyed;
  keyed.reserve(networks.size());
  for (auto& n : networks) keyed.emplace_back(rt::to_lower_full(n.name), std::move(n));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.second.last_used_unix != b.second.last_used_unix)
      return a.second.last_used_unix > b.second.last_used_unix;
    return a.first < b.first;
  });
  networks.clear();
  for (auto& [_, n] : keyed) networks.push_back(std::move(n));
}

std::vector<std::string> parse_wifi_connection_names(std::string_view text) {
  std::vector<std::string> out;
  for_each_line(text, [&](std::string_view line) {
    line = rt::trim_end_white_space(line);
    if (line.empty()) return;
    auto fields = wifi_scan::split_nmcli_terse(line);
    if (fields.size() < 2) return;
    if (rt::trim_white_space(fields[1]) != "802-11-wireless") return;
    if (rt::trim_white_space(fields[0]).empty()) return;
    out.push_back(fields[0]);
  });
  return out;
}

std::vector<RememberedNetwork> parse_remembered_networks(std::string_view text) {
  std::vector<RememberedNetwork> out;
  std::optional<SavedConnection> pending;
  auto finish = [&] {
    if (pending) {
      if (auto n = remembered_from(*pending)) out.push_back(std::move(*n));
    }
    pending.reset();
  };
  for_each_line(text, [&](std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view key = rt::trim_white_space(line.substr(0, colon));
    const std::string_view value = rt::trim_white_space(line.substr(colon + 1));
    if (key == "connection.id") {
      finish();
      pending.emplace();
      pending->id = std::string(value);
      return;
    }
    if (!pending) pending.emplace();
    if (key == "connection.timestamp") {
      pending->timestamp = timestamp_of(value);
    } else if (key == "802-11-wireless.ssid") {
      pending->ssid = std::string(value);
    } else if (key == "802-11-wireless.seen-bssids") {
      pending->seen_bssids.clear();
      std::size_t start = 0;
      while (start <= value.size()) {
        std::size_t comma = value.find(',', start);
        if (comma == std::string_view::npos) comma = value.size();
        pending->seen_bssids.emplace_back(value.substr(start, comma - start));
        start = comma + 1;
      }
    }
  });
  finish();
  sort_remembered(out);
  return out;
}

}  // namespace vantrel_platform::wifi::remembered_networks
