#include "privileged/server/privileged_server.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>

#include "privileged/server/port_owner.h"
#include "privileged/server/step_spans.h"
#include "shared/runtime/timer.h"
#include "shared/types/telemetry/log.h"
#include "shared/types/telemetry/telemetry.h"

namespace vantrel_privileged {
namespace px = vantrel_privileged::dns_proxy;
namespace ic = vantrel_privileged::kill_switch;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "vantrel_privileged";
// How often a proxy kept off its port by another program tries to take it again.
constexpr auto kDnsProxyRetry = 1s;
std::atomic<std::uint64_t> servers_started{0};

// A periodic task: the first tick at once, then one per `period` on the server's clock; the tick
// runs tools, so it runs on the blocking pool.
asio::awaitable<void> tick_on_blocking_pool(vantrel_runtime::Runtime* runtime, vantrel_runtime::Clock* clock,
                                            std::chrono::milliseconds period, std::function<void()> tick) {
  vantrel_runtime::Interval interval(*clock, period);
  while (true) {
    co_await interval.tick();
    co_await runtime->spawn_blocking(tick);
  }
}

}  // namespace

std::string this_process_instance_id() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return std::to_string(::getpid()) + "-" + std::to_string(ns < 0 ? 0 : ns) + "-" +
         std::to_string(servers_started.fetch_add(1));
}

PrivilegedServer::PrivilegedServer(HelperSettings settings, ServerDeps deps)
    : settings_(std::move(settings)), deps_(std::move(deps)), instance_id_(this_process_instance_id()) {
  patterns_ = std::make_shared<px::SharedPatterns>();
  remaps_ = std::make_shared<px::RemapTable>();
  auto kill_switch =
      std::make_shared<ic::KillSwitch>(deps_.filter, settings_.dns_bind, settings_.dns_upstream);
  auto steering = std::make_shared<enforcement::DnsSteering>(deps_.filter, settings_.dns_bind);
  enforcement_ = std::make_shared<enforcement::Enforcement>(kill_switch, deps_.resolver, steering);
  liveness_ = std::make_shared<DaemonLiveness>(patterns_, remaps_, deps_.resolver, *deps_.clock);
  bind_text_ = socket_address_text(settings_.dns_bind);
  if (!settings_.state_dir.empty()) kept_ = std::make_unique<locked_names::Keeper>(settings_.state_dir);
}

void PrivilegedServer::start() {
  enforcement_->adopt_kernel_block_state();
  const bool restated = restate_kept_names() > 0;
  auto self = shared_from_this();
  auto watchdog_tick = [self] {
    self->liveness_->watchdog_tick([self] {
      // Released for a silent daemon with no lock held: nothing locked is left to keep.
      self->forget_locked("the daemon fell silent with no lock held");
      (void)self->enforcement_->restore_all();
    });
  };
  deps_.tasks->spawn("watchdog", tick_on_blocking_pool(deps_.runtime, deps_.clock, 10s, watchdog_tick));
  auto expiry_tick = [self] { self->enforcement_->expire_learned(); };
  deps_.tasks->spawn("learned-address expiry",
                     tick_on_blocking_pool(deps_.runtime, deps_.clock, 15s, expiry_tick));
  if (gate().is_internet_blocked() || restated)
    deps_.tasks->spawn("start-up dns proxy", start_up_dns_proxy(self));
}

std::size_t PrivilegedServer::restate_kept_names() {
  if (!kept_) return 0;
  auto loaded = kept_->load();
  if (!loaded) {
    VLOG_ERROR(kTarget, "the locked names kept from the last run could not be read; none are restated",
               {"file", kept_->file().string()}, {"error", loaded.error().message});
    return 0;
  }
  if (!*loaded) return 0;
  const locked_names::Loaded& kept = **loaded;
  if (kept.damaged)
    VLOG_ERROR(kTarget,
               "the locked names kept from the last run are damaged; every entry that still reads is "
               "blocked until the daemon states its policy",
               {"file", kept_->file().string()}, {"problem", kept.problem},
               {"readable", kept.entries.size()});
  if (kept.entries.empty()) return 0;
  vantrel_types::logging::Span span(kTarget, "dns_policy.restate_kept", {{"blocked", kept.entries.size()}});
  auto next = std::make_shared<px::CompiledBlockedPatterns>();
  next->add_pipe_compounds(kept.entries);
  patterns_->replace(std::move(next));
  // Kept only while a lock was held: held so until the daemon says otherwise.
  liveness_->set_lock_held(true);
  liveness_->set_policy_active(true);
  if (auto steered = enforcement_->steer_dns(true); !steered)
    VLOG_ERROR(kTarget, "the restated locked names are blocked at the proxy only",
               {"error", steered.error().message});
  VLOG_INFO(kTarget, "privileged helper: restated the locked names kept from the last run",
            {"blocked", kept.entries.size()});
  return kept.entries.size();
}

