#include "sync/auth.h"

#include <chrono>
#include <limits>
#include <mutex>

#include "shared/runtime/base64.h"
#include "shared/runtime/strict_json.h"
#include "shared/runtime/unicode.h"
#include "shared/types/telemetry/telemetry.h"
#include "shared/types/telemetry/trace_ids.h"

namespace vantrel_sync::auth {

namespace {

using vantrel_runtime::Json;

// The payload segment of a token: after the first "." up to the next one (or the end).
std::optional<std::string_view> payload_segment(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  auto rest = token.substr(first + 1);
  if (const auto second = rest.find('.'); second != std::string_view::npos) rest = rest.substr(0, second);
  return rest;
}

// The payload as a JSON object: nothing when the segment is missing, not base64url, not JSON (a key
// given twice included) or not an object.
std::optional<Json> payload_object(std::string_view raw_token) {
  const std::string token = normalize_raw_jwt(raw_token);
  auto segment = payload_segment(token);
  if (!segment) return std::nullopt;
  auto bytes = decode_jwt_payload_b64url(*segment);
  if (!bytes) return std::nullopt;
  auto doc = vantrel_runtime::parse_strict(*bytes);
  if (!doc || !doc->is_object()) return std::nullopt;
  return std::move(*doc);
}

// A claim read as text: nothing when absent, an error (unreadable) when not a string.
std::expected<std::optional<std::string>, bool> text_claim(const Json& payload, const char* key) {
  auto it = payload.find(key);
  if (it == payload.end()) return std::optional<std::string>();
  if (!it->is_string()) return std::unexpected(false);
  return std::optional<std::string>(it->get<std::string>());
}

std::string trimmed(std::string_view s) {
  return std::string(vantrel_runtime::trim_white_space(s));
}

}  // namespace

std::optional<std::string> SyncJwtStore::current() const {
  std::shared_lock lock(mutex_);
  return jwt_;
}

std::optional<SyncJwtStore::Held> SyncJwtStore::held() const {
  std::shared_lock lock(mutex_);
  if (!jwt_) return std::nullopt;
  return Held{*jwt_, expired_from_};
}

std::shared_ptr<SyncJwtStore> new_store() {
  return std::make_shared<SyncJwtStore>();
}

std::string normalize_raw_jwt(std::string_view token) {
  auto t = vantrel_runtime::trim_white_space(token);
  if (t.size() >= 7 && (t.starts_with("Bearer ") || t.starts_with("bearer "))) t.remove_prefix(7);
  return std::string(vantrel_runtime::trim_white_space(t));
}

bool set_jwt_if_changed(SyncJwtStore& store, std::string token) {
  std::string normalised = normalize_raw_jwt(token);
  std::optional<std::string> next;
  if (!normalised.empty()) next = std::move(normalised);
  const std::optional<std::int64_t> expired_from = next ? jwt_expiry_limit(*next) : std::nullopt;
  std::unique_lock lock(store.mutex_);
  if (store.jwt_ == next) return false;
  store.jwt_ = std::move(next);
  store.expired_from_ = expired_from;
  return true;
}

bool is_sendable_header_value(std::string_view value) noexcept {
  for (unsigned char c : value)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

std::expected<void, call::Status> apply_to_metadata(call::Metadata& metadata, const SyncJwtStore& store,
                                                    std::uint64_t now) {
  auto token = store.held();
  if (!token || token->jwt.empty())
    return std::unexpected(call::Status(grpc::StatusCode::FAILED_PRECONDITION, std::string(kJwtNotSet)));
  const std::int64_t now_signed = now > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                                      ? std::numeric_limits<std::int64_t>::max()
                                      : static_cast<std::int64_t>(now);
  if (token->expired_from && now_signed >= *token->expired_from)
    return std::unexpected(call::Status(grpc::StatusCode::UNAUTHENTICATED,
                                        std::string(kUnauthenticatedMarker) + std::string(kJwtExpiredTail)));
  std::string value = "Bearer " + token->jwt;
  if (!is_sendable_header_value(value))
    return std::unexpected(call::Status(grpc::StatusCode::INTERNAL, std::string(kBadAuthorization)));
  metadata.set("authorization", std::move(value));
  return {};
}

std::expected<void, std::string> apply_bearer_to_metadata(call::Metadata& metadata, std::string_view raw) {
  const std::string token = normalize_raw_jwt(raw);
  if (token.empty()) return std::unexpected(std::string(kRawJwtNotSet));
  std::string value = "Bearer " + token;
  if (!is_sendable_header_value(value)) return std::unexpected(std::string(kRawBadAuthorization));
  metadata.set("authorization", std::move(value));
  return {};
}

std::optional<std::string> coherent_traceparent(std::optional<std::string_view> trace_id) {
  namespace telemetry = vantrel_types::telemetry;
  auto current = telemetry::current_traceparent();
  if (!current) return std::nullopt;
  if (!trace_id) return current;
  auto parent = telemetry::TraceParent::parse(*current);
  auto id = telemetry::parse_trace_id16(*trace_id);
  if (!parent || !id || telemetry::low64(parent->trace_id) != *id) return std::nullopt;
  return current;
}

void apply_trace_to_metadata(call::Metadata& metadata, std::optional<std::string_view> trace_id) {
  if (trace_id && is_sendable_header_value(*trace_id)) metadata.set("trace_id", std::string(*trace_id));
  if (auto parent = coherent_traceparent(trace_id); parent && is_sendable_header_value(*parent))
    metadata.set("traceparent", std::move(*parent));
}

std::optional<std::string> decode_jwt_payload_b64url(std::string_view segment) {
  std::string text(segment);
  for (char& c : text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (text.size() % 4 != 0) text.push_back('=');
  auto bytes = vantrel_runtime::base64_decode_string(text, vantrel_runtime::kBase64Standard);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::optional<std::string> jwt_subject(std::string_view token) {
  auto payload = payload_object(token);
  if (!payload) return std::nullopt;
  auto sub = text_claim(*payload, "sub");
  if (!sub || !*sub) return std::nullopt;
  std::string value = trimmed(**sub);
  if (value.empty()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> jwt_expiry_limit(std::string_view token) {
  auto payload = payload_object(token);
  if (!payload) return std::nullopt;
  auto it = payload->find("exp");
  if (it == payload->end() || it->is_null()) return std::numeric_limits<std::int64_t>::min();
  std::int64_t exp = 0;
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    exp = it->get<std::int64_t>();
  } else if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    exp = static_cast<std::int64_t>(u);
  } else {
    return std::nullopt;  // a fraction, a text, a list: the payload is unreadable
  }
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  return exp > kMax - 60 ? kMax : exp + 60;
}

bool jwt_is_expired(std::string_view token, std::int64_t now) {
  const auto limit = jwt_expiry_limit(token);
  return limit && now >= *limit;
}

std::optional<std::string> jwt_refusal(std::string_view raw_token) {
  if (raw_token.size() > kMaxJwtBytes)
    return "the sync token is " + std::to_string(raw_token.size()) + " bytes long, more than the " +
           std::to_string(kMaxJwtBytes) + " a token may have";
  const std::string token = normalize_raw_jwt(raw_token);
  if (token.empty()) return std::nullopt;
  if (!is_sendable_header_value(token))
    return std::string(
        "the sync token holds a byte a token cannot have (a NUL, a control character or a "
        "byte above 0x7E)");
  return std::nullopt;
}

std::optional<std::string> jwt_unsendable(std::string_view raw_token, std::int64_t now_unix) {
  const std::string token = normalize_raw_jwt(raw_token);
  if (token.empty()) return std::nullopt;
  if (jwt_is_expired(token, now_unix)) return std::string("the sync token has expired (or names no expiry)");
  return std::nullopt;
}

std::optional<std::string> jwt_account_key(std::string_view token) {
  auto payload = payload_object(token);
  if (!payload) return std::nullopt;
  auto sub = text_claim(*payload, "sub");
  auto iss = text_claim(*payload, "iss");
  if (!sub || !*sub || !iss) return std::nullopt;
  std::string subject = trimmed(**sub);
  if (subject.empty()) return std::nullopt;
  return (*iss ? trimmed(**iss) : std::string()) + "|" + subject;
}

std::uint64_t now_unix() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

bool is_unauth_error(std::string_view text) {
  return text.find(kUnauthenticatedMarker) != std::string_view::npos;
}

std::string format_rpc_error(std::string_view operation, bool unauthenticated, const call::Status& status) {
  std::string out;
  if (unauthenticated) {
    out += kUnauthenticatedMarker;
    out += ": ";
  }
  out += operation;
  out += ": ";
  out += call::render(status);
  return out;
}

}  // namespace vantrel_sync::auth
