// A partner service for tests that verifies approval tokens as the cloud does: a token is valid
// only for the profile it was granted for, and carries the grant's kind and length. It can also be
// made unreachable. Counts its verifications, so a test sees whether a spend reached the cloud.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "daemon/server/partners/partner_approval.h"

namespace vantrel_daemon_server::testing {

class FakePartnerService final : public PartnerApprovalVerifier {
 public:
  FakePartnerService() = default;
  // Reads the grants from `path` before each verification: one per line, "profile token kind
  // seconds"; a line "unreachable" makes the service unreachable. A missing file grants nothing.
  explicit FakePartnerService(std::filesystem::path path) : path_(std::move(path)) {}

  void grant(const std::string& profile_id, const std::string& token, std::int64_t kind,
             std::uint64_t duration_seconds = 0);
  void set_unreachable(bool unreachable);
  int verifications() const { return verifications_.load(); }

  // A token not granted for the profile gets a verdict that does not vouch for it, with the kind
  // set by `refuse_with_kind` (unspecified unless set).
  void refuse_with_kind(std::int64_t kind);
  asio::awaitable<std::expected<ApprovalVerdict, grpc::Status>> verify(std::string profile_id,
                                                                       std::string approval_token) override;

 private:
  void reload();
  std::optional<std::filesystem::path> path_;
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, ApprovalGrant> grants_;
  bool unreachable_ = false;
  std::int64_t refused_kind_ = kGrantUnspecified;
  std::atomic<int> verifications_{0};
};

}  // namespace vantrel_daemon_server::testing
