// The sync credential: the process-wide store of the signed-in user's sync token, the helpers that
// write it on a request as the bearer credential, the readers of the few token claims the system
// needs (subject, expiry, account key), the trace headers of the sync calls and the error texts of
// failed cloud calls.
//
// The token is never verified here: its payload is only decoded to decide whether it is still worth
// sending and whose it is. The cloud alone judges a token; one it refuses comes back UNAUTHENTICATED.
//
// Nothing in this module logs, and no error text it builds holds the token.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "sync/call.h"

namespace vantrel_sync::auth {

// Marks an error text as meaning that no usable credential is held (shared with the cloud server).
inline constexpr std::string_view kUnauthenticatedMarker = "__VANTREL_UNAUTHENTICATED__";
inline constexpr std::string_view kJwtNotSet =
    "vantrel sync JWT not set; desktop app must call SetVantrelSyncJwt first";
inline constexpr std::string_view kJwtExpiredTail =
    ": stored vantrel sync JWT has expired; waiting for the desktop app to supply a fresh one";
inline constexpr std::string_view kBadAuthorization =
    "failed to build Authorization metadata for vantrel sync";
inline constexpr std::string_view kRawJwtNotSet = "vantrel JWT not set";
inline constexpr std::string_view kRawBadAuthorization = "failed to build Authorization metadata";

// The signed-in sync token of the process: nothing, or one normalised token (trimmed, without a
// "Bearer " prefix, never empty). Shared by reference count; any thread may read or write it. Readers
// hold the lock only to copy the text.
class SyncJwtStore {
 public:
  SyncJwtStore() = default;
  SyncJwtStore(const SyncJwtStore&) = delete;
  SyncJwtStore& operator=(const SyncJwtStore&) = delete;

  std::optional<std::string> current() const;
  // The token held and the instant from which it counts as expired (`jwt_expiry_limit`), read from
  // its payload once when it was stored rather than on every call.
  struct Held {
    std::string jwt;
    std::optional<std::int64_t> expired_from;
  };
  std::optional<Held> held() const;

 private:
  friend bool set_jwt_if_changed(SyncJwtStore& store, std::string token);
  mutable std::shared_mutex mutex_;
  std::optional<std::string> jwt_;
  std::optional<std::int64_t> expired_from_;
};

std::shared_ptr<SyncJwtStore> new_store();

// Trimmed, one leading "Bearer " or "bearer " removed, trimmed again (possibly empty).
std::string normalize_raw_jwt(std::string_view token);

// Stores the normalised token (an empty one clears the store); true when the stored value changed.
bool set_jwt_if_changed(SyncJwtStore& store, std::string token);

// Whether every byte of `value` may be sent as the value of a non-binary header. gRPC C++ aborts the
// process on any byte outside 0x20..0x7E there, so this is stricter than HTTP/2 itself: a tab or any
// byte from 0x80 is refused too.
bool is_sendable_header_value(std::string_view value) noexcept;

// Sets `authorization` to "Bearer <stored token>" on `metadata`, or fails with FAILED_PRECONDITION
// kJwtNotSet (nothing stored), UNAUTHENTICATED kUnauthenticatedMarker + kJwtExpiredTail (expired at
// `now_unix`, or without `exp`) or INTERNAL kBadAuthorization (a byte no header can carry).
std::expected<void, call::Status> apply_to_metadata(call::Metadata& metadata, const SyncJwtStore& store,
                                                    std::uint64_t now_unix);

// The request with its bearer credential from the store, or the status above (the request is dropped).
template <class T>
std::expected<call::Request<T>, call::Status> apply_to_request(call::Request<T> request,
                                                               const SyncJwtStore& store,
                                                               std::uint64_t now_unix);
template <class T>
std::expected<call::Request<T>, call::Status> apply_to_request(call::Request<T> request,
                                                               const SyncJwtStore& store);

// Sets `authorization` from a token the caller holds: kRawJwtNotSet when it normalises to nothing,
// kRawBadAuthorization when a byte cannot be sent. No expiry check.
std::expected<void, std::string> apply_bearer_to_metadata(call::Metadata& metadata, std::string_view token);
template <class T>
std::expected<call::Request<T>, std::string> apply_bearer_str(call::Request<T> request,
                                                              std::string_view token) {
  if (auto applied = apply_bearer_to_metadata(request.metadata, token); !applied)
    return std::unexpected(std::move(applied.error()));
  return request;
}

// The current span's traceparent; with a trace id given, only when that id (16 hex digits) is the low
// 64 bits of the traceparent's trace id.
std::optional<std::string> coherent_traceparent(std::optional<std::string_view> trace_id);

// Adds `trace_id` (when given and sendable) and `traceparent` (when coherent with it). Never fails.
void apply_trace_to_metadata(call::Metadata& metadata, std::optional<std::string_view> trace_id);
template <class T>
call::Request<T> apply_trace_id(call::Request<T> request, std::optional<std::string_view> trace_id) {
  apply_trace_to_metadata(request.metadata, trace_id);
  return request;
}

// base64url without padding (padding tolerated) to bytes; nothing on invalid input.
std::optional<std::string> decode_jwt_payload_b64url(std::string_view segment);

// The trimmed `sub` claim, or nothing (unreadable payload, missing or blank `sub`).
std::optional<std::string> jwt_subject(std::string_view token);
// False when the payload is unreadable; true when `exp` is absent or null; otherwise whether
// `now_unix` is at least `exp` + 60 (saturating).
bool jwt_is_expired(std::string_view token, std::int64_t now_unix);
// The instant (Unix seconds) from which `jwt_is_expired` holds for `token`: the lowest value for one
// without `exp`, none for one that never expires (an unreadable payload).
std::optional<std::int64_t> jwt_expiry_limit(std::string_view token);
// "<iss>|<sub>" of the trimmed claims, or nothing (unreadable payload, blank `sub`).
std::optional<std::string> jwt_account_key(std::string_view token);

// The longest token a hand-off takes, in bytes.
inline constexpr std::size_t kMaxJwtBytes = 16 * 1024;
// Why a token handed to the daemon cannot be held, or nothing when it can (an empty one signs out):
// longer than kMaxJwtBytes, or a byte that cannot travel in a request header (a NUL or another
// control character). A token that can be held but not sent is held: see jwt_unsendable.
std::optional<std::string> jwt_refusal(std::string_view raw_token);
// Why a held token is not sent at `now_unix` (apply_to_metadata refuses every request with it), or
// nothing when it is: "the sync token has expired (or names no expiry)".
std::optional<std::string> jwt_unsendable(std::string_view raw_token, std::int64_t now_unix);

// Seconds since the Unix epoch from the system clock, 0 before it.
std::uint64_t now_unix();

// Whether the text carries kUnauthenticatedMarker.
bool is_unauth_error(std::string_view text);

// "<operation>: <status>" or, when `unauthenticated`, "<marker>: <operation>: <status>".
std::string format_rpc_error(std::string_view operation, bool unauthenticated, const call::Status& status);

template <class T>
std::expected<call::Request<T>, call::Status> apply_to_request(call::Request<T> request,
                                                               const SyncJwtStore& store, std::uint64_t now) {
  if (auto applied = apply_to_metadata(request.metadata, store, now); !applied)
    return std::unexpected(std::move(applied.error()));
  return request;
}

template <class T>
std::expected<call::Request<T>, call::Status> apply_to_request(call::Request<T> request,
                                                               const SyncJwtStore& store) {
  return apply_to_request(std::move(request), store, now_unix());
}

}  // namespace vantrel_sync::auth
