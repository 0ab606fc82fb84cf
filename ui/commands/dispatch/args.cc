#include "ui/commands/dispatch/args.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace vantrel_ui_commands {
namespace {

using nlohmann::json;

std::string number_text(const json& v) {
  return v.dump();
}

// How the JSON reader names a value it did not expect.
std::string unexpected(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean `" + v.dump() + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + number_text(v) + "`";
    case json::value_t::number_float:
      return "floating point `" + number_text(v) + "`";
    case json::value_t::string:
      return "string " + v.dump();
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string_view expected_text(ArgKind kind) {
  switch (kind) {
    case ArgKind::kString:
      return "a string";
    case ArgKind::kBool:
      return "a boolean";
    case ArgKind::kU32:
      return "u32";
    case ArgKind::kU64:
      return "u64";
    case ArgKind::kI32:
      return "i32";
    case ArgKind::kI64:
      return "i64";
    case ArgKind::kNumber:
      return "f64";
    case ArgKind::kStringList:
      return "a sequence";
    case ArgKind::kObject:
      return "a map";
  }
  return "a value";
}

std::string invalid_type(const json& v, std::string_view expected) {
  return "invalid type: " + unexpected(v) + ", expected " + std::string(expected);
}
std::string invalid_value(const json& v, std::string_view expected) {
  return "invalid value: " + unexpected(v) + ", expected " + std::string(expected);
}

// An integer value against [lo, hi]; fractions are of the wrong type, integers outside the range
// of the wrong value.
std::optional<std::string> check_integer(const json& v, ArgKind kind, std::int64_t lo, std::uint64_t hi) {
  auto expected = expected_text(kind);
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > hi) return invalid_value(v, expected);
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < lo || (n >= 0 && static_cast<std::uint64_t>(n) > hi)) return invalid_value(v, expected);
    return std::nullopt;
  }
  return invalid_type(v, expected);
}

std::string one_of_text(const std::vector<std::string_view>& values) {
  std::string out;
  if (values.size() == 1) return "`" + std::string(values[0]) + "`";
  if (values.size() == 2) return "`" + std::string(values[0]) + "` or `" + std::string(values[1]) + "`";
  out = "one of ";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += "`" + std::string(values[i]) + "`";
  }
  return out;
}

}  // namespace

std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason) {
  std::string out = "invalid args `";
  out.append(key).append("` for command `").append(command).append("`: ").append(reason);
  return out;
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
  std::string out = "command ";
  out.append(command).append(" missing required key ").append(key);
  return out;
}

std::string bytes_payload_reason(std::string_view command, std::string_view key) {
  std::string out = "command ";
  out.append(command)
      .append(" expected a value for key ")
      .append(key)
      .append(" but the IPC call used a bytes payload");
  return out;
}

std::optional<std::string> kind_mismatch(const ArgSpec& arg, const json& v) {
  auto expected = expected_text(arg.kind);
  switch (arg.kind) {
    case ArgKind::kString:
      if (!v.is_string()) return invalid_type(v, expected);
      if (!arg.one_of.empty()) {
        const auto& s = v.get_ref<const std::string&>();
        for (auto allowed : arg.one_of)
          if (s == allowed) return std::nullopt;
        return "unknown variant `" + s + "`, expected " + one_of_text(arg.one_of);
      }
      return std::nullopt;
    case ArgKind::kBool:
      if (!v.is_boolean()) return invalid_type(v, expected);
      return std::nullopt;
    case ArgKind::kU32:
      return check_integer(v, arg.kind, 0, std::numeric_limits<std::uint32_t>::max());
    case ArgKind::kU64:
      return check_integer(v, arg.kind, 0, std::numeric_limits<std::uint64_t>::max());
    case ArgKind::kI32:
      return check_integer(v, arg.kind, std::numeric_limits<std::int32_t>::min(),
                           std::numeric_limits<std::int32_t>::max());
    case ArgKind::kI64:
      return check_integer(v, arg.kind, std::numeric_limits<std::int64_t>::min(),
                           std::numeric_limits<std::int64_t>::max());
    case ArgKind::kNumber:
      if (!v.is_number()) return invalid_type(v, expected);
      return std::nullopt;
    case ArgKind::kStringList:
      if (!v.is_array()) return invalid_type(v, expected);
      for (const auto& element : v)
        if (!element.is_string()) return invalid_type(element, "a string");
      return std::nullopt;
    case ArgKind::kObject:
      // A record may come as an object keyed by field name or as an array of its fields in order;
      // the fields themselves are checked by the command that owns the record.
      if (!v.is_object() && !v.is_array()) return invalid_type(v, expected);
      return std::nullopt;
  }
  return std::nullopt;
}

std::expected<DecodedArgs, std::string> decode_args(const CommandSpec& command, const InvokeBody& body) {
  DecodedArgs out = json::object();
  for (const auto& arg : command.args) {
    if (body.is_raw())
      return std::unexpected(
          invalid_args(command.name, arg.key, bytes_payload_reason(command.name, arg.key)));
    const json* value = nullptr;
    if (body.json->is_object()) {
      auto it = body.json->find(arg.key);
      if (it != body.json->end()) value = &*it;
    }
    if (value == nullptr || (arg.optional && value->is_null())) {
      if (arg.optional) continue;
      return std::unexpected(invalid_args(command.name, arg.key, missing_key_reason(command.name, arg.key)));
    }
    if (auto reason = kind_mismatch(arg, *value))
      return std::unexpected(invalid_args(command.name, arg.key, *reason));
    out[std::string(arg.key)] = *value;
  }
  return out;
}

}  // namespace vantrel_ui_commands
