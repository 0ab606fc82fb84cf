// The conversions between the page's profile records and the protocol's: rules, locks, the
// activation-condition tree and whole profiles, and the page's JSON field readers. Pure functions,
// no state.
//
// Towards the page nothing fails: pieces that cannot be shown are left out. Towards the daemon a bad
// activation condition and a lock that would convert to no lock are refused with a sentence the
// page shows; everything else that cannot be carried (icons, empty origins) is dropped.
//
// The page never receives a stored lock password: a password lock is shown as
// {"type": "password", "password_set": true}, and a password lock sent back without `password` keeps
// the password already stored (see keep_stored_password).
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "conditions.pb.h"
#include "core/domain.h"
#include "locks.pb.h"
#include "profiles.pb.h"

namespace vantrel_ui_commands::conversions {

using nlohmann::json;
// The records written for the page, their keys in their field order.
using nlohmann::ordered_json;
template <class T>
using Outcome = std::expected<T, std::string>;

// Condition trees deeper than the system takes in anywhere are refused on reading, before the daemon
// would refuse them.
inline constexpr int kMaxConditionDepth = vantrel_core::domain::kMaxConditionNesting;

// ---- Page JSON field readers ----------------------------------------------------------------------

std::optional<std::string> ui_str_field(const json& value, std::string_view key,
                                        std::string_view second = {});
std::optional<std::uint32_t> ui_u32_field(const json& value, std::string_view key, std::string_view second);
std::vector<std::uint32_t> ui_u32_list(const json& value, std::string_view key);
std::optional<std::uint32_t> leading_hour(std::string_view time);

// ---- Page records ---------------------------------------------------------------------------------

// Reads the page's record of `struct_name` from an object or from an array of its values in field
// order, checking every field as the record declares it; the first fault is the reader's text
// ("missing field `name`", "invalid type: string \"x\", expected u32", "... expected struct LockData").
Outcome<json> read_rules_data(const json& value);
Outcome<json> read_lock_data(const json& value);
Outcome<json> read_icon_data(const json& value);
Outcome<json> read_create_profile_data(const json& value);
Outcome<json> read_update_profile_data(const json& value);
Outcome<json> read_update_block_list(const json& value);

// The text a free-form JSON setting is stored as: none for no value, null, or a text that trims to
// nothing or to "null".
std::optional<std::string> value_to_opt_json_string(const json* value);

// ---- Conditions -----------------------------------------------------------------------------------

json expr_to_ui_value(const vantrel_daemon_protobuf::ConditionExpression& expr);
std::string expr_to_ui_json(const vantrel_daemon_protobuf::ConditionExpression& expr);
// No condition for an absent or blank text; the expression; or the refusal.
Outcome<std::optional<vantrel_daemon_protobuf::ConditionExpression>> string_to_condition_expression(
    const std::optional<std::string>& text);

// ---- Locks ----------------------------------------------------------------------------------------

// The page's LockData of a stored lock (password withheld), or nothing.
std::optional<ordered_json> proto_lock_to_data(const vantrel_daemon_protobuf::Lock* lock);
// The protocol lock of the page's (already read) LockData; a lock that would convert to no lock is
// refused: an unknown type word, a timer without its duration, a time range without its ends, a
// password lock without a password.
Outcome<vantrel_daemon_protobuf::Lock> lock_data_to_lock(const json& lock_data);
// The same, written as the lock hand-off text.
Outcome<std::string> lock_data_to_proto(const json& lock_data);
// A password lock sent back without `password` (the redacted form) gets the stored one when the stored
// lock is a password lock: the daemon's hash of it, which the daemon takes as the lock unchanged.
// Otherwise the data is returned as it is.
json keep_stored_password(json lock_data, const vantrel_daemon_protobuf::Lock* stored);
std::optional<std::string> time_range_point(const std::optional<std::string>& text,
                                            std::optional<std::uint32_t> hour);

// ---- Rules and profiles ---------------------------------------------------------------------------

ordered_json rules_to_data(const vantrel_daemon_protobuf::Rules& rules);
vantrel_daemon_protobuf::Rules rules_data_to_proto(const json& rules_data);
ordered_json profile_to_data(const vantrel_daemon_protobuf::Profile& profile);

}  // namespace vantrel_ui_commands::conversions
