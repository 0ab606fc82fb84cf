// The one interface through which the profile backend puts an enforcement plan into effect. The
// backend compiles the enabled profiles into a plan and replays it, operation by operation, onto the
// chosen executor: the platform executor enforces, the test executor only records.
//
// The interface speaks in the plan's own terms: patterns are texts, and several patterns travel as
// one pipe compound (entries joined with "|"); each implementation decides how a rule reaches its
// enforcement channel. Every operation returns nothing and never waits for another process: a
// failure towards a helper or a browser is the implementation's to log and heal with the next
// statement.
//
// Threads: implementations are used from any thread and from several threads at once. Whole-plan
// replays are serialised by the exclusive side of `ExecutorCell`'s lock; single updates
// (`set_block_embedded_content`, the four merged-settings calls) run under its shared side and must be
// safe alongside each other.
#pragma once

#include <asio/ip/address.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel_core::compile {
struct CompiledEnforcement;
}

namespace vantrel_daemon_executor {

using Json = nlohmann::json;
using IpAddress = asio::ip::address;

// The 22 operations, in the order of the interface's table; every implementation keeps it.
class Executor {
 public:
  Executor() = default;
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;
  virtual ~Executor() = default;

  // 1. Adds the compound's entries to the URL block rules and publishes the browser rules.
  virtual void block_url(std::string_view pattern) = 0;
  // 2. Takes the compound's entries out of the URL block rules and publishes the browser rules.
  virtual void unblock_url(std::string_view pattern) = 0;
  // 3. Adds each top-level entry of a compound of application patterns to the blocked set and pushes
  //    the set to the app blocker and the exec gate.
  virtual void block_app(std::string_view pattern) = 0;
  // 4. Takes each top-level entry out of the blocked-application set and pushes the set.
  virtual void unblock_app(std::string_view pattern) = 0;
  // 5. Cuts the internet through the privileged helper's kill switch.
  virtual void block_internet() = 0;
  // 6. Lifts the kill switch.
  virtual void unblock_internet() = 0;
  // 7. Pins a name to an address.
  virtual void set_dns(std::string_view domain, const IpAddress& address) = 0;
  // 8. Remaps the DNS name `from` to `to` (a later call for the same `from` replaces the target) and
  //    sends the DNS policy again.
  virtual void map_dns(std::string_view from, std::string_view to) = 0;
  // 9. Drops every application, URL and DNS block and every DNS remap, switches the search-engine safe
  //    flag off and clears the DNS policy at the helper. The internet switch is not touched.
  virtual void clear_blocks() = 0;
  // 10. Ends all enforcement: by default `clear_blocks`, then `unblock_internet`.
  virtual void teardown_enforcement() {
    clear_blocks();
    unblock_internet();
  }
  // 11. Replaces all URL rules by the three compounds, in this order, and publishes the browser rules.
  virtual void replace_url_blocks(std::string_view priority_compound, std::string_view blocked_compound,
                                  std::string_view exception_compound) = 0;
  // 12. Publishes the current browser rules again.
  virtual void publish_browser_url_rules() = 0;
  // 13. Adds a compound of DNS-name patterns to the blocked names and sends the DNS policy again.
  virtual void block_dns(std::string_view pattern) = 0;
  // 13a. Blocks the locked profiles' DNS-name patterns as the compound that leads the DNS policy (at
  //      most one a batch, before the block_dns of the other names): the helper keeps it across its
  //      own restart, and a new helper instance is told it alone before the rest. By default the same
  //      as block_dns.
  virtual void block_locked_dns(std::string_view pattern) { block_dns(pattern); }
  // 14. Protects a file.
  virtual void lock_file(std::filesystem::path path) = 0;
  // 15-18. Set (or, with nothing, clear) the merged per-site settings the browsers get; the browsers
  //        are told only when the value changed.
  virtual void set_merged_youtube_suggestions(std::optional<Json> value) = 0;
  virtual void set_merged_reddit_distraction(std::optional<Json> value) = 0;
  virtual void set_merged_instagram_distraction(std::optional<Json> value) = 0;
  virtual void set_merged_youtube_channels(std::optional<Json> value) = 0;
  // 19. Sets the search-engine safe flag without publishing; the next publication carries it.
  virtual void prepare_google_search_safe_active(bool active) = 0;
  // 20. Sets the search-engine safe flag and publishes the browser rules when it changed.
  virtual void set_google_search_safe_active(bool active) = 0;
  // 21. Sets the embedded-content flag of the browser rules and publishes them when it changed.
  virtual void set_block_embedded_content(bool active) = 0;
  // 22. Tells the helpers whether a profile lock is in force.
  virtual void set_lock_held(bool held) = 0;
};

// The chosen executor behind the read-write lock the backend shares. Built once at start, before the
// backend, and kept for the life of the process.
class ExecutorCell {
 public:
  // REQUIRES: `executor` is not null.
  explicit ExecutorCell(std::unique_ptr<Executor> executor) : executor_(std::move(executor)) {}
  ExecutorCell(const ExecutorCell&) = delete;
  ExecutorCell& operator=(const ExecutorCell&) = delete;

  // Runs `fn(Executor&)` under the exclusive side (a whole-plan replay, the teardown).
  template <class F>
  decltype(auto) exclusive(F&& fn) {
    std::unique_lock lock(mutex_);
    return std::forward<F>(fn)(*executor_);
  }
  // Runs `fn(Executor&)` under the shared side (single updates).
  template <class F>
  decltype(auto) shared(F&& fn) {
    std::shared_lock lock(mutex_);
    return std::forward<F>(fn)(*executor_);
  }

  // The executor itself, for a harness that inspects it (the test executor's call log). Its
  // operations are thread-safe; the lock only orders replays.
  Executor& get() { return *executor_; }

 private:
  std::shared_mutex mutex_;
  std::unique_ptr<Executor> executor_;
};

using SharedExecutor = std::shared_ptr<ExecutorCell>;

// Keeps the entries of a DNS block list that parse as patterns (the compiled-pattern layer's
// `without_unparsable_regex_entries`). Passed in by the caller so that this interface does not depend
// on the pattern compiler.
using DnsEntryFilter = std::function<std::vector<std::string>(const std::vector<std::string>&)>;

// Replays one compiled plan in the calling order the executors rely on:
//   open a policy batch; under the exclusive side: set_lock_held, clear_blocks,
//   prepare_google_search_safe_active, replace_url_blocks (priority, blocked, exceptions, each joined
//   with "|"), one block_app when applications are blocked, map_dns per remap in ascending order of
//   the source name, one block_dns with the parsable entries when names are blocked, block_internet or
//   unblock_internet, lock_file per locked file in the plan's order; release the lock and close the
//   batch; then under the shared side the four merged-settings calls, each with the plan's document
//   parsed as JSON (nothing when absent or unparsable).
// A null `keep_parsable` keeps every entry.
void replay_plan(ExecutorCell& cell, bool lock_held, const vantrel_core::compile::CompiledEnforcement& plan,
                 const DnsEntryFilter& keep_parsable = nullptr);

// Shutdown: under the exclusive side, teardown_enforcement and then the four merged-settings
// operations with nothing, outside any batch.
void teardown(ExecutorCell& cell);

// Joins patterns into one pipe compound.
std::string join_pipe_compound(const std::vector<std::string>& patterns);

}  // namespace vantrel_daemon_executor
