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

namespace vantrel_ui_commands::oidc {

// A JSON object with any of "issuer", "clientId" and "projectId", each a non-empty text:
//   {"issuer": "http://127.0.0.1:8085", "clientId": "vantrel-desktop", "projectId": "test"}
// It counts only as root's file that nobody else may write (a regular file, owned by root, not
// writable by its group or others), as an administrator puts it in place.
inline constexpr std::string_view kSignInSettingsFile = "/etc/vantrel/sign-in.json";

struct SignInSettings {
  std::optional<std::string> issuer;
  std::optional<std::string> client_id;
  std::optional<std::string> project_id;
  // Why the file was not taken (missing files are no problem and leave this empty).
  std::string problem;
};
// Reads `file`; `owner` is the user id it must belong to (root's outside tests).
SignInSettings read_sign_in_settings(const std::filesystem::path& file, unsigned owner = 0);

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
