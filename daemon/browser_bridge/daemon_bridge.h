// How the daemon puts browser enforcement together: one rules hub, the executor wrapped so its URL
// rules and per-site settings reach the hub, and the BrowserBridge listeners serving the sessions.
//
//   auto bridge = std::make_shared<DaemonBrowserBridge>();
//   executor = bridge->wrap(std::move(executor));   // before the executor is shared
//   bridge->start(runtime, clock, random);          // once the daemon is ready to serve
//   ...
//   bridge->stop();                                 // at teardown
#pragma once

#include <memory>

#include "daemon/browser_bridge/browser_rules.h"
#include "daemon/browser_bridge/browser_rules_executor.h"
#include "daemon/browser_bridge/host_facts.h"
#include "daemon/browser_bridge/service.h"
#include "shared/runtime/runtime.h"

namespace vantrel_daemon_browser_bridge::daemon_bridge {

class DaemonBrowserBridge {
 public:
  DaemonBrowserBridge();

  // The executor the daemon uses instead of `inner`. Call once.
  std::unique_ptr<vantrel_daemon_executor::Executor> wrap(
      std::unique_ptr<vantrel_daemon_executor::Executor> inner);

  // Starts the listeners. Failing to listen is logged; the daemon runs on without the bridge.
  void start(vantrel_runtime::Runtime& runtime, vantrel_runtime::Clock& clock,
             vantrel_runtime::RandomSource& random);
  void stop();

  const std::shared_ptr<browser_rules::BrowserRulesHub>& hub() const { return hub_; }
  const std::shared_ptr<host_facts::SessionContext>& context() const { return context_; }
  service::BrowserBridgeServer* server() { return server_.get(); }

 private:
  std::shared_ptr<browser_rules::BrowserRulesHub> hub_;
  std::shared_ptr<host_facts::SessionContext> context_;
  browser_rules_executor::BrowserRulesExecutor* executor_ = nullptr;  // owned by the daemon's cell
  std::unique_ptr<service::BrowserBridgeServer> server_;
};

}  // namespace vantrel_daemon_browser_bridge::daemon_bridge
