// The daemon's cloud rounds: the coalescer's round function runs the sync engine over the backend
// whenever a sync token is held, reports the outcome (the stall, the catalog-change event, the
// round's log line and span); the triggers (writes, their guard, the doorbell, the retry) ask the
// coalescer for rounds; GetCloudSyncStatus's answer reads what the pause and the stores say.
#include "daemon/server/cloud/cloud_rounds.h"

#include <fcntl.h>
#include <grpcpp/channel.h>
#include <malloc.h>
#include <unistd.h>

#include "daemon/backend/sensing/condition_sensing.h"
#include "daemon/backend/sync_catalog.h"
#include "daemon/server/cloud/sync_doorbell.h"
#include "shared/types/telemetry/log.h"
#include "shared/types/telemetry/otel.h"
#include "sync/cloud_endpoint.h"
#include "sync/load_shed/retry.h"
#include "sync/update_required.h"

namespace vantrel_daemon_server::cloud_rounds {
namespace {

namespace logging = vantrel_types::logging;
namespace engine = vantrel_sync::engine;
namespace state = vantrel_sync::state;
namespace pb = vantrel_daemon_protobuf;

constexpr std::string_view kTarget = "vantrel_daemon_backend";

// An unreadable vault store counts as not holding the key.
bool vault_held() {
  const auto vault = vantrel_daemon_backend::vault_key_present();
  return vault && *vault;
}

// The sync endpoint's cached channel; none when it cannot be configured.
std::shared_ptr<grpc::Channel> sync_channel(const vantrel_sync::client::CallEnv& env) {
  auto channel = env.cache().channel(vantrel_sync::client::vantrel_sync_uri());
  if (!channel) return nullptr;
  return *channel;
}

}  // namespace

CloudRounds::CloudRounds(Deps deps) : deps_(std::move(deps)) {
  // The sync pause runs on the server's monotonic clock.
  stall_ = std::make_shared<CloudSyncStall>([clock = deps_.clock] { return clock->now_steady(); });
}

std::shared_ptr<CloudRounds> CloudRounds::create(Deps deps) {
  // The rounds' reachability watch makes the connection attempts toward the cloud.
  vantrel_sync::client::set_reconnects_driven();
  std::shared_ptr<CloudRounds> rounds(new CloudRounds(std::move(deps)));
  std::weak_ptr<CloudRounds> weak = rounds;
  rounds->rounds_ = std::make_unique<RoundCoalescer>(
      rounds->deps_.executor,
      [weak](std::vector<CloudRoundRequest> batch) { return run_round(weak, std::move(batch)); });
  return rounds;
}

engine::EngineEnv CloudRounds::engine_env() const {
  engine::EngineEnv env;
  env.clock = deps_.clock;
  env.lock_now_ms = [lock_clock = deps_.lock_clock, clock = deps_.clock] {
    return lock_clock ? lock_clock->now_ms() : clock->now_unix_ms();
  };
  env.random = deps_.random;
  env.cloud = deps_.cloud;
  env.checkpoint = deps_.checkpoint;
  auto sources = state::IdentitySources::process();
  if (!deps_.device_id.empty()) sources.in_use = deps_.device_id;
  env.identity = std::move(sources);
  return env;
}

// ---- Asking for rounds

SyncSequence CloudRounds::sync_sequence() const {
  std::shared_ptr<vantrel_daemon_backend::Backend> backend = deps_.backend;
  return SyncSequence{[backend] {
                        const auto owed = backend->pending_pushes();
                        return PushCounters{owed.edit_sequence, owed.dirtied_at, owed.sync_requested_at};
                      },
                      [backend] { backend->note_round_requested(); }};
}

void CloudRounds::schedule_cloud_sync() {
  vantrel_daemon_server::schedule_cloud_sync(sync_sequence(), *stall_, *rounds_);
}

PushLocalEdits CloudRounds::push_local_edits() {
  std::weak_ptr<CloudRounds> weak = weak_from_this();
  return PushLocalEdits(sync_sequence(), [weak] {
    if (auto self = weak.lock()) self->schedule_cloud_sync();
  });
}

asio::awaitable<void> CloudRounds::settle() {
  auto ticket = rounds_->request(CloudRoundRequest{{}, "rpc", {}});
  (void)co_await ticket.outcome();
}

void CloudRounds::spawn_doorbell(DoorbellHooks hooks) {
  if (!deps_.tasks) return;
  std::weak_ptr<CloudRounds> weak = weak_from_this();
  sync_doorbell::DoorbellDeps deps;
  deps.tokens = deps_.tokens;
  deps.clock = deps_.clock;
  deps.jitter = deps_.cloud.jitter;
  deps.prepare = std::move(hooks.prepare);
  deps.open = [tokens = deps_.tokens, cloud = deps_.cloud]() {
    return vantrel_sync::client::watch_sync_updates(tokens, cloud);
  };
  deps.calls_for_round = [checkpoint = deps_.checkpoint](const pb::SyncAccountUpdated& ring) {
    return ring_calls_for_a_round(ring, checkpoint, state::IdentitySources::process());
  };
  deps.should_skip = [stall = stall_] { return stall->should_skip(); };
  deps.round = [weak](std::string link) -> asio::awaitable<std::optional<std::optional<std::string>>> {
    auto self = weak.lock();
    if (!self) co_return std::nullopt;
    CloudRoundRequest request;
    request.trigger = "doorbell";
    request.link_traceparent = std::move(link);
    auto ticket = self->rounds_->request(std::move(request));
    self.reset();
    auto outcome = co_await ticket.outcome();
    if (!outcome) co_return std::nullopt;
    co_return std::optional<std::optional<std::string>>(outcome->failure);
  };
  deps.renew_now = std::move(hooks.renew_now);
  deps.sync_uri = [] { return vantrel_sync::client::vantrel_sync_uri(); };
  deps.network_changes = [changes = network_changes_] { return changes->load(); };
  deps.unreachable = [weak] {
    if (auto self = weak.lock()) self->arm_reachability_watch();
  };
  deps_.tasks->spawn("sync doorbell", sync_doorbell::doorbell_loop(std::move(deps)));
  spawn_network_watch();
}

void CloudRounds::spawn_network_watch() {
  auto socket = vantrel_platform::network_changes::RouteChanges::open();
  if (!socket) {
    VLOG_WARN(kTarget, "cloud_sync: no word of network changes; sync catches up by its back-off alone",
              {"error", socket.error().message});
    return;
  }
  std::weak_ptr<CloudRounds> weak = weak_from_this();
  deps_.tasks->spawn("network watch", network_watch::watch_changes(std::move(*socket), *deps_.clock, [weak] {
                       if (auto self = weak.lock()) self->network_changed();
                     }));
}

void CloudRounds::network_changed() {
  network_changes_->fetch_add(1);
  // The back-off toward the cloud starts again from its first step, with an attempt now.
  record_->network_changed();
  if (auto channel = sync_channel(deps_.cloud)) {
    if (channel->GetState(false) == GRPC_CHANNEL_TRANSIENT_FAILURE)
      grpc::experimental::ChannelResetConnectionBackoff(channel.get());
    (void)channel->GetState(true);
  }
  const auto token = deps_.tokens->current();
  if (!token || token->empty()) return;
  VLOG_INFO(kTarget, "cloud_sync: the network changed; catching up with a round now");
  CloudRoundRequest request;
  request.trigger = "network";
  auto ticket = rounds_->request(std::move(request));
  (void)ticket;
}

// ---- Rounds

asio::awaitable<FullSync> CloudRounds::run_round(std::weak_ptr<CloudRounds> weak,
                                                 std::vector<CloudRoundRequest> batch) {
  auto self = weak.lock();
  if (!self) co_return FullSync{};
  if (self->stall_->should_skip()) {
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

  vantrel_daemon_backend::BackendSyncCatalog catalog(self->deps_.backend);
  const auto token = self->deps_.tokens->current();
  const bool signed_in = token && !token->empty();
  // Signed out (every write asks for a round), the engine skips the round at once and never reads
  // the vault, so its store on disk is not looked at; it is handed a store that holds no token, so a
  // sign-in between the two looks cannot start a round told the vault is missing.
  static const std::shared_ptr<vantrel_sync::auth::SyncJwtStore> kSignedOut = vantrel_sync::auth::new_store();
  const bool vault_key_present = signed_in && vault_held();
  const engine::FullSync outcome = co_await engine::run_full_sync(
      catalog, signed_in ? self->deps_.tokens : kSignedOut, vault_key_present, self->engine_env());

  FullSync result{outcome.error,          outcome.catalog_changed, outcome.unreadable_rows, outcome.held_back,
                  outcome.pull_too_large, outcome.pulled,          outcome.store_failed};
  self->stall_->note_round(result.failure);
  if (signed_in) {
    self->record_->note(result.failure, result.unreadable_rows, self->deps_.clock->now_unix_ms(),
                        result.held_back, result.pull_too_large, result.pulled);
    // A failed round runs again after a back-off until one succeeds; a refusal of this build pauses
    // sync instead.
    if (result.failure && !vantrel_sync::update_required::is_update_required_error(*result.failure)) {
      self->arm_round_retry();
      self->arm_reachability_watch();
      if (result.store_failed) self->arm_writable_watch();
    }
  }
  // A write the cloud refused for a revision this device had not seen (a delete elsewhere, a write
  // that crossed it) was rebased onto it: the next round pushes it now, not whenever something else
  // asks for one. A write refused again at the same revision is not counted, so this never loops.
  if (!result.failure && outcome.push_rebased > 0) {
    VLOG_INFO(kTarget, "cloud_sync: the cloud refused writes that are now rebased; pushing them again now",
              {"rebased", outcome.push_rebased});
    CloudRoundRequest again;
    again.trigger = "rebase";
    auto ticket = self->rounds_->request(std::move(again));
    (void)ticket;
  }
  if (result.changed && self->deps_.catalog_changed) self->deps_.catalog_changed("cloud_sync");
  // A round that changed the catalog freed what it pulled, merged and stored; glibc keeps freed
  // memory in its arenas, so without this a daemon rests as large as its largest round was.
  if (result.changed) ::malloc_trim(0);
  if (result.failure) {
    VLOG_WARN(kTarget, "cloud_sync: round failed", {"error", *result.failure}, {"trigger", trigger},
              {"vantrel_uri", vantrel_sync::client::vantrel_sync_uri()});
    vantrel_types::telemetry::otel::mark_error(span, *result.failure);
  }
  co_return result;
}

asio::awaitable<engine::FullSync> CloudRounds::run_holding(state::CheckpointLock& lock) {
  vantrel_daemon_backend::BackendSyncCatalog catalog(deps_.backend);
  co_return co_await engine::run_full_sync_holding(lock, catalog, deps_.tokens, vault_held(), engine_env());
}

asio::awaitable<engine::FullSync> CloudRounds::run_now() {
  vantrel_daemon_backend::BackendSyncCatalog catalog(deps_.backend);
  engine::FullSync outcome =
      co_await engine::run_full_sync(catalog, deps_.tokens, vault_held(), engine_env());
  stall_->note_round(outcome.error);
  co_return outcome;
}

void CloudRounds::arm_round_retry() {
  if (!deps_.tasks || !record_->arm_retry()) return;
  const double jitter = deps_.cloud.jitter ? deps_.cloud.jitter() : vantrel_sync::load_shed::jitter();
  const auto delay = round_retry_delay(record_->failures(), jitter);
  VLOG_INFO(kTarget, "cloud_sync: the round failed; it runs again after a back-off",
            {"failures", static_cast<std::uint64_t>(record_->failures())},
            {"retry_in_ms", static_cast<std::uint64_t>(
                                std::chrono::duration_cast<std::chrono::milliseconds>(delay).count())});
  deps_.tasks->spawn("sync round retry", retry_round_after(weak_from_this(), delay, deps_.clock));
}

asio::awaitable<void> CloudRounds::retry_round_after(std::weak_ptr<CloudRounds> weak,
                                                     std::chrono::nanoseconds delay,
                                                     vantrel_runtime::Clock* clock) {
  co_await clock->sleep_for(std::chrono::duration_cast<vantrel_runtime::SteadyDuration>(delay));
  auto self = weak.lock();
  if (!self) co_return;
  self->record_->retry_fired();
  // A round that succeeded meanwhile caught up already.
  if (self->record_->failures() == 0) co_return;
  // A channel whose connection failed answers the round at once with that failure, without touching
  // the network: when the connection is tried again is the reachability watch's back-off.
  CloudRoundRequest request;
  request.trigger = "retry";
  auto ticket = self->rounds_->request(std::move(request));
  (void)ticket;
}

void CloudRounds::arm_reachability_watch() {
  if (!deps_.tasks || watching_.exchange(true)) return;
  deps_.tasks->spawn("sync reachability", watch_reachability(weak_from_this(), deps_.clock));
}

asio::awaitable<void> CloudRounds::watch_reachability(std::weak_ptr<CloudRounds> weak,
                                                      vantrel_runtime::Clock* clock) {
  // The failed round's connection attempt was the first; the next follows the back-off.
  std::uint32_t attempts = 1;
  double x = 0.0;
  auto delay_after = [&x](std::uint32_t n) {
    return std::chrono::duration_cast<vantrel_runtime::SteadyDuration>(
        vantrel_sync::client::scaled_backoff(sync_doorbell::reconnect_delay(n, false, std::nullopt, x)));
  };
  std::uint64_t changes_seen = 0;
  {
    auto self = weak.lock();
    if (!self) co_return;
    changes_seen = self->network_changes_->load();
    x = self->deps_.cloud.jitter ? self->deps_.cloud.jitter() : vantrel_sync::load_shed::jitter();
  }
  auto next = clock->now_steady() + delay_after(attempts);
  bool was_down = false;
  while (true) {
    const auto now = clock->now_steady();
    co_await clock->sleep_for(std::min<vantrel_runtime::SteadyDuration>(
        next > now ? next - now : vantrel_runtime::SteadyDuration(0), std::chrono::seconds(1)));
    auto self = weak.lock();
    if (!self) co_return;
    // The network changed: network_changed made an attempt and asked for a round; the back-off
    // starts again from its first step.
    if (const std::uint64_t changes = self->network_changes_->load(); changes != changes_seen) {
      changes_seen = changes;
      attempts = 1;
      next = clock->now_steady() + delay_after(attempts);
    }
    auto channel = sync_channel(self->deps_.cloud);
    if (!channel) continue;
    // Looking does not connect: only the attempts below do.
    const grpc_connectivity_state state = channel->GetState(false);
    if (state == GRPC_CHANNEL_READY || state == GRPC_CHANNEL_IDLE) {
      // Connected (or idle, so the next call connects by itself): the watch ends. A failure noted
      // since arms a watch of its own.
      self->watching_ = false;
      if (was_down && state == GRPC_CHANNEL_READY) {
        VLOG_INFO(kTarget, "cloud_sync: the cloud is reachable again; catching up with a round now",
                  {"failures", static_cast<std::uint64_t>(self->record_->failures())});
        CloudRoundRequest request;
        request.trigger = "network";
        auto ticket = self->rounds_->request(std::move(request));
        (void)ticket;
      }
      co_return;
    }
    was_down = true;
    if (clock->now_steady() < next || state == GRPC_CHANNEL_CONNECTING) continue;
    // One attempt to connect now (gRPC's own wait is longer than any step of this back-off).
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE)
      grpc::experimental::ChannelResetConnectionBackoff(channel.get());
    (void)channel->GetState(true);
    if (attempts < UINT32_MAX) ++attempts;
    x = self->deps_.cloud.jitter ? self->deps_.cloud.jitter() : vantrel_sync::load_shed::jitter();
    next = clock->now_steady() + delay_after(attempts);
  }
}

bool folder_takes_writes(const std::filesystem::path& folder) {
  const std::filesystem::path probe = folder / std::string(kWritableProbeFile);
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  // Not flushed: a folder that refuses writes refuses the open or the write already, and the probe
  // runs on the rounds' executor.
  const bool written = ::write(fd, "1", 1) == 1;
  ::close(fd);
  ::unlink(probe.c_str());
  return written;
}

void CloudRounds::arm_writable_watch() {
  if (!deps_.tasks || watching_writable_.exchange(true)) return;
  std::filesystem::path checkpoint;
  if (deps_.checkpoint) {
    checkpoint = *deps_.checkpoint;
  } else if (auto resolved = state::sync_state_path()) {
    checkpoint = *resolved;
  } else {
    watching_writable_ = false;
    return;
  }
  deps_.tasks->spawn("sync folder watch",
                     watch_writable(weak_from_this(), checkpoint.parent_path(), deps_.clock));
}

asio::awaitable<void> CloudRounds::watch_writable(std::weak_ptr<CloudRounds> weak,
                                                  std::filesystem::path folder,
                                                  vantrel_runtime::Clock* clock) {
  // Looked at once right after the failed round, so that a folder writable again before the first
  // probe interval is not missed.
  bool refused = !folder_takes_writes(folder);
  while (true) {
    co_await clock->sleep_for(kWritableProbeEvery);
    auto self = weak.lock();
    if (!self) co_return;
    // A round that succeeded meanwhile stored what it got.
    if (self->record_->failures() == 0) {
      self->watching_writable_ = false;
      co_return;
    }
    if (!folder_takes_writes(folder)) {
      refused = true;
      continue;
    }
    // A folder that took the probe from the start (a full disk with room for a byte) is left to the
    // back-off: only a refusal that ended tells that the round would now get further.
    if (!refused) continue;
    self->watching_writable_ = false;
    VLOG_INFO(kTarget, "cloud_sync: the sync folder takes writes again; running the round now",
              {"folder", folder.string()});
    CloudRoundRequest request;
    request.trigger = "writable";
    auto ticket = self->rounds_->request(std::move(request));
    (void)ticket;
    co_return;
  }
}

// ---- The status

pb::GetCloudSyncStatusResponse CloudRounds::status() const {
  pb::GetCloudSyncStatusResponse reply;
  reply.set_last_success_unix_ms(record_->last_success_unix_ms());
  reply.set_unreadable_rows(
      static_cast<std::uint32_t>(std::min<std::uint64_t>(record_->unreadable_rows(), UINT32_MAX)));
  if (auto held = record_->held_back()) reply.set_push_held_back(*held);
  if (auto too_large = record_->pull_too_large()) reply.set_pull_too_large(*too_large);
  if (auto message = stall_->update_required_message()) {
    reply.set_update_required(true);
    reply.set_update_required_message(*message);
  }
  const bool behind = deps_.backend->any_store_behind();
  const auto& checkpoint = deps_.checkpoint;
  if (behind ||
      (checkpoint ? state::checkpoint_save_failing_at(*checkpoint) : state::checkpoint_save_failing())) {
    reply.set_hold(pb::CLOUD_SYNC_HOLD_CANNOT_SAVE);
  } else {
    auto loaded = checkpoint ? state::load_unlocked_at(*checkpoint) : state::load_unlocked();
    reply.set_hold(!loaded || loaded->catalog_owner_unknown ? pb::CLOUD_SYNC_HOLD_ACCOUNT_UNKNOWN
                                                            : pb::CLOUD_SYNC_HOLD_UNSPECIFIED);
  }
  return reply;
}

}  // namespace vantrel_daemon_server::cloud_rounds
