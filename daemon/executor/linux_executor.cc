#include "daemon/executor/linux_executor.h"

#include <unistd.h>

#include <cstdlib>

#include "daemon/executor/app_blocker/blocker.h"
#include "daemon/executor/app_blocker/matching.h"
#include "daemon/executor/regex_entries.h"
#include "shared/runtime/strict_json.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_daemon_executor::linux_executor {

namespace batch = policy_batch;

namespace {

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + items[i] + "\"";
  }
  return out + "]";
}

// The complete list, ascending, to the app blocker (which hands the same list to the exec gate).
void push_app_blocks(const std::shared_ptr<AppPatternsSink>& sink,
                     const batch::Staged<std::set<std::string>>& patterns) {
  auto list = patterns.view(
      [](const std::set<std::string>& s) { return std::vector<std::string>(s.begin(), s.end()); });
  sink->replace_patterns(list);
}

// The app blocker behind the route.
class AppBlockerRoute final : public AppPatternsSink {
 public:
  explicit AppBlockerRoute(std::unique_ptr<app_blocker::AppBlocker> blocker) : blocker_(std::move(blocker)) {}
  void replace_patterns(const std::vector<std::string>& patterns) override {
    blocker_->replace_bundle_ids(patterns);
  }

 private:
  std::unique_ptr<app_blocker::AppBlocker> blocker_;
};

}  // namespace

void NoBrowserBridge::publish_url_rules(const CompiledBlockedPatterns& patterns,
                                        bool search_engine_safe_active) {
  std::vector<std::string> rules = patterns.blocked_regex_sources();
  for (const auto& p : patterns.blocked_prefix_fragments()) rules.push_back(p);
  std::lock_guard lock(mutex_);
  auto next = std::make_pair(std::move(rules), search_engine_safe_active);
  if (last_ && *last_ == next) return;
  last_ = std::move(next);
  ++publications_;
  if (epoch_ < UINT64_MAX) ++epoch_;
  VLOG_DEBUG(kTarget, "browser rules changed; no browser bridge runs in this daemon to hand them to");
}

bool NoBrowserBridge::set_block_embedded_content(bool active) {
  std::lock_guard lock(mutex_);
  if (block_embedded_content_ == active) return false;
  block_embedded_content_ = active;
  return true;
}

void NoBrowserBridge::set_merged_setting(MergedSetting which, std::optional<Json> value) {
  std::lock_guard lock(mutex_);
  auto& slot = slots_[which];
  auto advance = [this] {
    if (epoch_ < UINT64_MAX) ++epoch_;
  };
  if (!value) {
    if (!slot.value) return;
    slot.value.reset();
    advance();
    slot.cleared_at_epoch = epoch_;
    return;
  }
  if (slot.value && *slot.value == *value) return;
  slot.value = std::move(value);
  slot.cleared_at_epoch = 0;
  advance();
}

std::uint64_t NoBrowserBridge::epoch() const {
  std::lock_guard lock(mutex_);
  return epoch_;
}
std::uint64_t NoBrowserBridge::publications() const {
  std::lock_guard lock(mutex_);
  return publications_;
}
std::optional<Json> NoBrowserBridge::merged(MergedSetting which) const {
  std::lock_guard lock(mutex_);
  auto it = slots_.find(which);
  return it == slots_.end() ? std::nullopt : it->second.value;
}
std::uint64_t NoBrowserBridge::cleared_at_epoch(MergedSetting which) const {
  std::lock_guard lock(mutex_);
  auto it = slots_.find(which);
  return it == slots_.end() ? 0 : it->second.cleared_at_epoch;
}

LinuxExecutor::LinuxExecutor(Routes routes) : routes_(std::move(routes)) {
  if (!routes_.browser) routes_.browser = std::make_shared<NoBrowserBridge>();
}

