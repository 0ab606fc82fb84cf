// Argument decoding of the command frame: each declared argument is read from the member of the
// argument object under its camelCase key and checked against its kind. The first argument that
// fails ends the call with the frame's error text; later arguments are not read.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "ui/commands/dispatch/command_table.h"

namespace vantrel_ui_commands {

// What the page sent as the arguments of a call: a JSON value, or a raw byte payload.
struct InvokeBody {
  std::optional<nlohmann::json> json;
  std::string bytes;

  static InvokeBody of_json(nlohmann::json value) { return InvokeBody{std::move(value), {}}; }
  static InvokeBody of_bytes(std::string raw) { return InvokeBody{std::nullopt, std::move(raw)}; }
  bool is_raw() const { return !json.has_value(); }
};

// "invalid args `{key}` for command `{name}`: {reason}".
std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason);
std::string missing_key_reason(std::string_view command, std::string_view key);
std::string bytes_payload_reason(std::string_view command, std::string_view key);

// The JSON reader's reason for a value that does not fit `arg`, or nothing when it fits:
// "invalid type: {what}, expected {kind}" or "invalid value: {what}, expected {kind}".
std::optional<std::string> kind_mismatch(const ArgSpec& arg, const nlohmann::json& value);

// The decoded arguments: a JSON object holding exactly the declared arguments that are present,
// each already checked against its kind (absent optional arguments, and null ones, left out).
using DecodedArgs = nlohmann::json;

// Decodes the arguments of `command` from `body` in declared order; the error is the full text the
// page receives.
std::expected<DecodedArgs, std::string> decode_args(const CommandSpec& command, const InvokeBody& body);

}  // namespace vantrel_ui_commands
