#include "shared/runtime/strict_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>

#include "shared/runtime/unicode.h"

namespace vantrel_runtime {
namespace {

// A parser over bytes that keeps the open arrays and objects on a stack of its own (see
// parse_document), so that its use of the call stack does not grow with the depth of the input.
class Parser {
 public:
  Parser(std::string_view text, const ParseOptions& options)
      : text_(text), options_(options), max_depth_(std::min(options.max_depth, kMaxAllowedDepth)) {}

  // Hands the elements of the array under the top-level object's `key` to `element` instead of
  // keeping them (see parse_strict_rows).
  void stream_rows(std::string_view key, const std::function<bool(Json&&)>& element) {
    rows_key_ = key;
    rows_ = &element;
  }

  Result<Json> run() {
    Json value;
    if (!parse_document(value)) return std::unexpected(std::move(*error_));
    skip_ws();
    if (pos_ < text_.size()) {
      error_at("trailing characters", pos_);
      return std::unexpected(std::move(*error_));
    }
    return value;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(text_[pos_]); }

  void skip_ws() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++pos_;
      } else {
        break;
      }
    }
  }

  // Error pointing at the byte at `offset` (1-based column of that byte).
  bool error_at(std::string_view what, std::size_t offset) {
    set_error(what, offset, true);
    return false;
  }
  // Error at the end of the input (column = bytes consumed on the last line).
  bool error_eof(std::string_view what) {
    set_error(what, text_.size(), false);
    return false;
  }
  // The message stays bare (callers show and compare it); the position goes to Error::where for logs.
  void set_error(std::string_view what, std::size_t offset, bool on_byte) {
    error_ = Error(std::string(what));
    if (options_.with_position) {
      offset = std::min(offset, text_.size());
      std::size_t line = 1;
      std::size_t line_start = 0;
      for (std::size_t i = 0; i < offset; ++i) {
        if (text_[i] == '\n') {
          ++line;
          line_start = i + 1;
        }
      }
      std::size_t column = offset - line_start + (on_byte ? 1 : 0);
      error_->where = " at line " + std::to_string(line) + " column " + std::to_string(column);
    }
  }

  // One array or object being read: the containers around the value being read, outermost first.
  struct Open {
    Json value;       // the array or object so far
    bool streamed;    // the array's elements go to rows_ instead of into `value`
    bool replaces;    // the object already holds `key` (a repeat the options allow)
    std::string key;  // the object's key whose value is being read
  };

  // Reads the value at pos_ into `out`. The containers open around the value being read are kept on
  // a stack on the heap, not on the call stack, so the depth is bounded by max_depth alone: deep input
  // is refused at the same place with the same words on any thread.
  bool parse_document(Json& out) {
    std::vector<Open> open;
    Json value;
    // True when the next array opened is the streamed one (its key was just read at the top level).
    bool stream_next = false;
    while (true) {
      // A value is expected at pos_.
      skip_ws();
      if (at_end()) return error_eof("EOF while parsing a value");
      bool complete = true;
      switch (peek()) {
        case 'n':
          if (!parse_ident("null")) return false;
          value = nullptr;
          break;
        case 't':
          if (!parse_ident("true")) return false;
          value = true;
          break;
        case 'f':
          if (!parse_ident("false")) return false;
          value = false;
          break;
        case '"': {
          std::string s;
          if (!parse_string(s)) return false;
          value = std::move(s);
          break;
        }
        case '[':
        case '{': {
          const bool array = peek() == '[';
          if (open.size() + 1 > max_depth_) return error_at("recursion limit exceeded", pos_);
          ++pos_;
          open.push_back(Open{array ? Json::array() : Json::object(), array && stream_next, false, {}});
          skip_ws();
          if (array) {
            if (at_end()) return error_eof("EOF while parsing a list");
            if (peek() == ']') {
              ++pos_;
              value = std::move(open.back().value);
              open.pop_back();
            } else {
              complete = false;  // its first element follows
            }
          } else {
            if (at_end()) return error_eof("EOF while parsing an object");
            if (peek() == '}') {
              ++pos_;
              value = std::move(open.back().value);
              open.pop_back();
            } else {
              if (!parse_key(open.back())) return false;
              complete = false;  // the key's value follows
            }
          }
          break;
        }
        default:
          if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
            if (!parse_number(value)) return false;
            break;
          }
          return error_at("expected value", pos_);
      }
      stream_next = false;
      // Hands each whole value to the container around it, closing those that end here, until one
      // expects another value.
      while (complete) {
        if (open.empty()) {
          out = std::move(value);
          return true;
        }
        Open& top = open.back();
        if (top.value.is_array()) {
          if (top.streamed) {
            if (!(*rows_)(std::move(value))) {
              error_ = Error(std::string(kRowsStoppedText));
              return false;
            }
          } else {
            top.value.get_ref<Json::array_t&>().push_back(std::move(value));
          }
          skip_ws();
          if (at_end()) return error_eof("EOF while parsing a list");
          if (peek() == ']') {
            ++pos_;
            value = std::move(top.value);
            open.pop_back();
            continue;
          }
          if (peek() != ',') return error_at("expected `,` or `]`", pos_);
          ++pos_;
          skip_ws();
          if (!at_end() && peek() == ']') return error_at("trailing comma", pos_);
          complete = false;
        } else {
          auto& object = top.value.get_ref<Json::object_t&>();
          if (top.replaces) {
            object.find(top.key)->second = std::move(value);
          } else {
            object.emplace_hint(object.end(), std::move(top.key), std::move(value));
          }
          skip_ws();
          if (at_end()) return error_eof("EOF while parsing an object");
          if (peek() == '}') {
            ++pos_;
            value = std::move(top.value);
            open.pop_back();
            continue;
          }
          if (peek() != ',') return error_at("expected `,` or `}`", pos_);
          ++pos_;
          skip_ws();
          if (!at_end() && peek() == '}') return error_at("trailing comma", pos_);
          if (!parse_key(top)) return false;
          complete = false;
        }
      }
      // The rows' array is the value of `rows_key_` in the top-level object.
      if (rows_ != nullptr && open.size() == 1 && !open.back().value.is_array() &&
          open.back().key == rows_key_) {
        skip_ws();
        stream_next = !at_end() && peek() == '[';
      }
    }
  }

  // Reads an object's key and the colon after it into `object` (pos_ past the opening brace or the
  // comma, white space skipped).
  bool parse_key(Open& object) {
    if (at_end()) return error_eof("EOF while parsing an object");
    if (peek() != '"') return error_at("key must be a string", pos_);
    std::string& key = object.key;
    key.clear();
    if (!parse_string(key)) return false;
    std::size_t key_end = pos_ - 1;  // the closing quote
    const auto& members = object.value.get_ref<const Json::object_t&>();
    // Keys mostly come in ascending order (our writers sort them): one after the last key is new.
    const bool repeated =
        !members.empty() && !(std::prev(members.end())->first < key) && members.find(key) != members.end();
    if (repeated && options_.reject_duplicate_keys) return error_at(duplicate_field_text(key), key_end);
    skip_ws();
    if (at_end()) return error_eof("EOF while parsing an object");
    if (peek() != ':') return error_at("expected `:`", pos_);
    ++pos_;
    object.replaces = repeated;
    return true;
  }

  bool parse_ident(std::string_view word) {
    for (char c : word) {
      if (at_end()) return error_eof("EOF while parsing a value");
      if (text_[pos_] != c) return error_at("expected ident", pos_);
      ++pos_;
    }
    return true;
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads four hex digits at pos_ (after "\u").
  bool parse_hex4(std::uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return error_eof("unexpected end of hex escape");
      int h = hex_value(text_[pos_]);
      if (h < 0) return error_at("invalid escape", pos_);
      out = out * 16 + static_cast<std::uint32_t>(h);
      ++pos_;
    }
    return true;
  }

  // Length of the well-formed UTF-8 sequence starting at pos_ (lead byte >= 0x80), or 0.
  std::size_t utf8_sequence_length() const {
    const auto* p = reinterpret_cast<const unsigned char*>(text_.data()) + pos_;
    std::size_t left = text_.size() - pos_;
    unsigned char b0 = p[0];
    auto cont = [&](std::size_t i) { return i < left && (p[i] & 0xC0) == 0x80; };
    if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
      if (left < 2) return 0;
      unsigned char b1 = p[1];
      if (b0 == 0xE0 && b1 < 0xA0) return 0;  // overlong
      if (b0 == 0xED && b1 > 0x9F) return 0;  // surrogate
      return cont(1) && cont(2) ? 3 : 0;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
      if (left < 2) return 0;
      unsigned char b1 = p[1];
      if (b0 == 0xF0 && b1 < 0x90) return 0;  // overlong
      if (b0 == 0xF4 && b1 > 0x8F) return 0;  // above U+10FFFF
      return cont(1) && cont(2) && cont(3) ? 4 : 0;
    }
    return 0;
  }

  bool parse_string(std::string& out) {
    ++pos_;  // opening quote
    while (true) {
      // Copy a run of plain bytes at once.
      std::size_t run = pos_;
      while (run < text_.size()) {
        unsigned char c = static_cast<unsigned char>(text_[run]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++run;
      }
      out.append(text_.data() + pos_, run - pos_);
      pos_ = run;
      if (at_end()) return error_eof("EOF while parsing a string");
      unsigned char c = peek();
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) {
        return error_at("control character (\\u0000-\\u001F) found while parsing a string", pos_);
      }
      if (c >= 0x80) {
        std::size_t n = utf8_sequence_length();
        if (n == 0) return error_at("invalid unicode code point", pos_);
        out.append(text_.data() + pos_, n);
        pos_ += n;
        continue;
      }
      // Escape.
      ++pos_;
      if (at_end()) return error_eof("EOF while parsing a string");
      char e = text_[pos_];
      ++pos_;
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          std::size_t escape_start = pos_ - 2;
          std::uint32_t cp;
          if (!parse_hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return error_at("lone leading surrogate in hex escape", escape_start);
          }
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (at_end()) return error_eof("EOF while parsing a string");
            if (text_[pos_] != '\\') return error_at("lone leading surrogate in hex escape", escape_start);
            if (pos_ + 1 >= text_.size()) return error_eof("EOF while parsing a string");
            if (text_[pos_ + 1] != 'u') return error_at("lone leading surrogate in hex escape", escape_start);
            pos_ += 2;
            std::uint32_t low;
            if (!parse_hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) {
              return error_at("lone leading surrogate in hex escape", escape_start);
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          vantrel_runtime::append_utf8(out, cp);
          break;
        }
        default:
          return error_at("invalid escape", pos_ - 1);
      }
    }
  }

  bool is_digit_at(std::size_t i) const { return i < text_.size() && text_[i] >= '0' && text_[i] <= '9'; }

  bool parse_number(Json& out) {
    std::size_t start = pos_;
    bool negative = false;
    if (text_[pos_] == '-') {
      negative = true;
      ++pos_;
    }
    if (at_end()) return error_eof("EOF while parsing a value");
    if (!is_digit_at(pos_)) return error_at("invalid number", pos_);
    // Integer part.
    std::size_t int_start = pos_;
    if (text_[pos_] == '0') {
      ++pos_;
      if (is_digit_at(pos_)) return error_at("invalid number", pos_);
    } else {
      while (is_digit_at(pos_)) ++pos_;
    }
    std::size_t int_end = pos_;
    bool is_float = false;
    if (!at_end() && text_[pos_] == '.') {
      is_float = true;
      ++pos_;
      if (at_end()) return error_eof("EOF while parsing a value");
      if (!is_digit_at(pos_)) return error_at("invalid number", pos_);
      while (is_digit_at(pos_)) ++pos_;
    }
    if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      is_float = true;
      ++pos_;
      if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (at_end()) return error_eof("EOF while parsing a value");
      if (!is_digit_at(pos_)) return error_at("invalid number", pos_);
      while (is_digit_at(pos_)) ++pos_;
    }
    if (!is_float) {
      std::uint64_t magnitude = 0;
      bool overflow = false;
      for (std::size_t i = int_start; i < int_end; ++i) {
        std::uint64_t d = static_cast<std::uint64_t>(text_[i] - '0');
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
          overflow = true;
          break;
        }
        magnitude = magnitude * 10 + d;
      }
      if (!overflow) {
        if (!negative) {
          out = magnitude;
          return true;
        }
        // "-0" is a float (-0.0), as is anything below i64's range.
        constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
        if (magnitude != 0 && magnitude <= kMinMagnitude) {
          out = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                           : -static_cast<std::int64_t>(magnitude);
          return true;
        }
      }
      // Falls through to a float for -0 and for integers beyond 64 bits.
    }
    double value = 0;
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
      if (magnitude_exponent(start, pos_) > 0) return error_at("number out of range", start);
      value = negative ? -0.0 : 0.0;  // underflow rounds to zero
    } else if (ec != std::errc() || ptr != last) {
      return error_at("invalid number", start);
    }
    if (!std::isfinite(value)) return error_at("number out of range", start);
    out = value;
    return true;
  }

  // Rough decimal magnitude of the number text in [begin, end): > 0 means |x| >= 1.
  long long magnitude_exponent(std::size_t begin, std::size_t end) const {
    std::size_t i = begin;
    if (text_[i] == '-') ++i;
    long long int_digits = 0;
    bool seen_nonzero = false;
    long long leading_fraction_zeros = 0;
    for (; i < end && text_[i] >= '0' && text_[i] <= '9'; ++i) {
      if (text_[i] != '0') seen_nonzero = true;
      if (seen_nonzero) ++int_digits;
    }
    if (i < end && text_[i] == '.') {
      ++i;
      for (; i < end && text_[i] >= '0' && text_[i] <= '9'; ++i) {
        if (!seen_nonzero && text_[i] == '0') {
          ++leading_fraction_zeros;
        } else {
          seen_nonzero = true;
        }
      }
    }
    if (!seen_nonzero) return 0;
    long long exponent = 0;
    if (i < end && (text_[i] == 'e' || text_[i] == 'E')) {
      ++i;
      bool neg = false;
      if (i < end && (text_[i] == '+' || text_[i] == '-')) neg = text_[i++] == '-';
      for (; i < end; ++i) {
        exponent = std::min<long long>(exponent * 10 + (text_[i] - '0'), 1'000'000'000LL);
      }
      if (neg) exponent = -exponent;
    }
    return (int_digits > 0 ? int_digits : -leading_fraction_zeros) + exponent;
  }

  std::string_view text_;
  const ParseOptions& options_;
  std::size_t max_depth_;
  std::size_t pos_ = 0;
  std::optional<Error> error_;
  std::string_view rows_key_;
  const std::function<bool(Json&&)>* rows_ = nullptr;
};

