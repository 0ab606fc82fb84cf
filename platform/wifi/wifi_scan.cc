#include "platform/wifi/wifi_scan.h"

#include <charconv>
#include <cmath>

#include "shared/runtime/unicode.h"

namespace vantrel_platform::wifi::wifi_scan {
namespace {

namespace rt = vantrel_runtime;

// Lines without their line end and any carriage returns before it.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    if (last) break;
    start = end + 1;
  }
}

bool is_blank(std::string_view s) {
  return rt::trim_white_space(s).empty();
}

std::optional<std::uint32_t> whole_number(std::string_view s) {
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

bool opts_out_of_mapping(std::string_view name) {
  const std::string_view trimmed = rt::trim_end_white_space(name);
  return trimmed.ends_with("_nomap");
}

std::vector<std::string> split_nmcli_terse(std::string_view line) {
  std::vector<std::string> fields(1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\\' && i + 1 < line.size() && line[i + 1] == ':') {
      fields.back().push_back(':');
      ++i;
    } else if (c == ':') {
      fields.emplace_back();
    } else {
      fields.back().push_back(c);
    }
  }
  return fields;
}

std::optional<std::int32_t> nm_quality_to_dbm(std::uint32_t quality) {
  if (quality > 100) return std::nullopt;
  return static_cast<std::int32_t>(std::round(static_cast<double>(quality) * 0.6 - 100.0));
}

std::vector<VisibleAccessPoint> parse_nmcli_scan(std::string_view text) {
  std::vector<VisibleAccessPoint> out;
  for_each_line(text, [&](std::string_view line) {
    if (is_blank(line)) return;
    auto fields = split_nmcli_terse(line);
    if (fields.size() < 4) return;
    auto bssid = bssid::Bssid::parse(fields[0]);
    if (!bssid) return;
    for (const auto& seen : out)
      if (seen.bssid == *bssid) return;
    VisibleAccessPoint ap{std::nullopt, std::nullopt, *bssid, false};
    if (auto q = whole_number(rt::trim_white_space(fields[1])); q && *q <= 100)
      ap.signal_dbm = nm_quality_to_dbm(*q);
    {
      std::string_view freq = rt::trim_start_white_space(fields[2]);
      const std::size_t word_end = freq.find_first_of(" \t\r\n\f\v");
      if (word_end != std::string_view::npos) freq = freq.substr(0, word_end);
      if (auto f = whole_number(freq); f && *f != 0) ap.frequency_mhz = f;
    }
    std::string name = fields[3];
    for (std::size_t i = 4; i < fields.size(); ++i) {
      name.push_back(':');
      name += fields[i];
    }
    ap.opted_out = opts_out_of_mapping(name);
    out.push_back(ap);
  });
  return out;
}

WifiPresence parse_nmcli_wifi_presence(std::string_view text) {
  bool saw_line = false;
  bool present = false;
  for_each_line(text, [&](std::string_view line) {
    if (present) return;
    const std::string_view trimmed = rt::trim_white_space(line);
    if (trimmed.empty()) return;
    saw_line = true;
    auto fields = split_nmcli_terse(trimmed);
    if (fields.back() == "wifi") present = true;
  });
  if (present) return WifiPresence::Present;
  return saw_line ? WifiPresence::Absent : WifiPresence::Unknown;
}

}  // namespace vantrel_platform::wifi::wifi_scan

namespace vantrel_platform::wifi::neighbour_table {

std::vector<std::string> parse_ip_neigh(std::string_view text) {
  static constexpr std::string_view kStates[] = {"REACHABLE", "STALE", "DELAY", "PROBE", "PERMANENT"};
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // Words split at white space; the first is the address, the last the state.
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      std::size_t j = i;
      while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
      if (j > i) words.push_back(line.substr(i, j - i));
      i = j;
    }
    if (words.empty()) continue;
    bool usable = false;
    for (auto s : kStates)
      if (words.back() == s) usable = true;
    if (!usable || line.find(" lladdr ") == std::string_view::npos) continue;
    const std::string address(words.front());
    bool seen = false;
    for (const auto& a : out)
      if (a == address) seen = true;
    if (!seen) out.push_back(address);
  }
  return out;
}

}  // namespace vantrel_platform::wifi::neighbour_table
