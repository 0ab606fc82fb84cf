#include "daemon/browser_bridge/browser_rules_executor.h"

#include "core/patterns/regex_entries.h"
#include "daemon/executor/policy_batch.h"

namespace vantrel_daemon_browser_bridge::browser_rules_executor {

namespace re = vantrel_core::regex_util;
namespace batch = vantrel_daemon_executor::policy_batch;

BrowserRulesExecutor::BrowserRulesExecutor(std::unique_ptr<vantrel_daemon_executor::Executor> inner,
                                           std::shared_ptr<browser_rules::BrowserRulesHub> hub)
    : inner_(std::move(inner)),
      hub_(std::move(hub)),
      live_(std::make_shared<re::CompiledBlockedPatterns>()) {}

bool BrowserRulesExecutor::is_blocked(std::string_view url) const {
  if (url.empty()) return false;
  std::shared_ptr<const re::CompiledBlockedPatterns> live;
  {
    std::shared_lock lock(live_mutex_);
    live = live_;
  }
  return live->matches_url(url);
}

template <class F>
void BrowserRulesExecutor::edit(F&& f) {
  {
    std::lock_guard lock(work_mutex_);
    f(working_);
  }
  schedule_publish();
}

void BrowserRulesExecutor::schedule_publish() {
  {
    std::lock_guard lock(work_mutex_);
    if (publish_pending_) return;
    publish_pending_ = true;
  }
  batch::on_close([this] { refresh_browser_rules_from_url_blacklist(); });
}

void BrowserRulesExecutor::refresh_browser_rules_from_url_blacklist() {
  std::shared_ptr<const re::CompiledBlockedPatterns> snapshot;
  bool safe;
  {
    std::lock_guard lock(work_mutex_);
    publish_pending_ = false;
    snapshot = std::make_shared<re::CompiledBlockedPatterns>(working_);
    safe = safe_search_;
  }
  {
    std::unique_lock lock(live_mutex_);
    live_ = snapshot;
  }
  browser_rules::BrowserUrlRemapsPayload remaps;
  remaps.search_engine_safe_active = safe;
  hub_->publish_url_rules(browser_rules::browser_rules_payload(*snapshot, hub_->block_embedded_content()),
                          std::move(remaps));
}

void BrowserRulesExecutor::block_url(std::string_view pattern) {
  edit([&](re::CompiledBlockedPatterns& p) { p.add_pipe_compound(pattern); });
  inner_->block_url(pattern);
}

void BrowserRulesExecutor::unblock_url(std::string_view pattern) {
  edit([&](re::CompiledBlockedPatterns& p) {
    p.ingest_fragments(vantrel_core::regex_entries::split_pipe_compound(pattern), true, false);
  });
  inner_->unblock_url(pattern);
}

void BrowserRulesExecutor::clear_blocks() {
  edit([&](re::CompiledBlockedPatterns& p) { p.clear(); });
  {
    std::lock_guard lock(work_mutex_);
    safe_search_ = false;
  }
  inner_->clear_blocks();
}

void BrowserRulesExecutor::teardown_enforcement() {
  edit([&](re::CompiledBlockedPatterns& p) { p.clear(); });
  inner_->teardown_enforcement();
}

void BrowserRulesExecutor::replace_url_blocks(std::string_view priority, std::string_view blocked,
                                              std::string_view exceptions) {
  edit([&](re::CompiledBlockedPatterns& p) { p.replace_pipe_compounds(priority, blocked, exceptions); });
  inner_->replace_url_blocks(priority, blocked, exceptions);
}

void BrowserRulesExecutor::publish_browser_url_rules() {
  schedule_publish();
  inner_->publish_browser_url_rules();
}

void BrowserRulesExecutor::set_merged_youtube_suggestions(
    std::optional<vantrel_daemon_executor::Json> value) {
  hub_->set_merged(browser_rules::MergedSetting::YoutubeSuggestions, value);
  inner_->set_merged_youtube_suggestions(std::move(value));
}
void BrowserRulesExecutor::set_merged_reddit_distraction(std::optional<vantrel_daemon_executor::Json> value) {
  hub_->set_merged(browser_rules::MergedSetting::RedditDistraction, value);
  inner_->set_merged_reddit_distraction(std::move(value));
}
void BrowserRulesExecutor::set_merged_instagram_distraction(
    std::optional<vantrel_daemon_executor::Json> value) {
  hub_->set_merged(browser_rules::MergedSetting::InstagramDistraction, value);
  inner_->set_merged_instagram_distraction(std::move(value));
}
void BrowserRulesExecutor::set_merged_youtube_channels(std::optional<vantrel_daemon_executor::Json> value) {
  hub_->set_merged(browser_rules::MergedSetting::YoutubeChannels, value);
  inner_->set_merged_youtube_channels(std::move(value));
}

void BrowserRulesExecutor::prepare_google_search_safe_active(bool active) {
  {
    std::lock_guard lock(work_mutex_);
    safe_search_ = active;
  }
  inner_->prepare_google_search_safe_active(active);
}

void BrowserRulesExecutor::set_google_search_safe_active(bool active) {
  bool changed;
  {
    std::lock_guard lock(work_mutex_);
    changed = safe_search_ != active;
    safe_search_ = active;
  }
  if (changed) schedule_publish();
  inner_->set_google_search_safe_active(active);
}

void BrowserRulesExecutor::set_block_embedded_content(bool active) {
  if (hub_->set_block_embedded_content(active)) schedule_publish();
  inner_->set_block_embedded_content(active);
}

}  // namespace vantrel_daemon_browser_bridge::browser_rules_executor
