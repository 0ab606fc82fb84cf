// The executor that enforces nothing: it logs and records every call, so the whole daemon can run
// where no app blocker, privileged helper, exec gate or browser bridge may be touched. Chosen with
// VANTREL_DAEMON_EXECUTOR=test. With it nothing is terminated and nothing is sent to another process.
//
// A harness holding the executor reads what it received through `calls()` and `url_blocks()`.
// Thread-safe: calls from several threads are recorded in the order they take the log's mutex.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "daemon/executor/executor.h"

namespace vantrel_daemon_executor::test_executor {

// One recorded operation with owned copies of its arguments, one variant per operation in the
// interface's order.
namespace call {
struct BlockUrl {
  std::string pattern;
  bool operator==(const BlockUrl&) const = default;
};
struct UnblockUrl {
  std::string pattern;
  bool operator==(const UnblockUrl&) const = default;
};
struct BlockApp {
  std::string pattern;
  bool operator==(const BlockApp&) const = default;
};
struct UnblockApp {
  std::string pattern;
  bool operator==(const UnblockApp&) const = default;
};
struct BlockInternet {
  bool operator==(const BlockInternet&) const = default;
};
struct UnblockInternet {
  bool operator==(const UnblockInternet&) const = default;
};
struct SetDns {
  std::string domain;
  IpAddress address;
  bool operator==(const SetDns&) const = default;
};
struct MapDns {
  std::string from;
  std::string to;
  bool operator==(const MapDns&) const = default;
};
struct ClearBlocks {
  bool operator==(const ClearBlocks&) const = default;
};
struct TeardownEnforcement {
  bool operator==(const TeardownEnforcement&) const = default;
};
struct ReplaceUrlBlocks {
  std::string priority;
  std::string blocked;
  std::string exceptions;
  bool operator==(const ReplaceUrlBlocks&) const = default;
};
struct PublishBrowserUrlRules {
  bool operator==(const PublishBrowserUrlRules&) const = default;
};
struct BlockDns {
  std::string pattern;
  bool operator==(const BlockDns&) const = default;
};
struct LockFile {
  std::filesystem::path path;
  bool operator==(const LockFile&) const = default;
};
struct SetMergedYoutubeSuggestions {
  std::optional<Json> value;
  bool operator==(const SetMergedYoutubeSuggestions&) const = default;
};
struct SetMergedRedditDistraction {
  std::optional<Json> value;
  bool operator==(const SetMergedRedditDistraction&) const = default;
};
struct SetMergedInstagramDistraction {
  std::optional<Json> value;
  bool operator==(const SetMergedInstagramDistraction&) const = default;
};
struct SetMergedYoutubeChannels {
  std::optional<Json> value;
  bool operator==(const SetMergedYoutubeChannels&) const = default;
};
struct PrepareGoogleSearchSafeActive {
  bool active = false;
  bool operator==(const PrepareGoogleSearchSafeActive&) const = default;
};
struct SetGoogleSearchSafeActive {
  bool active = false;
  bool operator==(const SetGoogleSearchSafeActive&) const = default;
};
struct SetBlockEmbeddedContent {
  bool active = false;
  bool operator==(const SetBlockEmbeddedContent&) const = default;
};
struct SetLockHeld {
  bool held = false;
  bool operator==(const SetLockHeld&) const = default;
};
}  // namespace call

using Call =
    std::variant<call::BlockUrl, call::UnblockUrl, call::BlockApp, call::UnblockApp, call::BlockInternet,
                 call::UnblockInternet, call::SetDns, call::MapDns, call::ClearBlocks,
                 call::TeardownEnforcement, call::ReplaceUrlBlocks, call::PublishBrowserUrlRules,
                 call::BlockDns, call::LockFile, call::SetMergedYoutubeSuggestions,
                 call::SetMergedRedditDistraction, call::SetMergedInstagramDistraction,
                 call::SetMergedYoutubeChannels, call::PrepareGoogleSearchSafeActive,
                 call::SetGoogleSearchSafeActive, call::SetBlockEmbeddedContent, call::SetLockHeld>;

// A readable one-line form of a call, e.g. `MapDns(a.example -> b.example)`, for test failures.
std::string describe(const Call& c);

// The recorded calls, oldest first, at most kCapacity; older ones are dropped and counted.
struct CallLog {
  static constexpr std::size_t kCapacity = 4096;
  std::deque<Call> entries;
  std::uint64_t dropped = 0;
};

class TestExecutor final : public Executor {
 public:
  TestExecutor() = default;

  // Appends one call, dropping the oldest when the log is full.
  void record(Call c);

  // Copies of the log and of the URL block entries as the test executor understands them.
  CallLog calls() const;
  std::vector<Call> call_list() const;
  std::vector<std::string> url_blocks() const;
  // Empties the log (for a harness that checks one evaluation at a time).
  void clear_log();

  void block_url(std::string_view pattern) override;
  void unblock_url(std::string_view pattern) override;
  void block_app(std::string_view pattern) override;
  void unblock_app(std::string_view pattern) override;
  void block_internet() override;
  void unblock_internet() override;
  void set_dns(std::string_view domain, const IpAddress& address) override;
  void map_dns(std::string_view from, std::string_view to) override;
  void clear_blocks() override;
  void teardown_enforcement() override;
  void replace_url_blocks(std::string_view priority_compound, std::string_view blocked_compound,
                          std::string_view exception_compound) override;
  void publish_browser_url_rules() override;
  void block_dns(std::string_view pattern) override;
  void lock_file(std::filesystem::path path) override;
  void set_merged_youtube_suggestions(std::optional<Json> value) override;
  void set_merged_reddit_distraction(std::optional<Json> value) override;
  void set_merged_instagram_distraction(std::optional<Json> value) override;
  void set_merged_youtube_channels(std::optional<Json> value) override;
  void prepare_google_search_safe_active(bool active) override;
  void set_google_search_safe_active(bool active) override;
  void set_block_embedded_content(bool active) override;
  void set_lock_held(bool held) override;

 private:
  mutable std::mutex url_mutex_;
  std::vector<std::string> url_blocks_;
  mutable std::mutex calls_mutex_;
  CallLog log_;
};

}  // namespace vantrel_daemon_executor::test_executor
