#include "daemon/server/cloud/cloud_sync.h"

#include <algorithm>
#include <cmath>

#include "shared/types/telemetry/grpc_trace.h"
#include "shared/types/telemetry/log.h"
#include "sync/load_shed/retry.h"
#include "sync/state/checkpoint.h"
#include "sync/update_required.h"

namespace vantrel_daemon_server {

namespace {
constexpr std::string_view kTarget = "vantrel_daemon_backend";
constexpr auto kPauseLength = std::chrono::seconds(1800);
}  // namespace

CloudSyncStall::CloudSyncStall(Clock clock) : clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

bool CloudSyncStall::should_skip() const {
  std::lock_guard lock(pause_mutex_);
  return pause_ && clock_() < pause_->until;
}

std::optional<std::string> CloudSyncStall::update_required_message() const {
  std::lock_guard lock(message_mutex_);
  return message_;
}

void CloudSyncStall::note_round(const std::optional<std::string>& failure) {
  const auto now = clock_();
  const bool update_required = failure && vantrel_sync::update_required::is_update_required_error(*failure);
  {
    std::lock_guard lock(message_mutex_);
    if (!failure) {
      message_.reset();
    } else if (auto message = vantrel_sync::update_required::update_required_message(*failure)) {
      // The server's own text: what follows the marker and the name of the refused call.
      message_ = std::move(*message);
    }
  }
  std::lock_guard lock(pause_mutex_);
  if (update_required) {
    if (!pause_)
      VLOG_WARN(kTarget,
                "cloud_sync: the server refuses this build as too old to sync; PAUSING sync until Vantrel is "
                "updated. Every profile this device holds keeps enforcing exactly as before.",
                {"reason", *failure});
    pause_ = Pause{now + kPauseLength, *failure};
  } else if (pause_) {
    pause_.reset();
    VLOG_INFO(kTarget, "cloud_sync: sync resumed");
  }
}

void CloudSyncStall::clear() {
  {
    std::lock_guard lock(pause_mutex_);
    pause_.reset();
  }
  std::lock_guard lock(message_mutex_);
  message_.reset();
}

std::chrono::nanoseconds round_retry_delay(std::uint32_t failures, double jitter) {
  constexpr auto kCap = std::chrono::seconds(300);
  const double x = std::isfinite(jitter) && jitter >= 0.0 && jitter <= 1.0 ? jitter : 0.0;
  const std::uint32_t exponent = std::clamp<std::uint32_t>(failures, 1, 9);
  const std::chrono::nanoseconds wait =
      std::min<std::chrono::nanoseconds>(std::chrono::seconds(1ll << exponent), kCap);
  return vantrel_sync::load_shed::equal_jitter(wait, x);
}

void RoundRecord::network_changed() {
  std::lock_guard lock(mutex_);
  failures_ = 0;
}

void RoundRecord::note(const std::optional<std::string>& failure, std::uint64_t unreadable_rows,
                       std::int64_t now_unix_ms, std::optional<std::string> held_back,
                       std::optional<std::string> pull_too_large, bool pulled) {
  std::lock_guard lock(mutex_);
  // A failed round that held nothing back may not have got as far as its push: the last word stays.
  if (held_back || !failure) held_back_ = std::move(held_back);
  // The same for a pull refused as too large: another failure may not have got as far as the pull.
  if (pull_too_large || pulled || !failure) pull_too_large_ = std::move(pull_too_large);
  if (failure) {
    if (failures_ < UINT32_MAX) ++failures_;
    return;
  }
  failures_ = 0;
  last_success_unix_ms_ = now_unix_ms;
  unreadable_rows_ = unreadable_rows;
}

std::optional<std::string> RoundRecord::held_back() const {
  std::lock_guard lock(mutex_);
  return held_back_;
}

std::optional<std::string> RoundRecord::pull_too_large() const {
  std::lock_guard lock(mutex_);
  return pull_too_large_;
}

std::int64_t RoundRecord::last_success_unix_ms() const {
  std::lock_guard lock(mutex_);
  return last_success_unix_ms_;
}

std::uint64_t RoundRecord::unreadable_rows() const {
  std::lock_guard lock(mutex_);
  return unreadable_rows_;
}

std::uint32_t RoundRecord::failures() const {
  std::lock_guard lock(mutex_);
  return failures_;
}

bool RoundRecord::arm_retry() {
  std::lock_guard lock(mutex_);
  if (retry_armed_) return false;
  retry_armed_ = true;
  return true;
}

void RoundRecord::retry_fired() {
  std::lock_guard lock(mutex_);
  retry_armed_ = false;
}

void schedule_cloud_sync(const SyncSequence& seq, const CloudSyncStall& stall, RoundCoalescer& rounds) {
  seq.ask();
  if (stall.should_skip()) {
    VLOG_DEBUG(
        kTarget,
        "cloud_sync: skipped; sync is paused (over the account's sync-device limit, or this build is too old "
        "for the server). It is still enforcing everything it holds.");
    return;
  }
  CloudRoundRequest request;
  vantrel_types::telemetry::grpc::outbound_headers([&](std::string_view key, std::string_view value) {
    if (key == "traceparent") request.traceparent = std::string(value);
  });
  request.trigger = "rpc";
  rounds.request(std::move(request));
}

PushLocalEdits::PushLocalEdits(SyncSequence seq, std::function<void()> schedule)
    : seq_(std::move(seq)), schedule_(std::move(schedule)) {
  start_ = seq_.read().edit_sequence;
}

PushLocalEdits::~PushLocalEdits() {
  const PushCounters now = seq_.read();
  const bool fire = now.dirtied_at > start_ && now.sync_requested_at < now.dirtied_at;
  if (!fire) return;
  VLOG_DEBUG(kTarget, "cloud_sync: a write left rows dirty without asking for a round \u2014 asking now");
  if (schedule_) schedule_();
}

std::expected<std::shared_ptr<vantrel_sync::auth::SyncJwtStore>, grpc::Status> require_sync_jwt(
    const std::shared_ptr<vantrel_sync::auth::SyncJwtStore>& tokens, std::string_view action) {
  if (tokens) {
    const std::optional<std::string> token = tokens->current();
    if (token && !token->empty()) return tokens;
  }
  return std::unexpected(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                                      "Vantrel sync JWT not set; sign in to " + std::string(action)));
}

bool ring_calls_for_a_round(const vantrel_daemon_protobuf::SyncAccountUpdated& ring,
                            const std::optional<std::filesystem::path>& checkpoint,
                            const vantrel_sync::state::IdentitySources& sources) {
  namespace state = vantrel_sync::state;
  const std::string& origin = ring.origin_device_id();
  if (origin.empty()) return true;
  auto loaded = checkpoint ? state::load_unlocked_at(*checkpoint) : state::load_unlocked();
  if (!loaded) return true;
  const std::optional<std::string> own = state::cloud_device_id_if_known(*loaded, sources);
  if (!own || *own != origin) return true;
  VLOG_TRACE(kTarget, "vantrel: skip WatchSyncUpdates (own push echo)", {"device_id", origin});
  return false;
}

}  // namespace vantrel_daemon_server
