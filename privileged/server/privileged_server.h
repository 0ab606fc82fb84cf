// The root helper's shared server state: the daemon's liveness and its watchdog, the DNS policy
// (compiled aside and swapped in whole), the locked profiles' names kept on disk across a restart of
// the helper, the DNS proxy started once, the enforcement state and the priming of the
// always-reachable exemption.
//
// Threads: the operations below block on external tools (each with a time limit) and are called
// from the runtime's blocking pool; the background tasks (watchdog, learned-address expiry, the
// start-up proxy task, priming) run in the task set given at construction, so the teardown aborts
// them.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/packet_filter/packet_filter.h"
#include "platform/resolver/system_resolver.h"
#include "privileged/dns_proxy/dns_proxy.h"
#include "privileged/server/enforcement.h"
#include "privileged/server/liveness.h"
#include "privileged/server/locked_names.h"
#include "privileged/server/settings.h"
#include "privileged/server/step_spans.h"
#include "shared/runtime/clock.h"
#include "shared/runtime/random.h"
#include "shared/runtime/runtime.h"
#include "shared/runtime/task_set.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_privileged {

struct OkAnswer {
  bool ok = true;
  std::optional<std::string> message;
};

// What the server runs on; everything referenced must outlive the server.
struct ServerDeps {
  vantrel_runtime::Runtime* runtime = nullptr;  // coroutines and the blocking pool (tools)
  vantrel_runtime::TaskSet* tasks = nullptr;    // the background tasks
  vantrel_runtime::Clock* clock = nullptr;
  vantrel_runtime::RandomSource* random = nullptr;
  asio::any_io_executor learning;  // the gate's address sink, off the query path
  std::shared_ptr<vantrel_platform::packet_filter::PacketFilter> filter;
  std::shared_ptr<vantrel_platform::resolver::SystemResolver> resolver;
  vantrel_privileged::dns_proxy::ProxySettings proxy_settings;
};

// "{pid}-{unix ns}-{servers started}"; differs for every helper start.
std::string this_process_instance_id();

class PrivilegedServer : public std::enable_shared_from_this<PrivilegedServer> {
 public:
  PrivilegedServer(HelperSettings settings, ServerDeps deps);
  PrivilegedServer(const PrivilegedServer&) = delete;
  PrivilegedServer& operator=(const PrivilegedServer&) = delete;

  // Adopts a kill switch left up, blocks the locked names the last run kept (see restate_kept_names),
  // starts the watchdog and the learned-address expiry, and (when the internet is blocked after
  // adoption, or kept names were restated) the DNS proxy.
  void start();

  const std::string& instance_id() const { return instance_id_; }
  DaemonLiveness& liveness() { return *liveness_; }
  enforcement::Enforcement& enforcement() { return *enforcement_; }
  const vantrel_privileged::dns_proxy::AlwaysReachableGate& gate() const { return enforcement_->gate(); }

  // The methods of PrivilegedService, without the transport. `speaker` is who a daemon's request
  // speaks for (locked_names::speaker_of; nothing when it cannot be told): while names are kept for
  // another holder, its statements neither replace nor remove them, and its "no lock held" does not
  // let the watchdog release them.
  using Speaker = std::optional<locked_names::Holder>;
  std::string ping(bool lock_held, const Speaker& speaker = std::nullopt);
  // Whether locked names are kept on disk now (who speaks matters only then).
  bool keeps_locked_names() const;
  // The helper's wall clock, Unix milliseconds (what a Ping answers beside its instance).
  std::int64_t now_unix_ms() const;
  OkAnswer restore_all();
  OkAnswer block_internet();
  OkAnswer unblock_internet();
  // The first `locked_pipes` compounds are the locked profiles' names: they are kept on disk for
  // `speaker` (fewer than one: whatever was kept is removed). Names kept for another holder stay kept
  // and are blocked beside the policy.
  OkAnswer apply_dns_policy(std::vector<std::string> blocked_pipes,
                            const std::map<std::string, std::string>& remapping, std::size_t locked_pipes = 0,
                            const Speaker& speaker = std::nullopt);
  // Names kept for another holder than `speaker` stay kept and blocked, as after a restart.
  OkAnswer clear_dns_policy(const Speaker& speaker = std::nullopt);
  // Runs in the step span "dns_proxy.ensure" when called inside a trace.
  vantrel_runtime::Result<bool> ensure_dns_proxy_inner();
  std::pair<bool, std::string> dns_proxy_status();
  // Why the proxy the daemon asked for does not run (which program holds its port); nothing while
  // it runs or before it was asked for. A proxy kept off its port tries again every second.
  std::optional<std::string> dns_proxy_fault() const;
  OkAnswer flush_system_dns_cache();
  // Starts a priming run (3 attempts, waits 1 s, 3 s, 8 s) when the proxy runs; returns at once.
  void prime_always_reachable();

  // The SIGTERM path: clear the DNS policy, then restore all enforcement. The kept locked names stay
  // on disk: a helper stopped while a lock is held blocks them again when it next starts.
  void restore_all_now();

  // Blocks the names a previous run kept, as a policy of their own, until the daemon states its own:
  // the watchdog holds them as under a lock, and the DNS steering is raised. A damaged file blocks
  // what still reads in it. Number of entries restated (0: nothing kept, or none readable).
  std::size_t restate_kept_names();

  // Closes the DNS proxy's sockets (the process teardown). The proxy does not start again.
  void stop_dns_proxy();

  // Decides whether a name would be blocked right now (for tests and diagnostics).
  bool would_block(std::string_view decision_name) const;

 private:
  static asio::awaitable<void> start_up_dns_proxy(std::shared_ptr<PrivilegedServer> self);
  static asio::awaitable<void> prime(std::shared_ptr<vantrel_privileged::dns_proxy::DnsProxy> proxy,
                                     std::vector<std::string> names, step_spans::CapturedTrace caller,
                                     vantrel_runtime::Clock* clock);
  // `retry_on_failure`: a proxy that cannot bind starts the retry task (the retry task itself not).
  vantrel_runtime::Result<bool> ensure_dns_proxy_unspanned(const vantrel_types::logging::SpanHandle& span,
                                                           bool retry_on_failure = true);
  void keep_trying_dns_proxy();
  static asio::awaitable<void> retry_dns_proxy(std::shared_ptr<PrivilegedServer> self);
  void keep_locked(const std::vector<std::string>& locked, const Speaker& speaker);
  // Whether names are kept that `speaker` may not replace (logged once a statement).
  bool kept_for_another(const Speaker& speaker, std::string_view statement);
  void forget_locked(std::string_view why);

  HelperSettings settings_;
  ServerDeps deps_;
  std::string instance_id_;
  std::shared_ptr<vantrel_privileged::dns_proxy::SharedPatterns> patterns_;
  std::shared_ptr<vantrel_privileged::dns_proxy::RemapTable> remaps_;
  std::shared_ptr<DaemonLiveness> liveness_;
  std::shared_ptr<enforcement::Enforcement> enforcement_;
  std::unique_ptr<locked_names::Keeper> kept_;  // null without a state folder (nothing is kept)
  std::mutex ensure_mu_;                        // serialises starting the proxy
  mutable std::mutex proxy_mu_;
  bool proxy_running_ = false;
  std::string bind_text_;
  std::shared_ptr<vantrel_privileged::dns_proxy::DnsProxy> proxy_;
  bool proxy_stopped_ = false;
  std::optional<std::string> proxy_fault_;  // under proxy_mu_
  bool proxy_retrying_ = false;             // under proxy_mu_: the retry task runs
};

}  // namespace vantrel_privileged
