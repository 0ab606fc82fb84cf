// The JWT helpers on whatever a token file, a provider or the daemon hands over: splitting,
// reading header and payload, the expiry, the at_hash check and an RS256 check with a key taken from
// the same bytes; none throws, and an expired verdict agrees with the expiry read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ui/commands/oidc/id_token.h"
#include "ui/commands/oidc/jwt.h"
#include "ui/commands/oidc/session.h"

namespace oidc = vantrel_ui_commands::oidc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string token(reinterpret_cast<const char*>(data), size);
  (void)oidc::jwt::decode_header(token);
  auto exp = oidc::jwt::exp_claim(token);
  const bool expired = oidc::jwt_is_expired(token, 1'800'000'000);
  if (exp && *exp && **exp > 1'800'000'000 && expired) std::abort();
  if ((!exp || !*exp) && !expired) std::abort();
  (void)oidc::check_at_hash(token, "access");
  if (auto claims = oidc::jwt::decode_payload(token)) (void)oidc::display_name_from_id_token(*claims);
  // A key made of the token's own parts: whatever they hold, the check answers.
  if (auto parts = oidc::jwt::split(token))
    (void)oidc::jwt::verify_rs256(token, parts->header, parts->payload);
  return 0;
}
