// The page's social commands: groups (lists, lifecycle, invitations and invite codes, messages,
// moderation), accountability partnerships and partner unlock requests, each one call to the cloud
// with the signed-in user's token from the UI context, plus the sync endpoint in use.
//
// Every command runs in its span "shell.<command>" (with the fields the command records, never an
// invite code or an approval token); nobody signed in answers the UI context's text and sends
// nothing. The page's values go to the cloud unchanged; the answers come back in the cloud's order.
#pragma once

#include <memory>

#include "sync/client.h"
#include "ui/commands/daemon_client/uictx.h"
#include "ui/commands/dispatch/dispatch.h"

namespace vantrel_ui_commands::uicmd {

// The 36 group and partner commands, and the starts of the group and partner event watches.
// `env` names the channel cache and the bounds (tests).
void register_social_commands(CommandBodies& bodies, std::shared_ptr<uictx::UiCtx> ctx,
                              vantrel_sync::client::CallEnv env = {});

// get_sync_endpoint_command: {activeUri, productionUri, resolvedUri, overrideSupported, overrideUri}.
nlohmann::ordered_json get_sync_endpoint();
void register_sync_endpoint_command(CommandBodies& bodies);

}  // namespace vantrel_ui_commands::uicmd