vantrel_runtime::Result<std::unique_ptr<LinuxExecutor>> LinuxExecutor::create(Routes routes) {
  if (!routes.apps) return vantrel_runtime::fail("app blocker route missing");
  if (!routes.helper) return vantrel_runtime::fail("privileged helper client missing");
  std::unique_ptr<LinuxExecutor> executor(new LinuxExecutor(std::move(routes)));
  executor->routes_.helper->ensure_dns_proxy_background();
  return executor;
}

std::function<bool(std::string_view)> LinuxExecutor::url_predicate() const {
  auto patterns = url_patterns_;
  return [patterns](std::string_view url) {
    if (url.empty()) return false;
    return patterns.read_live([&](const CompiledBlockedPatterns& p) { return p.matches_url(url); });
  };
}

std::vector<std::string> LinuxExecutor::live_app_patterns() const {
  return app_patterns_.read_live(
      [](const std::set<std::string>& s) { return std::vector<std::string>(s.begin(), s.end()); });
}

void LinuxExecutor::block_url(std::string_view pattern) {
  auto entries = regex_entries::split_pipe_compound(pattern);
  url_patterns_.update([&](CompiledBlockedPatterns& p) { p.ingest_fragments(entries, false, false); });
  refresh_browser_rules_from_url_blacklist();
}

void LinuxExecutor::unblock_url(std::string_view pattern) {
  auto entries = regex_entries::split_pipe_compound(pattern);
  url_patterns_.update([&](CompiledBlockedPatterns& p) { p.ingest_fragments(entries, true, false); });
  refresh_browser_rules_from_url_blacklist();
}

void LinuxExecutor::change_apps(std::string_view pattern, bool remove) {
  const char* op = remove ? "unblock_app" : "block_app";
  std::vector<std::string> legs;
  for (auto leg : app_blocker::app_rule_legs(pattern))
    if (!leg.empty()) legs.emplace_back(leg);
  if (legs.empty()) {
    VLOG_WARN(kTarget, std::string("LinuxExecutor ") + op + ": no bundle IDs parsed from pattern " +
                           vantrel_runtime::debug_quote(pattern));
    return;
  }
  VLOG_INFO(kTarget, std::string("LinuxExecutor ") + op + ": " + quoted_list(legs));
  app_patterns_.update([&](std::set<std::string>& set) {
    for (auto& leg : legs) {
      if (remove) {
        set.erase(leg);
      } else {
        set.insert(leg);
      }
    }
  });
  sync_app_blocks();
}

void LinuxExecutor::block_app(std::string_view pattern) {
  change_apps(pattern, false);
}
void LinuxExecutor::unblock_app(std::string_view pattern) {
  change_apps(pattern, true);
}

void LinuxExecutor::sync_app_blocks() {
  if (!batch::batch_open()) {
    push_app_blocks(routes_.apps, app_patterns_);
    return;
  }
  if (app_push_scheduled_->exchange(true)) return;
  batch::on_close([sink = routes_.apps, patterns = app_patterns_, scheduled = app_push_scheduled_] {
    scheduled->store(false);
    push_app_blocks(sink, patterns);
  });
}

void LinuxExecutor::block_internet() {
  VLOG_INFO(kTarget, "LinuxExecutor block_internet -> helper");
  routes_.helper->block_internet_background();
}

void LinuxExecutor::unblock_internet() {
  VLOG_DEBUG(kTarget, "LinuxExecutor unblock_internet -> helper");
  routes_.helper->unblock_internet_background();
}

void LinuxExecutor::set_dns(std::string_view domain, const IpAddress& address) {
  VLOG_DEBUG(kTarget, "LinuxExecutor set_dns (no-op): " + std::string(domain) + " -> " + address.to_string());
}

void LinuxExecutor::map_dns(std::string_view from, std::string_view to) {
  {
    std::unique_lock lock(dns_mutex_);
    dns_remaps_[std::string(from)] = std::string(to);
  }
  sync_dns_policy_to_privileged();
}

