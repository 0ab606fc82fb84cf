// The executor the daemon uses on this system. It owns no enforcement mechanism; it keeps the current
// rules and routes each kind to the component that enforces it:
//   - application patterns to the app blocker (which ends blocked applications at launch and in its
//     sweeps, and hands the same list to the exec gate), as one complete list per change;
//   - DNS names, DNS remaps and the internet switch to the root helper, as policy statements
//     (privileged_client/client.h), and the lock state through the helper's liveness pings.
// URL rules and the browsers' per-site settings are not its business: the daemon wraps it in the
// browser bridge's `BrowserRulesExecutor`, which compiles the URL rules and hands them to the browsers;
// here those operations do nothing.
//
// Every operation returns at once; exchanges with other processes happen in background tasks or on
// the app blocker's thread. Inside a policy batch the application rules are rebuilt in a staged copy
// (readers keep seeing the rules before the batch) and the application list is pushed once, when the
// batch closes, with the complete new list in ascending order.
//
// Threads: any thread, several at once; each field has its own lock, held for one read or change.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "daemon/executor/app_blocker/disguise_sink.h"
#include "daemon/executor/exec_gate/exec_gate_push.h"
#include "daemon/executor/executor.h"
#include "daemon/executor/policy_batch.h"
#include "daemon/executor/privileged_client/client.h"
#include "shared/runtime/error.h"

namespace vantrel_daemon_executor::linux_executor {

inline constexpr std::string_view kTarget = "vantrel_daemon_executor::linux_executor";

// Where the blocked application patterns go: the complete list, ascending, after every change.
class AppPatternsSink {
 public:
  virtual ~AppPatternsSink() = default;
  virtual void replace_patterns(const std::vector<std::string>& patterns) = 0;
};

struct Routes {
  std::shared_ptr<AppPatternsSink> apps;        // required
  privileged_client::PrivilegedClient* helper;  // required; the daemon's is process_client()
  // The exec gate, told the lock state (the app blocker hands it the application list); null: none.
  std::shared_ptr<exec_gate_push::GatePush> gate;
};

class LinuxExecutor final : public Executor {
 public:
  // Builds the executor and asks the helper to make sure its DNS proxy runs.
  static vantrel_runtime::Result<std::unique_ptr<LinuxExecutor>> create(Routes routes);

  void block_url(std::string_view pattern) override;
  void unblock_url(std::string_view pattern) override;
  void block_app(std::string_view pattern) override;
  void unblock_app(std::string_view pattern) override;
  void block_internet() override;
  void unblock_internet() override;
  void set_dns(std::string_view domain, const IpAddress& address) override;
  void map_dns(std::string_view from, std::string_view to) override;
  void clear_blocks() override;
  void replace_url_blocks(std::string_view priority_compound, std::string_view blocked_compound,
                          std::string_view exception_compound) override;
  void publish_browser_url_rules() override;
  void block_dns(std::string_view pattern) override;
  void block_locked_dns(std::string_view pattern) override;
  void lock_file(std::filesystem::path path) override;
  void set_merged_youtube_suggestions(std::optional<Json> value) override;
  void set_merged_reddit_distraction(std::optional<Json> value) override;
  void set_merged_instagram_distraction(std::optional<Json> value) override;
  void set_merged_youtube_channels(std::optional<Json> value) override;
  void prepare_google_search_safe_active(bool active) override;
  void set_google_search_safe_active(bool active) override;
  void set_block_embedded_content(bool active) override;
  void set_lock_held(bool held) override;

  // The live blocked application patterns, ascending (for tests and diagnostics).
  std::vector<std::string> live_app_patterns() const;

 private:
  explicit LinuxExecutor(Routes routes);
  void change_apps(std::string_view pattern, bool remove);
  void sync_app_blocks();
  void sync_dns_policy_to_privileged();

  Routes routes_;
  policy_batch::Staged<std::set<std::string>> app_patterns_{{}};
  std::shared_ptr<std::atomic<bool>> app_push_scheduled_ = std::make_shared<std::atomic<bool>>(false);
  mutable std::shared_mutex dns_mutex_;
  std::map<std::string, std::string> dns_remaps_;
  std::vector<std::string> dns_blocked_;
  std::optional<std::string> dns_locked_;  // leads the policy when set; dns_mutex_
};

// The app blocker as the application route: starts its thread (and, when `main_loop` is given, the
// launch observer on a thread of its own) over this system's process table and installed
// applications; disguised copies it
// ends go to `disguises` (the daemon's block log) when one is given.
vantrel_runtime::Result<std::shared_ptr<AppPatternsSink>> start_app_blocker(
    std::optional<asio::any_io_executor> main_loop,
    std::function<void(const std::string& name, const std::string& app_id)> notice = nullptr,
    std::shared_ptr<app_blocker::DisguiseSink> disguises = nullptr);

}  // namespace vantrel_daemon_executor::linux_executor
