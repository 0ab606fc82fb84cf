// The Safari handler's copy of the daemon's browser rules: fed with every frame the daemon sends,
// it assembles chunked deliveries, keeps the latest rules with their epoch, answers URL checks
// itself (also while the daemon is away) and persists the rules owner-only in the user's data
// folder, so a restarted handler blocks from the first request.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "safari_extension/url_matcher.h"

namespace vantrel_safari_extension::rules_cache {

struct Check {
  bool blocked = false;
  bool ready = false;  // rules were ever received (or loaded)
  std::uint64_t epoch = 0;
};

class RulesCache {
 public:
  // Loads `file` when it holds rules this handler wrote; `file` empty keeps everything in memory.
  explicit RulesCache(std::filesystem::path file);

  // Feeds one daemon frame. Returns the "rules" frame derived from a completed chunked delivery,
  // to be queued right after the daemon's own frame.
  std::optional<std::string> ingest_frame(std::string_view text);

  Check check_url(std::string_view url) const;
  // {"epoch", "connected", "domainCount", "ready", "rules"}.
  nlohmann::json rules_snapshot(bool connected) const;
  std::uint64_t cached_epoch() const;
  void clear_all();

 private:
  void adopt(std::uint64_t epoch, nlohmann::json rules);  // under the lock
  void persist() const;                                   // under the lock

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  std::uint64_t epoch_ = 0;
  bool ready_ = false;
  nlohmann::json rules_ = nlohmann::json::object();
  url_matcher::UrlBlockMatcher matcher_;
  // A chunked delivery being assembled.
  std::optional<nlohmann::json> pending_;
  std::uint64_t pending_epoch_ = 0;
  std::uint64_t pending_chunks_ = 0;
};

}  // namespace vantrel_safari_extension::rules_cache
