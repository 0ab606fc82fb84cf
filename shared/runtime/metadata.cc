#include "shared/runtime/metadata.h"

#include "shared/runtime/unicode.h"

namespace vantrel_runtime {

namespace {
inline bool printable(unsigned char c) {
  return c >= 0x20 && c <= 0x7E;
}
}  // namespace

bool metadata_value_is_legal(std::string_view value) noexcept {
  for (char c : value) {
    if (!printable(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string sanitize_metadata_value(std::string_view value) {
  if (metadata_value_is_legal(value)) return std::string(value);
  std::string out;
  out.reserve(value.size());
  std::size_t pos = 0;
  while (pos < value.size()) {
    unsigned char c = static_cast<unsigned char>(value[pos]);
    if (printable(c)) {
      out.push_back(static_cast<char>(c));
      ++pos;
      continue;
    }
    decode_utf8_at(value, pos);  // skips one code point, or one ill-formed subpart
    out.push_back('?');
  }
  return out;
}

bool metadata_key_is_legal(std::string_view key) noexcept {
  if (key.empty()) return false;
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool metadata_key_is_binary(std::string_view key) noexcept {
  return key.ends_with("-bin");
}

bool metadata_entry_is_legal(std::string_view key, std::string_view value) noexcept {
  if (!metadata_key_is_legal(key)) return false;
  return metadata_key_is_binary(key) || metadata_value_is_legal(value);
}

}  // namespace vantrel_runtime