// Shortest round-trip digits of a double in the style that number-to-text libraries with
// "ryu" formatting use: plain decimals for moderate exponents ("1.5", "100.0", "0.001"),
// scientific otherwise ("1e20", "1.5e-7").
std::string format_float(double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc()) return "NaN";
  std::string sci(buf, end);
  bool negative = false;
  std::size_t i = 0;
  if (sci[0] == '-') {
    negative = true;
    i = 1;
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (std::size_t k = i; k < e; ++k) {
    if (sci[k] != '.') digits.push_back(sci[k]);
  }
  int exp10 = std::stoi(sci.substr(e + 1));
  // Strip trailing zeros of the mantissa (to_chars gives shortest, but "0e+00" for zero).
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int length = static_cast<int>(digits.size());
  int k = exp10 - (length - 1);  // value = digits * 10^k
  int kk = length + k;           // position of the decimal point
  std::string out = negative ? "-" : "";
  if (digits == "0") return out + "0.0";
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits.substr(0, 1);
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string one_of(std::span<const std::string_view> names) {
  auto tick = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (names.size() == 1) return tick(names[0]);
  if (names.size() == 2) return tick(names[0]) + " or " + tick(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += tick(names[i]);
  }
  return out;
}

}  // namespace

// Quotes a string the way error texts show it: in double quotes with \", \\, \n, \r, \t, \0 and
// \u{..} escapes for other control characters.
std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  out += '"';
  return out;
}

