// Trimming of Unicode White_Space at both ends of UTF-8 text. Identifiers and environment values are
// trimmed this way before they are hashed or used, so every process trims alike.
#pragma once

#include <cstdint>
#include <string_view>

namespace vantrel_vault::text {

// Whether `cp` has the Unicode White_Space property.
constexpr bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f ||
         cp == 0x3000;
}

namespace detail {
// Length of the white-space character starting at `s[i]`, or 0 when it is not one.
inline std::size_t space_len_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return is_white_space(b) ? 1 : 0;
  std::size_t n = (b & 0xe0) == 0xc0 ? 2 : (b & 0xf0) == 0xe0 ? 3 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  char32_t cp = n == 2 ? (b & 0x1f) : (b & 0x0f);
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3f);
  }
  return is_white_space(cp) ? n : 0;
}
// Length of the white-space character ending just before `end`, or 0.
inline std::size_t space_len_before(std::string_view s, std::size_t end) {
  for (std::size_t n = 1; n <= 3 && n <= end; ++n) {
    if (space_len_at(s, end - n) == n) return n;
  }
  return 0;
}
}  // namespace detail

inline std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const std::size_t n = detail::space_len_at(s, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    const std::size_t n = detail::space_len_before(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

}  // namespace vantrel_vault::text
