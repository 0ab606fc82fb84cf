// The sign-in's settings: the identity provider's issuer, the application's client id and the
// provider's project id. Each comes from, in this order: a development build's environment
// variables (VANTREL_OIDC_ISSUER, VANTREL_OIDC_CLIENT_ID, VANTREL_OIDC_PROJECT_ID: the tests' own
// provider); the administrator's setting kSignInSettingsFile, for every build (an installed one
// reads no environment); the build settings (CMake cache variables of the same names).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/daemon_shared/administrator_settings.h"

namespace vantrel_ui_commands::oidc {

// The administrator's file (see shared/daemon_shared/administrator_settings.h), whose "syncUri" the
// sync connection reads as well.
inline constexpr std::string_view kSignInSettingsFile =
    vantrel_daemon_shared::administrator_settings::kSettingsFile;

using SignInSettings = vantrel_daemon_shared::administrator_settings::Settings;
// Reads `file`; `owner` is the user id it must belong to (root's outside tests).
inline SignInSettings read_sign_in_settings(const std::filesystem::path& file, unsigned owner = 0) {
  return vantrel_daemon_shared::administrator_settings::read_settings(file, owner);
}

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
