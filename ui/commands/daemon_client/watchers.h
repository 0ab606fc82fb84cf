// The long-lived watchers of the daemon's catalog and usage-statistics streams. Each keeps its
// stream open for as long as the application runs: after a failed connection, an error item or the
// end of the stream it waits 2 s (on tasks::clock()) and connects again. Failures are single lines
// on standard error, never events for the page.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "profile_service.pb.h"
#include "shared/runtime/async_mutex.h"
#include "shared/types/telemetry/telemetry.h"
#include "ui/commands/daemon_client/grpc_client.h"
#include "ui/commands/daemon_client/tasks.h"
#include "ui/commands/daemon_client/uictx.h"
#include "ui/commands/dispatch/ui_telemetry.h"

namespace vantrel_ui_commands::watchers {

inline constexpr std::chrono::seconds kReconnectDelay{2};

// The first connection attempt of a watch belongs to the trace of the request that started it;
// `issued` is present until that attempt takes it. Records `reconnect` (true once `issued` is gone)
// and adopts the issued context into `span`.
vantrel_types::logging::SpanHandle attempt_span(std::optional<ui_telemetry::Issued>& issued,
                                                vantrel_types::logging::SpanHandle span);

template <class Stream>
struct Opened {
  grpc_client::Outcome<Stream> stream;
  // The attempt span's context, linked from the span of every item read on this connection.
  std::optional<ui_telemetry::SpanContext> link;
};

// Runs the opening of a stream inside the attempt span, marks the span failed ("unavailable") when
// it fails, and closes the span.
template <class Stream>
asio::awaitable<Opened<Stream>> open_in(vantrel_types::logging::SpanHandle span,
                                        asio::awaitable<grpc_client::Outcome<Stream>> opening) {
  auto stream = co_await ui_telemetry::in_span(span, std::move(opening));
  if (!stream) vantrel_types::telemetry::record_failure(span, "unavailable");
  auto link = ui_telemetry::span_context(span);
  span.reset();
  co_return Opened<Stream>{std::move(stream), std::move(link)};
}

// The reason recorded on a change's span: one of the four known reasons, else "other".
std::string_view reduced_reason(std::string_view reason);

// Emits "profile-catalog-changed", lists the profiles and restarts the activation watch of each, in
// the daemon's order, one after the other.
asio::awaitable<void> catalog_changed(std::shared_ptr<uictx::UiEmitter> emitter,
                                      const vantrel_daemon_protobuf::ProfileCatalogChange& change);

// Starts the one catalog watcher of the process on the first call; later calls do nothing. Returns
// whether a watcher was already running.
bool start_watch_profile_catalog(std::shared_ptr<uictx::UiEmitter> emitter,
                                 std::optional<std::string> trace_id);
// The same with a flag of the caller's (tests).
bool start_watch_profile_catalog_on(std::atomic<bool>& started, std::shared_ptr<uictx::UiEmitter> emitter,
                                    std::optional<std::string> trace_id);

// The slot of the one usage-statistics watcher.
struct UsageStatsSlot {
  vantrel_runtime::AsyncMutex mutex;
  tasks::AbortHandle task;
};
UsageStatsSlot& usage_stats_slot();

// Aborts a running watcher and starts a new one; returns whether one was replaced.
asio::awaitable<bool> start_watch_desktop_usage_statistics_on(UsageStatsSlot& slot,
                                                              std::shared_ptr<uictx::UiEmitter> emitter,
                                                              std::optional<std::string> trace_id);
asio::awaitable<bool> start_watch_desktop_usage_statistics(std::shared_ptr<uictx::UiEmitter> emitter,
                                                           std::optional<std::string> trace_id);
asio::awaitable<void> stop_watch_desktop_usage_statistics();

}  // namespace vantrel_ui_commands::watchers
