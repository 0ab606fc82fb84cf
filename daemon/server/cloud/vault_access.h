// Getting the account's vault key onto this device, and handing it to the account's other devices.
//
// One enrollment run (`ensure_vault_access`) registers this device's public key, then finds the key
// on disk, mints it as the account's first device, unwraps the copy an enrolled device left for it, or
// asks the account's devices to approve it. The approving side wraps the key to the newcomer's public
// key; it wraps only to the key the user was last shown for that device (`ShownEnrollments`), so a
// server that swaps the key between the listing and the approval gets nothing.
//
// Every cloud call is a direct call (30 s, the bearer token read when it is attached); failures are
// texts "<operation>: <status>". Key material held here is wiped before a run returns.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync.pb.h"
#include "sync/auth.h"
#include "sync/client.h"

namespace vantrel_daemon_server::vault_access {

// What a run that reached the server found. The numbers are the outcome codes of the recorded last
// bootstrap (vault_enrollment.h), which the enrollment state reports as Approved (Ready, Minted),
// Pending (AwaitingApproval), Denied (Declined), Expired (Expired) and Unspecified (KeyConflict).
enum class VaultAccess : std::uint8_t {
  Ready = 0,
  Minted = 1,
  AwaitingApproval = 2,
  Declined = 3,
  Expired = 4,
  KeyConflict = 5,
};
// The variant's name, its log form.
std::string_view outcome_name(VaultAccess outcome);

using RunResult = std::expected<VaultAccess, std::string>;

// The account scope of a token (its account key made a scope); none for a token without one.
std::optional<std::string> scope_for_jwt(std::string_view token);

// One enrollment run for `device_id`, recorded as the last bootstrap. Runs are taken one at a time in
// this process (the reopen handler and the doorbell task can start one together): a first device
// mints one key, never two.
asio::awaitable<RunResult> ensure_vault_access(std::shared_ptr<vantrel_sync::auth::SyncJwtStore> tokens,
                                               std::string device_id, vantrel_sync::client::CallEnv env);

// Asks again (RequestVaultEnrollment with `reopen` set) after a request aged out, then runs
// `ensure_vault_access`. A failed request ends it before the run, and leaves the last bootstrap as
// it was.
asio::awaitable<RunResult> reopen_enrollment(std::shared_ptr<vantrel_sync::auth::SyncJwtStore> tokens,
                                             std::string device_id, vantrel_sync::client::CallEnv env);

// The public keys of the waiting devices as the user was last shown them, by device id.
class ShownEnrollments {
 public:
  void remember(const std::vector<vantrel_daemon_protobuf::VaultEnrollment>& listing);
  std::optional<std::string> shown_key(const std::string& device_id) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> keys_;
};

// The listing turned into what the user sees: the fingerprint computed from the key we would wrap to
// (a warning when the server's own disagrees), the public key left out.
std::vector<vantrel_daemon_protobuf::PendingVaultEnrollment> shown_listing(
    const std::vector<vantrel_daemon_protobuf::VaultEnrollment>& listing);

// Wraps the vault key to the device's key as last shown, after a fresh listing still gives that key
// with a fingerprint that agrees, and sends the approval.
asio::awaitable<std::expected<void, std::string>> approve_newcomer(
    std::shared_ptr<vantrel_sync::auth::SyncJwtStore> tokens, std::string device_id,
    const ShownEnrollments& shown, vantrel_sync::client::CallEnv env);
asio::awaitable<std::expected<void, std::string>> deny_newcomer(
    std::shared_ptr<vantrel_sync::auth::SyncJwtStore> tokens, std::string device_id,
    vantrel_sync::client::CallEnv env);

inline constexpr std::string_view kNotHeld =
    "vault: cannot approve \u2014 this device does not hold the vault key";
inline constexpr std::string_view kNoPending = "vault: no pending enrollment for that device";
inline constexpr std::string_view kNoPublicKey = "vault: newcomer has not registered a public key";
inline constexpr std::string_view kNotShown =
    "vault: that device's key was not shown here yet; list the waiting devices and compare the fingerprint "
    "first";
inline constexpr std::string_view kKeyChanged =
    "vault: that device's key changed since it was shown; list the waiting devices again and compare the "
    "fingerprint";
inline constexpr std::string_view kFingerprintDisagrees =
    "vault: the server's fingerprint disagrees with the key it sent; not approving";

}  // namespace vantrel_daemon_server::vault_access
