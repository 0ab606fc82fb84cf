#include "daemon/server/helper/control_dns.h"

#include <exception>

#include "shared/runtime/timer.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_daemon_server::control_dns {
namespace {

namespace dc = vantrel_daemon_executor::control_dns;
constexpr std::string_view kTarget = "vantrel_daemon_server::control_dns";

grpc::Status refused(std::string text) {
  return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, std::move(text));
}

std::string debug_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", \"" : "\"") + names[i] + "\"";
  return out + "]";
}

}  // namespace

ControlDns::ControlDns(Deps deps, ControlDnsState loaded)
    : deps_(std::move(deps)), slot_(std::move(loaded)) {}

bool ControlDns::enabled() const {
  std::lock_guard lock(slot_mu_);
  return slot_.enabled;
}

ControlDnsState ControlDns::state() const {
  std::lock_guard lock(slot_mu_);
  return slot_;
}

void ControlDns::replace(ControlDnsState next) {
  std::lock_guard lock(slot_mu_);
  slot_ = std::move(next);
}

void ControlDns::persist_or_log(const ControlDnsState& next, std::string_view what) {
  if (auto saved = deps_.save(next); !saved) VLOG_ERROR(kTarget, what, {"error", saved.error().message});
}

template <class F>
asio::awaitable<std::invoke_result_t<F&>> ControlDns::blocking(F fn) {
  if (!deps_.runtime) co_return fn();
  co_return co_await deps_.runtime->spawn_blocking(std::move(fn));
}

asio::awaitable<std::expected<bool, grpc::Status>> ControlDns::set_enabled(bool wanted) {
  if (closed_.load())
    co_return std::unexpected(grpc::Status(grpc::StatusCode::UNAVAILABLE, std::string(kShuttingDown)));
  auto guard = co_await changes_.lock();
  if (closed_.load())
    co_return std::unexpected(grpc::Status(grpc::StatusCode::UNAVAILABLE, std::string(kShuttingDown)));
  const ControlDnsState current = state();
  if (wanted == current.enabled) co_return current.enabled;

  auto resolver = deps_.resolver;
  auto helper = deps_.helper;
  ControlDnsState next;
  if (wanted) {
    if (auto proxy = co_await helper->ensure_dns_proxy(); !proxy)
      co_return std::unexpected(refused("privileged DNS proxy unavailable: " + proxy.error().message));
    auto take_over = [resolver, previous = current.backup] {
      return dc::enable_control_dns(*resolver, previous);
    };
    auto taken = co_await blocking(std::move(take_over));
    if (!taken) {
      if (!taken.error().still_taken_over.services.empty()) {
        // Services that could not be put back keep what they had on record, so that switching on
        // and off again hands them back; the switch itself stays off.
        ControlDnsState kept = current;
        for (auto& [service, servers] : taken.error().still_taken_over.services)
          kept.backup.services[service] = servers;
        replace(kept);
        persist_or_log(kept, "failed to persist control DNS state");
      }
      co_return std::unexpected(refused("control DNS enable failed: " + taken.error().message));
    }
    next = std::move(*taken);
    // A takeover that is not on disk would be forgotten by the next start, and with it the servers
    // the user had: it is undone and reported as failed.
    if (auto saved = deps_.save(next); !saved) {
      auto undo = [resolver, backup = next.backup] { return dc::restore_dns(*resolver, backup); };
      if (auto undone = co_await blocking(std::move(undo)); !undone)
        VLOG_ERROR(kTarget, "could not hand the resolvers back after the control DNS state failed to save",
                   {"error", undone.error().message});
      co_return std::unexpected(refused("control DNS enable failed: could not save the control DNS state: " +
                                        saved.error().message));
    }
    replace(next);
  } else {
    if (deps_.profile_locked && deps_.profile_locked())
      co_return std::unexpected(refused(std::string(kLockedRefusal)));
    auto hand_back = [resolver, current] { return dc::disable_control_dns(*resolver, current); };
    auto off = co_await blocking(std::move(hand_back));
    if (!off) co_return std::unexpected(refused("control DNS disable failed: " + off.error().message));
    next = std::move(*off);
    replace(next);
    // Memory is off; a file left on only makes the next start take the resolvers over again.
    persist_or_log(next, "failed to persist control DNS state");
  }

  if (auto flushed = co_await helper->flush_system_dns_cache(); !flushed)
    VLOG_WARN(kTarget, "failed to flush system DNS cache after control DNS change",
              {"error", flushed.error().message});
  co_return next.enabled;
}

