// The relay document: the browser rules as one JSON document, for a party that receives them that
// way, and `RelayedRules`, which turns successive documents into the numbered rules epochs the frame
// producer hands to add-ons. The epoch moves only when the document's content changes: its rules
// (with the background rules merged in), its remaps and its four per-site settings; a new time of
// writing or new profile names alone never move it.
//
// Reading is strict: a key outside the document's or the lists' own, a key given twice, or a
// version other than 1 rejects the whole document.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/frames/producer.h"
#include "shared/runtime/error.h"

namespace vantrel_bridge_frames::relay {

inline constexpr std::uint32_t kRelayDocVersion = 1;

struct RelayRuleLists {
  std::vector<std::string> domain_literals;
  std::vector<std::string> url_literals;
  std::vector<std::string> priority_domain_literals;
  std::vector<std::string> regex_fragments;
  std::vector<std::string> exception_domain_literals;
  std::vector<std::string> exception_url_literals;
  std::vector<std::string> exception_regex_fragments;

  // RelayRuleLists::union (a keyword in C++): each list the union of a's and b's entries, in
  // ascending byte order, each once (also without b).
  static RelayRuleLists union_of(const RelayRuleLists& a, const RelayRuleLists* b);
  static RelayRuleLists from_browser_rules(const producer::pb::BrowserRules& rules);
  producer::pb::BrowserRules to_browser_rules() const;
  bool operator==(const RelayRuleLists&) const = default;
};

struct RelayRulesDoc {
  std::uint32_t version = kRelayDocVersion;
  std::uint64_t written_at_ms = 0;
  RelayRuleLists rules;
  std::optional<RelayRuleLists> background_rules;
  nlohmann::json url_remaps = nlohmann::json::object();
  std::optional<nlohmann::json> rys, dfr, gram, yt_channels;  // an explicit null reads as absent
  std::vector<std::string> profile_names;

  static vantrel_runtime::Result<RelayRulesDoc> from_json(std::string_view text);
  // Compact, keys in the document's order; absent background rules and settings left out. Empty only
  // if writing failed.
  std::string to_json() const;

  RelayRuleLists effective_rules() const;
  // A copy whose background rules gain `background` and whose time of writing is `written_at_ms`.
  RelayRulesDoc with_background(const RelayRuleLists& background, std::uint64_t written_at_ms) const;

  // What change detection compares.
  struct Content {
    RelayRuleLists rules;
    std::string url_remaps;
    std::optional<nlohmann::json> rys, dfr, gram, yt_channels;
    bool operator==(const Content&) const = default;
  };
  Content content() const;
};

class RelayedRules {
 public:
  // True when the rules changed (the epoch moved by one, held at the largest value), false when the
  // document's content equals the last one's (which it then replaces).
  bool apply(const RelayRulesDoc& doc);

  const producer::BridgeRules& rules() const { return rules_; }
  std::uint64_t epoch() const { return rules_.epoch; }
  const std::optional<RelayRulesDoc>& last_doc() const { return last_; }

 private:
  producer::BridgeRules rules_;
  std::optional<RelayRulesDoc> last_;
};

// The add-on's frame as one compact JSON line (keys in ascending byte order) when it is worth passing
// on: a site icon, or a block the add-on reported (one found by a URL check is not). Else none.
std::optional<std::string> relay_line(std::string_view frame, const producer::BridgeRecord* record);

}  // namespace vantrel_bridge_frames::relay
