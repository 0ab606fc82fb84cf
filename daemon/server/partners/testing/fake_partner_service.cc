#include "daemon/server/partners/testing/fake_partner_service.h"

#include <fstream>
#include <sstream>

namespace vantrel_daemon_server::testing {

void FakePartnerService::grant(const std::string& profile_id, const std::string& token, std::int64_t kind,
                               std::uint64_t duration_seconds) {
  std::lock_guard lock(mutex_);
  grants_[{profile_id, token}] = ApprovalGrant{kind, duration_seconds};
}

void FakePartnerService::set_unreachable(bool unreachable) {
  std::lock_guard lock(mutex_);
  unreachable_ = unreachable;
}

void FakePartnerService::refuse_with_kind(std::int64_t kind) {
  std::lock_guard lock(mutex_);
  refused_kind_ = kind;
}

void FakePartnerService::reload() {
  std::ifstream in(*path_);
  grants_.clear();
  unreachable_ = false;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string profile, token;
    std::int64_t kind = 0;
    std::uint64_t seconds = 0;
    if (!(fields >> profile)) continue;
    if (profile == "unreachable") {
      unreachable_ = true;
      continue;
    }
    if (fields >> token >> kind) {
      fields >> seconds;
      grants_[{profile, token}] = ApprovalGrant{kind, seconds};
    }
  }
}

asio::awaitable<std::expected<ApprovalVerdict, grpc::Status>> FakePartnerService::verify(
    std::string profile_id, std::string approval_token) {
  ++verifications_;
  std::expected<ApprovalVerdict, grpc::Status> result;
  {
    std::lock_guard lock(mutex_);
    if (path_) reload();
    if (unreachable_) {
      result = std::unexpected(grpc::Status(grpc::StatusCode::UNAVAILABLE,
                                            "partner approval verification failed: verify_approval_token: "
                                            "14: failed to connect to all addresses"));
    } else if (auto it = grants_.find({profile_id, approval_token}); it != grants_.end()) {
      result = ApprovalVerdict{true, it->second};
    } else {
      result = ApprovalVerdict{false, ApprovalGrant{refused_kind_, 0}};
    }
  }
  co_return result;
}

}  // namespace vantrel_daemon_server::testing
