// The daemon's side of one browser-bridge connection, as pure decisions: what to answer each client
// event with, what to record about it, and the rules snapshot to push when the rules move on.
//
// The producer tracks the rules epoch the client holds, so full rule lists travel only to a client
// that lacks them (an older epoch, or rules from another run of the daemon), and it sends a merged
// per-site setting that was switched off as JSON null to a client that may still hold it.
// Synchronous, no threads, no failure path.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "browser_bridge.pb.h"

namespace vantrel_bridge_frames::producer {

namespace pb = ::vantrel::browser_bridge::v1;

enum class KnownBrowser : std::uint8_t {
  Chromium = 0,
  Firefox = 1,
  Safari = 2,
  VantrelBrowser = 3,
  Unknown = 4
};

// The family of a browser key (KnownBrowser::from_browser_key; an enum has no members in C++): cut
// at the first "@", trimmed, ASCII lower-cased, matched whole.
KnownBrowser known_browser_from_key(std::string_view key);

// What a client that knows `client_known_epoch` is sent of one setting: its value (a present null
// included); JSON null when the setting was cleared after that epoch; otherwise nothing.
std::optional<nlohmann::json> merged_for_client(const std::optional<nlohmann::json>& value,
                                                std::uint64_t cleared_at_epoch,
                                                std::uint64_t client_known_epoch);

struct MergedSetting {
  std::optional<nlohmann::json> value;  // absent while the setting is off
  std::uint64_t cleared_at_epoch = 0;   // epoch of the last change from present to absent

  // merged_for_client of this setting.
  std::optional<nlohmann::json> for_client(std::uint64_t client_known_epoch) const;
};

struct BridgeRules {
  pb::BrowserRules rules;
  std::string url_remaps_json;
  MergedSetting rys, dfr, gram, yt_channels;
  std::uint64_t epoch = 0;  // 0: no rules yet

  // The four settings as the text fields of one client's frame: each value's JSON text, "null" for
  // one cleared after the client's epoch, absent otherwise.
  pb::MergedSettings merged_for_client(std::uint64_t client_known_epoch) const;
};

struct BlockInfo {
  std::vector<std::string> profile_names;
  std::uint64_t site_seconds_today = 0;
  std::uint64_t total_seconds_today = 0;
  std::uint32_t count_today = 0;
};

// What the producer needs of the daemon for one connection.
class BridgeHost {
 public:
  virtual ~BridgeHost() = default;
  virtual BridgeRules rules() = 0;
  virtual bool is_blocked(std::string_view url) = 0;
  virtual BlockInfo block_info(std::string_view host) = 0;
};

namespace record {
struct Sync {
  std::string browser_key;
  std::optional<std::string> install_id;
  std::uint64_t known_epoch = 0;
  std::optional<bool> incognito_access_allowed, focused_window_incognito;
};
struct ActiveBrowserUrl {
  std::string browser_key;
  std::optional<std::string> install_id;
  std::optional<std::string> url;
  std::optional<bool> incognito_access_allowed, focused_window_incognito;
};
struct SiteIcon {
  std::string browser_key, host, png;
};
struct SafariHealth {
  std::string browser_key;
  bool is_incognito_enabled = false;
};
struct Pong {
  std::uint64_t nonce = 0;
};
struct Blocked {
  std::optional<std::uint64_t> occurred_at_ms;  // none: found by a URL check
  std::string host;
};
}  // namespace record

using BridgeRecord = std::variant<record::Sync, record::ActiveBrowserUrl, record::SiteIcon,
                                  record::SafariHealth, record::Pong, record::Blocked>;

struct Received {
  std::optional<BridgeRecord> record;
  std::optional<pb::ServerEvent> reply;
  bool empty = false;  // the event had no member
};

class FrameProducer {
 public:
  explicit FrameProducer(std::uint64_t instance_id) : instance_id_(instance_id) {}

  Received receive(const pb::ClientEvent& event, BridgeHost& host);
  // The snapshot of new rules for this client; the client then holds their epoch.
  pb::ServerEvent rules_changed(const BridgeRules& rules);

  std::uint64_t instance_id() const { return instance_id_; }
  std::uint64_t client_known_epoch() const { return client_known_epoch_; }
  KnownBrowser browser() const { return browser_; }

 private:
  bool client_is_behind(const BridgeRules& rules, std::uint64_t known_epoch,
                        std::uint64_t known_instance_id) const;
  void note_key(std::string_view key);

  std::uint64_t instance_id_;
  std::uint64_t client_known_epoch_ = 0;
  KnownBrowser browser_ = KnownBrowser::Unknown;
};

// The current Unix time in milliseconds clamped to 1 ..= 2^53 - 1, so it survives JSON numbers.
inline constexpr std::uint64_t kMaxInstanceId = 9007199254740991ull;
std::uint64_t clamp_instance_id(std::int64_t unix_ms);
std::uint64_t mint_instance_id();

}  // namespace vantrel_bridge_frames::producer
