#include "platform/processes/maps.h"

#include <array>
#include <charconv>
#include <system_error>

namespace vantrel_platform::processes {

std::vector<MapsLine> maps_lines(std::string_view maps) {
  std::vector<MapsLine> out;
  auto number = [](std::string_view text, auto& value, int base) {
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return ec == std::errc() && end == text.data() + text.size();
  };
  while (!maps.empty()) {
    const auto eol = maps.find('\n');
    const std::string_view line = maps.substr(0, eol);
    maps = eol == std::string_view::npos ? std::string_view() : maps.substr(eol + 1);
    // address, permissions, offset, device and inode, then the path.
    std::array<std::string_view, 5> fields{};
    std::size_t at = 0;
    for (std::size_t field = 0; field < fields.size() && at != std::string_view::npos; ++field) {
      const std::size_t end = line.find(' ', at);
      fields[field] = line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
      at = end == std::string_view::npos ? end : line.find_first_not_of(' ', end);
    }
    if (at == std::string_view::npos || line[at] != '/') continue;
    MapsLine m;
    m.range = fields[0];
    m.path = line.substr(at);
    const auto colon = fields[3].find(':');
    m.identified = colon != std::string_view::npos && number(fields[3].substr(0, colon), m.major, 16) &&
                   number(fields[3].substr(colon + 1), m.minor, 16) && number(fields[4], m.inode, 10);
    if (!m.identified) m = MapsLine{m.range, 0, 0, 0, false, m.path};
    out.push_back(m);
  }
  return out;
}

}  // namespace vantrel_platform::processes
