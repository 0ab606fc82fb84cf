// Compilation of every profile the daemon knows into one decision: which profiles are active now,
// the union of their rules (the effective rule set), and the earliest future moment at which that
// decision can change. Pure: every input comes in the `World`.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/activation.h"
#include "core/catalog.h"
#include "core/cleanup_blocks.h"
#include "core/clock/calendar.h"
#include "core/domain.h"
#include "core/enforcement_reach.h"

namespace vantrel_core::compile {

using domain::BlockListMap;

struct ProfileUsage {
  std::uint64_t limited_seconds = 0;     // counted toward limit_reached leaves
  std::uint64_t productive_seconds = 0;  // counted toward productive_time_reached leaves
  bool operator==(const ProfileUsage&) const = default;
};

// What a compilation derives from the decoded block lists alone. A caller that retains its lists
// between compilations can keep this beside them (`derive_from_lists`), so an unchanged list set is
// not walked again; the results are those of deriving afresh.
struct ListDerivations {
  TargetPlatform platform = TargetPlatform::Linux;
  adult_content::AdultContentHosts adult_hosts;
};
std::shared_ptr<const ListDerivations> derive_from_lists(const BlockListMap& lists, TargetPlatform platform);

struct World {
  std::vector<std::string> profiles;  // encoded protobuf Profile messages
  // Profiles the caller decoded earlier from their encoded form and keeps, in input order (a null one
  // stands for one that did not decode); when present `profiles` is not decoded.
  std::optional<std::vector<std::shared_ptr<const domain::Profile>>> retained_profiles;
  std::vector<std::string> block_lists;  // encoded protobuf BlockList messages
  catalog::Catalog catalog;
  // Lists the caller decoded earlier and keeps; when present `block_lists` is not decoded.
  std::shared_ptr<const BlockListMap> retained_lists;
  // Derived from `retained_lists` for `platform`; used only together with them.
  std::shared_ptr<const ListDerivations> retained_derivations;
  std::int64_t now_ms = 0;
  std::int32_t utc_offset_secs = 0;
  std::map<std::string, activation::LeafValues> leaf_values;  // by profile id
  std::map<std::string, ProfileUsage> usage;                  // by profile id
  activation::KindSet unsensable_kinds;
  activation::KindSet unreadable_kinds;
  activation::KindSet deactivating_kinds;  // only ever {9}
  TargetPlatform platform = TargetPlatform::Linux;
};

// The effective rule set. Every list is sorted by bytes and free of duplicates; the field order is
// the order of the outcome digest.
struct CompiledEnforcement {
  std::vector<std::string> blocked_websites;
  std::vector<std::string> own_website_patterns;
  std::vector<std::string> website_exceptions;
  std::vector<std::string> blocked_apps;
  std::vector<std::string> blocked_dns_domains;
  std::map<std::string, std::string> dns_remapping;
  bool internet_blocked = false;
  std::vector<std::string> locked_files;
  bool safe_search = false;
  bool block_adult_content = false;
  std::vector<std::string> android_filter_hosts;
  std::optional<std::string> youtube_suggestions_json;
  std::optional<std::string> reddit_distraction_json;
  std::optional<std::string> instagram_distraction_json;
  std::optional<std::string> youtube_channel_rules_json;
  bool operator==(const CompiledEnforcement&) const = default;
};

struct Changed {
  std::optional<std::int64_t> next_wake_unix;
  CompiledEnforcement enforcement;
  std::vector<std::string> active_profile_ids;  // in input order
  bool operator==(const Changed&) const = default;
};

// One compile run with no clean-up requests.
Changed update(World world);
Changed update_under_cleanup(World world, const std::vector<cleanup_blocks::CleanupRequest>& requests);

// Merges every given profile (no activation test, no wake-up).
CompiledEnforcement compile_rules(const std::vector<domain::Profile>& profiles,
                                  const std::vector<std::string>& encoded_block_lists,
                                  const catalog::Catalog& catalog, TargetPlatform platform);
CompiledEnforcement compile_rules_indexed(const std::vector<domain::Profile>& profiles,
                                          const BlockListMap& lists, const catalog::Catalog& catalog,
                                          TargetPlatform platform);
// `derived`, when given, must have been derived from `lists` for `platform`.
CompiledEnforcement merge_profiles(const std::vector<domain::Profile>& profiles, const BlockListMap& lists,
                                   const catalog::Catalog& catalog, TargetPlatform platform,
                                   const ListDerivations* derived = nullptr);

struct DecodedLists {
  BlockListMap lists;
  std::size_t skipped = 0;
};
// Decodes every list; undecodable ones and kinds outside 1..4 are skipped and counted. For a
// repeated id the first list wins (later ones are dropped without counting).
DecodedLists decode_block_lists_counting(const std::vector<std::string>& encoded);

// True when the expression holds, at any depth (also under `not`), a geofence leaf whose
// `where_unsensable` is DeactivateProfile while `kinds` contains the geofence kind.
bool expr_deactivates_where_unsensable(const domain::Expr& expr, const activation::KindSet& kinds);

// Lowers `best` to the earliest wake-up the expression's leaves offer after `clock.now`.
void collect_wake_candidates(const domain::Expr& expr, const clock::WakeClock& clock,
                             const activation::LeafValues* leaf_values,
                             const activation::KindSet& unsensable_kinds,
                             const activation::KindSet& unreadable_kinds, std::uint32_t& counter,
                             std::optional<std::int64_t>& best);

// Whether a profile is active at `now` (Unix seconds, clamped at 0) under the world's inputs.
bool profile_is_active(const domain::Profile& profile, const World& world, const clock::LocalDateTime& local);

}  // namespace vantrel_core::compile