void LinuxExecutor::block_dns(std::string_view pattern) {
  if (pattern.empty()) return;
  {
    std::unique_lock lock(dns_mutex_);
    dns_blocked_.emplace_back(pattern);
  }
  sync_dns_policy_to_privileged();
}

void LinuxExecutor::sync_dns_policy_to_privileged() {
  std::vector<std::string> blocked;
  std::map<std::string, std::string> remaps;
  {
    std::shared_lock lock(dns_mutex_);
    blocked = dns_blocked_;
    remaps = dns_remaps_;
  }
  routes_.helper->apply_dns_policy_background(std::move(blocked), std::move(remaps));
}

void LinuxExecutor::clear_blocks() {
  VLOG_INFO(kTarget, "LinuxExecutor clear_blocks");
  app_patterns_.clear();
  sync_app_blocks();
  url_patterns_.clear();
  google_search_safe_active_.store(false);
  {
    std::unique_lock lock(dns_mutex_);
    dns_remaps_.clear();
    dns_blocked_.clear();
  }
  routes_.helper->clear_dns_policy_background();
}

void LinuxExecutor::replace_url_blocks(std::string_view priority_compound, std::string_view blocked_compound,
                                       std::string_view exception_compound) {
  url_patterns_.update([&](CompiledBlockedPatterns& p) {
    p.replace_pipe_compounds(priority_compound, blocked_compound, exception_compound);
  });
  refresh_browser_rules_from_url_blacklist();
}

void LinuxExecutor::publish_browser_url_rules() {
  refresh_browser_rules_from_url_blacklist();
}

void LinuxExecutor::refresh_browser_rules_from_url_blacklist() {
  const bool safe = google_search_safe_active_.load();
  url_patterns_.view([&](const CompiledBlockedPatterns& p) { routes_.browser->publish_url_rules(p, safe); });
}

void LinuxExecutor::lock_file(std::filesystem::path path) {
  VLOG_DEBUG(kTarget, "LinuxExecutor lock_file (no-op): \"" + path.string() + "\"");
}

void LinuxExecutor::set_merged_youtube_suggestions(std::optional<Json> value) {
  routes_.browser->set_merged_setting(MergedSetting::YoutubeSuggestions, std::move(value));
}
void LinuxExecutor::set_merged_reddit_distraction(std::optional<Json> value) {
  routes_.browser->set_merged_setting(MergedSetting::RedditDistraction, std::move(value));
}
void LinuxExecutor::set_merged_instagram_distraction(std::optional<Json> value) {
  routes_.browser->set_merged_setting(MergedSetting::InstagramDistraction, std::move(value));
}
void LinuxExecutor::set_merged_youtube_channels(std::optional<Json> value) {
  routes_.browser->set_merged_setting(MergedSetting::YoutubeChannels, std::move(value));
}

void LinuxExecutor::prepare_google_search_safe_active(bool active) {
  google_search_safe_active_.store(active);
}

void LinuxExecutor::set_google_search_safe_active(bool active) {
  if (google_search_safe_active_.exchange(active) == active) return;
  refresh_browser_rules_from_url_blacklist();
}

void LinuxExecutor::set_block_embedded_content(bool active) {
  if (routes_.browser->set_block_embedded_content(active)) refresh_browser_rules_from_url_blacklist();
}

void LinuxExecutor::set_lock_held(bool held) {
  routes_.helper->set_lock_held(held);
  if (routes_.gate) routes_.gate->set_lock_held(held);
}

vantrel_runtime::Result<std::shared_ptr<AppPatternsSink>> start_app_blocker(
    std::optional<asio::any_io_executor> main_loop,
    std::function<void(const std::string& name, const std::string& app_id)> notice) {
  auto blocker = app_blocker::AppBlocker::start(std::move(notice), nullptr, std::move(main_loop));
  if (!blocker) return std::unexpected(std::move(blocker.error()));
  return std::make_shared<AppBlockerRoute>(std::move(*blocker));
}

}  // namespace vantrel_daemon_executor::linux_executor
