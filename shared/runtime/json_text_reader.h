// A reader of JSON text that takes only what it is sure of: the stores' large reads use it to read
// the documents their writers wrote straight into records, without the tree of strict_json.h, and
// give a text up (every call returns false) at anything it does not read exactly as parse_strict
// would: the same grammar, escapes, UTF-8 checks, numbers and nesting cap, with nothing taken that
// parse_strict refuses. Whoever uses it reads a text it gave up on through the tree, which gives the
// verdict and its text.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/runtime/base64.h"
#include "shared/runtime/strict_json.h"
#include "shared/runtime/unicode.h"

// In an object's field reader (a lambda of `k`, the key, beside a JsonTextSeen `seen`): reads the
// value of the field `name` once; a repeated key ends the read.
#define VANTREL_JSON_TEXT_FIELD(name, bit, read) \
  if (k == name) return seen.first(bit) && (read)

namespace vantrel_runtime {

// The bits of the keys an object gave, so a key given twice ends the read.
class JsonTextSeen {
 public:
  bool first(unsigned bit) {
    const std::uint64_t b = std::uint64_t{1} << bit;
    if (bits_ & b) return false;
    bits_ |= b;
    return true;
  }
  bool has(unsigned bit) const { return (bits_ >> bit) & 1U; }

 private:
  std::uint64_t bits_ = 0;
};

class JsonTextReader {
 public:
  JsonTextReader(std::string_view text, std::size_t max_depth)
      : s_(text.data()),
        n_(text.size()),
        max_depth_(std::min(max_depth, vantrel_runtime::kMaxAllowedDepth)) {}

  bool at_end() {
    ws();
    return pos_ == n_;
  }

