// Discovery of the identity provider: its metadata document and its key set, fetched afresh for
// every sign-in and every refresh-token grant.
#pragma once

#include <string>

#include "shared/runtime/error.h"
#include "shared/runtime/strict_json.h"
#include "ui/commands/oidc/http.h"

namespace vantrel_ui_commands::oidc {

struct ProviderMetadata {
  std::string issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;  // empty when the document names none
  std::string jwks_uri;
  vantrel_runtime::Json jwks;  // the key set fetched from jwks_uri
};

struct Discovered {
  ProviderMetadata metadata;
  std::string client_id;
};

// Errors: "invalid issuer URL", "OpenID Connect discovery failed: {cause}".
vantrel_runtime::Result<Discovered> discover(HttpClient& http);

// True for an absolute http(s) URL with a host (the parse the issuer and the endpoints must pass).
bool is_http_url(std::string_view text);

}  // namespace vantrel_ui_commands::oidc
