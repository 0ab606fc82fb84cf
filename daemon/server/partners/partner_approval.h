// Spending a partner's approval: the bookkeeping every spender shares (one spend at a time, and the
// tokens the daemon has already applied), and the check of a token with the cloud partner service.
//
// The daemon's verifier asks the cloud's PartnerService/VerifyApprovalToken with the signed-in sync
// token. Its verdict decides whether a locked profile switches off, so the endpoint and the roots it
// trusts come from the build in an installed daemon (sync/cloud_endpoint.h). A verifier that knows
// tokens stands in for the cloud in tests.
#pragma once

#include <grpcpp/support/status.h>

#include <asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/backend/locks/approval_grant.h"
#include "daemon/server/cloud/cloud_sync.h"
#include "shared/runtime/async_mutex.h"
#include "shared/runtime/error.h"
#include "sync/auth.h"
#include "sync/client.h"

namespace vantrel_daemon_server {

// What a verified token allows: the cloud's `UnlockRequestKind` number (Unspecified 0, Unlock 1,
// TemporaryDisable 2, Edit 3; a newer server may send more) and, for a break, its length.
// (daemon/backend/locks/approval_grant.h; the backend decides what it pays for.)
using vantrel_daemon_backend::ApprovalGrant;
using vantrel_daemon_backend::kGrantEdit;
using vantrel_daemon_backend::kGrantTemporaryDisable;
using vantrel_daemon_backend::kGrantUnlock;
using vantrel_daemon_backend::kGrantUnspecified;

// The partner service's verdict on a token: whether it vouches for it, and the kind (and length)
// it named either way.
struct ApprovalVerdict {
  bool valid = false;
  ApprovalGrant grant;
};

// Asks the partner service whether a token was granted for a profile, and for what.
// Thread-safe; may run in several tasks at once.
class PartnerApprovalVerifier {
 public:
  virtual ~PartnerApprovalVerifier() = default;
  // The service's verdict, or UNAVAILABLE "partner approval verification failed: {}" when no verdict
  // could be had. `verify_partner_approval` traces it and turns a verdict that does not vouch for the
  // token into PERMISSION_DENIED.
  virtual asio::awaitable<std::expected<ApprovalVerdict, grpc::Status>> verify(
      std::string profile_id, std::string approval_token) = 0;
};

// The daemon's verifier: one VerifyApprovalToken call to the cloud, bounded by 30 s, nothing cached
// (every spend is verified anew). No verdict (no token, no channel, no answer in time, a failed call)
// is UNAVAILABLE "partner approval verification failed: <why>"; an answer is the verdict as given.
class CloudPartnerService final : public PartnerApprovalVerifier {
 public:
  CloudPartnerService(std::shared_ptr<vantrel_sync::auth::SyncJwtStore> tokens,
                      vantrel_sync::client::CallEnv env)
      : tokens_(std::move(tokens)), env_(std::move(env)) {}
  asio::awaitable<std::expected<ApprovalVerdict, grpc::Status>> verify(std::string profile_id,
                                                                       std::string approval_token) override;

 private:
  std::shared_ptr<vantrel_sync::auth::SyncJwtStore> tokens_;
  vantrel_sync::client::CallEnv env_;
};

// `verifier.verify` inside the span "partner.verify" (fields `valid` and `kind` of any verdict, failure
// fields): the grant, PERMISSION_DENIED "invalid or expired approval token" for a verdict that does not
// vouch for the token, or the verifier's UNAVAILABLE.
asio::awaitable<std::expected<ApprovalGrant, grpc::Status>> verify_partner_approval(
    PartnerApprovalVerifier& verifier, std::string profile_id, std::string approval_token);

// "unspecified", "unlock", "temporary_disable", "edit" ("unspecified" for any other number).
std::string_view grant_kind_name(std::int64_t kind);

// The spending lock and the memory of applied tokens, shared by every spender of partner approvals
// (the UnlockProfile and TemporarilyDisableProfile handlers, and the background watch).
//
// The memory is kept with the daemon's other lock state ("partner_approvals.json" in the data
// folder, when given one): a restarted daemon must not pay for the same approval twice. The file
// holds each token's SHA-256 only (a token is a secret), who applied it and until when it is
// remembered; it is rewritten (atomically, owner-only) whenever a token is remembered.
class ApprovalSpends {
 public:
  // At most this many applied tokens are remembered; expired ones go first, then the oldest.
  static constexpr std::size_t kCapacity = 64;
  // How long an applied token is remembered. The service names no lifetime for its tokens; a day
  // outlasts any approval a partner grants for one request.
  static constexpr std::uint64_t kRememberSeconds = 24 * 3600;

  enum class AppliedBy : std::uint8_t { Watch, App };

  // Waits for the single permit; it is given back when the guard goes.
  asio::awaitable<vantrel_runtime::AsyncMutex::Guard> one_at_a_time();
  // Whether the background watch applied this token on its own (compared byte for byte).
  bool applied_without_the_app(std::string_view token, std::uint64_t now_unix) const;
  // Whether a handler already applied this token for the app.
  bool applied_for_the_app(std::string_view token, std::uint64_t now_unix) const;
  void remember_applied_without_the_app(std::string token, std::uint64_t now_unix);
  void remember_applied_for_the_app(std::string token, std::uint64_t now_unix);
  std::size_t size() const;

  // Keeps the memory in `file` from now on, starting from what it holds: an absent file holds
  // nothing; one that cannot be read is logged, set aside as "<file>.unreadable", and holds nothing.
  // Call before the first spend.
  void keep_in(std::filesystem::path file);

  // The file's text for `applied`'s entries, and back (none for a text that is not one).
  struct Applied {
    std::string token_sha256;  // hex
    std::uint64_t expires_at_unix = 0;
    AppliedBy by = AppliedBy::Watch;
    bool operator==(const Applied&) const = default;
  };
  static std::string file_text(const std::deque<Applied>& applied);
  static vantrel_runtime::Result<std::deque<Applied>> from_file_text(std::string_view text);

 private:
  bool known(std::string_view token, AppliedBy by, std::uint64_t now_unix) const;
  void remember(std::string token, AppliedBy by, std::uint64_t now_unix);

  void save() const;  // REQUIRES: mutex_ held

  vantrel_runtime::AsyncMutex permit_;
  mutable std::mutex mutex_;
  std::deque<Applied> applied_;
  std::optional<std::filesystem::path> file_;
};

}  // namespace vantrel_daemon_server
