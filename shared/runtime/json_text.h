// Writing JSON text by hand (log lines, small documents built without a JSON value): the one
// string escaper of the tree.
#pragma once

#include <charconv>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "shared/runtime/unicode.h"

namespace vantrel_runtime {

// Appends `text` as a JSON string literal: in double quotes, with \" \\ \n \r \t \b \f, \u00XX for
// the other control characters and DEL, and every ill-formed UTF-8 sequence replaced by U+FFFD (as
// sanitize_utf8 does), so the output is always valid JSON and valid UTF-8.
void append_json_string(std::string& out, std::string_view text);

namespace detail {
// Appends `text` quoted exactly as a JSON value's dump writes a string, without ASCII escaping:
// the quote, the backslash and the short escapes for newline, return, tab, backspace and form feed,
// the six-character escape for the other bytes below 0x20, everything else as it is. False, with
// nothing appended, when `text` is not valid UTF-8.
bool append_dump_string(std::string& out, std::string_view text);
}  // namespace detail

// Appends the text `value.dump(-1, ' ', false, error_handler_t::replace)` gives, byte for byte, at a
// fraction of its cost: valid strings are copied in runs and integers written with to_chars. What is
// rare in the answers (floating-point numbers, binary values, strings that are not valid UTF-8) is
// written by the dump itself.
template <class Json>
void append_json_value(std::string& out, const Json& value) {
  using Type = nlohmann::detail::value_t;
  auto dumped = [&out](const Json& v) { out += v.dump(-1, ' ', false, Json::error_handler_t::replace); };
  auto number = [&out](auto n) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out.append(digits, end);
  };
  auto string = [&](const typename Json::string_t& s) {
    if (!detail::append_dump_string(out, s)) dumped(Json(s));
  };
  switch (value.type()) {
    case Type::null:
      out += "null";
      return;
    case Type::boolean:
      out += value.template get<bool>() ? "true" : "false";
      return;
    case Type::number_integer:
      number(value.template get<typename Json::number_integer_t>());
      return;
    case Type::number_unsigned:
      number(value.template get<typename Json::number_unsigned_t>());
      return;
    case Type::string:
      string(*value.template get_ptr<const typename Json::string_t*>());
      return;
    case Type::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : *value.template get_ptr<const typename Json::array_t*>()) {
        if (!first) out.push_back(',');
        first = false;
        append_json_value(out, item);
      }
      out.push_back(']');
      return;
    }
    case Type::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : *value.template get_ptr<const typename Json::object_t*>()) {
        if (!first) out.push_back(',');
        first = false;
        string(key);
        out.push_back(':');
        append_json_value(out, item);
      }
      out.push_back('}');
      return;
    }
    default:
      dumped(value);
      return;
  }
}

template <class Json>
std::string json_value_text(const Json& value) {
  std::string out;
  append_json_value(out, value);
  return out;
}

// Whether every string of `value` (keys included) is valid UTF-8, as a strict dump needs; without
// writing any text.
template <class Json>
bool json_strings_valid_utf8(const Json& value) {
  using Type = nlohmann::detail::value_t;
  switch (value.type()) {
    case Type::string:
      return is_valid_utf8(*value.template get_ptr<const typename Json::string_t*>());
    case Type::array:
      for (const auto& item : *value.template get_ptr<const typename Json::array_t*>())
        if (!json_strings_valid_utf8(item)) return false;
      return true;
    case Type::object:
      for (const auto& [key, item] : *value.template get_ptr<const typename Json::object_t*>())
        if (!is_valid_utf8(key) || !json_strings_valid_utf8(item)) return false;
      return true;
    default:
      return true;
  }
}

}  // namespace vantrel_runtime
