#include "core/browser_json.h"

#include <algorithm>
#include <set>

#include "core/text.h"
#include "shared/runtime/strict_json.h"
#include "shared/runtime/unicode.h"

namespace vantrel_core::browser_json {
namespace {

using domain::Profile;
using Field = std::optional<std::string> Profile::*;

// The profiles whose text for the site is present and not blank, by priority then id.
std::vector<const Profile*> contributing(const std::vector<Profile>& profiles, Field field) {
  std::vector<const Profile*> out;
  for (const auto& p : profiles) {
    const auto& t = p.*field;
    if (t && !vantrel_runtime::trim_white_space(*t).empty()) out.push_back(&p);
  }
  std::stable_sort(out.begin(), out.end(), [](const Profile* a, const Profile* b) {
    if (a->priority != b->priority) return a->priority < b->priority;
    return a->id < b->id;
  });
  return out;
}

// The settings text as an object; anything else contributes nothing. A repeated key keeps its
// last value; nesting is capped by the reader.
std::optional<Json> parse_object(const std::string& t) {
  vantrel_runtime::ParseOptions o;
  o.reject_duplicate_keys = false;
  auto v = vantrel_runtime::parse_strict(vantrel_runtime::trim_white_space(t), o);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

std::optional<Json> flat_merge(const std::vector<Profile>& profiles, Field field) {
  Json acc = Json::object();
  for (const Profile* p : contributing(profiles, field)) {
    auto obj = parse_object(*(p->*field));
    if (!obj) continue;
    for (auto it = obj->begin(); it != obj->end(); ++it) merge_flat(acc, it.key(), it.value());
  }
  if (acc.empty()) return std::nullopt;
  return acc;
}

// Strings trimmed and lower-cased for comparison, kept as written; non-strings dropped.
Json string_union(const Json* accumulated, const Json* incoming) {
  Json out = Json::array();
  std::set<std::string> seen;
  auto take = [&](const Json& arr) {
    for (const Json& e : arr) {
      if (!e.is_string()) continue;
      const std::string key =
          text::to_lower(vantrel_runtime::trim_white_space(e.get_ref<const std::string&>()));
      if (key.empty() || !seen.insert(key).second) continue;
      out.push_back(e);
    }
  };
  if (accumulated != nullptr && accumulated->is_array()) take(*accumulated);
  if (incoming != nullptr && incoming->is_array()) take(*incoming);
  return out;
}

void merge_reddit_member(Json& acc, const std::string& k, const Json& v) {
  if (k == "blocks" && v.is_object()) {
    auto it = acc.find(k);
    if (it == acc.end()) {
      acc[k] = v;
    } else if (it->is_object()) {
      for (auto m = v.begin(); m != v.end(); ++m) merge_flat(*it, m.key(), m.value());
    }
    return;  // a non-object already there: the new value is dropped
  }
  if (k == "whitelist" || k == "blacklist") {
    auto it = acc.find(k);
    const Json* existing = it == acc.end() ? nullptr : &*it;
    if (v.is_array() || (existing != nullptr && existing->is_array())) {
      if (existing != nullptr && !existing->is_array()) {
        merge_flat(acc, k, v);
      } else {
        acc[k] = string_union(existing, &v);
      }
      return;
    }
  }
  merge_flat(acc, k, v);
}

// The last path segment of a channel handle, without leading "@", lower-cased, with "@" in front.
std::string channel_handle(std::string_view raw) {
  std::string_view h = vantrel_runtime::trim_white_space(raw);
  if (auto slash = h.rfind('/'); slash != std::string_view::npos) h.remove_prefix(slash + 1);
  h = vantrel_runtime::trim_white_space(h);
  while (!h.empty() && h.front() == '@') h.remove_prefix(1);
  h = vantrel_runtime::trim_white_space(h);
  if (h.empty()) return {};
  return "@" + text::to_lower(h);
}

}  // namespace

void merge_flat(Json& acc, const std::string& key, const Json& value) {
  auto it = acc.find(key);
  if (it != acc.end() && it->is_boolean() && value.is_boolean()) {
    *it = it->get<bool>() || value.get<bool>();
  } else {
    acc[key] = value;
  }
}

bool push_unique(std::vector<std::string>& list, const std::string& t) {
  if (t.empty()) return false;
  const std::string folded = text::ascii_lower(t);
  for (const auto& e : list) {
    if (text::ascii_lower(e) == folded) return false;
  }
  list.push_back(t);
  return true;
}

std::optional<Json> merge_youtube_suggestions(const std::vector<Profile>& profiles) {
  auto merged = flat_merge(profiles, &Profile::youtube_suggestions_settings_json);
  if (!merged) return std::nullopt;
  (*merged)["global_enable"] = true;
  (*merged)["add_reveal_button"] = false;
  return merged;
}

std::optional<Json> merge_instagram_distraction(const std::vector<Profile>& profiles) {
  return flat_merge(profiles, &Profile::instagram_distraction_settings_json);
}

std::optional<Json> merge_reddit_distraction(const std::vector<Profile>& profiles) {
  Json acc = Json::object();
  for (const Profile* p : contributing(profiles, &Profile::reddit_distraction_settings_json)) {
    auto obj = parse_object(*p->reddit_distraction_settings_json);
    if (!obj) continue;
    for (auto it = obj->begin(); it != obj->end(); ++it) merge_reddit_member(acc, it.key(), it.value());
  }
  if (acc.empty()) return std::nullopt;
  acc["enabled"] = true;
  return acc;
}

std::optional<Json> with_adult_content_filters(std::optional<Json> value, bool on) {
  if (!on) return value;
  Json out;
  if (value && value->is_object()) {
    out = std::move(*value);
  } else {
    out = Json{{"mode", 0},
               {"whitelist", Json::array()},
               {"blacklist", Json::array()},
               {"blocks", Json::object()},
               {"enabled", true}};
  }
  out["nsfw"] = true;
  out["nsfwImages"] = true;
  return out;
}

std::optional<Json> merge_youtube_channel_rules(const std::vector<Profile>& profiles) {
  std::vector<std::string> blocked_handles, blocked_ids, allowed_handles, allowed_ids;
  bool any_contributed = false;
  bool allow_contributed = false;
  for (const Profile* p : contributing(profiles, &Profile::youtube_channel_rules_json)) {
    auto obj = parse_object(*p->youtube_channel_rules_json);
    if (!obj) continue;
    auto channels = obj->find("channels");
    if (channels == obj->end() || !channels->is_array()) continue;
    auto mode = obj->find("mode");
    const bool allow =
        mode != obj->end() && mode->is_string() && mode->get_ref<const std::string&>() == "allow";
    auto& handles = allow ? allowed_handles : blocked_handles;
    auto& ids = allow ? allowed_ids : blocked_ids;
    bool contributed = false;
    for (const Json& ch : *channels) {
      if (!ch.is_object()) continue;
      if (auto h = ch.find("handle"); h != ch.end() && h->is_string()) {
        const std::string handle = channel_handle(h->get_ref<const std::string&>());
        contributed |= push_unique(handles, handle);
      }
      if (auto c = ch.find("channelId"); c != ch.end() && c->is_string()) {
        const std::string id(vantrel_runtime::trim_white_space(c->get_ref<const std::string&>()));
        contributed |= push_unique(ids, id);
      }
    }
    any_contributed |= contributed;
    allow_contributed |= contributed && allow;
  }
  if (!any_contributed) return std::nullopt;
  return Json{{"mode", allow_contributed ? "allow" : "block"},
              {"blockedHandles", blocked_handles},
              {"blockedChannelIds", blocked_ids},
              {"allowedHandles", allowed_handles},
              {"allowedChannelIds", allowed_ids}};
}

}  // namespace vantrel_core::browser_json
