// The sync-token hand-off: SetVantrelSyncJwt (the app's token and, when it has one, its refresh
// credential; also the door every renewed token comes through) and GetVantrelSyncJwt (a token that is
// good now, renewed first when due), with the credential keeper's renewal task; and GetCloudSyncStatus,
// what the rounds left.
#include "daemon/server/request_conventions.h"
#include "daemon/server/vantrel_daemon_server.h"
#include "shared/runtime/unicode.h"
#include "shared/types/telemetry/log.h"
#include "shared/types/telemetry/telemetry.h"
#include "sync/engine/round.h"

namespace vantrel_daemon_server {
namespace {

namespace logging = vantrel_types::logging;
namespace engine = vantrel_sync::engine;
namespace keeper = credential_keeper;
using logging::Field;

bool empty_token(const std::optional<std::string>& token) {
  return !token || token->empty();
}

}  // namespace

asio::awaitable<Reply<pb::SetVantrelSyncJwtResponse>> VantrelDaemonServer::set_vantrel_sync_jwt(
    Request<pb::SetVantrelSyncJwtRequest> request) {
  co_return co_await hand_off_sync_jwt(std::move(request), false);
}

asio::awaitable<Reply<pb::SetVantrelSyncJwtResponse>> VantrelDaemonServer::hand_off_sync_jwt(
    Request<pb::SetVantrelSyncJwtRequest> request, bool renewed) {
  RequestSpan span("daemon.set_vantrel_sync_jwt",
                   {Field::empty("trace_id"), Field::empty("interactive"), Field::empty("account_change"),
                    Field::empty("changed"), Field::empty("otel.status_code"), Field::empty("error.type")});
  record_trace_id_field(span);
  const auto& q = request.message;
  span.record({"interactive", q.interactive()});
  const std::vector<std::string> scopes(q.oidc_scopes().begin(), q.oidc_scopes().end());
  sync_credential::HandOff hand_off =
      sync_credential::from_hand_off(q.jwt(), q.refresh_token(), q.oidc_issuer(), q.oidc_client_id(), scopes);
  const std::string jwt = q.jwt();
  // A token no request header could carry is refused before anything changes: the one held stays.
  if (auto refusal = vantrel_sync::auth::jwt_refusal(jwt))
    co_return std::unexpected(span.fail(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, *refusal)));
  // A token that has expired (or names no expiry) is held all the same, as the app's word that this
  // account is signed in; every request with it is refused here, before anything is sent.
  const auto unsendable = vantrel_sync::auth::jwt_unsendable(jwt, env_.clock->now_unix_ms() / 1000);
  const bool background = !q.interactive();
  const bool was_empty = empty_token(sync_tokens_->current());

  AccountChange change;
  bool changed;
  {
    auto lock = co_await lock_checkpoint();
    if (!lock)
      co_return std::unexpected(
          span.fail(grpc::Status(grpc::StatusCode::INTERNAL, "sync state: " + lock.error().message)));
    // A renewal whose credential was dropped meanwhile (the app signed in to another account) is
    // not taken: that account's token never comes back.
    if (renewed && !keeper_->holds_for(jwt))
      co_return std::unexpected(
          span.fail(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                                 "the credential that renewed this token is no longer held")));
    AccountChange preview = incoming_account_change(*lock, jwt, background);
    const bool switching = preview == AccountChange::Switched || preview == AccountChange::FromUnknownOwner;
    if (switching) {
      if (auto refusal = refuse_account_switch()) {
        VLOG_WARN(kTarget, "cloud_sync: REFUSED an account switch while a profile is locked or committed",
                  {"reason", refusal->error_message()});
        co_return std::unexpected(span.fail(std::move(*refusal)));
      }
      if (!unsendable) {
        if (auto unconfirmed = co_await confirm_incoming_token(jwt))
          co_return std::unexpected(span.fail(*unconfirmed));
      }
    }
    if (preview == AccountChange::Switched && !was_empty) {
      const engine::FullSync flushed = co_await cloud_rounds_->run_holding(*lock);
      if (flushed.catalog_changed) send_catalog_change("cloud_sync");
      if (flushed.error)
        VLOG_WARN(
            kTarget,
            "cloud_sync: pre-switch flush failed; unsynced profiles on the outgoing account may be lost when "
            "its local catalog is cleared",
            {"error", *flushed.error});
      else
        VLOG_INFO(kTarget, "cloud_sync: flushed outgoing account before account switch");
    }
    if (switching && unsendable) {
      // Nothing is wiped on the word of a token the cloud cannot be asked about: the catalog and its
      // checkpoint stay the outgoing account's (no round syncs them under another account's token),
      // and the switch happens once a token that can be sent arrives.
      VLOG_INFO(kTarget,
                "cloud_sync: the sync token handed over is another account's and cannot be sent (it has "
                "expired or names no expiry); it is held, nothing is sent with it, and this device "
                "switches accounts once the app hands over a token that is good now");
      change = AccountChange::Unchanged;
    } else {
      auto reset = reset_sync_checkpoint_if_account_changed(*lock, jwt, background);
      if (!reset) co_return std::unexpected(span.fail(std::move(reset.error())));
      change = *reset;
    }
    // The credential of another account (or any, on signing out) goes before the token is stored: a
    // renewal it was running is then not taken (above), so the account left is never used again.
    if (vantrel_runtime::trim_white_space(jwt).empty())
      keeper_->forget();
    else
      keeper_->forget_unless_it_renews(jwt);
    changed = vantrel_sync::auth::set_jwt_if_changed(*sync_tokens_, jwt);
    span.record({"account_change", account_change_name(change)});
    span.record({"changed", changed});
  }
  if (unsendable && changed)
    VLOG_INFO(kTarget,
              "cloud_sync: the sync token held cannot be sent; nothing syncs until the app hands over "
              "a fresh one",
              {"reason", *unsendable});

  const bool switched = change == AccountChange::Switched || change == AccountChange::FromUnknownOwner;
  if (switched || change == AccountChange::OwnerReclaimed || changed) {
    cloud_rounds_->clear_pause();
    if (!empty_token(sync_tokens_->current())) {
      if (change == AccountChange::AwaitingSignIn) {
        VLOG_INFO(kTarget,
                  "cloud_sync: sync token stored, but which account this device's profiles belong to is "
                  "unknown (its "
                  "sync checkpoint could not be read); nothing syncs until the user signs in again in the "
                  "app \u2014 "
                  "the app's automatic token re-sends do not count");
      } else {
        if (was_empty)
          VLOG_INFO(kTarget,
                    "vantrel: sync token supplied; cloud sync resuming (pending local changes will be pushed "
                    "on the "
                    "next round)");
        if (!switched) {
          cloud_rounds_->schedule_cloud_sync();
        } else {
          const engine::FullSync pulled = co_await cloud_rounds_->run_now();
          if (pulled.catalog_changed) send_catalog_change("account_switch_sync");
          if (pulled.error)
            VLOG_WARN(kTarget, "cloud_sync: account switch pull failed", {"error", *pulled.error});
        }
      }
    }
  }

  auto held = settle_sync_credential(jwt, std::move(hand_off));
  if (!held) co_return std::unexpected(span.fail(std::move(held.error())));
  pb::SetVantrelSyncJwtResponse out;
  out.set_ok(true);
  out.set_credential_held(*held);
  co_return out;
}

