// vantrel_sync::partner::rpc: the PartnerService client and the daemon's partner calls.
//
// The client shares the endpoint's cached channel, and so its HTTP/2 connection, with the
// SyncService clients, behind the same ShedRetry policy (8 s, 250 ms, 2 s) and 32 MiB limits.
// Every call follows the direct-call contract of client.h: the endpoint resolved anew, the credential
// attached (its failure is the status message alone), 30 s, and "<operation>: <status>" on failure.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "partners.pb.h"
#include "sync/auth.h"
#include "sync/client.h"

namespace vantrel_sync::partner::rpc {

namespace pb = ::vantrel_daemon_protobuf;

// The PartnerService client: "connect vantrel_server partner: {error}" on failure. Sends nothing.
std::expected<client::CloudClient, std::string> connect(const client::CallEnv& env = {});

// PartnerService/VerifyApprovalToken for `profile_id` and `approval_token`, sent unchanged; the
// answer as the cloud gave it (valid or not), or the error text.
asio::awaitable<std::expected<pb::VerifyApprovalTokenResponse, std::string>> verify_approval_token(
    std::shared_ptr<auth::SyncJwtStore> store, std::string profile_id, std::string approval_token,
    client::CallEnv env = {});

// PartnerService/ClaimUnlockApproval; the raw answer (claim_payload_from_proto converts it).
asio::awaitable<std::expected<pb::ClaimUnlockApprovalResponse, std::string>> claim_unlock_approval(
    std::shared_ptr<auth::SyncJwtStore> store, pb::ClaimUnlockApprovalRequest request,
    client::CallEnv env = {});

// Why a disguise report did not go out, as the delivery loop acts on it.
struct ReportDisguiseError {
  enum class Kind {
    SignedOut,   // no usable credential, or the cloud answered UNAUTHENTICATED: wait for a token
    RetryLater,  // try this report again after `retry_after_seconds`
    Refused,     // the cloud will never take this report: drop it (`reason` says why)
  };
  Kind kind = Kind::SignedOut;
  std::uint64_t retry_after_seconds = 0;
  std::string reason;
  bool operator==(const ReportDisguiseError&) const = default;
};

// The wait before attempt `attempt` + 1 after attempt `attempt` (1-based) failed for a passing
// reason: 30 s doubling per attempt, 1800 s from the seventh on.
std::uint64_t disguise_backoff_seconds(std::uint32_t attempt);
// A failed call's status as the delivery loop acts on it (`attempt` is 1-based).
ReportDisguiseError classify_disguise_status(const call::Status& status, std::uint32_t attempt);
// The word form of a status code ("PermissionDenied"; "Unknown" outside 0 to 16).
std::string_view code_word(grpc::StatusCode code);

// PartnerService/ReportDisguiseAttempt, attempt `attempt` (1-based) of one report: the answer, or
// why it did not go out. Without a usable credential nothing is sent.
asio::awaitable<std::expected<pb::ReportDisguiseAttemptResponse, ReportDisguiseError>>
report_disguise_attempt(std::shared_ptr<auth::SyncJwtStore> store, pb::ReportDisguiseAttemptRequest request,
                        std::uint32_t attempt, client::CallEnv env = {});

// PartnerService/WatchPartnerEvents: the stream once open, or "watch_partner_events: <status>".
asio::awaitable<std::expected<grpc_call::ServerStream<pb::PartnerEvent>, std::string>> watch_partner_events(
    std::shared_ptr<auth::SyncJwtStore> store, client::CallEnv env = {});

}  // namespace vantrel_sync::partner::rpc
