#include "shared/runtime/json_text.h"

#include "shared/runtime/unicode.h"

namespace vantrel_runtime {

namespace {

// The escape of a byte that a JSON string cannot hold as it is: the quote, the backslash, the short
// forms of newline, return, tab, backspace and form feed, and \u00XX for the other control bytes.
void append_escape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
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
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    default: {
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, 6);
    }
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    // Copy the run of characters that need no escaping in one go.
    std::size_t run = i;
    while (run < text.size()) {
      auto c = static_cast<unsigned char>(text[run]);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x7F) break;
      ++run;
    }
    out.append(text.data() + i, run - i);
    i = run;
    if (i >= text.size()) break;
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      std::size_t start = i;
      char32_t cp = decode_utf8_at(text, i);
      if (cp == 0xFFFD && text.substr(start, i - start) != kReplacementUtf8) {
        out += kReplacementUtf8;
      } else {
        out.append(text.data() + start, i - start);
      }
      continue;
    }
    append_escape(out, c);
    ++i;
  }
  out.push_back('"');
}

namespace detail {

bool append_dump_string(std::string& out, std::string_view text) {
  const std::size_t mark = out.size();
  out.push_back('"');
  std::size_t i = 0;
  bool wide = false;  // a byte of 0x80 or more was copied: the whole text is checked once at the end
  while (i < text.size()) {
    std::size_t run = i;
    while (run < text.size()) {
      auto c = static_cast<unsigned char>(text[run]);
      if (c < 0x20 || c == '"' || c == '\\') break;
      wide |= c >= 0x80;
      ++run;
    }
    out.append(text.data() + i, run - i);
    i = run;
    if (i >= text.size()) break;
    auto c = static_cast<unsigned char>(text[i]);
    append_escape(out, c);
    ++i;
  }
  if (wide && !is_valid_utf8(text)) {
    out.resize(mark);
    return false;
  }
  out.push_back('"');
  return true;
}

}  // namespace detail

}  // namespace vantrel_runtime