std::expected<bool, grpc::Status> VantrelDaemonServer::settle_sync_credential(
    const std::string& jwt, sync_credential::HandOff hand_off) {
  if (vantrel_runtime::trim_white_space(jwt).empty()) {
    keeper_->forget();
    return false;
  }
  if (std::holds_alternative<sync_credential::NoCredential>(hand_off)) {
    keeper_->forget_unless_it_renews(jwt);
    return keeper_->holds_for(jwt);
  }
  if (auto* refused = std::get_if<sync_credential::Refused>(&hand_off)) {
    VLOG_WARN(kTarget, "sync_credential: refused the app's credential", {"reason", refused->message});
    keeper_->forget_unless_it_renews(jwt);
    return keeper_->holds_for(jwt);
  }
  if (auto adopted = keeper_->adopt(std::get<sync_credential::SyncCredential>(std::move(hand_off)));
      !adopted) {
    // Refused, not answered as kept: the app renews by itself, and the credential held before stays
    // (unless it renews another account).
    VLOG_WARN(kTarget, "sync_credential: could not keep the credential; the app keeps renewing",
              {"error", adopted.error().message});
    keeper_->forget_unless_it_renews(jwt);
    const auto code = adopted.error().code == vantrel_runtime::ErrorCode::ResourceExhausted
                          ? grpc::StatusCode::RESOURCE_EXHAUSTED
                          : grpc::StatusCode::UNAVAILABLE;
    return std::unexpected(
        grpc::Status(code, "could not keep the sync credential: " + adopted.error().message));
  }
  VLOG_INFO(kTarget, "sync_credential: the daemon now renews this device's sync token itself");
  return true;
}

asio::awaitable<void> VantrelDaemonServer::take_renewed_sync_jwt(std::string token) {
  Request<pb::SetVantrelSyncJwtRequest> request;
  request.message.set_jwt(std::move(token));
  request.message.set_interactive(false);
  auto answer = co_await hand_off_sync_jwt(std::move(request), true);
  if (!answer)
    VLOG_WARN(kTarget, "sync_credential: the renewed sync token was not taken",
              {"error", std::string(status_code_name(answer.error().error_code())) + ": " +
                            answer.error().error_message()});
}

asio::awaitable<Reply<pb::GetVantrelSyncJwtResponse>> VantrelDaemonServer::get_vantrel_sync_jwt(
    Request<pb::GetVantrelSyncJwtRequest>) {
  keeper::Fresh fresh = co_await keeper_->fresh_token(*sync_tokens_);
  pb::GetVantrelSyncJwtResponse out;
  if (auto* token = std::get_if<keeper::Token>(&fresh)) {
    if (keeper_->holds_for(token->jwt)) {
      co_await take_renewed_sync_jwt(token->jwt);
      out.set_jwt(token->jwt);
      out.set_credential_held(true);
    }
    co_return out;
  }
  if (auto* error = std::get_if<token_grant::RenewError>(&fresh)) {
    if (error->kind == token_grant::RenewError::Kind::Rejected) {
      out.set_credential_rejected(true);
      co_return out;
    }
    co_return std::unexpected(grpc::Status(grpc::StatusCode::UNAVAILABLE, error->text()));
  }
  co_return out;
}

bool VantrelDaemonServer::renew_sync_token_now() {
  return keeper_->renew_now();
}

void VantrelDaemonServer::spawn_sync_credential_renewal() {
  if (!env_.tasks) return;
  std::weak_ptr<VantrelDaemonServer> weak = weak_from_this();
  env_.tasks->spawn(
      "sync credential renewal",
      keeper::keep_renewed(keeper_, sync_tokens_, [weak](std::string token) -> asio::awaitable<void> {
        if (auto self = weak.lock()) co_await self->take_renewed_sync_jwt(std::move(token));
      }));
}

asio::awaitable<Reply<pb::GetCloudSyncStatusResponse>> VantrelDaemonServer::get_cloud_sync_status(
    Request<pb::GetCloudSyncStatusRequest>) {
  co_return cloud_rounds_->status();
}

}  // namespace vantrel_daemon_server
