// The checks an ID token passes before a sign-in is accepted: its RS256 signature against the
// issuer's current key set, its claims (issuer, audience, expiry, nonce), and its at_hash against
// the access token; then the display name chosen from its claims.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shared/runtime/error.h"
#include "shared/runtime/strict_json.h"
#include "ui/commands/oidc/http.h"

namespace vantrel_ui_commands::oidc {

// Fetches the key set at `jwks_uri` and checks the token's signature. Errors as the sign-in's
// table: "decode ID token header", "unexpected ID token signing algorithm {alg} (expected RS256)",
// "fetch JWKS", "JWKS endpoint returned an error", "read JWKS body", "parse JWKS",
// "JWKS contained no RSA keys to verify the ID token",
// "no JWKS key validates the ID token signature (kid=...)".
vantrel_runtime::Result<void> verify_id_token_signature(HttpClient& http, const std::string& jwks_uri,
                                                        std::string_view id_token);

struct ClaimsCheck {
  std::string issuer;
  std::string client_id;
  std::string nonce;
  std::int64_t now_unix = 0;
};

// The verified claims, or "ID token verification failed: {error}" (signature not checked here).
vantrel_runtime::Result<vantrel_runtime::Json> verify_id_token_claims(std::string_view id_token,
                                                                      const ClaimsCheck& check);

// Passes when the token has no readable at_hash; otherwise it must equal the access token's hash:
// "access token hash does not match ID token claim".
vantrel_runtime::Result<void> check_at_hash(std::string_view id_token, std::string_view access_token);

// The name the page shows, or none when the claims give none or it looks like an identifier.
std::optional<std::string> display_name_from_id_token(const vantrel_runtime::Json& claims);

}  // namespace vantrel_ui_commands::oidc
