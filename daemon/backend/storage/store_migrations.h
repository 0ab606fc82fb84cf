// The schema steps of profiles.json (version 3, three steps) and block_lists.json (version 1, one
// step), run on the parsed document before its rows are taken. None of them fails: a part of the
// document without the expected shape passes through unchanged and is then judged by the row reader.
//
// The profile steps retire two older forms of a Wi-Fi leaf (a leaf on the connected network's BSSID,
// and an on-network leaf identified by a gateway hash); both become an on-network leaf without network
// hashes and with a nickname.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/domain.h"
#include "shared/daemon_shared/migration.h"

namespace vantrel_daemon_backend::storage {

using Json = vantrel_daemon_shared::migration::Json;
using MigrationStep = vantrel_daemon_shared::migration::Step;

inline constexpr std::uint32_t kProfilesSchemaVersion = 3;
inline constexpr std::uint32_t kBlockListsSchemaVersion = 1;

// A bare array becomes {"schema_version": 1, key: array}; anything else is returned unchanged.
Json wrap_bare_array(Json value, std::string_view key);

std::expected<Json, std::string> wrap_profiles_v0_to_v1(Json document);
std::expected<Json, std::string> retire_bssid_leaves_v1_to_v2(Json document);
std::expected<Json, std::string> retire_gateway_hash_v2_to_v3(Json document);
std::expected<Json, std::string> wrap_block_lists_v0_to_v1(Json document);

// The ordered step lists handed to the migration runner.
std::span<const MigrationStep> profile_steps();
std::span<const MigrationStep> block_list_steps();

// Applies `leaf_rule` to every leaf condition object of an activation-expression value, through "and",
// "or" (their "expressions" arrays) and "not".
void for_each_condition(Json& expression, const std::function<void(Json& condition)>& leaf_rule);

// The on-network leaves of a profile's activation condition with their BSSID hashes as canonical
// lower-case hex texts, appended to `rows` as (nickname, hashes). A leaf with a malformed member is
// dropped whole (with a warning): a shrunken set would arm a network that stops matching in one room.
void collect_on_network_leaves(const vantrel_core::domain::Expr& expression,
                               std::vector<std::pair<std::string, std::vector<std::string>>>& rows);

}  // namespace vantrel_daemon_backend::storage
