#include "ui/commands/oidc/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "shared/runtime/unicode.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_ui_commands::oidc {
namespace {

constexpr const char* kTarget = "vantrel_ui_commands::oidc";
std::optional<std::string> from_environment(const char* name) {
#if VANTREL_DEVELOPMENT_BUILD
  if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return std::string(v);
#else
  (void)name;
#endif
  return std::nullopt;
}

// The administrator's file as it is now; a problem is told once a process.
SignInSettings administrator_settings() {
  auto settings = read_sign_in_settings(std::string(kSignInSettingsFile));
  static std::atomic<bool> told{false};
  if (!settings.problem.empty() && !told.exchange(true))
    VLOG_WARN(kTarget, "the sign-in setting " + std::string(kSignInSettingsFile) +
                           " was not used: " + settings.problem + "; the built-in identity provider is");
  return settings;
}

std::string setting(const char* name, std::optional<std::string> SignInSettings::*field,
                    const char* built_in) {
  if (auto v = from_environment(name)) return *v;
  if (auto v = administrator_settings().*field) return *v;
  return built_in;
}

}  // namespace

std::string trim(std::string_view text) {
  return vantrel_daemon_shared::administrator_settings::trim(text);
}

OidcConfig oidc_config() {
  return {trim(setting("VANTREL_OIDC_ISSUER", &SignInSettings::issuer, VANTREL_OIDC_ISSUER_DEFAULT)),
          setting("VANTREL_OIDC_CLIENT_ID", &SignInSettings::client_id, VANTREL_OIDC_CLIENT_ID_DEFAULT)};
}

std::string project_id() {
  return setting("VANTREL_OIDC_PROJECT_ID", &SignInSettings::project_id, VANTREL_OIDC_PROJECT_ID_DEFAULT);
}

std::vector<std::string> login_scopes() {
  return {"openid", "profile", "email", "offline_access",
          "urn:zitadel:iam:org:project:id:" + project_id() + ":aud"};
}

}  // namespace vantrel_ui_commands::oidc
