// The sign-in's settings: the identity provider's issuer, the application's client id and the
// provider's project id are build settings (CMake cache variables VANTREL_OIDC_ISSUER,
// VANTREL_OIDC_CLIENT_ID, VANTREL_OIDC_PROJECT_ID). A development build lets the environment
// variables of the same names replace them (the tests' own provider); an installed build reads
// none of them.
#pragma once

#include <string>
#include <vector>

namespace vantrel_ui_commands::oidc {

struct OidcConfig {
  std::string issuer;  // trimmed
  std::string client_id;
};

OidcConfig oidc_config();
std::string project_id();

// "openid", "profile", "email", "offline_access" and the project audience scope, in this order.
std::vector<std::string> login_scopes();

// Trims ASCII white space at both ends.
std::string trim(std::string_view text);

}  // namespace vantrel_ui_commands::oidc