bool PrivilegedServer::keeps_locked_names() const {
  std::error_code ec;
  return kept_ && std::filesystem::exists(kept_->file(), ec);
}

bool PrivilegedServer::kept_for_another(const Speaker& speaker, std::string_view statement) {
  if (!kept_ || !kept_->held_for_another(speaker)) return false;
  VLOG_WARN(kTarget,
            "privileged helper: the locked names stay kept: they were given by a daemon of another data "
            "folder or user, and only that daemon releases them",
            {"statement", statement}, {"speaker_folder", speaker ? speaker->folder : std::string("unknown")},
            {"speaker_uid", speaker ? static_cast<std::int64_t>(speaker->uid) : -1});
  return true;
}

void PrivilegedServer::keep_locked(const std::vector<std::string>& locked, const Speaker& speaker) {
  if (!kept_) return;
  // The policy is in force whatever the disk says; a failure only costs the restart's head start.
  if (auto w = kept_->keep(locked, speaker); !w)
    VLOG_ERROR(kTarget, "the locked names could not be kept for a restart of the helper",
               {"file", kept_->file().string()}, {"error", w.error().message});
}

void PrivilegedServer::forget_locked(std::string_view why) {
  if (!kept_) return;
  if (auto w = kept_->forget(); !w)
    VLOG_ERROR(kTarget, "the kept locked names could not be removed", {"file", kept_->file().string()},
               {"why", why}, {"error", w.error().message});
}

asio::awaitable<void> PrivilegedServer::start_up_dns_proxy(std::shared_ptr<PrivilegedServer> self) {
  auto ensure = [self] { return self->ensure_dns_proxy_inner(); };
  auto r = co_await self->deps_.runtime->spawn_blocking(ensure);
  if (!r)
    VLOG_ERROR(kTarget,
               "the internet is blocked but the DNS proxy could not start: the always-reachable exemption "
               "cannot be honoured until it does",
               {"error", r.error().message});
}

std::int64_t PrivilegedServer::now_unix_ms() const {
  return deps_.clock ? deps_.clock->now_unix_ms() : vantrel_runtime::SystemClock().now_unix_ms();
}

std::string PrivilegedServer::ping(bool lock_held, const Speaker& speaker) {
  // A daemon on another data folder says no lock is held: the locked names kept for the daemon that
  // holds them are held on as under a lock.
  if (!lock_held && kept_for_another(speaker, "no lock is held")) lock_held = true;
  liveness_->set_lock_held(lock_held);
  liveness_->stamp();
  return instance_id_;
}

OkAnswer PrivilegedServer::restore_all() {
  forget_locked("the daemon restored everything");
  liveness_->clear_dns_policy_inner();
  auto restored = enforcement_->restore_all();
  // Resolvers a daemon left on the proxy get the settings it saved back (resolv.conf its copy).
  if (auto released = deps_.resolver->release_loopback(); !released)
    VLOG_ERROR(kTarget, "could not release the local-proxy resolvers", {"error", released.error().message});
  // A user left offline must not be told the network is restored.
  if (!restored) return OkAnswer{false, restored.error().message};
  return {};
}

OkAnswer PrivilegedServer::block_internet() {
  liveness_->stamp();
  auto raised = enforcement_->block_internet();
  if (!raised) {
    VLOG_ERROR(kTarget, "the nftables kill switch could not be raised", {"error", raised.error().message});
    return OkAnswer{false, raised.error().message};
  }
  std::optional<std::string> message = raised->note;
  auto running = ensure_dns_proxy_inner();
  if (raised->newly_raised) enforcement_->flush_system_resolver_cache("raising the kill switch");
  if (!running) {
    VLOG_ERROR(kTarget,
               "the internet is blocked but the DNS proxy is not listening: the built-in always-reachable "
               "exemption cannot be honoured until it is",
               {"error", running.error().message});
    message = message ? *message + "; " + running.error().message : running.error().message;
  } else if (raised->newly_raised || !gate().has_learned_an_address()) {
    prime_always_reachable();
  }
  return OkAnswer{!message.has_value(), message};
}

OkAnswer PrivilegedServer::unblock_internet() {
  liveness_->stamp();
  if (auto r = enforcement_->unblock_internet(); !r) {
    VLOG_ERROR(kTarget, "the nftables kill switch could not be lowered", {"error", r.error().message});
    return OkAnswer{false, r.error().message};
  }
  return {};
}

