// The browser rules of the daemon and the hub that hands each new version of them to every
// connected browser.
//
// How enforcement publishes here (the executor owns one hub, created at daemon start, and shares it
// with the browser-bridge service):
//
//   auto hub = BrowserRulesHub::create();
//   // after every change of the live URL rules (the end of a policy batch):
//   hub->publish_url_rules(browser_rules_payload(patterns, hub->block_embedded_content()),
//                          BrowserUrlRemapsPayload{.search_engine_safe_active = safe_search});
//   // the executor's setters:
//   hub->set_merged(MergedSetting::YoutubeSuggestions, json_or_nullopt);
//   if (hub->set_block_embedded_content(on)) /* then republish the URL rules as above */;
//
// Every call that changes what the browsers would receive advances the epoch by one and sends the
// new epoch on the broadcast; a call that changes nothing advances nothing and wakes nobody, so
// repeated evaluations of the same profiles cost the browsers nothing. Sessions subscribe, and on
// every epoch (or a lag notice) read the snapshot afresh under its read lock with `read`.
//
// Thread-safe: one read-write lock guards the snapshot; it is never held while the broadcast is
// sent, and nothing else is taken while it is held.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "shared/runtime/broadcast.h"

namespace vantrel_core::regex_util {
class CompiledBlockedPatterns;
}

namespace vantrel_daemon_browser_bridge::browser_rules {

// The seven lists of the browser rules, in the order of the bridge's `BrowserRules` message.
struct BrowserUrlRulesPayload {
  std::vector<std::string> domain_literals;
  std::vector<std::string> url_literals;  // always empty
  std::vector<std::string> priority_domain_literals;
  std::vector<std::string> regex_fragments;
  std::vector<std::string> exception_domain_literals;
  std::vector<std::string> exception_url_literals;  // always empty
  std::vector<std::string> exception_regex_fragments;

  bool operator==(const BrowserUrlRulesPayload&) const = default;
};

struct BrowserUrlRegexRemapRule {
  std::string pattern;
  std::string target;
  bool operator==(const BrowserUrlRegexRemapRule&) const = default;
};

struct BrowserUrlRemapsPayload {
  bool search_engine_safe_active = false;
  std::map<std::string, std::string> domain_remaps;
  std::map<std::string, std::string> url_literal_remaps;
  std::vector<BrowserUrlRegexRemapRule> regex_remap_rules;

  bool operator==(const BrowserUrlRemapsPayload&) const = default;
};

// The merged per-site settings kept with the rules, in the order of the bridge's `MergedSettings`.
enum class MergedSetting : std::uint8_t {
  YoutubeSuggestions = 0,
  RedditDistraction = 1,
  InstagramDistraction = 2,
  YoutubeChannels = 3,
};
inline constexpr std::size_t kMergedSettingCount = 4;

struct MergedSlot {
  std::optional<nlohmann::json> value;
  // 0 while the slot holds a value; once cleared, the epoch at which that happened, so a client
  // that knows an older epoch is told to drop its copy.
  std::uint64_t cleared_at_epoch = 0;
  bool operator==(const MergedSlot&) const = default;
};

struct BrowserRulesSnapshot {
  BrowserUrlRulesPayload url_rules;
  BrowserUrlRemapsPayload remaps;
  std::array<MergedSlot, kMergedSettingCount> merged{};
  std::uint64_t epoch = 0;  // 0: nothing published yet; only grows
  bool block_embedded_content = false;

  const MergedSlot& slot(MergedSetting s) const { return merged[static_cast<std::size_t>(s)]; }
};

// How many epochs a session may fall behind before it is told it lagged.
inline constexpr std::size_t kEpochBroadcastCapacity = 64;

class BrowserRulesHub {
 public:
  // A hub with an empty snapshot at epoch 0.
  static std::shared_ptr<BrowserRulesHub> create();

  BrowserRulesHub(const BrowserRulesHub&) = delete;
  BrowserRulesHub& operator=(const BrowserRulesHub&) = delete;

  // Replaces the URL rules, and the remaps when given. True (epoch advanced, sessions notified) when
  // either differs from what is held: lists element by element in order, maps as maps.
  bool publish_url_rules(BrowserUrlRulesPayload url_rules,
                         std::optional<BrowserUrlRemapsPayload> remaps = std::nullopt);

  // Sets (a value) or clears (nullopt) one merged setting. True when it changed: a new or different
  // value (compared by its JSON text) or the clearing of a held one.
  bool set_merged(MergedSetting setting, std::optional<nlohmann::json> value);

  // Turns the blocking of embedded content on or off. The flag travels to the browsers in the remaps
  // document, so a change advances the epoch and notifies like any other change (true). The caller
  // then republishes the URL rules, whose domain list the flag expands.
  bool set_block_embedded_content(bool on);
  bool block_embedded_content() const;

  // Sends the current epoch to every subscriber; nobody subscribed is fine.
  void notify();

  // A receiver of the epochs sent from now on (never the current one: read the snapshot for that).
  vantrel_runtime::BroadcastReceiver<std::uint64_t> subscribe() const { return epochs_.subscribe(); }
  std::size_t subscriber_count() const { return epochs_.receiver_count(); }

  // Runs `f` on the snapshot under the read lock and returns its result; everything `f` copies out
  // belongs to one epoch. `f` must not call back into the hub.
  template <class F>
  auto read(F&& f) const {
    std::shared_lock lock(mutex_);
    return f(snapshot_);
  }
  BrowserRulesSnapshot snapshot() const;
  std::uint64_t epoch() const;

 private:
  BrowserRulesHub() : epochs_(kEpochBroadcastCapacity) {}
  // Under the write lock.
  void advance_epoch();

  mutable std::shared_mutex mutex_;
  BrowserRulesSnapshot snapshot_;
  vantrel_runtime::BroadcastSender<std::uint64_t> epochs_;
};

// The seven lists for the browsers from the compiled blocked patterns: blocked domains sorted (each
// followed by its service's embed hosts when `expand_embedded`), the URL-literal lists empty,
// priority domains sorted, regex sources then prefix fragments in their order, exception domains
// plus the product's own domain sorted, exception regex sources then prefix fragments.
BrowserUrlRulesPayload browser_rules_payload(
    const vantrel_core::regex_util::CompiledBlockedPatterns& patterns, bool expand_embedded);

}  // namespace vantrel_daemon_browser_bridge::browser_rules
