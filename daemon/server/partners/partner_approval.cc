#include "daemon/server/partners/partner_approval.h"

#include <algorithm>

#include "daemon/server/request_conventions.h"
#include "shared/types/telemetry/log.h"
#include "shared/types/telemetry/telemetry.h"
#include "sync/partner/rpc.h"

namespace vantrel_daemon_server {

namespace logging = vantrel_types::logging;
using logging::Field;

namespace {

constexpr std::string_view kUnavailablePrefix = "partner approval verification failed: ";

// A token is a secret: compared without an early exit on the first differing byte.
bool same_token(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  return diff == 0;
}

}  // namespace

std::string_view grant_kind_name(std::int64_t kind) {
  switch (kind) {
    case kGrantUnlock:
      return "unlock";
    case kGrantTemporaryDisable:
      return "temporary_disable";
    case kGrantEdit:
      return "edit";
    default:
      return "unspecified";
  }
}

asio::awaitable<std::expected<ApprovalGrant, grpc::Status>> CloudPartnerService::verify(
    std::string profile_id, std::string approval_token) {
  auto answer = co_await vantrel_sync::partner::rpc::verify_approval_token(tokens_, std::move(profile_id),
                                                                           std::move(approval_token), env_);
  if (!answer)
    co_return std::unexpected(
        grpc::Status(grpc::StatusCode::UNAVAILABLE, std::string(kUnavailablePrefix) + answer.error()));
  if (!answer->valid())
    co_return std::unexpected(
        grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "invalid or expired approval token"));
  co_return ApprovalGrant{static_cast<std::int64_t>(answer->kind()), answer->duration_seconds()};
}

asio::awaitable<std::expected<ApprovalGrant, grpc::Status>> verify_partner_approval(
    PartnerApprovalVerifier& verifier, std::string profile_id, std::string approval_token) {
  auto span = logging::SpanHandle::create(logging::Level::Info, "vantrel_daemon_backend", "partner.verify",
                                          {Field::empty("valid"), Field::empty("kind"),
                                           Field::empty("otel.status_code"), Field::empty("error.type")});
  auto result = co_await verifier.verify(std::move(profile_id), std::move(approval_token));
  if (result) {
    span.record({"valid", true});
    span.record({"kind", grant_kind_name(result->kind)});
  } else {
    if (result.error().error_code() == grpc::StatusCode::PERMISSION_DENIED) span.record({"valid", false});
    vantrel_types::telemetry::record_failure(span, status_code_name(result.error().error_code()));
  }
  co_return result;
}

asio::awaitable<vantrel_runtime::AsyncMutex::Guard> ApprovalSpends::one_at_a_time() {
  co_return co_await permit_.lock();
}

bool ApprovalSpends::known(std::string_view token, AppliedBy by, std::uint64_t now_unix) const {
  std::lock_guard lock(mutex_);
  bool found = false;
  for (const auto& a : applied_)
    if (a.by == by && now_unix < a.expires_at_unix && same_token(a.token, token)) found = true;
  return found;
}

bool ApprovalSpends::applied_without_the_app(std::string_view token, std::uint64_t now_unix) const {
  return known(token, AppliedBy::Watch, now_unix);
}

bool ApprovalSpends::applied_for_the_app(std::string_view token, std::uint64_t now_unix) const {
  return known(token, AppliedBy::App, now_unix);
}

void ApprovalSpends::remember(std::string token, AppliedBy by, std::uint64_t now_unix) {
  std::lock_guard lock(mutex_);
  std::erase_if(applied_, [&](const Applied& a) { return a.expires_at_unix <= now_unix; });
  while (applied_.size() >= kCapacity) applied_.pop_front();
  const std::uint64_t expires =
      now_unix > UINT64_MAX - kRememberSeconds ? UINT64_MAX : now_unix + kRememberSeconds;
  applied_.push_back(Applied{std::move(token), expires, by});
}

void ApprovalSpends::remember_applied_without_the_app(std::string token, std::uint64_t now_unix) {
  remember(std::move(token), AppliedBy::Watch, now_unix);
}

void ApprovalSpends::remember_applied_for_the_app(std::string token, std::uint64_t now_unix) {
  remember(std::move(token), AppliedBy::App, now_unix);
}

std::size_t ApprovalSpends::size() const {
  std::lock_guard lock(mutex_);
  return applied_.size();
}

}  // namespace vantrel_daemon_server