OkAnswer PrivilegedServer::apply_dns_policy(std::vector<std::string> blocked_pipes,
                                            const std::map<std::string, std::string>& remapping,
                                            std::size_t locked_pipes, const Speaker& speaker) {
  liveness_->stamp();
  locked_pipes = std::min(locked_pipes, blocked_pipes.size());
  std::vector<std::string> locked;
  bool held_for_another = false;
  if (kept_ && kept_for_another(speaker, "a DNS policy")) {
    // Blocked beside what it asks for, and kept as they are.
    held_for_another = true;
    if (auto loaded = kept_->load(); loaded && *loaded)
      for (auto& entry : (*loaded)->entries) blocked_pipes.push_back(std::move(entry));
  } else if (kept_) {
    locked.assign(blocked_pipes.begin(), blocked_pipes.begin() + static_cast<std::ptrdiff_t>(locked_pipes));
  }
  bool active = !blocked_pipes.empty() || !remapping.empty();
  vantrel_types::logging::Span span(
      kTarget, "dns_policy.apply",
      {{"blocked", blocked_pipes.size()}, {"remaps", remapping.size()}, {"active", active}});
  {
    // Compiled outside any lock the queries take, then swapped in whole.
    auto next = std::make_shared<px::CompiledBlockedPatterns>();
    next->add_pipe_compounds(blocked_pipes);  // empty compounds add nothing
    std::vector<std::string>().swap(blocked_pipes);
    patterns_->replace(std::move(next));
    remaps_->replace(remapping);
  }
  // Written once the policy is in force, so the names do not wait for the disk.
  if (held_for_another)
    liveness_->set_lock_held(true);
  else
    keep_locked(locked, speaker);
  std::vector<std::string>().swap(locked);
  // The old policy and the request's copies are gone: hand their pages back, so a helper that takes
  // the same large policy again and again does not grow.
  ::malloc_trim(0);
  liveness_->set_policy_active(active);
  // Programs that ignore the resolver settings meet the policy too: their DNS is steered to the proxy.
  if (auto steered = enforcement_->steer_dns(active); !steered)
    return OkAnswer{false, steered.error().message};
  return {};
}

OkAnswer PrivilegedServer::clear_dns_policy(const Speaker& speaker) {
  liveness_->stamp();
  if (kept_for_another(speaker, "no DNS policy")) {
    // What is left in force is what was kept, as after a restart of the helper.
    if (restate_kept_names() > 0) return {};
  }
  forget_locked("the daemon cleared its DNS policy");
  liveness_->clear_dns_policy_inner();
  if (auto unsteered = enforcement_->steer_dns(false); !unsteered)
    return OkAnswer{false, unsteered.error().message};
  return {};
}

vantrel_runtime::Result<bool> PrivilegedServer::ensure_dns_proxy_inner() {
  auto span = step_spans::dns_proxy_ensure();
  auto entered = span.enter();
  auto result = ensure_dns_proxy_unspanned(span);
  if (!result) vantrel_types::telemetry::record_failure(span, "bind");
  return result;
}

vantrel_runtime::Result<bool> PrivilegedServer::ensure_dns_proxy_unspanned(
    const vantrel_types::logging::SpanHandle& span, bool retry_on_failure) {
  std::lock_guard ensure(ensure_mu_);
  {
    std::lock_guard lock(proxy_mu_);
    if (proxy_running_) {
      span.record({"outcome", "running"});
      return true;
    }
    if (proxy_stopped_) return vantrel_runtime::fail("the DNS proxy has been stopped");
  }
  const auto& bind = settings_.dns_bind;
  px::ProxyDeps proxy_deps{deps_.runtime->executor(), deps_.learning, deps_.clock, deps_.random};
  auto proxy = std::make_shared<px::DnsProxy>(px::domain_blacklist_predicate(patterns_), remaps_,
                                              settings_.dns_upstream, bind, proxy_deps, deps_.proxy_settings);
  proxy->with_always_reachable_gate(enforcement_->gate());
  if (auto served = proxy->serve(); !served) {
    const auto where = socket_address_text(bind);
    std::string why;  // what keeps the proxy off its port, for the daemon and the window
    std::string hint;
    const auto port = std::to_string(bind.port());
    if (served.error().code == vantrel_runtime::ErrorCode::AlreadyExists) {
      const auto holder = port_owner::udp_or_tcp_holder_of(bind.port());
      why = "port " + port + " is held by " + holder.value_or("another program");
      hint = " (" + why + ")";
    } else if (served.error().code == vantrel_runtime::ErrorCode::PermissionDenied && ::geteuid() != 0) {
      why = "port " + port + " needs root";
      hint = " (" + why + ")";
    } else {
      why = served.error().message;
    }
    {
      std::lock_guard lock(proxy_mu_);
      proxy_fault_ = "the DNS proxy cannot listen on " + where + ": " + why;
    }
    if (retry_on_failure) keep_trying_dns_proxy();
    return vantrel_runtime::fail("failed to bind DNS proxy on " + where + ": " + served.error().message +
                                 hint);
  }
  {
    std::lock_guard lock(proxy_mu_);
    bind_text_ = socket_address_text(proxy->bind_address());
    proxy_ = proxy;
    proxy_running_ = true;
    proxy_fault_.reset();
  }
  span.record({"outcome", "started"});
  VLOG_INFO(kTarget, "privileged DNS proxy started", {"bind", socket_address_text(proxy->bind_address())});
  if (gate().is_internet_blocked()) prime_always_reachable();
  return true;
}

