#include "core/text.h"

#include "shared/runtime/unicode.h"

namespace vantrel_core::text {

char32_t next_code_point(std::string_view s, std::size_t& i) {
  return vantrel_runtime::decode_utf8_at(s, i);
}

std::string to_lower(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return vantrel_runtime::to_lower_full(s);
  }
  return ascii_lower(s);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_alphanumeric(char32_t c) {
  return vantrel_runtime::is_alphanumeric(c);
}

}  // namespace vantrel_core::text
