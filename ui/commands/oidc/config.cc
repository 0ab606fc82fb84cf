#include "ui/commands/oidc/config.h"

#include <cstdlib>

namespace vantrel_ui_commands::oidc {
namespace {

std::string setting(const char* name, const char* built_in) {
#if VANTREL_DEVELOPMENT_BUILD
  if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return v;
#else
  (void)name;
#endif
  return built_in;
}

}  // namespace

std::string trim(std::string_view text) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

OidcConfig oidc_config() {
  return {trim(setting("VANTREL_OIDC_ISSUER", VANTREL_OIDC_ISSUER_DEFAULT)),
          setting("VANTREL_OIDC_CLIENT_ID", VANTREL_OIDC_CLIENT_ID_DEFAULT)};
}

std::string project_id() {
  return setting("VANTREL_OIDC_PROJECT_ID", VANTREL_OIDC_PROJECT_ID_DEFAULT);
}

std::vector<std::string> login_scopes() {
  return {"openid", "profile", "email", "offline_access",
          "urn:zitadel:iam:org:project:id:" + project_id() + ":aud"};
}

}  // namespace vantrel_ui_commands::oidc
