// The Safari handler's copy of the daemon's browser rules: fed with every frame the daemon sends,
// it assembles chunked deliveries, keeps the latest rules with their epoch, answers URL checks
// itself (also while the daemon is away) and persists the rules owner-only, so a restarted handler
// blocks from the first request.
//
// Storage: the handler's settings file (`settings`, a JSON object holding "vantrelDaemonRulesEpoch",
// "vantrelDaemonRulesPayload" and, while a large list is kept, "vantrelDaemonRulesMeta") stands for the
// platform's user defaults; a list of more than 5000 domains goes to the domains file beside it,
// "VantrelSafariExtensionExtension/vantrel-blocked-domains.txt", one name a line, and stays out of the
// settings and out of the rules frame the scripts receive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "safari_extension/url_matcher.h"

namespace vantrel_safari_extension::rules_cache {

// More blocked domains than this make a large list.
inline constexpr std::size_t kLargeList = 5000;

struct Check {
  bool blocked = false;
  bool ready = false;  // the rules in force can block something
  std::uint64_t epoch = 0;
};

class RulesCache {
 public:
  // Loads what `settings` and the domains file hold; `settings` empty keeps everything in memory.
  explicit RulesCache(std::filesystem::path settings);

  // Feeds one daemon frame. Returns the "rules" frame derived from a completed delivery, to be
  // queued right after the daemon's own frame.
  std::optional<std::string> ingest_frame(std::string_view text);

  Check check_url(std::string_view url) const;
  // {"ok", "epoch", "connected", "domainCount", "ready"} plus "rules", or "hasRules" for a large list.
  nlohmann::json rules_snapshot(bool connected) const;
  std::uint64_t cached_epoch() const;
  void clear_all();

  std::filesystem::path domains_file() const;

 private:
  struct ChunkAssembly {
    std::uint64_t epoch = 0;
    std::int64_t total_domains = 0;
    std::int64_t chunk_count = 0;
    nlohmann::json lists = nlohmann::json::object();  // the six lists of the start frame
    std::vector<std::string> domain_literals;
    std::int64_t received_chunks = 0;
  };
  // A storage write captured under the lock and carried out after it is released.
  struct Write {
    std::uint64_t sequence = 0;
    std::uint64_t epoch = 0;
    std::optional<nlohmann::json> payload;  // absent: clear the stored rules
    std::vector<std::string> domains;       // only for a large list
    bool needs_file = false;
  };

  void load();
  bool load_domains_from_file_locked();
  Write finalize_rules_locked(std::uint64_t epoch, nlohmann::json rules);
  std::optional<std::string> slim_rules_frame_locked(std::uint64_t epoch, const nlohmann::json& rules) const;
  Write persist_write_locked();
  Write clear_write_locked();
  void persist(const Write& write);
  void write_out(const Write& write);
  bool ready_locked() const { return matcher_.ready(); }

  std::filesystem::path settings_;
  mutable std::mutex mutex_;
  std::optional<nlohmann::json> cached_rules_;
  std::uint64_t cached_epoch_ = 0;
  url_matcher::UrlBlockMatcher matcher_;
  std::optional<ChunkAssembly> assembly_;
  std::uint64_t next_sequence_ = 0;
  std::mutex persist_mutex_;  // serialises the storage writes
  std::uint64_t persisted_sequence_ = 0;
};

}  // namespace vantrel_safari_extension::rules_cache
