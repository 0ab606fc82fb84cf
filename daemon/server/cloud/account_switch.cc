// What a handed-over sync token means for this device's catalog: the same account, another one (the
// checkpoint is reset, the catalog wiped, the outgoing vault key erased), or an owner that is unknown
// because the checkpoint could not be read. The caller holds the checkpoint lock throughout.
//
// Nothing destructive happens on the token's word alone: the handler first has the cloud confirm the
// incoming token with one authenticated call, and no switch happens while any profile is restricted
// (locked profiles are never wiped away by signing in to another account).
#include "daemon/backend/storage/vault_key_store.h"
#include "daemon/backend/vault/vault_enrollment.h"
#include "daemon/server/request_conventions.h"
#include "daemon/server/vantrel_daemon_server.h"
#include "shared/runtime/unicode.h"
#include "shared/types/telemetry/log.h"
#include "sync/client.h"

namespace vantrel_daemon_server {
namespace {

namespace state = vantrel_sync::state;
namespace backend_vault = vantrel_daemon_backend::vault_enrollment;
namespace storage = vantrel_daemon_backend::storage;

struct TokenFacts {
  std::optional<std::string> subject;
  std::optional<std::string> scope;
};

TokenFacts facts_of(std::string_view token) {
  const std::string trimmed(vantrel_runtime::trim_white_space(token));
  TokenFacts out;
  if (trimmed.empty()) return out;
  out.subject = vantrel_sync::auth::jwt_subject(trimmed);
  out.scope = vault_access::scope_for_jwt(trimmed);
  return out;
}

AccountChange classify(const state::SyncState& st, const std::optional<std::string>& subject,
                       bool background) {
  if (!st.catalog_owner_unknown) {
    if (!subject || !st.last_sync_subject || *subject == *st.last_sync_subject)
      return AccountChange::Unchanged;
    return AccountChange::Switched;
  }
  if (!subject) return AccountChange::Unchanged;
  if (background) return AccountChange::AwaitingSignIn;
  if (st.catalog_owner_unknown->legible_subject && *subject == *st.catalog_owner_unknown->legible_subject)
    return AccountChange::OwnerReclaimed;
  return AccountChange::FromUnknownOwner;
}

bool repaired(state::From from) {
  return from == state::From::Backup || from == state::From::Unreadable;
}

void save_or_warn(state::CheckpointLock& lock, const state::SyncState& st) {
  if (auto saved = lock.save(st); !saved)
    VLOG_WARN(kTarget, "cloud_sync: could not save the sync checkpoint", {"error", saved.error().message});
}

}  // namespace

std::string_view account_change_name(AccountChange change) {
  switch (change) {
    case AccountChange::Unchanged:
      return "unchanged";
    case AccountChange::Switched:
      return "switched";
    case AccountChange::FromUnknownOwner:
      return "from_unknown_owner";
    case AccountChange::OwnerReclaimed:
      return "owner_reclaimed";
    case AccountChange::AwaitingSignIn:
      return "awaiting_sign_in";
  }
  return "unchanged";
}

AccountChange VantrelDaemonServer::incoming_account_change(state::CheckpointLock& lock,
                                                           std::string_view token, bool background) {
  return classify(lock.read().state, facts_of(token).subject, background);
}

std::optional<grpc::Status> VantrelDaemonServer::refuse_account_switch() const {
  if (auto refusal = backend_->refuse_if_committed_session())
    return to_status(*refusal, grpc::StatusCode::FAILED_PRECONDITION);
  if (backend_->any_profile_restricted())
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, std::string(kSwitchWhileLocked));
  return std::nullopt;
}

asio::awaitable<std::optional<grpc::Status>> VantrelDaemonServer::confirm_incoming_token(std::string token) {
  auto incoming = vantrel_sync::auth::new_store();
  vantrel_sync::auth::set_jwt_if_changed(*incoming, std::move(token));
  auto answer = co_await vantrel_sync::client::direct_call<pb::ListUserDevicesResponse>(
      std::string(vantrel_sync::client::kSyncService), "connect vantrel_server sync", "ListUserDevices",
      "list_user_devices", incoming, pb::ListUserDevicesRequest{}, env_.cloud);
  if (answer) co_return std::nullopt;
  VLOG_WARN(kTarget, "cloud_sync: REFUSED an account switch: the cloud did not confirm the incoming token",
            {"error", answer.error()});
  const bool refused = vantrel_sync::auth::is_unauth_error(answer.error()) ||
                       answer.error().find("UNAUTHENTICATED") != std::string::npos ||
                       answer.error().find("does not have valid authentication") != std::string::npos;
  co_return grpc::Status(
      refused ? grpc::StatusCode::UNAUTHENTICATED : grpc::StatusCode::UNAVAILABLE,
      std::string(refused ? kSwitchTokenRefused : kSwitchTokenUnconfirmed) + ": " + answer.error());
}

std::expected<void, std::string> VantrelDaemonServer::reset_pull_checkpoint_for_a_set_aside_profile_store() {
  auto lock = try_lock_checkpoint();
  if (!lock) return std::unexpected(lock.error().message);
  if (!*lock) return std::unexpected(std::string("the sync checkpoint is held at startup"));
  auto read = (*lock)->read();
  if (read.from == state::From::Nothing) return {};
  read.state.reset_pull_checkpoint();
  if (auto saved = (*lock)->save(read.state); !saved) return std::unexpected(saved.error().message);
  VLOG_WARN(
      kTarget,
      "cloud_sync: the profile store was set aside as unreadable, so the pull checkpoint is reset: the next "
      "round pulls the whole catalog back and computes no delete from rows this device lost");
  return {};
}