std::pair<bool, std::string> PrivilegedServer::dns_proxy_status() {
  std::lock_guard lock(proxy_mu_);
  return {proxy_running_, bind_text_};
}

std::optional<std::string> PrivilegedServer::dns_proxy_fault() const {
  std::lock_guard lock(proxy_mu_);
  return proxy_fault_;
}

void PrivilegedServer::keep_trying_dns_proxy() {
  if (!deps_.tasks || !deps_.clock || !deps_.runtime) return;
  {
    std::lock_guard lock(proxy_mu_);
    if (proxy_retrying_ || proxy_stopped_) return;
    proxy_retrying_ = true;
  }
  deps_.tasks->spawn("dns proxy retry", retry_dns_proxy(shared_from_this()));
}

asio::awaitable<void> PrivilegedServer::retry_dns_proxy(std::shared_ptr<PrivilegedServer> self) {
  std::optional<std::string> told;
  while (true) {
    std::optional<std::string> fault;
    {
      std::lock_guard lock(self->proxy_mu_);
      if (self->proxy_running_ || self->proxy_stopped_) break;
      fault = self->proxy_fault_;
    }
    // Said once, and again whenever the reason changes (another program took the port).
    if (fault && fault != told) {
      told = fault;
      VLOG_ERROR(kTarget,
                 "blocked names are not answered: the DNS proxy cannot take its port; retrying every second "
                 "until it is free",
                 {"error", *told});
    }
    co_await self->deps_.clock->sleep_for(kDnsProxyRetry);
    auto ensure = [self] {
      vantrel_types::logging::SpanHandle none;
      return self->ensure_dns_proxy_unspanned(none, false);
    };
    (void)co_await self->deps_.runtime->spawn_blocking(ensure);
  }
  std::lock_guard lock(self->proxy_mu_);
  self->proxy_retrying_ = false;
}

OkAnswer PrivilegedServer::flush_system_dns_cache() {
  if (auto r = deps_.resolver->flush_cache(); !r) return OkAnswer{false, r.error().message};
  return {};
}

void PrivilegedServer::prime_always_reachable() {
  std::shared_ptr<px::DnsProxy> proxy;
  {
    std::lock_guard lock(proxy_mu_);
    proxy = proxy_;
  }
  if (!proxy) return;
  // The caller's trace is taken here; the span itself is made in the task, where no span is
  // current, so it is a root span in this process that exports under the caller's trace.
  deps_.tasks->spawn("dns.prime",
                     prime(proxy, settings_.priming_names, step_spans::capture_current(), deps_.clock));
}

asio::awaitable<void> PrivilegedServer::prime(std::shared_ptr<px::DnsProxy> proxy,
                                              std::vector<std::string> names,
                                              step_spans::CapturedTrace caller,
                                              vantrel_runtime::Clock* clock) {
  auto span = step_spans::dns_prime(caller);
  const std::chrono::seconds waits[] = {1s, 3s, 8s};
  for (int attempt = 1; attempt <= 3; ++attempt) {
    span.record({"attempts", attempt});
    co_await proxy->prime_always_reachable(names);
    if (proxy->has_primed_an_address()) {
      span.record({"outcome", "primed"});
      co_return;
    }
    {
      auto entered = span.enter();
      VLOG_WARN(kTarget, "priming the always-reachable exemption resolved nothing; retrying",
                {"attempt", attempt});
    }
    co_await clock->sleep_for(waits[attempt - 1]);
  }
  span.record({"outcome", "gave_up"});
  vantrel_types::telemetry::record_failure(span, "unresolved");
  auto entered = span.enter();
  VLOG_ERROR(kTarget,
             "the always-reachable exemption could not be primed: the internet is blocked and no address is "
             "accepted yet. It will still fill from the first real query for an exempt name, which the proxy "
             "does forward.");
}

void PrivilegedServer::restore_all_now() {
  liveness_->clear_dns_policy_inner();
  (void)enforcement_->restore_all();
}

void PrivilegedServer::stop_dns_proxy() {
  std::shared_ptr<px::DnsProxy> proxy;
  {
    std::lock_guard lock(proxy_mu_);
    proxy_stopped_ = true;
    proxy = proxy_;
  }
  if (proxy) proxy->stop();
}

bool PrivilegedServer::would_block(std::string_view decision_name) const {
  return patterns_->matches_qname(decision_name);
}

}  // namespace vantrel_privileged