asio::awaitable<void> ControlDns::reapply_on_startup() {
  auto guard = co_await changes_.lock();
  if (closed_.load() || !enabled()) co_return;
  auto helper = deps_.helper;
  if (auto proxy = co_await helper->ensure_dns_proxy(); !proxy) {
    VLOG_WARN(
        kTarget,
        "the privileged DNS proxy is not answering on startup: the resolvers are left as they are, and are "
        "pointed at it again once it answers a heartbeat",
        {"error", proxy.error().message});
    co_return;
  }
  auto apply = [resolver = deps_.resolver, copy = state()] {
    return dc::ensure_local_dns_applied(*resolver, copy);
  };
  if (auto applied = co_await blocking(std::move(apply)); !applied)
    VLOG_WARN(kTarget, "failed to re-apply control DNS on startup", {"error", applied.error().message});
}

asio::awaitable<void> ControlDns::reassert_control_dns() {
  if (closed_.load()) co_return;
  auto guard = co_await changes_.lock();
  if (closed_.load()) co_return;
  const ControlDnsState copy = state();
  if (!copy.enabled) co_return;
  auto helper = deps_.helper;
  // Resolvers are never pointed at a helper that does not answer.
  if (auto pinged = co_await helper->ping_for_instance_id(); !pinged) co_return;

  dc::Reassertion run;
  try {
    auto reassert = [resolver = deps_.resolver, copy] { return dc::reassert_local_dns(*resolver, copy); };
    run = co_await blocking(std::move(reassert));
  } catch (const std::exception& e) {
    VLOG_WARN(kTarget, "control DNS: re-assertion task failed", {"error", std::string(e.what())});
    co_return;
  }
  if (run.error) VLOG_WARN(kTarget, "control DNS: re-assertion failed", {"error", *run.error});
  if (run.repointed.empty()) co_return;
  VLOG_WARN(kTarget, "control DNS: re-pointed resolvers back at the local proxy",
            {"repointed", debug_list(run.repointed)});
  if (auto flushed = co_await helper->flush_system_dns_cache(); !flushed)
    VLOG_WARN(kTarget, "control DNS: flush after re-pointing failed", {"error", flushed.error().message});
}

asio::awaitable<void> ControlDns::keep_reasserting(std::shared_ptr<ControlDns> self,
                                                   vantrel_runtime::Clock& clock) {
  vantrel_runtime::Interval every(clock, kReassertionPeriod);
  while (!self->closed_.load()) {
    co_await every.tick();
    co_await self->reassert_control_dns();
  }
}

asio::awaitable<void> ControlDns::hand_back_on_shutdown() {
  closed_.store(true);
  auto guard = co_await changes_.lock();
  const ControlDnsState copy = state();
  if (!copy.enabled) co_return;
  auto restore = [resolver = deps_.resolver, backup = copy.backup] {
    return dc::restore_dns(*resolver, backup);
  };
  if (auto restored = co_await blocking(std::move(restore)); !restored)
    VLOG_WARN(kTarget, "failed to restore control DNS on shutdown", {"error", restored.error().message});
  else
    VLOG_INFO(kTarget, "resolvers handed back on shutdown; control DNS stays switched on for the next start");
}

}  // namespace vantrel_daemon_server::control_dns
