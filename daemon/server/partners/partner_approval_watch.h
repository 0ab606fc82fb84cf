// The partner approval watch: while the desktop application is closed, the daemon spends a partner's
// approval by itself. A background task watches the owner's partner events; for each granted approval
// that could pay for a stored profile it claims the token, has the cloud verify it, pays with it
// through the same step as UnlockProfile, deletes the profile when the request asked for it, and
// remembers the token so that nobody can spend it a second time.
//
// An approval is the cloud's, not another computer's: every computer of the account claims it for
// itself (the claim names this device, and the cloud hands each device an approval once), has the
// cloud vouch for it and applies it; a switch-off pulled from another computer pays for nothing here.
// When the claim hands nothing over (a cloud that hands an approval out once for the whole account),
// the granted event's own token is spent, after the same verdict. Each computer spends a token once.
//
// The stream is opened only while some stored profile could be paid for by an approval and a sync
// token is held; it is looked at again every second. At every opening the watch first lists the owner's
// requests and claims, for each profile with an approved one, what was granted while no stream was
// open; a failed list gives the stream up as a failed claim does. While the stream is open, a profile
// that becomes payable (pulled from another computer after its grant's event went by, or switched on
// again) is claimed for in the same way at the next one-second look. Failed opens and grants the watch had
// to give up on back off as the doorbell does (2, 4, ... 60 s; 60 s after a refused token).
//
// A claimed approval that the cloud did not verify is gone from the cloud's queue: the watch tells
// the page with a catalog change of reason "partner_approval_not_verified" (the page's catalog watch
// passes the reason on), so the user learns that the approval was not applied and can ask again.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sync/auth.h"

namespace vantrel_daemon_server {
class VantrelDaemonServer;
}

namespace vantrel_daemon_server::partner_approval_watch {

inline constexpr std::string_view kTarget = "vantrel_daemon_backend::partner_approval_watch";
inline constexpr std::string_view kNotVerifiedReason = "partner_approval_not_verified";

// Starts the watch on the server's task set (it holds the server only weakly between rounds).
void spawn(const std::shared_ptr<VantrelDaemonServer>& server);

// The held sync token when it is not empty and not expired at `now_unix`.
std::optional<std::string> signed_in_sync_jwt(const vantrel_sync::auth::SyncJwtStore& tokens,
                                              std::int64_t now_unix);

// How one grant ended: done (take the next event) or given up (drop the stream, back off).
enum class GrantOutcome : std::uint8_t { Done, GaveUp };

}  // namespace vantrel_daemon_server::partner_approval_watch
