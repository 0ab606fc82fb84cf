// What a verified partner approval allows: the cloud's `UnlockRequestKind` number (Unspecified 0,
// Unlock 1, TemporaryDisable 2, Edit 3; a newer server may send more) and, for a break, its length.
#pragma once

#include <cstdint>

namespace vantrel_daemon_backend {

struct ApprovalGrant {
  std::int64_t kind = 0;
  std::uint64_t duration_seconds = 0;
};
inline constexpr std::int64_t kGrantUnspecified = 0;
inline constexpr std::int64_t kGrantUnlock = 1;
inline constexpr std::int64_t kGrantTemporaryDisable = 2;
inline constexpr std::int64_t kGrantEdit = 3;

}  // namespace vantrel_daemon_backend
