#include "core/lock_text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace vantrel_core::lock_text {
namespace {

// Length in bytes of the code point at `i` when it is White_Space, else 0.
std::int32_t white_space_at(std::string_view s, std::int32_t i) {
  std::int32_t next = i;
  UChar32 c;
  U8_NEXT(s.data(), next, static_cast<std::int32_t>(s.size()), c);
  if (c < 0 || !u_isUWhiteSpace(c)) return 0;
  return next - i;
}

}  // namespace

std::string_view trim_white_space(std::string_view s) {
  std::int32_t n;
  while (!s.empty() && (n = white_space_at(s, 0)) > 0) s.remove_prefix(static_cast<std::size_t>(n));
  while (!s.empty()) {
    // Step back over one code point (at most four bytes) and test it.
    std::int32_t end = static_cast<std::int32_t>(s.size());
    std::int32_t start = end;
    UChar32 c;
    U8_PREV(s.data(), 0, start, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    s.remove_suffix(static_cast<std::size_t>(end - start));
  }
  return s;
}

std::string remove_white_space(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::int32_t i = 0, len = static_cast<std::int32_t>(s.size());
  while (i < len) {
    std::int32_t start = i;
    UChar32 c;
    U8_NEXT(s.data(), i, len, c);
    if (c >= 0 && u_isUWhiteSpace(c)) continue;
    out.append(s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  return out;
}

}  // namespace vantrel_core::lock_text
