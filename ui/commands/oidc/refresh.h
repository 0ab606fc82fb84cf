// The signed-in user's token without asking the user: the stored access token while it has more
// than 120 s to live, else a token from the daemon (once it keeps the sign-in), else the app's own
// refresh-token grant; the refresh credential offered to the daemon; and the keep-alive that pushes
// the current token to the daemon every 60 s.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include "shared/runtime/async_mutex.h"
#include "shared/runtime/error.h"
#include "ui/commands/daemon_client/tasks.h"
#include "ui/commands/oidc/http.h"
#include "ui/commands/oidc/session.h"

namespace vantrel_ui_commands::oidc {

// Serialises every renewal, every write of the token files for one, and every offer of the
// credential to the daemon.
vantrel_runtime::AsyncMutex& refresh_lock();
// Set while the daemon has answered that it does not keep sign-ins. Memory only.
std::atomic<bool>& daemon_declined_credential();

struct RefreshError {
  enum class Kind { Rejected, Transient };
  Kind kind = Kind::Transient;
  std::string text;
};

struct Grant {
  std::string access_token;
  std::optional<std::string> refresh_token;  // present when the provider rotated it
};

// The refresh-token grant (blocking). Rejected only for an OAuth error answer "invalid_grant".
std::expected<Grant, RefreshError> refresh_access_token(const std::string& refresh_token,
                                                        const HttpClientFactory& http = curl_http_client);

// A token, nothing (no usable session; the status says why), or an error text.
using SilentOutcome = std::expected<std::optional<std::string>, std::string>;
asio::awaitable<SilentOutcome> refresh_silently(App app, bool skip_daemon, HttpClientFactory http = {});

// Offers the refresh credential in `refresh_path` with `jwt` to the daemon; true when it now keeps
// it (the file is then removed). Never fails. REQUIRES: the caller holds refresh_lock().
asio::awaitable<bool> hand_refresh_token_to_daemon(std::filesystem::path refresh_path, std::string jwt,
                                                   bool background);

// One tick of the keep-alive: true signed in (the daemon has the token), false signed out, or the
// error text.
asio::awaitable<std::expected<bool, std::string>> keep_vantrel_session_warm(App app,
                                                                            HttpClientFactory http = {});
// Starts the keep-alive on the library's runtime: a tick every 60 s on the library's clock, the
// first 60 s after the start.
tasks::AbortHandle spawn_session_keepalive(App app, HttpClientFactory http = {});

}  // namespace vantrel_ui_commands::oidc
