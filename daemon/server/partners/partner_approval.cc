#include "daemon/server/partners/partner_approval.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "daemon/server/request_conventions.h"
#include "shared/daemon_shared/durable_file.h"
#include "shared/runtime/hex.h"
#include "shared/runtime/strict_json.h"
#include "shared/runtime/try.h"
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

asio::awaitable<std::expected<ApprovalVerdict, grpc::Status>> CloudPartnerService::verify(
    std::string profile_id, std::string approval_token) {
  auto answer = co_await vantrel_sync::partner::rpc::verify_approval_token(tokens_, std::move(profile_id),
                                                                           std::move(approval_token), env_);
  if (!answer)
    co_return std::unexpected(
        grpc::Status(grpc::StatusCode::UNAVAILABLE, std::string(kUnavailablePrefix) + answer.error()));
  co_return ApprovalVerdict{
      answer->valid(), ApprovalGrant{static_cast<std::int64_t>(answer->kind()), answer->duration_seconds()}};
}

asio::awaitable<std::expected<ApprovalGrant, grpc::Status>> verify_partner_approval(
    PartnerApprovalVerifier& verifier, std::string profile_id, std::string approval_token) {
  auto span = logging::SpanHandle::create(logging::Level::Info, "vantrel_daemon_backend", "partner.verify",
                                          {Field::empty("valid"), Field::empty("kind"),
                                           Field::empty("otel.status_code"), Field::empty("error.type")});
  auto verdict = co_await verifier.verify(std::move(profile_id), std::move(approval_token));
  std::expected<ApprovalGrant, grpc::Status> result;
  if (!verdict) {
    result = std::unexpected(std::move(verdict.error()));
  } else {
    // Any answer names a kind, a refusal too: both are recorded.
    span.record({"valid", verdict->valid});
    span.record({"kind", grant_kind_name(verdict->grant.kind)});
    if (verdict->valid)
      result = verdict->grant;
    else
      result = std::unexpected(
          grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "invalid or expired approval token"));
  }
  if (!result) vantrel_types::telemetry::record_failure(span, status_code_name(result.error().error_code()));
  co_return result;
}

asio::awaitable<vantrel_runtime::AsyncMutex::Guard> ApprovalSpends::one_at_a_time() {
  co_return co_await permit_.lock();
}

bool ApprovalSpends::known(std::string_view token, AppliedBy by, std::uint64_t now_unix) const {
  const std::string digest = vantrel_runtime::sha256_hex(token);
  std::lock_guard lock(mutex_);
  bool found = false;
  for (const auto& a : applied_)
    if (a.by == by && now_unix < a.expires_at_unix && same_token(a.token_sha256, digest)) found = true;
  return found;
}

bool ApprovalSpends::applied_without_the_app(std::string_view token, std::uint64_t now_unix) const {
  return known(token, AppliedBy::Watch, now_unix);
}

bool ApprovalSpends::applied_for_the_app(std::string_view token, std::uint64_t now_unix) const {
  return known(token, AppliedBy::App, now_unix);
}

void ApprovalSpends::remember(std::string token, AppliedBy by, std::uint64_t now_unix) {
  std::string digest = vantrel_runtime::sha256_hex(token);
  std::lock_guard lock(mutex_);
  std::erase_if(applied_, [&](const Applied& a) { return a.expires_at_unix <= now_unix; });
  while (applied_.size() >= kCapacity) applied_.pop_front();
  const std::uint64_t expires =
      now_unix > UINT64_MAX - kRememberSeconds ? UINT64_MAX : now_unix + kRememberSeconds;
  applied_.push_back(Applied{std::move(digest), expires, by});
  save();
}

std::string ApprovalSpends::file_text(const std::deque<Applied>& applied) {
  vantrel_runtime::Json spent = vantrel_runtime::Json::array();
  for (const auto& a : applied)
    spent.push_back({{"token_sha256", a.token_sha256},
                     {"by", a.by == AppliedBy::App ? "app" : "watch"},
                     {"expires_at_unix", a.expires_at_unix}});
  vantrel_runtime::Json doc = {{"schema_version", 1}, {"spent", std::move(spent)}};
  return vantrel_runtime::dump_json(doc, 2) + "\n";
}

vantrel_runtime::Result<std::deque<ApprovalSpends::Applied>> ApprovalSpends::from_file_text(
    std::string_view text) {
  auto r = vantrel_runtime::ObjectReader::parse(text, "struct SpentPartnerApprovals");
  const auto version = r.required<std::uint32_t>({"schema_version"});
  const vantrel_runtime::Json* spent = r.find({"spent"});
  if (spent == nullptr) r.fail("missing field `spent`");
  if (!r.ok()) return std::unexpected(*r.error());
  if (version != 1) return vantrel_runtime::fail("unsupported schema_version " + std::to_string(version));
  if (!spent->is_array()) return vantrel_runtime::fail("`spent` is not a list");
  std::deque<Applied> out;
  for (const auto& entry : *spent) {
    vantrel_runtime::ObjectReader e(entry, "struct SpentPartnerApproval");
    Applied a;
    a.token_sha256 = e.required<std::string>({"token_sha256"});
    const auto by = e.required<std::string>({"by"});
    a.expires_at_unix = e.required<std::uint64_t>({"expires_at_unix"});
    VANTREL_TRY_VOID(e.finish());
    if (a.token_sha256.size() != 64) return vantrel_runtime::fail("a token digest is not a SHA-256");
    if (by != "app" && by != "watch") return vantrel_runtime::fail("unknown spender \"" + by + "\"");
    a.by = by == "app" ? AppliedBy::App : AppliedBy::Watch;
    out.push_back(std::move(a));
  }
  // Bounded however the file was written: the newest are kept.
  while (out.size() > kCapacity) out.pop_front();
  return out;
}

void ApprovalSpends::keep_in(std::filesystem::path file) {
  std::lock_guard lock(mutex_);
  file_ = std::move(file);
  std::error_code ec;
  if (!std::filesystem::exists(*file_, ec)) return;
  std::ifstream in(*file_, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  auto loaded = in ? from_file_text(ss.str()) : vantrel_runtime::fail("the file could not be read");
  if (loaded) {
    applied_ = std::move(*loaded);
    return;
  }
  // Kept aside for a look; the approvals it remembered may verify again.
  auto aside = *file_;
  aside += ".unreadable";
  std::filesystem::rename(*file_, aside, ec);
  VLOG_ERROR(kTarget, "the spent partner approvals could not be read; set aside, starting with none",
             {"path", file_->string()}, {"error", loaded.error().message});
}

void ApprovalSpends::save() const {
  if (!file_) return;
  auto staged = *file_;
  staged += ".tmp";
  vantrel_daemon_shared::durable_file::ReplaceOptions options;
  options.mode = 0600;
  if (auto w =
          vantrel_daemon_shared::durable_file::replace_file(*file_, staged, file_text(applied_), options);
      !w)
    VLOG_WARN(kTarget,
              "the spent partner approvals could not be saved; they are remembered for this run only",
              {"error", w.error().message});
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
