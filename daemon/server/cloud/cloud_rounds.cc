// The daemon's cloud rounds: the coalescer's round function runs the sync engine over the backend
// whenever a sync token is held, reports the outcome (the stall, the catalog-change event, the
// round's log line and span), and GetCloudSyncStatus answers what the pause and the stores say.
#include "daemon/backend/sensing/condition_sensing.h"
#include "daemon/backend/sync_catalog.h"
#include "daemon/server/vantrel_daemon_server.h"
#include "shared/types/telemetry/log.h"
#include "shared/types/telemetry/otel.h"
#include "sync/cloud_endpoint.h"
#include "sync/engine/round.h"
#include "sync/load_shed/retry.h"
#include "sync/state/checkpoint.h"
#include "sync/update_required.h"

namespace vantrel_daemon_server {
namespace {

namespace logging = vantrel_types::logging;
namespace engine = vantrel_sync::engine;
namespace state = vantrel_sync::state;

constexpr std::string_view kTarget = "vantrel_daemon_backend";

}  // namespace

asio::awaitable<FullSync> VantrelDaemonServer::run_cloud_round(std::weak_ptr<VantrelDaemonServer> weak,
                                                               std::vector<CloudRoundRequest> batch) {
  auto self = weak.lock();
  if (!self) co_return FullSync{};
  if (self->sync_stall_->should_skip()) {
    VLOG_DEBUG(kTarget,
               "cloud_sync: round skipped; sync is paused. It is still enforcing everything it holds.",
               {"requests", static_cast<std::uint64_t>(batch.size())});
    co_return FullSync{};
  }
  if (batch.size() > 1)
    VLOG_INFO(kTarget, "cloud_sync: folded the requests made during the last round into one",
              {"coalesced", static_cast<std::uint64_t>(batch.size() - 1)});
  const std::string trigger = batch.empty() ? std::string("rpc") : batch.front().trigger;
  // The round continues the trace of the first request folded into it and links every other
  // requester (and each context a request asked to be linked, the doorbell's open attempt).
  auto span = logging::SpanHandle::create(logging::Level::Info, kTarget, "daemon.cloud_sync",
                                          {{"cloud_sync.trigger", trigger}});
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const auto& request = batch[i];
    if (i == 0 && !request.traceparent.empty())
      vantrel_types::telemetry::accept_remote(span, request.traceparent, std::nullopt);
    else if (!request.traceparent.empty())
      vantrel_types::telemetry::add_link(span, vantrel_types::telemetry::remote_context(request.traceparent));
    if (!request.link_traceparent.empty())
      vantrel_types::telemetry::add_link(span,
                                         vantrel_types::telemetry::remote_context(request.link_traceparent));
  }

  // An unreadable vault store counts as not holding the key.
  const auto vault = vantrel_daemon_backend::vault_key_present();
  const bool vault_key_present = vault && *vault;

  engine::EngineEnv env;
  env.clock = self->env_.clock;
  env.lock_now_ms = [lock_clock = self->env_.lock_clock, clock = self->env_.clock] {
    return lock_clock ? lock_clock->now_ms() : clock->now_unix_ms();
  };
  env.random = self->env_.random;
  env.cloud = self->env_.cloud;
  env.checkpoint = self->env_.sync_checkpoint;
  env.identity = self->identity_sources();
  vantrel_daemon_backend::BackendSyncCatalog catalog(self->backend_);
  const auto token = self->sync_tokens_->current();
  const bool signed_in = token && !token->empty();
  const engine::FullSync outcome =
      co_await engine::run_full_sync(catalog, self->sync_tokens_, vault_key_present, std::move(env));

  FullSync result{outcome.error, outcome.catalog_changed, outcome.unreadable_rows};
  self->sync_stall_->note_round(result.failure);
  if (signed_in) {
    self->round_record_->note(result.failure, result.unreadable_rows, self->env_.clock->now_unix_ms());
    // A failed round runs again after a back-off until one succeeds; a refusal of this build pauses
    // sync instead.
    if (result.failure && !vantrel_sync::update_required::is_update_required_error(*result.failure))
      self->arm_round_retry();
  }
  if (result.changed) self->send_catalog_change("cloud_sync");
  if (result.failure) {
    VLOG_WARN(kTarget, "cloud_sync: round failed", {"error", *result.failure}, {"trigger", trigger},
              {"vantrel_uri", vantrel_sync::client::vantrel_sync_uri()});
    vantrel_types::telemetry::otel::mark_error(span, *result.failure);
  }
  co_return result;
}

void VantrelDaemonServer::arm_round_retry() {
  if (!env_.tasks || !round_record_->arm_retry()) return;
  const double jitter = env_.cloud.jitter ? env_.cloud.jitter() : vantrel_sync::load_shed::jitter();
  const auto delay = round_retry_delay(round_record_->failures(), jitter);
  VLOG_INFO(kTarget, "cloud_sync: the round failed; it runs again after a back-off",
            {"failures", static_cast<std::uint64_t>(round_record_->failures())},
            {"retry_in_ms", static_cast<std::uint64_t>(
                                std::chrono::duration_cast<std::chrono::milliseconds>(delay).count())});
  env_.tasks->spawn("sync round retry", retry_round_after(weak_from_this(), delay, env_.clock));
}

asio::awaitable<void> VantrelDaemonServer::retry_round_after(std::weak_ptr<VantrelDaemonServer> weak,
                                                             std::chrono::nanoseconds delay,
                                                             vantrel_runtime::Clock* clock) {
  co_await clock->sleep_for(std::chrono::duration_cast<vantrel_runtime::SteadyDuration>(delay));
  auto self = weak.lock();
  if (!self) co_return;
  self->round_record_->retry_fired();
  // A round that succeeded meanwhile caught up already.
  if (self->round_record_->failures() == 0) co_return;
  CloudRoundRequest request;
  request.trigger = "retry";
  auto ticket = self->rounds_->request(std::move(request));
  (void)ticket;
}

asio::awaitable<Reply<pb::GetCloudSyncStatusResponse>> VantrelDaemonServer::get_cloud_sync_status(
    Request<pb::GetCloudSyncStatusRequest>) {
  pb::GetCloudSyncStatusResponse reply;
  reply.set_last_success_unix_ms(round_record_->last_success_unix_ms());
  reply.set_unreadable_rows(
      static_cast<std::uint32_t>(std::min<std::uint64_t>(round_record_->unreadable_rows(), UINT32_MAX)));
  if (auto message = sync_stall_->update_required_message()) {
    reply.set_update_required(true);
    reply.set_update_required_message(*message);
  }
  bool behind = false;
  { behind = backend_->any_store_behind(); }
  const auto checkpoint = env_.sync_checkpoint;
  if (behind ||
      (checkpoint ? state::checkpoint_save_failing_at(*checkpoint) : state::checkpoint_save_failing())) {
    reply.set_hold(pb::CLOUD_SYNC_HOLD_CANNOT_SAVE);
  } else {
    auto loaded = checkpoint ? state::load_unlocked_at(*checkpoint) : state::load_unlocked();
    reply.set_hold(!loaded || loaded->catalog_owner_unknown ? pb::CLOUD_SYNC_HOLD_ACCOUNT_UNKNOWN
                                                            : pb::CLOUD_SYNC_HOLD_UNSPECIFIED);
  }
  co_return reply;
}

}  // namespace vantrel_daemon_server
