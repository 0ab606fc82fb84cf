// The desktop application's start before the window: the sync endpoint's default, developer
// tracing, and the thread with an 8 MiB stack on which the window shell's context is built.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "shared/runtime/error.h"

namespace vantrel_ui_shell::app_start {

// The built-in origin of the cloud sync server (ours; any https origin without a path).
inline constexpr std::string_view kDefaultSyncUri = "https://sync.vantrel.app";
// The stack of the thread that builds the window shell's context.
inline constexpr std::size_t kContextStackBytes = 8u * 1024 * 1024;
// The exit status when the context cannot be built.
inline constexpr int kContextFailureExit = 101;
// Defines the page global before the page's own scripts when developer logging is on.
inline constexpr std::string_view kDevTraceScript = "window.__VANTREL_DEV_TRACE__ = true;";

// The span in which the window shell runs one request of the page.
inline constexpr std::string_view kPageRequestSpan = "ipc::request::run";
// Has the logging filters always let the page-request span through while a page's trace is being
// carried, so the trace adopted from the page continues through it into the command's spans. Once
// per process; a later call changes nothing.
void carry_page_trace_through_requests();

// Sets VANTREL_SYNC_URI, when it is unset or empty, to the administrator's "syncUri" of
// /etc/vantrel/sign-in.json, else to the built-in origin; any other value stays
// as it is, unchecked. Error: the environment could not be written. REQUIRES: no other thread
// reads or writes the environment meanwhile (call it first in main).
vantrel_runtime::Result<void> default_sync_endpoint();

// Developer logging: VANTREL_DEV_LOG_DIR is present, with any value, an empty one included.
bool dev_logging_enabled();

// Runs `build` on a new thread with a stack of `stack_bytes` and waits for it. Errors: "unable to
// create thread with 8MiB stack" when the thread cannot be made; the text of what `build` threw.
vantrel_runtime::Result<void> run_on_stack(std::size_t stack_bytes, const std::function<void()>& build);

}  // namespace vantrel_ui_shell::app_start