Result<Json> parse_strict(std::string_view text, const ParseOptions& options) {
  return Parser(text, options).run();
}

Result<Json> parse_strict_rows(std::string_view text, std::string_view key,
                               const std::function<bool(Json&&)>& element, const ParseOptions& options) {
  Parser parser(text, options);
  parser.stream_rows(key, element);
  return parser.run();
}

std::string dump_json(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

std::string describe_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + format_float(value.get<double>()) + "`";
    case Json::value_t::string:
      return "string " + debug_quote(value.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "byte array";
    case Json::value_t::discarded:
      return "discarded value";
  }
  return "value";
}

std::string invalid_type_text(const Json& value, std::string_view expected) {
  return "invalid type: " + describe_value(value) + ", expected " + std::string(expected);
}

std::string invalid_value_text(const Json& value, std::string_view expected) {
  return "invalid value: " + describe_value(value) + ", expected " + std::string(expected);
}

std::string missing_field_text(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}

std::string duplicate_field_text(std::string_view key) {
  return "duplicate field `" + std::string(key) + "`";
}

std::string unknown_variant_text(std::string_view variant, std::span<const std::string_view> expected) {
  std::string out = "unknown variant `" + std::string(variant) + "`, ";
  return out + (expected.empty() ? "there are no variants" : "expected " + one_of(expected));
}

