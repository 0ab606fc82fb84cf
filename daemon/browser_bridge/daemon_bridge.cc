#include "daemon/browser_bridge/daemon_bridge.h"

#include "shared/types/telemetry/log.h"

namespace vantrel_daemon_browser_bridge::daemon_bridge {

DaemonBrowserBridge::DaemonBrowserBridge()
    : hub_(browser_rules::BrowserRulesHub::create()),
      context_(std::make_shared<host_facts::SessionContext>()) {
  context_->rules_hub = hub_;
  context_->tab_feed = std::make_shared<host_facts::SharedTabFeed>();
  context_->addon_health = std::make_shared<host_facts::SharedAddonHealth>();
}

std::unique_ptr<vantrel_daemon_executor::Executor> DaemonBrowserBridge::wrap(
    std::unique_ptr<vantrel_daemon_executor::Executor> inner) {
  auto wrapped = std::make_unique<browser_rules_executor::BrowserRulesExecutor>(std::move(inner), hub_);
  executor_ = wrapped.get();
  auto* view = executor_;
  context_->is_blocked_fn = [view](std::string_view url) { return view->is_blocked(url); };
  return wrapped;
}

void DaemonBrowserBridge::start(vantrel_runtime::Runtime& runtime, vantrel_runtime::Clock& clock,
                                vantrel_runtime::RandomSource& random) {
  auto started = service::spawn_browser_bridge(context_, runtime.executor(), clock, random);
  if (!started) {
    VLOG_ERROR("vantrel_daemon_browser_bridge::service",
               "browser bridge did not start; browsers get no rules", {"subsystem", "bridge"},
               {"direction", "internal"}, {"event", "transport_error"}, {"error", started.error().message});
    return;
  }
  server_ = std::move(*started);
}

void DaemonBrowserBridge::stop() {
  if (server_) server_->stop();
}

}  // namespace vantrel_daemon_browser_bridge::daemon_bridge
