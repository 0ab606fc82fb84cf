// Served rules: successive rule candidates numbered as rules epochs, for a party that serves add-ons
// itself. A candidate equal to what is served (every list in its order, the remap text byte for byte,
// the four settings as JSON values) leaves the epoch where it is; anything else moves it by one.
// Unlike the relay document, lists are taken and compared as they come, unsorted.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "bridge/frames/producer.h"

namespace vantrel_bridge_frames::served {

struct RulesCandidate {
  producer::pb::BrowserRules rules;
  std::string url_remaps_json;
  std::optional<nlohmann::json> rys, dfr, gram, yt_channels;
};

class ServedRules {
 public:
  // True when the rules changed and the epoch moved (held at the largest value).
  bool publish(RulesCandidate candidate);
  const producer::BridgeRules& rules() const { return rules_; }
  std::uint64_t epoch() const { return rules_.epoch; }

 private:
  producer::BridgeRules rules_;
};

}  // namespace vantrel_bridge_frames::served
