// Diagnostic text form, clearing, JSON form and enumeration lookup of the protocol messages, derived
// from the schema by one routine over the message descriptors (no per-message code), so a message
// added to the schema gets them by the same rules.
//
// The text form never carries secrets: lock passwords, unlock texts and typed code groups, tokens,
// keys and sealed or plaintext payloads are written as "[redacted]". A profile text carried whole
// (ProposedEdit's draft and base) is shown with the secrets inside it redacted, or redacted whole
// when it is not JSON.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "shared/runtime/error.h"

namespace vantrel_types::text_form {

inline constexpr std::string_view kRedacted = "[redacted]";

// One-line text form: `Name { field: value, ... }`, or the bare name for a field-less message.
std::string text_form(const google::protobuf::Message& message);

// The same content in the multi-line layout (four-space indentation, trailing commas).
std::string text_form_pretty(const google::protobuf::Message& message);

// Text form of one field of `message` (a oneof is reached through its first member's descriptor).
std::string field_text_form(const google::protobuf::Message& message,
                            const google::protobuf::FieldDescriptor* field);

// Text form of an enumeration-typed value: the value's text-form name when `number` is a value of
// `type`, else the number in decimal.
std::string enum_text_form(const google::protobuf::EnumDescriptor* type, int number);

// The text-form name of a schema value name: the enumeration's own upper-snake prefix removed, the rest
// in upper camel case ("EXEC_GATE_STATE_OS_TOO_OLD" of ExecGateState gives "OsTooOld").
std::string enum_value_text_name(const google::protobuf::EnumValueDescriptor* value);

// Upper camel case of a snake_case name ("time_window" gives "TimeWindow").
std::string upper_camel(std::string_view snake);

// Whether a field's value is a secret that no diagnostic text may show.
bool is_secret_field(const google::protobuf::FieldDescriptor* field);

// Resets every field to its default.
void clear(google::protobuf::Message& message);

// Exact, case-sensitive lookup of a schema value name.
std::optional<int> from_str_name(const google::protobuf::EnumDescriptor* type, std::string_view name);

// ---- JSON form (a subset of the messages and five enumerations) -----------------------------------

bool has_json_form(const google::protobuf::Descriptor* type);
bool has_json_form(const google::protobuf::EnumDescriptor* type);

// Keys are the schema's field names in declaration order, oneofs last as {"type": Member, "value": ...}
// or null. Fails for a message outside the subset.
vantrel_runtime::Result<nlohmann::ordered_json> to_json(const google::protobuf::Message& message);

// Reads the same form into `message` (cleared first). Absent keys keep their defaults; unknown keys are
// ignored. A value of the wrong shape fails with a text that names what was expected.
vantrel_runtime::Result<void> from_json(const nlohmann::json& json, google::protobuf::Message& message);

// An enumeration of the subset standing alone: its text-form name; reading takes the same name.
vantrel_runtime::Result<nlohmann::ordered_json> enum_to_json(const google::protobuf::EnumDescriptor* type,
                                                             int number);
vantrel_runtime::Result<int> enum_from_json(const nlohmann::json& json,
                                            const google::protobuf::EnumDescriptor* type);

}  // namespace vantrel_types::text_form