std::expected<AccountChange, grpc::Status> VantrelDaemonServer::reset_sync_checkpoint_if_account_changed(
    state::CheckpointLock& lock, std::string_view token, bool background) {
  const TokenFacts facts = facts_of(token);
  auto read = lock.read();
  const AccountChange change = classify(read.state, facts.subject, background);

  if (change == AccountChange::AwaitingSignIn) {
    if (repaired(read.from)) save_or_warn(lock, read.state);
    return change;
  }

  if (change == AccountChange::Unchanged || change == AccountChange::OwnerReclaimed) {
    state::SyncState st = read.state;
    bool must_save = repaired(read.from);
    if (change == AccountChange::OwnerReclaimed) {
      VLOG_INFO(
          kTarget,
          "cloud_sync: the account signing in is the one this device's unreadable sync checkpoint named; "
          "keeping its profiles and pulling them again");
      st.catalog_owner_unknown.reset();
      st.catalog_wipe_pending = false;
      st.last_sync_subject = facts.subject;
      must_save = true;
    } else if (!st.last_sync_subject && facts.subject) {
      st.last_sync_subject = facts.subject;
      must_save = true;
    }
    // The account the catalog belongs to must be on disk before its token is taken: a checkpoint
    // that cannot record it (a read-only or full folder) would sync nothing while answering OK.
    const bool records_account =
        st.last_sync_subject != read.state.last_sync_subject || change == AccountChange::OwnerReclaimed;
    const auto action = backend_vault::vault_key_action(st.vault_account_scope, facts.scope, false);
    if (const auto* move = std::get_if<backend_vault::Move>(&action)) {
      auto moved = storage::migrate_vault_key_into_scope(move->into, move->from);
      if (!moved) {
        VLOG_ERROR(kTarget,
                   "vault: could not move the existing vault key into its account's scope; leaving the scope "
                   "unrecorded so the key stays readable where it is and the next token retries",
                   {"error", moved.error().message});
      } else {
        if (*moved) VLOG_INFO(kTarget, "vault: moved this device's vault key into its account's scope");
        st.vault_account_scope = move->into;
        must_save = true;
      }
    }
    if (must_save) {
      if (auto saved = lock.save(st); !saved) {
        if (records_account)
          return std::unexpected(
              grpc::Status(grpc::StatusCode::INTERNAL,
                           "sync state: could not record the account signing in: " + saved.error().message));
        VLOG_WARN(kTarget, "cloud_sync: could not save the sync checkpoint",
                  {"error", saved.error().message});
      }
    }
    return change;
  }

  // Switched, or an account over profiles whose owner is unknown.
  if (change == AccountChange::Switched)
    VLOG_INFO(kTarget, "cloud_sync: Vantrel account changed \u2014 clearing local catalog",
              {"old_subject", read.state.last_sync_subject.value_or(std::string())},
              {"new_subject", facts.subject.value_or(std::string())});
  else
    VLOG_INFO(
        kTarget,
        "cloud_sync: an account signed in over profiles whose account is unknown (the sync checkpoint could "
        "not be read) \u2014 clearing local catalog",
        {"new_subject", facts.subject.value_or(std::string())});
  if (auto refusal = refuse_account_switch()) return std::unexpected(std::move(*refusal));
  const auto action = backend_vault::vault_key_action(read.state.vault_account_scope, facts.scope, true);

  state::SyncState incoming = read.state;
  incoming.reset_for_account_switch(facts.subject, facts.scope);
  if (!incoming.cloud_device_id || incoming.cloud_device_id->empty())
    incoming.cloud_device_id = cloud_device_id_;
  if (auto saved = lock.save(incoming); !saved)
    return std::unexpected(
        grpc::Status(grpc::StatusCode::INTERNAL,
                     "sync state: could not record the account switch: " + saved.error().message));
  {
    // Checked again just before the wipe: a lock taken meanwhile stops it.
    std::expected<vantrel_daemon_backend::CatalogCleared, grpc::Status> cleared;
    if (backend_->any_profile_restricted()) {
      cleared = std::unexpected(
          grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, std::string(kSwitchWhileLocked)));
    } else if (auto wiped = backend_->clear_catalog()) {
      cleared = std::move(*wiped);
    } else {
      cleared = std::unexpected(to_status(wiped.error(), grpc::StatusCode::FAILED_PRECONDITION));
    }
    if (!cleared) {
      if (auto put_back = lock.save(read.state); !put_back)
        VLOG_ERROR(
            kTarget,
            "account switch: refused by a committed session, and the outgoing account's checkpoint could not "
            "be put back",
            {"error", put_back.error().message});
      return std::unexpected(std::move(cleared.error()));
    }
    if (!cleared->store_error) {
      incoming.catalog_wipe_pending = false;
      if (auto saved = lock.save(incoming); !saved)
        VLOG_WARN(kTarget, "account switch: the catalog is wiped, but that could not be recorded",
                  {"error", saved.error().message});
    }
  }
  backend_vault::forget_last_bootstrap();
  if (const auto* erase = std::get_if<backend_vault::Erase>(&action)) {
    auto erased = storage::forget_vault_key_for_scope(erase->scope);
    if (!erased)
      VLOG_ERROR(kTarget, "vault: could not erase the outgoing account's vault key",
                 {"error", erased.error().message});
    else if (*erased)
      VLOG_INFO(kTarget, "vault: erased the outgoing account's vault key on account switch");
    auto legacy = storage::forget_legacy_unscoped_vault_key();
    if (!legacy)
      VLOG_ERROR(kTarget, "vault: could not erase the legacy unscoped vault key",
                 {"error", legacy.error().message});
    else if (*legacy)
      VLOG_INFO(kTarget, "vault: erased the legacy unscoped vault key on account switch");
  }
  send_catalog_change("account_switch");
  return change;
}

}  // namespace vantrel_daemon_server
