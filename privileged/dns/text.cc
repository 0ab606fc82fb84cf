#include "privileged/dns/text.h"

#include <cstdint>

namespace vantrel_core::dns_text {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the UTF-8 white-space character at the start of `s`, or 0.
size_t white_space_at_start(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (s.size() >= 2 && c == 0xC2) {
    unsigned char d = static_cast<unsigned char>(s[1]);
    if (d == 0x85 || d == 0xA0) return 2;
  }
  if (s.size() >= 3) {
    unsigned char d = static_cast<unsigned char>(s[1]);
    unsigned char e = static_cast<unsigned char>(s[2]);
    if (c == 0xE1 && d == 0x9A && e == 0x80) return 3;  // U+1680
    if (c == 0xE2 && d == 0x80 && (e <= 0x8A || e == 0xA8 || e == 0xA9 || e == 0xAF)) return 3;
    if (c == 0xE2 && d == 0x81 && e == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && d == 0x80 && e == 0x80) return 3;  // U+3000
  }
  return 0;
}

// Length of the UTF-8 white-space character that ends `s`, or 0.
size_t white_space_at_end(std::string_view s) {
  for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    std::string_view tail = s.substr(s.size() - len);
    if (white_space_at_start(tail) == len) return len;
  }
  return 0;
}

}  // namespace

std::string lossy_utf8(std::span<const unsigned char> b) {
  std::string out;
  out.reserve(b.size());
  size_t i = 0;
  while (i < b.size()) {
    unsigned char c = b[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t need = 0;
    std::uint32_t min = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
      min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      min = 0x10000;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::uint32_t cp = c & (0x3F >> need);
    size_t j = 1;
    for (; j <= need; ++j) {
      if (i + j >= b.size() || (b[i + j] & 0xC0) != 0x80) break;
      cp = (cp << 6) | (b[i + j] & 0x3F);
    }
    if (j <= need || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      // Maximal subpart rule, simplified: replace the lead byte and resume behind the valid continuation run.
      out += kReplacement;
      i += (j <= need) ? j : 1;
      if (j > need) continue;
      continue;
    }
    out.append(reinterpret_cast<const char*>(&b[i]), need + 1);
    i += need + 1;
  }
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  while (size_t n = white_space_at_start(text)) text.remove_prefix(n);
  while (size_t n = white_space_at_end(text)) text.remove_suffix(n);
  return text;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view strip_trailing_dots(std::string_view text) {
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return text;
}

}  // namespace vantrel_core::dns_text
