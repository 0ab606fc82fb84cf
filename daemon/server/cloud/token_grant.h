// Renewing the sync token with the kept refresh credential: OpenID Connect discovery of the sign-in
// server's token endpoint, then the OAuth 2.0 refresh-token grant, each one HTTPS request with a
// 30 s limit, no redirects, the system's trusted roots. Blocking; run it on the blocking pool.
//
// The form body and every token stay out of logs and error texts.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/server/cloud/sync_credential.h"

namespace vantrel_daemon_server::token_grant {

struct Renewed {
  std::string access_token;
  std::optional<std::string> refresh_token;  // rotated
};

struct RenewError {
  enum class Kind { Rejected, Transient } kind = Kind::Transient;
  std::string detail;
  // "the sign-in server refused the credential: {detail}" / "could not renew the sync token: {detail}"
  std::string text() const;
};

using RenewOutcome = std::expected<Renewed, RenewError>;

class TokenEndpoint {
 public:
  virtual ~TokenEndpoint() = default;
  virtual RenewOutcome renew(const sync_credential::SyncCredential& credential) = 0;
};

class HttpTokenEndpoint final : public TokenEndpoint {
 public:
  RenewOutcome renew(const sync_credential::SyncCredential& credential) override;
};

// Letters, digits and "-._~" as they are, a space as "+", every other byte as %XX (upper case).
std::string form_encode(std::string_view text);
// The grant's body, pairs in order: grant_type, refresh_token, client_id, scope (left out without scopes).
std::string grant_body(const sync_credential::SyncCredential& credential);
// The token answer: invalid_grant (any case) is Rejected whatever the status; a 2xx with an access
// token is Renewed; anything else is Transient.
RenewOutcome parse_token_response(std::uint16_t status, std::string_view body);

}  // namespace vantrel_daemon_server::token_grant
