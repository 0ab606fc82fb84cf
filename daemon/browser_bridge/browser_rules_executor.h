// The browser-rules half of enforcement for any executor: a decorator that forwards every operation
// to the executor it wraps and, for the URL rules and the per-site settings, keeps the compiled
// blocked patterns the browsers' rules come from, publishes them into the rules hub and answers the
// bridge's URL checks.
//
// Inside a policy batch the patterns are edited on a staged copy and published once, when the batch
// closes, so a browser never sees the empty rules between "clear everything" and the new rules of
// the same evaluation. URL checks read the live copy: the old rules until the batch closes.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "core/patterns/regex_util.h"
#include "daemon/browser_bridge/browser_rules.h"
#include "daemon/executor/executor.h"

namespace vantrel_daemon_browser_bridge::browser_rules_executor {

class BrowserRulesExecutor final : public vantrel_daemon_executor::Executor {
 public:
  // REQUIRES: `inner` and `hub` are not null.
  BrowserRulesExecutor(std::unique_ptr<vantrel_daemon_executor::Executor> inner,
                       std::shared_ptr<browser_rules::BrowserRulesHub> hub);

  // Whether the live URL rules block `url` (false for an empty URL). Any thread.
  bool is_blocked(std::string_view url) const;

  void block_url(std::string_view pattern) override;
  void unblock_url(std::string_view pattern) override;
  void block_app(std::string_view pattern) override { inner_->block_app(pattern); }
  void unblock_app(std::string_view pattern) override { inner_->unblock_app(pattern); }
  void block_internet() override { inner_->block_internet(); }
  void unblock_internet() override { inner_->unblock_internet(); }
  void set_dns(std::string_view domain, const vantrel_daemon_executor::IpAddress& address) override {
    inner_->set_dns(domain, address);
  }
  void map_dns(std::string_view from, std::string_view to) override { inner_->map_dns(from, to); }
  void clear_blocks() override;
  void teardown_enforcement() override;
  void replace_url_blocks(std::string_view priority_compound, std::string_view blocked_compound,
                          std::string_view exception_compound) override;
  void publish_browser_url_rules() override;
  void block_dns(std::string_view pattern) override { inner_->block_dns(pattern); }
  void block_locked_dns(std::string_view pattern) override { inner_->block_locked_dns(pattern); }
  void lock_file(std::filesystem::path path) override { inner_->lock_file(std::move(path)); }
  void set_merged_youtube_suggestions(std::optional<vantrel_daemon_executor::Json> value) override;
  void set_merged_reddit_distraction(std::optional<vantrel_daemon_executor::Json> value) override;
  void set_merged_instagram_distraction(std::optional<vantrel_daemon_executor::Json> value) override;
  void set_merged_youtube_channels(std::optional<vantrel_daemon_executor::Json> value) override;
  void prepare_google_search_safe_active(bool active) override;
  void set_google_search_safe_active(bool active) override;
  void set_block_embedded_content(bool active) override;
  void set_lock_held(bool held) override { inner_->set_lock_held(held); }

  vantrel_daemon_executor::Executor& inner() { return *inner_; }

 private:
  // Edits the working patterns; schedules one publication for the batch's close (or publishes now).
  template <class F>
  void edit(F&& f);
  void schedule_publish();
  void refresh_browser_rules_from_url_blacklist();

  std::unique_ptr<vantrel_daemon_executor::Executor> inner_;
  std::shared_ptr<browser_rules::BrowserRulesHub> hub_;

  std::mutex work_mutex_;
  vantrel_core::regex_util::CompiledBlockedPatterns working_;
  bool safe_search_ = false;
  bool publish_pending_ = false;

  mutable std::shared_mutex live_mutex_;
  std::shared_ptr<const vantrel_core::regex_util::CompiledBlockedPatterns> live_;
};

}  // namespace vantrel_daemon_browser_bridge::browser_rules_executor