std::string unknown_field_text(std::string_view field, std::span<const std::string_view> expected) {
  std::string out = "unknown field `" + std::string(field) + "`, ";
  return out + (expected.empty() ? "there are no fields" : "expected " + one_of(expected));
}

namespace json_detail {

Result<std::uint64_t> read_unsigned(const Json& value, std::uint64_t max, std::string_view expected) {
  if (value.is_number_unsigned()) {
    std::uint64_t u = value.get<std::uint64_t>();
    if (u > max) return vantrel_runtime::fail(invalid_value_text(value, expected));
    return u;
  }
  if (value.is_number_integer()) {  // signed storage (hand-built trees hold non-negative ones too)
    std::int64_t i = value.get<std::int64_t>();
    if (i < 0 || static_cast<std::uint64_t>(i) > max)
      return vantrel_runtime::fail(invalid_value_text(value, expected));
    return static_cast<std::uint64_t>(i);
  }
  return vantrel_runtime::fail(invalid_type_text(value, expected));
}

Result<std::int64_t> read_signed(const Json& value, std::int64_t min, std::int64_t max,
                                 std::string_view expected) {
  if (value.is_number_unsigned()) {
    std::uint64_t u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(max))
      return vantrel_runtime::fail(invalid_value_text(value, expected));
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) {
    std::int64_t i = value.get<std::int64_t>();
    if (i < min || i > max) return vantrel_runtime::fail(invalid_value_text(value, expected));
    return i;
  }
  return vantrel_runtime::fail(invalid_type_text(value, expected));
}

}  // namespace json_detail

