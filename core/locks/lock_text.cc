#include "core/locks/lock_text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

#include "shared/runtime/unicode.h"

namespace vantrel_core::lock_text {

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
