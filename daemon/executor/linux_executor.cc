#include "daemon/executor/linux_executor.h"

#include <unistd.h>

#include <cstdlib>

#include "daemon/executor/app_blocker/blocker.h"
#include "daemon/executor/app_blocker/matching.h"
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

LinuxExecutor::LinuxExecutor(Routes routes) : routes_(std::move(routes)) {}

vantrel_runtime::Result<std::unique_ptr<LinuxExecutor>> LinuxExecutor::create(Routes routes) {
  if (!routes.apps) return vantrel_runtime::fail("app blocker route missing");
  if (!routes.helper) return vantrel_runtime::fail("privileged helper client missing");
  std::unique_ptr<LinuxExecutor> executor(new LinuxExecutor(std::move(routes)));
  executor->routes_.helper->ensure_dns_proxy_background();
  return executor;
}

std::vector<std::string> LinuxExecutor::live_app_patterns() const {
  return app_patterns_.read_live(
      [](const std::set<std::string>& s) { return std::vector<std::string>(s.begin(), s.end()); });
}

// URL rules and the browsers' settings belong to the browser bridge's decorator around this executor.
void LinuxExecutor::block_url(std::string_view) {}
void LinuxExecutor::unblock_url(std::string_view) {}
void LinuxExecutor::replace_url_blocks(std::string_view, std::string_view, std::string_view) {}
void LinuxExecutor::publish_browser_url_rules() {}
void LinuxExecutor::set_merged_youtube_suggestions(std::optional<Json>) {}
void LinuxExecutor::set_merged_reddit_distraction(std::optional<Json>) {}
void LinuxExecutor::set_merged_instagram_distraction(std::optional<Json>) {}
void LinuxExecutor::set_merged_youtube_channels(std::optional<Json>) {}
void LinuxExecutor::prepare_google_search_safe_active(bool) {}
void LinuxExecutor::set_google_search_safe_active(bool) {}
void LinuxExecutor::set_block_embedded_content(bool) {}

void LinuxExecutor::change_apps(std::string_view pattern, bool remove) {
  const char* op = remove ? "unblock_app" : "block_app";
  std::vector<std::string> legs;
  for (auto leg : app_blocker::app_rule_legs(pattern))
    if (!leg.empty()) legs.emplace_back(leg);
  if (legs.empty()) {
    VLOG_WARN(kTarget, std::string("LinuxExecutor ") + op + ": no program pattern in the entry " +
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

void LinuxExecutor::block_locked_dns(std::string_view pattern) {
  {
    std::unique_lock lock(dns_mutex_);
    dns_locked_ = std::string(pattern);
  }
  sync_dns_policy_to_privileged();
}

void LinuxExecutor::sync_dns_policy_to_privileged() {
  std::vector<std::string> blocked;
  std::map<std::string, std::string> remaps;
  std::size_t locked = 0;
  {
    std::shared_lock lock(dns_mutex_);
    blocked.reserve(dns_blocked_.size() + 1);
    if (dns_locked_) {
      blocked.push_back(*dns_locked_);
      locked = 1;
    }
    blocked.insert(blocked.end(), dns_blocked_.begin(), dns_blocked_.end());
    remaps = dns_remaps_;
  }
  routes_.helper->apply_dns_policy_background(std::move(blocked), std::move(remaps), locked);
}

void LinuxExecutor::clear_blocks() {
  VLOG_INFO(kTarget, "LinuxExecutor clear_blocks");
  app_patterns_.clear();
  sync_app_blocks();
  {
    std::unique_lock lock(dns_mutex_);
    dns_remaps_.clear();
    dns_blocked_.clear();
    dns_locked_.reset();
  }
  routes_.helper->clear_dns_policy_background();
}

void LinuxExecutor::lock_file(std::filesystem::path path) {
  VLOG_DEBUG(kTarget, "LinuxExecutor lock_file (no-op): \"" + path.string() + "\"");
}

void LinuxExecutor::set_lock_held(bool held) {
  // Unchanged: nobody is told. Changed (the first statement always is, "not held" included): the
  // helper is pinged at once, and so is the exec gate, reading the state the helper was given.
  if (!routes_.helper->set_lock_held(held)) return;
  if (!routes_.gate) return;
  routes_.gate->set_lock_held(held);
  auto* helper = routes_.helper;
  routes_.gate->heartbeat_now([helper] { return helper->lock_held(); });
}

vantrel_runtime::Result<std::shared_ptr<AppPatternsSink>> start_app_blocker(
    std::optional<asio::any_io_executor> main_loop,
    std::function<void(const std::string& name, const std::string& app_id)> notice,
    std::shared_ptr<app_blocker::DisguiseSink> block_log) {
  auto blocker =
      app_blocker::AppBlocker::start(std::move(notice), std::move(block_log), std::move(main_loop));
  if (!blocker) return std::unexpected(std::move(blocker.error()));
  return std::make_shared<AppBlockerRoute>(std::move(*blocker));
}

}  // namespace vantrel_daemon_executor::linux_executor
