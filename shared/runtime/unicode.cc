#include "shared/runtime/unicode.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace vantrel_runtime {
namespace {

inline bool in_range(unsigned char b, unsigned char lo, unsigned char hi) {
  return b >= lo && b <= hi;
}

// Length of the well-formed sequence at `pos`, or 0 with `bad` set to the length of the maximal
// ill-formed subpart (at least 1).
std::size_t sequence_at(std::string_view text, std::size_t pos, std::size_t& bad) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + pos;
  std::size_t left = text.size() - pos;
  unsigned char b0 = p[0];
  bad = 1;
  if (b0 < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (in_range(b0, 0xC2, 0xDF)) {
    need = 2;
  } else if (in_range(b0, 0xE0, 0xEF)) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (in_range(b0, 0xF0, 0xF4)) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < need; ++i) {
    if (i >= left) {
      bad = i;
      return 0;
    }
    unsigned char b = p[i];
    bool ok = i == 1 ? in_range(b, lo, hi) : in_range(b, 0x80, 0xBF);
    if (!ok) {
      bad = i;
      return 0;
    }
  }
  return need;
}

}  // namespace

namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

inline std::uint64_t word_at(const char* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept {
  const char* const data = text.data();
  const std::size_t size = text.size();
  std::size_t pos = 0;
  while (pos < size) {
    // ASCII eight bytes at a time; the last few bytes as the (overlapping) word that ends the text.
    while (size - pos >= 8 && (word_at(data + pos) & kHighBits) == 0) pos += 8;
    if (size - pos < 8 && size >= 8 && (word_at(data + size - 8) & kHighBits) == 0) return true;
    while (pos < size && static_cast<unsigned char>(data[pos]) < 0x80) ++pos;
    if (pos == size) break;
    std::size_t bad;
    std::size_t n = sequence_at(text, pos, bad);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

std::string sanitize_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t bad;
    std::size_t n = sequence_at(text, pos, bad);
    if (n == 0) {
      out += kReplacementUtf8;
      pos += bad;
    } else {
      out.append(text.data() + pos, n);
      pos += n;
    }
  }
  return out;
}

namespace {

// The largest n <= limit at which a code point of the valid UTF-8 `text` starts (or its end).
std::size_t boundary_at_or_before(std::string_view text, std::size_t limit) {
  std::size_t n = std::min(limit, text.size());
  while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

// The smallest n >= from at which a code point of the valid UTF-8 `text` starts (or its end).
std::size_t boundary_at_or_after(std::string_view text, std::size_t from) {
  std::size_t n = std::min(from, text.size());
  while (n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) ++n;
  return n;
}

}  // namespace

std::string clip_utf8(std::string_view text, std::size_t max_bytes) {
  std::string clean = sanitize_utf8(text);
  if (clean.size() <= max_bytes) return clean;
  const std::size_t room = max_bytes > kEllipsisUtf8.size() ? max_bytes - kEllipsisUtf8.size() : 0;
  std::string out = clean.substr(0, boundary_at_or_before(clean, room));
  out += kEllipsisUtf8;
  return out;
}

std::string clip_utf8_middle(std::string_view text, std::size_t max_bytes) {
  std::string clean = sanitize_utf8(text);
  if (clean.size() <= max_bytes) return clean;
  constexpr std::string_view kJoin = " \xE2\x80\xA6 ";
  const std::size_t room = max_bytes > kJoin.size() ? max_bytes - kJoin.size() : 0;
  const std::size_t head = boundary_at_or_before(clean, room / 2);
  const std::size_t tail_from = boundary_at_or_after(clean, clean.size() - (room - room / 2));
  std::string out = clean.substr(0, head);
  out += kJoin;
  out.append(clean, tail_from);
  return out;
}

char32_t decode_utf8_at(std::string_view text, std::size_t& pos) noexcept {
  std::size_t bad;
  std::size_t n = sequence_at(text, pos, bad);
  if (n == 0) {
    pos += bad;
    return U'\uFFFD';
  }
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + pos;
  pos += n;
  switch (n) {
    case 1:
      return p[0];
    case 2:
      return static_cast<char32_t>(((p[0] & 0x1F) << 6) | (p[1] & 0x3F));
    case 3:
      return static_cast<char32_t>(((p[0] & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F));
    default:
      return static_cast<char32_t>(((p[0] & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) |
                                   (p[3] & 0x3F));
  }
}

void append_utf8(std::string& s, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    s.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {

template <class Map>
std::string case_map(std::string_view text, Map map) {
  std::string clean;
  if (!is_valid_utf8(text)) {
    clean = sanitize_utf8(text);
    text = clean;
  }
  std::string out;
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  map(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, status);
  if (U_FAILURE(status)) return std::string(text);  // ICU only fails on allocation; keep the input
  return out;
}

}  // namespace

std::string to_lower_full(std::string_view text) {
  return case_map(text, [](icu::StringPiece src, icu::ByteSink& sink, UErrorCode& status) {
    icu::CaseMap::utf8ToLower("", 0, src, sink, nullptr, status);
  });
}

std::string to_upper_full(std::string_view text) {
  return case_map(text, [](icu::StringPiece src, icu::ByteSink& sink, UErrorCode& status) {
    icu::CaseMap::utf8ToUpper("", 0, src, sink, nullptr, status);
  });
}

bool is_white_space(char32_t cp) noexcept {
  return u_isUWhiteSpace(static_cast<UChar32>(cp));
}

bool is_alphabetic(char32_t cp) noexcept {
  return u_isUAlphabetic(static_cast<UChar32>(cp));
}

bool is_numeric(char32_t cp) noexcept {
  auto type = u_charType(static_cast<UChar32>(cp));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_alphanumeric(char32_t cp) noexcept {
  return is_alphabetic(cp) || is_numeric(cp);
}

std::string_view trim_start_white_space(std::string_view text) noexcept {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    char32_t cp = decode_utf8_at(text, next);
    if (!is_white_space(cp)) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trim_end_white_space(std::string_view text) noexcept {
  std::size_t end = text.size();
  while (end > 0) {
    // Step back to the start of the last sequence (at most 4 bytes back).
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t next = start;
    char32_t cp = decode_utf8_at(text, next);
    if (next != end || !is_white_space(cp)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) noexcept {
  return trim_end_white_space(trim_start_white_space(text));
}

}  // namespace vantrel_runtime
