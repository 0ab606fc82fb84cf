// Planning a focus session against the profile's current one. A committed session cannot be shortened or
// loosened while it holds, and is capped at 12 hours.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/domain.h"
#include "shared/runtime/error.h"

namespace vantrel_core::session {

inline constexpr std::uint64_t kMaxCommittedSeconds = domain::kCommittedSessionCapSeconds;

struct SessionRequest {
  std::uint64_t duration_seconds = 0;
  domain::Rhythm rhythm;
  bool commit = false;
};

struct SessionRefusal {
  enum Kind : std::uint8_t { Committed, TooLong };
  Kind kind;
  std::uint64_t asked_seconds = 0;  // TooLong
  std::uint64_t max_seconds = kMaxCommittedSeconds;

  bool operator==(const SessionRefusal&) const = default;
  std::string message() const;
  // The daemon answers TooLong as an invalid argument and Committed as a failed precondition.
  vantrel_runtime::Error to_error() const {
    return vantrel_runtime::Error(message(), kind == TooLong
                                                 ? vantrel_runtime::ErrorCode::InvalidArgument
                                                 : vantrel_runtime::ErrorCode::FailedPrecondition);
  }
};

std::expected<domain::Session, SessionRefusal> plan_session(const std::optional<domain::Session>& current,
                                                            const SessionRequest& request, std::uint64_t now);

}  // namespace vantrel_core::session
