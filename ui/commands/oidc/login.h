// The interactive sign-in: the provider's page in the system browser, the authorization code back
// on a one-shot listener on 127.0.0.1:3000, the code exchanged with PKCE, the ID token checked.
// Blocks for up to five minutes: run it on the blocking pool, never on the main thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "shared/runtime/error.h"
#include "shared/runtime/random.h"
#include "ui/commands/oidc/http.h"
#include "ui/commands/oidc/session.h"

namespace vantrel_ui_commands::oidc {

inline constexpr std::uint16_t kRedirectPort = 3000;

struct LoginResult {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> display_name;
};

// What a sign-in reaches outside itself; the defaults are this system's.
struct LoginEnv {
  HttpClientFactory http = curl_http_client;
  // Opens the URL in the default browser; an error is only logged.
  std::function<vantrel_runtime::Result<void>(const std::string&)> open_browser;
  vantrel_runtime::RandomSource* random = nullptr;  // null: the system's source
  std::chrono::milliseconds wait = std::chrono::seconds(300);
  std::chrono::milliseconds read_timeout = std::chrono::seconds(5);
  std::function<std::int64_t()> now_unix;  // null: the system clock
  bool print_instructions = true;
};

vantrel_runtime::Result<LoginResult> perform_login(const std::optional<std::string>& idp,
                                                   const LoginEnv& env = {});

// The authorization URL of the sign-in now waiting, if any.
std::optional<std::string> pending_login_url();

// Stores a finished sign-in: the access token (its write error ends it), the session live, the
// display name, the refresh token (or its removal).
vantrel_runtime::Result<void> complete_sign_in(const App& app, const LoginResult& result);

// The system's opener: GIO's default handler for the URI, else xdg-open with the URL as its one
// argument.
vantrel_runtime::Result<void> open_in_default_browser(const std::string& url);

}  // namespace vantrel_ui_commands::oidc
