// The check of the names and ids a request stores on profiles and block lists: a text the user could
// neither type nor see (a NUL, another control character), or one far longer than any name, names
// nothing, rides in every list of the catalog and is cut short or garbled by much that reads it.
// Rows stored before, and rows pulled from other devices, are read as they are.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/server/stubs/request_bounds.h"

namespace vantrel_daemon_server {

// The longest profile or block-list name taken, in bytes (ours: a name is a few words).
inline constexpr std::size_t kMaxNameBytes = 1024;
// The longest id taken in a profile's lists of block-list, device and partner ids, in bytes: the bound
// of every id a request names.
inline constexpr std::size_t kMaxIdBytes = stubs::request_bounds::kMaxIdBytes;

// Why `text` cannot be stored as a name or id of at most `max_bytes`: "is longer than {max} bytes",
// "holds a NUL byte", "holds a control character" (U+0001 to U+001F, U+007F; a tab or a line break
// included, at either end too); nothing when it can.
inline std::optional<std::string> odd_name_text(std::string_view text, std::size_t max_bytes) {
  if (text.size() > max_bytes) return "is longer than " + std::to_string(max_bytes) + " bytes";
  if (text.find('\0') != std::string_view::npos) return std::string("holds a NUL byte");
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return std::string("holds a control character");
  return std::nullopt;
}

}  // namespace vantrel_daemon_server
