#include "bridge/frames/served.h"

#include <algorithm>
#include <limits>

namespace vantrel_bridge_frames::served {

namespace {

using Lists = google::protobuf::RepeatedPtrField<std::string>;

bool same(const Lists& a, const Lists& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

bool same_rules(const producer::pb::BrowserRules& a, const producer::pb::BrowserRules& b) {
  return same(a.domain_literals(), b.domain_literals()) && same(a.url_literals(), b.url_literals()) &&
         same(a.priority_domain_literals(), b.priority_domain_literals()) &&
         same(a.regex_fragments(), b.regex_fragments()) &&
         same(a.exception_domain_literals(), b.exception_domain_literals()) &&
         same(a.exception_url_literals(), b.exception_url_literals()) &&
         same(a.exception_regex_fragments(), b.exception_regex_fragments());
}

producer::MergedSetting next_setting(const producer::MergedSetting& before, std::optional<nlohmann::json> now,
                                     std::uint64_t epoch) {
  producer::MergedSetting out;
  out.cleared_at_epoch = (before.value && !now) ? epoch : before.cleared_at_epoch;
  out.value = std::move(now);
  return out;
}

}  // namespace

bool ServedRules::publish(RulesCandidate c) {
  if (rules_.epoch != 0 && same_rules(rules_.rules, c.rules) && rules_.url_remaps_json == c.url_remaps_json &&
      rules_.rys.value == c.rys && rules_.dfr.value == c.dfr && rules_.gram.value == c.gram &&
      rules_.yt_channels.value == c.yt_channels)
    return false;
  const std::uint64_t epoch =
      rules_.epoch == std::numeric_limits<std::uint64_t>::max() ? rules_.epoch : rules_.epoch + 1;
  rules_.rys = next_setting(rules_.rys, std::move(c.rys), epoch);
  rules_.dfr = next_setting(rules_.dfr, std::move(c.dfr), epoch);
  rules_.gram = next_setting(rules_.gram, std::move(c.gram), epoch);
  rules_.yt_channels = next_setting(rules_.yt_channels, std::move(c.yt_channels), epoch);
  rules_.rules = std::move(c.rules);
  rules_.url_remaps_json = std::move(c.url_remaps_json);
  rules_.epoch = epoch;
  return true;
}

}  // namespace vantrel_bridge_frames::served
