// Any token: the claim readers agree with each other, a bearer value that is written is one gRPC can
// send, and a token the hand-off takes can be sent.
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "sync/auth.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace auth = vantrel_sync::auth;
  const std::string token(reinterpret_cast<const char*>(data), size);
  auto subject = auth::jwt_subject(token);
  auto account = auth::jwt_account_key(token);
  if (account) {
    if (!subject || !account->ends_with("|" + *subject)) std::abort();
  }
  for (std::int64_t now : {std::numeric_limits<std::int64_t>::min(), std::int64_t{0},
                           std::int64_t{1'700'000'000}, std::numeric_limits<std::int64_t>::max()})
    (void)auth::jwt_is_expired(token, now);
  const std::string normalised = auth::normalize_raw_jwt(token);
  if (auth::normalize_raw_jwt(normalised) != normalised && !normalised.starts_with("Bearer ") &&
      !normalised.starts_with("bearer "))
    std::abort();
  (void)auth::decode_jwt_payload_b64url(token);
  vantrel_sync::call::Metadata md;
  if (auth::apply_bearer_to_metadata(md, token)) {
    const std::string* value = md.get("authorization");
    if (!value || !auth::is_sendable_header_value(*value)) std::abort();
  }
  // A token the hand-off takes is one a request header can carry.
  if (!auth::jwt_refusal(token)) {
    const std::string held = auth::normalize_raw_jwt(token);
    if (!held.empty() && (!auth::is_sendable_header_value(held) || held.size() > auth::kMaxJwtBytes))
      std::abort();
  }
  auto store = auth::new_store();
  auth::set_jwt_if_changed(*store, token);
  vantrel_sync::call::Metadata stored;
  if (auth::apply_to_metadata(stored, *store, 1'700'000'000)) {
    if (!auth::is_sendable_header_value(*stored.get("authorization"))) std::abort();
  }
  return 0;
}
