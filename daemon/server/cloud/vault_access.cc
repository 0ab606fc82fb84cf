// The enrollment run and the approving side's steps (see vault_access.h).
#include "daemon/server/cloud/vault_access.h"

#include <openssl/crypto.h>

#include "daemon/backend/storage/vault_key_store.h"
#include "daemon/backend/vault/vault.h"
#include "daemon/backend/vault/vault_enrollment.h"
#include "shared/runtime/async_mutex.h"
#include "shared/types/telemetry/log.h"
#include "shared/vault/vault.h"

namespace vantrel_daemon_server::vault_access {
namespace {

namespace client = vantrel_sync::client;
namespace backend_vault = vantrel_daemon_backend::vault_enrollment;
namespace pb = vantrel_daemon_protobuf;
using Tokens = std::shared_ptr<vantrel_sync::auth::SyncJwtStore>;

constexpr std::string_view kTarget = "vantrel_daemon_server::vault_enrollment";
constexpr std::string_view kConnectLabel = "connect vantrel_server sync";

template <class Resp, class Req>
asio::awaitable<std::expected<Resp, std::string>> sync_call(std::string method, std::string operation,
                                                            Tokens tokens, Req message, client::CallEnv env) {
  auto answer = co_await client::direct_call<Resp>(
      std::string(client::kSyncService), std::string(kConnectLabel), std::move(method), std::move(operation),
      std::move(tokens), std::move(message), std::move(env));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::move(answer->message);
}

// Wipes a copy of key material when it goes.
template <class Bytes>
struct Wiped {
  Bytes& bytes;
  ~Wiped() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};
// Stated for clang 16, which deduces no aggregate's arguments by itself.
template <class Bytes>
Wiped(Bytes&) -> Wiped<Bytes>;

std::optional<std::string> token_of(const Tokens& tokens) {
  if (!tokens) return std::nullopt;
  return tokens->current();
}

asio::awaitable<RunResult> run(Tokens tokens, std::string device_id, client::CallEnv env) {
  // The account's scope: the token's, else the one the checkpoint recorded, else none.
  std::optional<std::string> scope;
  if (auto token = token_of(tokens)) scope = scope_for_jwt(*token);
  if (!scope) scope = vantrel_daemon_backend::storage::stored_vault_account_scope();
  auto store = backend_vault::vault_store_for_scope(scope);
  if (!store) co_return std::unexpected(store.error().message);
  auto pair = store->load_or_create_device_keypair();
  if (!pair) co_return std::unexpected(pair.error().message);
  const auto public_key = pair->public_key_sec1();

  pb::RegisterDeviceKeyRequest reg;
  reg.set_device_id(device_id);
  reg.set_public_key(std::string(public_key.begin(), public_key.end()));
  auto registered = co_await sync_call<pb::RegisterDeviceKeyResponse>(
      "RegisterDeviceKey", "register_device_key", tokens, std::move(reg), env);
  if (!registered) {
    if (backend_vault::is_key_rebind_refusal(registered.error())) {
      VLOG_WARN(kTarget, "vault: the server holds a different public key for this device id",
                {"error", registered.error()});
      co_return VaultAccess::KeyConflict;
    }
    co_return std::unexpected(std::move(registered.error()));
  }

  auto held = store->has_vault_key();
  if (held && *held) co_return VaultAccess::Ready;

  if (!registered->vault_exists()) {
    auto key = vantrel_vault::mint_vault_key();
    Wiped wipe{key};
    if (auto written = vantrel_daemon_backend::vault::write_private_file(store->vault_key_path, key);
        !written)
      co_return std::unexpected(written.error().message);
    VLOG_INFO(kTarget, "vault: first device on account minted a fresh per-user vault key");
    co_return VaultAccess::Minted;
  }

  pb::FetchWrappedVaultKeyRequest fetch;
  fetch.set_device_id(device_id);
  auto fetched = co_await sync_call<pb::FetchWrappedVaultKeyResponse>(
      "FetchWrappedVaultKey", "fetch_wrapped_vault_key", tokens, std::move(fetch), env);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  if (fetched->available() && !fetched->wrapped_vault_key().empty()) {
    const std::string& wrapped = fetched->wrapped_vault_key();
    auto key = vantrel_vault::unwrap_vault_key(
        *pair,
        vantrel_vault::ByteView(reinterpret_cast<const std::uint8_t*>(wrapped.data()), wrapped.size()));
    if (!key) co_return std::unexpected(key.error().message);
    Wiped wipe{*key};
    if (auto written = vantrel_daemon_backend::vault::write_private_file(store->vault_key_path, *key);
        !written)
      co_return std::unexpected(written.error().message);
    VLOG_INFO(kTarget, "vault: received + unwrapped the vault key from an enrolled device");
    co_return VaultAccess::Ready;
  }
  if (fetched->status() == pb::VAULT_ENROLLMENT_STATUS_EXPIRED) {
    VLOG_INFO(kTarget, "vault: this device's enrollment request aged out of the approval prompt");
    co_return VaultAccess::Expired;
  }
  if (fetched->status() == pb::VAULT_ENROLLMENT_STATUS_DENIED) {
    VLOG_INFO(kTarget, "vault: this device's enrollment was declined; not re-requesting");
    co_return VaultAccess::Declined;
  }
  auto requested = co_await client::request_vault_enrollment(tokens, device_id, false, env);
  if (!requested) co_return std::unexpected(std::move(requested.error()));
  VLOG_INFO(kTarget, "vault: requested enrollment; awaiting one-tap approval on an enrolled device");
  co_return VaultAccess::AwaitingApproval;
}

std::string fingerprint_of(const std::string& key) {
  if (key.empty()) return {};
  return vantrel_vault::key_fingerprint(
             vantrel_vault::ByteView(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()))
      .value_or(std::string());
}

}  // namespace

std::string_view outcome_name(VaultAccess outcome) {
  switch (outcome) {
    case VaultAccess::Ready:
      return "Ready";
    case VaultAccess::Minted:
      return "Minted";
    case VaultAccess::AwaitingApproval:
      return "AwaitingApproval";
    case VaultAccess::Declined:
      return "Declined";
    case VaultAccess::Expired:
      return "Expired";
    case VaultAccess::KeyConflict:
      return "KeyConflict";
  }
  return "Unknown";
}

std::optional<std::string> scope_for_jwt(std::string_view token) {
  auto account = vantrel_sync::auth::jwt_account_key(token);
  if (!account) return std::nullopt;
  return vantrel_vault::account_scope(*account);
}

asio::awaitable<RunResult> ensure_vault_access(Tokens tokens, std::string device_id, client::CallEnv env) {
  // Between the file check and the write of a minted key nothing else may run, or two runs on two
  // threads would both mint and the second key would replace the first.
  // Never destroyed: a run may still wait on it while the process ends.
  static auto& one_run = *new vantrel_runtime::AsyncMutex();
  auto running = co_await one_run.lock();
  RunResult result = co_await run(std::move(tokens), std::move(device_id), std::move(env));
  if (result)
    backend_vault::record_bootstrap(static_cast<std::uint8_t>(*result));
  else
    backend_vault::record_bootstrap(result.error());
  co_return result;
}

asio::awaitable<RunResult> reopen_enrollment(Tokens tokens, std::string device_id, client::CallEnv env) {
  auto asked = co_await client::request_vault_enrollment(tokens, device_id, true, env);
  if (!asked) co_return std::unexpected(std::move(asked.error()));
  VLOG_INFO(kTarget, "vault: asked again after the enrollment request had aged out");
  co_return co_await ensure_vault_access(std::move(tokens), std::move(device_id), std::move(env));
}

void ShownEnrollments::remember(const std::vector<pb::VaultEnrollment>& listing) {
  std::lock_guard lock(mutex_);
  keys_.clear();
  for (const auto& e : listing) keys_.emplace(e.device_id(), e.public_key());  // the first per id
}

std::optional<std::string> ShownEnrollments::shown_key(const std::string& device_id) const {
  std::lock_guard lock(mutex_);
  auto it = keys_.find(device_id);
  if (it == keys_.end()) return std::nullopt;
  return it->second;
}

std::vector<pb::PendingVaultEnrollment> shown_listing(const std::vector<pb::VaultEnrollment>& listing) {
  std::vector<pb::PendingVaultEnrollment> out;
  out.reserve(listing.size());
  for (const auto& e : listing) {
    pb::PendingVaultEnrollment p;
    p.set_device_id(e.device_id());
    p.set_device_name(e.device_name());
    p.set_platform(e.platform());
    p.set_requested_at_ms(e.requested_at_ms());
    const std::string ours = fingerprint_of(e.public_key());
    p.set_key_fingerprint(ours);
    if (!e.key_fingerprint().empty() && (ours.empty() || ours != e.key_fingerprint()))
      VLOG_WARN(
          kTarget,
          "vault: server fingerprint disagrees with the key it sent; showing the fingerprint of the key we "
          "would wrap to",
          {"device_id", e.device_id()});
    out.push_back(std::move(p));
  }
  return out;
}

asio::awaitable<std::expected<void, std::string>> approve_newcomer(Tokens tokens, std::string device_id,
                                                                   const ShownEnrollments& shown,
                                                                   client::CallEnv env) {
  auto store = backend_vault::vault_store();
  if (!store) co_return std::unexpected(store.error().message);
  auto key = store->load_vault_key();
  if (!key) co_return std::unexpected(key.error().message);
  if (!*key) co_return std::unexpected(std::string(kNotHeld));
  Wiped wipe{**key};

  auto listing = co_await client::list_vault_enrollments(tokens, env);
  if (!listing) co_return std::unexpected(std::move(listing.error()));
  const pb::VaultEnrollment* found = nullptr;
  for (const auto& e : *listing)
    if (e.device_id() == device_id) {
      found = &e;
      break;
    }
  if (!found) co_return std::unexpected(std::string(kNoPending));
  if (found->public_key().empty()) co_return std::unexpected(std::string(kNoPublicKey));
  // Only the key the user compared may receive the vault key.
  const std::optional<std::string> compared = shown.shown_key(device_id);
  if (!compared) co_return std::unexpected(std::string(kNotShown));
  if (*compared != found->public_key()) {
    VLOG_WARN(kTarget, "vault: REFUSED an approval: the device's key changed since it was shown",
              {"device_id", device_id});
    co_return std::unexpected(std::string(kKeyChanged));
  }
  if (!found->key_fingerprint().empty() && found->key_fingerprint() != fingerprint_of(found->public_key())) {
    VLOG_WARN(kTarget, "vault: REFUSED an approval: the server's fingerprint disagrees with the key it sent",
              {"device_id", device_id});
    co_return std::unexpected(std::string(kFingerprintDisagrees));
  }
  const std::string& recipient = found->public_key();
  auto wrapped = vantrel_vault::wrap_vault_key(
      vantrel_vault::ByteView(reinterpret_cast<const std::uint8_t*>(recipient.data()), recipient.size()),
      vantrel_vault::ByteView(key->value().data(), key->value().size()));
  if (!wrapped) co_return std::unexpected(wrapped.error().message);

  pb::ApproveVaultEnrollmentRequest approve;
  approve.set_device_id(device_id);
  approve.set_wrapped_vault_key(std::string(wrapped->begin(), wrapped->end()));
  auto sent = co_await sync_call<pb::ApproveVaultEnrollmentResponse>(
      "ApproveVaultEnrollment", "approve_vault_enrollment", tokens, std::move(approve), env);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> deny_newcomer(Tokens tokens, std::string device_id,
                                                                client::CallEnv env) {
  pb::DenyVaultEnrollmentRequest deny;
  deny.set_device_id(std::move(device_id));
  auto sent = co_await sync_call<pb::DenyVaultEnrollmentResponse>(
      "DenyVaultEnrollment", "deny_vault_enrollment", std::move(tokens), std::move(deny), env);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return std::expected<void, std::string>{};
}

}  // namespace vantrel_daemon_server::vault_access
