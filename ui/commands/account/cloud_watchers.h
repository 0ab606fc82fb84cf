// The watchers of the cloud's two event streams, GroupService/WatchGroupEvents and
// PartnerService/WatchPartnerEvents, with the signed-in user's token: every event reaches the page as
// "group-event" or "partner-event". Each runs at most once per process and never ends by itself:
// before each attempt it waits for a token, and after a failed opening (no answer headers within the
// direct bound, 30 s), an error or the end of its stream it waits 3 s and connects again. Both are
// registered for abort, so neither outlives the emitter at exit. Failures are never events for the
// page: the first of a run of failures is a line on standard error ("[group-events] connect failed:
// ..." or "... stream error: ..."), the ones after it go to the debug log, and the next opening says
// so in one line ("[group-events] connected again after N failed attempts").
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "groups.pb.h"
#include "partners.pb.h"
#include "sync/client.h"
#include "ui/commands/daemon_client/uictx.h"

namespace vantrel_ui_commands::watchers {

inline constexpr std::chrono::seconds kCloudReconnectDelay{3};
inline constexpr std::chrono::seconds kSignInRetryDelay{10};

// A token once somebody is signed in; waits (asking again every 10 s on tasks::clock()) as long as
// that takes.
using JwtSource = std::function<asio::awaitable<std::string>()>;
JwtSource background_jwt_source(std::shared_ptr<uictx::UiCtx> ctx);

std::string_view group_event_kind(const vantrel_daemon_protobuf::GroupEvent& event);
std::string_view partner_event_kind(const vantrel_daemon_protobuf::PartnerEvent& event);

// Start the watcher of the process on the first call (`started` false); later calls do nothing and
// answer true (already watching). `env` names the channel cache and the bound of the opening.
bool start_watch_group_events(std::shared_ptr<uictx::UiEmitter> emitter, JwtSource jwt,
                              std::optional<std::string> trace_id, vantrel_sync::client::CallEnv env = {});
bool start_watch_partner_events(std::shared_ptr<uictx::UiEmitter> emitter, JwtSource jwt,
                                std::optional<std::string> trace_id, vantrel_sync::client::CallEnv env = {});
// The same with a flag of the caller's (tests).
bool start_watch_group_events_on(std::atomic<bool>& started, std::shared_ptr<uictx::UiEmitter> emitter,
                                 JwtSource jwt, std::optional<std::string> trace_id,
                                 vantrel_sync::client::CallEnv env = {});
bool start_watch_partner_events_on(std::atomic<bool>& started, std::shared_ptr<uictx::UiEmitter> emitter,
                                   JwtSource jwt, std::optional<std::string> trace_id,
                                   vantrel_sync::client::CallEnv env = {});

}  // namespace vantrel_ui_commands::watchers
