// The block-strictness preferences (block_strictness.json, schema version 2) and the rule that, while
// a profile is locked, they may only be made stricter.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "shared/runtime/error.h"

namespace vantrel_daemon_backend::block_strictness {

inline constexpr std::uint32_t kSchemaVersion = 2;

struct BlockStrictnessPreferences {
  bool block_unsupported_browsers = false;        // close browsers that lack the extension
  std::uint32_t extension_reenable_seconds = 60;  // grace period for re-enabling a disabled extension
  bool block_embedded_content = false;
  bool require_incognito_access = true;
  bool operator==(const BlockStrictnessPreferences&) const = default;
};

// What the daemon runs on when the stored preferences cannot be read while a profile is locked: every
// switch at its strict end and the shortest grace period, so a damaged file never loosens a lock.
BlockStrictnessPreferences strictest();

// The stored preferences, the defaults for an absent file, or the load error ("not valid JSON: ...",
// "stored schema_version 3 is newer than supported 2", ...). An unreadable file is logged
// "fail-closed" and a copy kept.
vantrel_runtime::Result<BlockStrictnessPreferences> load_block_strictness_preferences();
// The decoder the loader runs on the file's text.
vantrel_runtime::Result<BlockStrictnessPreferences> decode_block_strictness_preferences(
    std::string_view text);
// The value to run on at start-up: the stored one, else the defaults, except that an unreadable file
// while `any_profile_locked` gives `strictest()`.
BlockStrictnessPreferences start_up_preferences(bool any_profile_locked);
// Inside the span "block_strictness.save".
vantrel_runtime::Result<void> save_block_strictness_preferences(
    const BlockStrictnessPreferences& preferences);

// The keys of the settings `proposed` loosens against `current`, in the order
// "block_unsupported_browsers", "require_incognito_access", "block_embedded_content",
// "extension_reenable_seconds".
std::vector<std::string> loosened_by(const BlockStrictnessPreferences& current,
                                     const BlockStrictnessPreferences& proposed);
// "A profile is locked, so block strictness settings can only be made stricter until it is unlocked.
// This change would loosen: <labels joined by ", ">."
std::string locked_loosening_refusal(const std::vector<std::string>& keys);

// The migration step 1 to 2: closing unprotected browsers becomes opt-in.
std::expected<nlohmann::json, std::string> closing_unprotected_browsers_becomes_opt_in_v1_to_v2(
    nlohmann::json doc);

}  // namespace vantrel_daemon_backend::block_strictness