Result<bool> JsonRead<bool>::read(const Json& value) {
  if (!value.is_boolean()) return vantrel_runtime::fail(invalid_type_text(value, "a boolean"));
  return value.get<bool>();
}

Result<std::string> JsonRead<std::string>::read(const Json& value) {
  if (!value.is_string()) return vantrel_runtime::fail(invalid_type_text(value, "a string"));
  return value.get<std::string>();
}

Result<double> JsonRead<double>::read(const Json& value) {
  if (!value.is_number()) return vantrel_runtime::fail(invalid_type_text(value, "f64"));
  return value.get<double>();
}

Result<float> JsonRead<float>::read(const Json& value) {
  if (!value.is_number()) return vantrel_runtime::fail(invalid_type_text(value, "f32"));
  return static_cast<float>(value.get<double>());
}

ObjectReader::ObjectReader(const Json& value, std::string_view expecting) {
  if (value.is_object()) {
    object_ = &value;
  } else {
    error_ = Error(invalid_type_text(value, expecting));
  }
}

ObjectReader ObjectReader::parse(std::string_view text, std::string_view expecting,
                                 const ParseOptions& options) {
  auto parsed = parse_strict(text, options);
  if (!parsed) {
    static const Json kNull;
    ObjectReader reader(kNull, expecting);
    reader.error_ = std::move(parsed).error();
    return reader;
  }
  auto owned = std::make_shared<const Json>(std::move(*parsed));
  ObjectReader reader(*owned, expecting);
  reader.owned_ = std::move(owned);
  return reader;
}

Result<void> ObjectReader::finish() const {
  if (error_) return std::unexpected(*error_);
  return {};
}

void ObjectReader::fail(std::string message) {
  if (!error_) error_ = Error(std::move(message));
}

const Json* ObjectReader::find(const Key& key) {
  if (!ok()) return nullptr;
  const auto& object = object_->get_ref<const Json::object_t&>();
  const Json* found = nullptr;
  auto it = object.find(key.name);
  if (it != object.end()) found = &it->second;
  for (std::string_view alias : key.aliases) {
    auto a = object.find(alias);
    if (a == object.end()) continue;
    if (found != nullptr) {
      fail(duplicate_field_text(key.name));
      return nullptr;
    }
    found = &a->second;
  }
  return found;
}

std::size_t ObjectReader::required_variant(const Key& key, std::span<const std::string_view> names,
                                           std::string_view expecting) {
  const Json* v = find(key);
  if (!ok()) return 0;
  if (v == nullptr) {
    fail(missing_field_text(key.name));
    return 0;
  }
  auto r = read_variant(*v, names, expecting);
  if (!r) {
    fail(std::move(r).error().message);
    return 0;
  }
  return *r;
}

void ObjectReader::deny_unknown_fields(std::span<const std::string_view> known) {
  if (!ok()) return;
  for (const auto& [k, v] : object_->get_ref<const Json::object_t&>()) {
    if (std::find(known.begin(), known.end(), std::string_view(k)) == known.end()) {
      fail(unknown_field_text(k, known));
      return;
    }
  }
}

Result<std::size_t> read_variant(const Json& value, std::span<const std::string_view> names,
                                 std::string_view expecting) {
  if (!value.is_string()) return vantrel_runtime::fail(invalid_type_text(value, expecting));
  const auto& s = value.get_ref<const std::string&>();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == s) return i;
  }
  return vantrel_runtime::fail(unknown_variant_text(s, names));
}

}  // namespace vantrel_runtime
