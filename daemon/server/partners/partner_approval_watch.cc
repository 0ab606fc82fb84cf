// The partner approval watch (see partner_approval_watch.h).
#include "daemon/server/partners/partner_approval_watch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <vector>

#include "daemon/server/cloud/sync_doorbell.h"
#include "daemon/server/vantrel_daemon_server.h"
#include "shared/types/telemetry/log.h"
#include "sync/client.h"
#include "sync/load_shed/retry.h"
#include "sync/partner/claim_payload.h"
#include "sync/partner/rpc.h"

namespace vantrel_daemon_server {

namespace backend = vantrel_daemon_backend;
namespace load_shed = vantrel_sync::load_shed;
using partner_approval_watch::GrantOutcome;
using partner_approval_watch::kTarget;
using namespace std::chrono_literals;

namespace {

// Without a reason to watch (no profile an approval could pay for, or no token), the reasons are
// looked at again after this; an approval given before the watch opens is claimed at the opening,
// so this bounds how long such an approval waits (the look is in memory only).
constexpr auto kLookAgain = 1s;
// While the watch is open, a profile that arrives from another computer (or is switched on) and
// that an approval could pay for is looked for this often, so that its grant is claimed soon after.
constexpr auto kLookForArrivals = 1s;

// A store that holds only `token`, so that every call of one attempt carries the token it began with.
std::shared_ptr<vantrel_sync::auth::SyncJwtStore> store_of(const std::string& token) {
  auto store = vantrel_sync::auth::new_store();
  vantrel_sync::auth::set_jwt_if_changed(*store, token);
  return store;
}

std::int64_t wall_seconds(vantrel_runtime::Clock& clock) {
  const std::int64_t ms = clock.now_unix_ms();
  return ms < 0 ? 0 : ms / 1000;
}

std::string refusal_text(const grpc::Status& status) {
  return std::to_string(static_cast<int>(status.error_code())) + ": " + status.error_message();
}

}  // namespace

namespace partner_approval_watch {

std::optional<std::string> signed_in_sync_jwt(const vantrel_sync::auth::SyncJwtStore& tokens,
                                              std::int64_t now_unix) {
  auto token = tokens.current();
  if (!token || token->empty()) return std::nullopt;
  if (vantrel_sync::auth::jwt_is_expired(*token, now_unix)) return std::nullopt;
  return token;
}

void spawn(const std::shared_ptr<VantrelDaemonServer>& server) {
  server->spawn_partner_approval_watch();
}

}  // namespace partner_approval_watch

void VantrelDaemonServer::spawn_partner_approval_watch() {
  if (!env_.tasks) return;
  env_.tasks->spawn("partner approval watch", watch_for_partner_approvals(weak_from_this()));
}

asio::awaitable<void> VantrelDaemonServer::watch_for_partner_approvals(
    std::weak_ptr<VantrelDaemonServer> weak) {
  std::uint32_t failures_in_a_row = 0;
  vantrel_runtime::Clock* clock = nullptr;
  std::shared_ptr<vantrel_sync::auth::SyncJwtStore> tokens;
  std::function<double()> jitter;
  {
    auto self = weak.lock();
    if (!self) co_return;
    clock = self->env_.clock;
    tokens = self->sync_tokens_;
    jitter = self->env_.cloud.jitter;
  }
  auto jitter_value = [&] { return jitter ? jitter() : load_shed::jitter(); };
  while (true) {
    // A reason to watch: a profile an approval could pay for, and a token to watch with.
    std::optional<std::string> token;
    while (true) {
      {
        auto self = weak.lock();
        if (!self) co_return;
        bool could_pay = false;
        { could_pay = self->backend_->any_profile_a_partner_approval_could_pay(); }
        if (could_pay) token = partner_approval_watch::signed_in_sync_jwt(*tokens, wall_seconds(*clock));
      }
      if (token) break;
      co_await clock->sleep_for(kLookAgain);
    }
    bool unauthenticated = false;
    std::optional<sync_doorbell::Duration> hint;

    auto self = weak.lock();
    if (!self) co_return;
    auto opened =
        co_await vantrel_sync::partner::rpc::watch_partner_events(store_of(*token), self->env_.cloud);
    if (opened) {
      VLOG_INFO(kTarget, "partner approval: watching for grants");
      // What was granted before the stream was open has no event left on it; what is granted from
      // now on arrives on the stream, read after these claims. A grant whose profile this computer
      // did not hold yet (it arrives by sync later) is claimed once the profile is here.
      auto payable_now = self->profiles_a_partner_approval_could_pay();
      bool gave_up = co_await self->claim_approved_grants(std::nullopt);
      auto watching = std::make_shared<std::atomic<bool>>(true);
      if (!gave_up && self->env_.tasks)
        self->env_.tasks->spawn("partner approval: profiles that arrive",
                                claim_for_profiles_that_arrive(weak, watching, std::move(payable_now)));
      if (!gave_up) gave_up = co_await self->answer_grants(*opened);
      watching->store(false);
      opened->cancel();
      if (gave_up) {
        if (failures_in_a_row < UINT32_MAX) ++failures_in_a_row;
      } else {
        failures_in_a_row = 0;
      }
    } else {
      if (failures_in_a_row < UINT32_MAX) ++failures_in_a_row;
      unauthenticated = vantrel_sync::auth::is_unauth_error(opened.error());
      hint = load_shed::hint_in_text(opened.error());
      VLOG_DEBUG(kTarget, "partner approval: the watch did not open", {"error", opened.error()},
                 {"failures_in_a_row", static_cast<std::uint64_t>(failures_in_a_row)});
    }
    self.reset();
    const auto delay =
        sync_doorbell::reconnect_delay(failures_in_a_row, unauthenticated, hint, jitter_value());
    co_await sync_doorbell::wait_before_reconnect(delay, *tokens, token, *clock);
  }
}

asio::awaitable<bool> VantrelDaemonServer::answer_grants(
    vantrel_sync::grpc_call::ServerStream<pb::PartnerEvent>& stream) {
  while (true) {
    auto next = co_await stream.next();
    if (!next || !*next) co_return false;  // the end, or a failure: the stream ended
    const pb::PartnerEvent& event = **next;
    if (event.event_case() != pb::PartnerEvent::kUnlockApprovalGranted) continue;
    if (co_await apply_waiting_partner_approval(event.unlock_approval_granted()) == GrantOutcome::GaveUp)
      co_return true;
  }
}

std::set<std::string> VantrelDaemonServer::profiles_a_partner_approval_could_pay() const {
  std::set<std::string> out;
  for (const auto& profile : backend_->shared_profiles())
    if (backend_->partner_approval_could_pay(profile->id)) out.insert(profile->id);
  return out;
}

asio::awaitable<bool> VantrelDaemonServer::claim_approved_grants(std::optional<std::set<std::string>> only) {
  auto token = partner_approval_watch::signed_in_sync_jwt(*sync_tokens_, wall_seconds(*env_.clock));
  if (!token) co_return true;
  // The owner's requests as the cloud holds them: a profile with an approved one may have an
  // approval waiting for this device.
  auto listed = co_await vantrel_sync::client::direct_call<pb::ListMyUnlockRequestsResponse>(
      std::string(vantrel_sync::client::kPartnerService), "connect vantrel_server partner",
      "ListMyUnlockRequests", "list_my_unlock_requests", store_of(*token), pb::ListMyUnlockRequestsRequest{},
      env_.cloud);
  if (!listed) {
    VLOG_DEBUG(kTarget, "partner approval: the approved requests could not be listed",
               {"error", listed.error()});
    co_return true;
  }
  std::vector<std::string> approved;
  for (const auto& r : listed->message.requests())
    if (r.status() == pb::UNLOCK_REQUEST_STATUS_APPROVED && r.kind() != pb::UNLOCK_REQUEST_KIND_EDIT &&
        (!only || only->contains(r.profile_id())) &&
        std::find(approved.begin(), approved.end(), r.profile_id()) == approved.end())
      approved.push_back(r.profile_id());
  for (const auto& id : approved)
    if (co_await claim_and_spend_partner_approval(id, nullptr) == GrantOutcome::GaveUp) co_return true;
  co_return false;
}

asio::awaitable<void> VantrelDaemonServer::claim_for_profiles_that_arrive(
    std::weak_ptr<VantrelDaemonServer> weak, std::shared_ptr<std::atomic<bool>> watching,
    std::set<std::string> looked_at) {
  vantrel_runtime::Clock* clock = nullptr;
  {
    auto self = weak.lock();
    if (!self) co_return;
    clock = self->env_.clock;
  }
  while (true) {
    co_await clock->sleep_for(kLookForArrivals);
    if (!watching->load()) co_return;
    auto self = weak.lock();
    if (!self) co_return;
    // Payable now and not at the last look: pulled from another computer, or switched on again.
    auto payable = self->profiles_a_partner_approval_could_pay();
    std::set<std::string> arrived;
    for (const auto& id : payable)
      if (!looked_at.contains(id)) arrived.insert(id);
    looked_at = std::move(payable);
    if (arrived.empty()) continue;
    if (co_await self->claim_approved_grants(std::move(arrived)))
      VLOG_DEBUG(kTarget,
                 "partner approval: a profile that arrived could not be claimed for; the next "
                 "opening of the watch claims for it");
  }
}

asio::awaitable<GrantOutcome> VantrelDaemonServer::apply_waiting_partner_approval(
    const pb::UnlockApprovalGranted& grant) {
  co_return co_await claim_and_spend_partner_approval(grant.profile_id(), &grant);
}

asio::awaitable<GrantOutcome> VantrelDaemonServer::claim_and_spend_partner_approval(
    std::string id, const pb::UnlockApprovalGranted* granted) {
  {
    if (!backend_->partner_approval_could_pay(id)) co_return GrantOutcome::Done;
  }
  auto token = partner_approval_watch::signed_in_sync_jwt(*sync_tokens_, wall_seconds(*env_.clock));
  if (!token) co_return GrantOutcome::GaveUp;
  // Held until the payment (and any deletion) is done: one approval is spent at a time.
  auto permit = co_await approval_spends_.one_at_a_time();

  // Claimed as this device: the cloud hands an approval to each computer of the account once, and
  // each applies it here after its own verdict, whatever another computer did with it.
  pb::ClaimUnlockApprovalRequest claim;
  claim.set_profile_id(id);
  claim.set_accepts_edit(false);
  claim.set_device_id(cloud_device_id());
  auto answer =
      co_await vantrel_sync::partner::rpc::claim_unlock_approval(store_of(*token), claim, env_.cloud);
  if (!answer) {
    VLOG_DEBUG(kTarget, "partner approval: the claim did not reach the server", {"profile_id", id},
               {"error", answer.error()});
    co_return GrantOutcome::GaveUp;
  }
  if ((!answer->claimed() || answer->approval_token().empty()) && granted != nullptr &&
      !granted->approval_token().empty() && granted->kind() != pb::UNLOCK_REQUEST_KIND_EDIT) {
    // A cloud that hands an approval out once for the whole account gave it to another caller; the
    // grant's event carries the token, which pays here only once the cloud vouches for it below.
    answer->set_claimed(true);
    answer->set_approval_token(granted->approval_token());
    answer->set_request_id(granted->request_id());
    answer->set_kind(granted->kind());
    answer->set_then_delete(granted->then_delete());
  }
  auto payload = vantrel_sync::partner::claim_payload_from_proto(std::move(*answer));
  if (!payload.claimed || payload.approval_token.empty()) co_return GrantOutcome::Done;

  // A token pays once: one that this daemon already spent (here or for the app) pays nothing, even
  // when the cloud hands it out again.
  const std::uint64_t now = now_unix();
  if (approval_spends_.applied_without_the_app(payload.approval_token, now) ||
      approval_spends_.applied_for_the_app(payload.approval_token, now)) {
    VLOG_INFO(kTarget, "partner approval: the claimed token was spent before; nothing paid",
              {"profile_id", id}, {"request_id", payload.request_id});
    co_return GrantOutcome::Done;
  }

  const bool for_break = payload.kind == "TemporaryDisable";
  backend::ApprovalPrecheck verdict;
  {
    verdict = backend_->partner_approval_precheck(
        id, for_break ? backend::ApprovalAction::Break : backend::ApprovalAction::TurnOff, 1);
  }
  if (verdict != backend::ApprovalPrecheck::WouldPay) co_return GrantOutcome::Done;

  auto verified = co_await verify_partner_approval(*env_.partner_verifier, id, payload.approval_token);
  if (!verified) {
    // The claim took the approval off the cloud's queue: the page hears that it was not applied.
    send_catalog_change(std::string(partner_approval_watch::kNotVerifiedReason));
    if (verified.error().error_code() == grpc::StatusCode::UNAVAILABLE) {
      VLOG_DEBUG(kTarget, "partner approval: the claimed token could not be verified", {"profile_id", id},
                 {"error", verified.error().error_message()});
      co_return GrantOutcome::GaveUp;
    }
    VLOG_INFO(kTarget, "partner approval: the server did not verify the claimed token", {"profile_id", id},
              {"refusal", refusal_text(verified.error())});
    co_return GrantOutcome::Done;
  }

  auto paid = apply_unlock_payment(id, false, std::nullopt, &*verified);
  if (!paid) {
    VLOG_WARN(kTarget, "partner approval: verified but refused", {"profile_id", id},
              {"refusal", refusal_text(paid.error())});
    co_return GrantOutcome::Done;
  }
  if (!paid->success) {
    VLOG_WARN(kTarget, "partner approval: verified but not applied", {"profile_id", id},
              {"message", paid->message});
    co_return GrantOutcome::Done;
  }
  approval_spends_.remember_applied_without_the_app(payload.approval_token, now_unix());
  VLOG_INFO(kTarget, "partner approval: applied with no app involved", {"profile_id", id},
            {"request_id", payload.request_id}, {"kind", payload.kind}, {"then_delete", payload.then_delete});
  if (payload.then_delete && !for_break && verified->kind != kGrantTemporaryDisable) {
    if (auto refused = delete_profile_as_user(id))
      VLOG_WARN(kTarget, "partner approval: turned off but not deleted", {"profile_id", id},
                {"refusal", refusal_text(*refused)});
    else
      VLOG_INFO(kTarget, "partner approval: deleted, as the request asked", {"profile_id", id});
  }
  co_return GrantOutcome::Done;
}

}  // namespace vantrel_daemon_server
