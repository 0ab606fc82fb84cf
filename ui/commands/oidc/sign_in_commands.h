// The page's sign-in commands: the session status, the URL of the sign-in now waiting, and the
// account switch (an interactive sign-in, answered once per attempt id).
#pragma once

#include <optional>
#include <string>

#include "ui/commands/daemon_client/grpc_client.h"
#include "ui/commands/dispatch/dispatch.h"
#include "ui/commands/oidc/login.h"
#include "ui/commands/oidc/session.h"

namespace vantrel_ui_commands::oidc {

// The switch of the signed-in account: an interactive sign-in (optionally with `provider`
// preselected), its tokens stored in place of the old ones only once it succeeded, and the new
// credential handed to the daemon. Errors: the texts the page shows.
asio::awaitable<grpc_client::Outcome<void>> switch_vantrel_account(App app, std::string mode,
                                                                   std::optional<std::string> provider,
                                                                   LoginEnv login);

// Registers get_vantrel_session_status_command, get_pending_oidc_login_url_command and
// switch_vantrel_account_command. `login` is what the interactive sign-in reaches (the system's
// browser and HTTP client unless a test says otherwise).
void register_sign_in_commands(CommandBodies& bodies, App app, LoginEnv login = {});

}  // namespace vantrel_ui_commands::oidc
