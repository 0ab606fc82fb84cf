// One merged settings object per tuned site, from the settings texts of several active profiles.
// Profiles are taken by priority, then id, ascending: the later one has the last word, except that
// a switch any profile turns on stays on.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/domain.h"

namespace vantrel_core::browser_json {

using Json = nlohmann::json;  // objects keep their keys in ascending byte order

std::optional<Json> merge_youtube_suggestions(const std::vector<domain::Profile>& profiles);
std::optional<Json> merge_reddit_distraction(const std::vector<domain::Profile>& profiles);
std::optional<Json> merge_instagram_distraction(const std::vector<domain::Profile>& profiles);
std::optional<Json> merge_youtube_channel_rules(const std::vector<domain::Profile>& profiles);
// With `on`, the discussion-site settings also filter adult content ("nsfw", "nsfwImages").
std::optional<Json> with_adult_content_filters(std::optional<Json> value, bool on);

// The flat member rule: booleans or together, anything else is replaced.
void merge_flat(Json& accumulated, const std::string& key, const Json& value);
// Appends `text` unless empty or already present ignoring ASCII case; true when appended.
bool push_unique(std::vector<std::string>& list, const std::string& text);

}  // namespace vantrel_core::browser_json