  void ws() {
    while (pos_ < n_ && (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\t' || s_[pos_] == '\r')) ++pos_;
  }
  bool eat(char c) {
    ws();
    if (pos_ < n_ && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool next_is(char c) {
    ws();
    return pos_ < n_ && s_[pos_] == c;
  }
  bool null() {
    ws();
    if (n_ - pos_ >= 4 && std::memcmp(s_ + pos_, "null", 4) == 0 && !word_goes_on(pos_ + 4)) {
      pos_ += 4;
      return true;
    }
    return false;
  }

  bool boolean(bool& out) {
    ws();
    if (n_ - pos_ >= 4 && std::memcmp(s_ + pos_, "true", 4) == 0 && !word_goes_on(pos_ + 4)) {
      pos_ += 4;
      out = true;
      return true;
    }
    if (n_ - pos_ >= 5 && std::memcmp(s_ + pos_, "false", 5) == 0 && !word_goes_on(pos_ + 5)) {
      pos_ += 5;
      out = false;
      return true;
    }
    return false;
  }

  // A non-negative integer no larger than `max`; a fraction, an exponent, a sign or a leading zero
  // is left to the tree.
  bool unsigned_number(std::uint64_t& out, std::uint64_t max) {
    ws();
    if (pos_ >= n_ || s_[pos_] < '0' || s_[pos_] > '9') return false;
    if (s_[pos_] == '0') {
      ++pos_;
      out = 0;
    } else {
      std::uint64_t v = 0;
      while (pos_ < n_ && s_[pos_] >= '0' && s_[pos_] <= '9') {
        const auto d = static_cast<std::uint64_t>(s_[pos_] - '0');
        if (v > (max - d) / 10) return false;
        v = v * 10 + d;
        ++pos_;
      }
      out = v;
    }
    return pos_ == n_ ||
           (s_[pos_] != '.' && s_[pos_] != 'e' && s_[pos_] != 'E' && (s_[pos_] < '0' || s_[pos_] > '9'));
  }
  bool u64(std::uint64_t& out) { return unsigned_number(out, UINT64_MAX); }
  // null (absent) or a u64.
  bool u64_or_null(std::optional<std::uint64_t>& out) {
    if (null()) {
      out.reset();
      return true;
    }
    std::uint64_t v = 0;
    if (!u64(v)) return false;
    out = v;
    return true;
  }
  bool u32(std::uint32_t& out) {
    std::uint64_t v = 0;
    if (!unsigned_number(v, UINT32_MAX)) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
  }
  bool u8(std::uint8_t& out) {
    std::uint64_t v = 0;
    if (!unsigned_number(v, 255)) return false;
    out = static_cast<std::uint8_t>(v);
    return true;
  }

  // A string, with the parser's escapes and its checks of UTF-8.
  bool string(std::string& out) {
    ws();
    if (pos_ >= n_ || s_[pos_] != '"') return false;
    ++pos_;
    out.clear();
    for (;;) {
      std::size_t run = pos_;
      while (run < n_) {
        const auto c = static_cast<unsigned char>(s_[run]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++run;
      }
      out.append(s_ + pos_, run - pos_);
      pos_ = run;
      if (pos_ >= n_) return false;
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const std::size_t len = utf8_length();
        if (len == 0) return false;
        out.append(s_ + pos_, len);
        pos_ += len;
        continue;
      }
      if (!escape(out)) return false;
    }
  }

  // A key spelled without escapes, viewed in the text.
  bool key(std::string_view& out) {
    ws();
    if (pos_ >= n_ || s_[pos_] != '"') return false;
    const std::size_t from = pos_ + 1;
    std::size_t at = from;
    while (at < n_) {
      const auto c = static_cast<unsigned char>(s_[at]);
      if (c == '"') break;
      if (c == '\\' || c < 0x20 || c >= 0x80) return false;
      ++at;
    }
    if (at >= n_) return false;
    out = std::string_view(s_ + from, at - from);
    pos_ = at + 1;
    return eat(':');
  }

  // An object, each key handed to `field`, which reads its value.
  template <class F>
  bool object(F&& field) {
    if (!open('{')) return false;
    if (eat('}')) return close();
    for (;;) {
      std::string_view k;
      if (!key(k) || !field(k)) return false;
      if (eat(',')) continue;
      if (eat('}')) return close();
      return false;
    }
  }
  // An object whose keys are data (ids, dates): each key, unescaped, handed to `entry`, which reads its
  // value.
  template <class F>
  bool map(F&& entry) {
    if (!open('{')) return false;
    if (eat('}')) return close();
    std::string k;
    for (;;) {
      if (!string(k) || !eat(':') || !entry(k)) return false;
      if (eat(',')) continue;
      if (eat('}')) return close();
      return false;
    }
  }
  // An array, each element read by `element`.
  template <class F>
  bool array(F&& element) {
    if (!open('[')) return false;
    if (eat(']')) return close();
    for (;;) {
      if (!element()) return false;
      if (eat(',')) continue;
      if (eat(']')) return close();
      return false;
    }
  }

  // Looks ahead, without reading, at an array of strings: how many it holds and at most how many
  // bytes they take unescaped, so a reader can make room for them at once. False when what follows
  // is not plainly such an array (the read itself then says what it is).
  bool string_array_size(std::size_t& count, std::size_t& bytes) {
    ws();
    std::size_t at = pos_;
    count = bytes = 0;
    if (at >= n_ || s_[at] != '[') return false;
    auto skip_ws = [&] {
      while (at < n_ && (s_[at] == ' ' || s_[at] == '\n' || s_[at] == '\t' || s_[at] == '\r')) ++at;
    };
    ++at;
    skip_ws();
    if (at < n_ && s_[at] == ']') return true;
    for (;;) {
      skip_ws();
      if (at >= n_ || s_[at] != '"') return false;
      const std::size_t from = ++at;
      while (at < n_ && s_[at] != '"') at += s_[at] == '\\' ? 2 : 1;
      if (at >= n_) return false;
      bytes += at - from;
      ++count;
      ++at;
      skip_ws();
      if (at < n_ && s_[at] == ',') {
        ++at;
        continue;
      }
      return at < n_ && s_[at] == ']';
    }
  }

  bool strings(std::vector<std::string>& out) {
    out.clear();
    return array([&] {
      out.emplace_back();
      return string(out.back());
    });
  }
  bool u32s(std::vector<std::uint32_t>& out) {
    out.clear();
    return array([&] {
      out.emplace_back();
      return u32(out.back());
    });
  }
  bool bytes(std::string& out) {
    out.clear();
    return array([&] {
      std::uint8_t b = 0;
      if (!u8(b)) return false;
      out.push_back(static_cast<char>(b));
      return true;
    });
  }
  bool png(std::string& out) {
    std::string text;
    if (!string(text)) return false;
    auto decoded = vantrel_runtime::base64_decode_string(text);
    if (!decoded) return false;
    out = std::move(*decoded);
    return true;
  }

 private:
  bool word_goes_on(std::size_t at) const {
    if (at >= n_) return false;
    const char c = s_[at];
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }

  bool open(char c) {
    if (!eat(c)) return false;
    return ++depth_ <= max_depth_;
  }
  bool close() {
    --depth_;
    return true;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool hex4(std::uint32_t& out) {
    if (n_ - pos_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hex(s_[pos_ + i]);
      if (h < 0) return false;
      out = out * 16 + static_cast<std::uint32_t>(h);
    }
    pos_ += 4;
    return true;
  }

  // At a backslash.
  bool escape(std::string& out) {
    ++pos_;
    if (pos_ >= n_) return false;
    const char e = s_[pos_++];
    switch (e) {
      case '"':
      case '\\':
      case '/':
        out.push_back(e);
        return true;
      case 'b':
        out.push_back('\b');
        return true;
      case 'f':
        out.push_back('\f');
        return true;
      case 'n':
        out.push_back('\n');
        return true;
      case 'r':
        out.push_back('\r');
        return true;
      case 't':
        out.push_back('\t');
        return true;
      case 'u': {
        std::uint32_t cp = 0;
        if (!hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (n_ - pos_ < 2 || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') return false;
          pos_ += 2;
          std::uint32_t low = 0;
          if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        vantrel_runtime::append_utf8(out, cp);
        return true;
      }
      default:
        return false;
    }
  }

  // The length of the well-formed UTF-8 sequence at pos_ (lead byte >= 0x80), or 0.
  std::size_t utf8_length() const {
    const auto* p = reinterpret_cast<const unsigned char*>(s_) + pos_;
    const std::size_t left = n_ - pos_;
    const unsigned char b0 = p[0];
    auto cont = [&](std::size_t i) { return i < left && (p[i] & 0xC0) == 0x80; };
    if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
      if (left < 2) return 0;
      if (b0 == 0xE0 && p[1] < 0xA0) return 0;
      if (b0 == 0xED && p[1] > 0x9F) return 0;
      return cont(1) && cont(2) ? 3 : 0;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
      if (left < 2) return 0;
      if (b0 == 0xF0 && p[1] < 0x90) return 0;
      if (b0 == 0xF4 && p[1] > 0x8F) return 0;
      return cont(1) && cont(2) && cont(3) ? 4 : 0;
    }
    return 0;
  }

  const char* s_;
  std::size_t n_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::size_t max_depth_;
};

}  // namespace vantrel_runtime
