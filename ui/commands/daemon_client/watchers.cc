#include "ui/commands/daemon_client/watchers.h"

#include <cstdio>

#include "shared/types/telemetry/log.h"
#include "shared/types/telemetry/otel.h"
#include "ui/commands/daemon_client/daemon_calls.h"
#include "ui/commands/dispatch/ui_telemetry.h"

namespace vantrel_ui_commands::watchers {
namespace {

namespace logging = vantrel_types::logging;
constexpr std::string_view kTarget = "vantrel_ui_commands::watchers";

void error_line(std::string_view label, std::string_view text) {
  std::string line = "[";
  line.append(label).append("] ").append(text).append("\n");
  std::fputs(line.c_str(), stderr);
}

// A watch that ended or could not open because the daemon is away: the one "waiting for the
// daemon" line of the connection check tells it, so each attempt is a debug line only.
bool daemon_away(std::string_view text) {
  return text.find("The service is currently unavailable") != std::string_view::npos;
}
void watch_failed(std::string_view label, std::string_view text) {
  if (daemon_away(text))
    VLOG_DEBUG(kTarget, "a watch waits for the daemon", {"watch", label}, {"error", text});
  else
    error_line(label, text);
}

// The fields every connection attempt's span declares.
logging::SpanHandle attempt_span_named(std::string_view name) {
  return logging::SpanHandle::create(
      logging::Level::Info, kTarget, name,
      {logging::Field::empty("trace_id"), logging::Field::empty("reconnect"),
       logging::Field::empty("otel.status_code"), logging::Field::empty("error.type")});
}

asio::awaitable<void> profile_catalog_loop(std::shared_ptr<uictx::UiEmitter> emitter,
                                           std::optional<ui_telemetry::Issued> issued) {
  while (true) {
    {
      auto span = attempt_span(issued, attempt_span_named("watch_profile_catalog"));
      auto [stream, link] = co_await open_in(std::move(span), grpc_client::watch_profile_catalog());
      if (!stream) {
        watch_failed("profile-catalog", "connect/stream failed: " + stream.error());
      } else {
        while (auto item = co_await stream->next()) {
          if (!*item) {
            watch_failed("profile-catalog",
                         "stream item error: " + grpc_client::status_display(item->error()));
            break;
          }
          // A new root span for each change, linked to the attempt that opened the stream.
          auto changed = ui_telemetry::linked_root(
              logging::SpanHandle::create(
                  logging::Level::Info, kTarget, "profile_catalog_changed",
                  {{"reason", reduced_reason((*item)->reason())}, logging::Field::empty("profile_count")}),
              link);
          co_await ui_telemetry::in_span(changed, catalog_changed(emitter, **item));
        }
      }
    }
    co_await tasks::clock().sleep_for(kReconnectDelay);
  }
}

asio::awaitable<void> usage_statistics_loop(std::shared_ptr<uictx::UiEmitter> emitter,
                                            std::optional<ui_telemetry::Issued> issued) {
  while (true) {
    {
      auto span = attempt_span(issued, attempt_span_named("watch_desktop_usage_statistics"));
      auto [stream, link] = co_await open_in(std::move(span), grpc_client::watch_desktop_usage_statistics());
      if (!stream) {
        watch_failed("desktop-usage-stats", "connect failed: " + stream.error());
      } else {
        while (auto item = co_await stream->next()) {
          if (!*item) {
            watch_failed("desktop-usage-stats",
                         "stream item error: " + grpc_client::status_display(item->error()));
            break;
          }
          auto update = ui_telemetry::linked_root(
              logging::SpanHandle::create(
                  logging::Level::Debug, kTarget, "desktop_usage_statistics_update",
                  {logging::Field::empty("day_count"), logging::Field::empty("row_count")}),
              link);
          auto entered = update.enter();
          auto payload = grpc_client::desktop_usage_statistics_from_proto(**item);
          update.record({"day_count", payload["days"].size()});
          update.record({"row_count", grpc_client::statistics_row_count(payload)});
          emitter->emit("desktop-usage-statistics-updated", std::move(payload));
        }
      }
    }
    co_await tasks::clock().sleep_for(kReconnectDelay);
  }
}

}  // namespace

logging::SpanHandle attempt_span(std::optional<ui_telemetry::Issued>& issued, logging::SpanHandle span) {
  const bool reconnect = !issued.has_value();
  if (span.is_enabled() && span.data()->declares("reconnect")) span.record({"reconnect", reconnect});
  auto taken = std::exchange(issued, std::nullopt);
  if (taken && taken->context) taken->adopt(span);
  return span;
}

std::string_view reduced_reason(std::string_view reason) {
  for (std::string_view known : {"local_delete", "cloud_sync", "account_switch", "account_switch_sync"})
    if (reason == known) return known;
  return "other";
}

asio::awaitable<void> catalog_changed(std::shared_ptr<uictx::UiEmitter> emitter,
                                      const vantrel_daemon_protobuf::ProfileCatalogChange& change) {
  emitter->emit("profile-catalog-changed", nlohmann::json{{"reason", change.reason()}});
  auto profiles = co_await grpc_client::list_profiles();
  if (!profiles) co_return;
  if (auto span = logging::SpanHandle::current(); span.is_enabled() && span.data()->declares("profile_count"))
    span.record({"profile_count", profiles->size()});
  for (const auto& profile : *profiles)
    co_await uictx::restart_profile_activation_watch(profile.id(), "catalog_changed", emitter);
}

bool start_watch_profile_catalog_on(std::atomic<bool>& started, std::shared_ptr<uictx::UiEmitter> emitter,
                                    std::optional<std::string> trace_id) {
  auto span = logging::SpanHandle::create(
      logging::Level::Info, kTarget, "shell.start_watch_profile_catalog",
      {logging::Field::empty("trace_id"), logging::Field::empty("already_watching")});
  ui_telemetry::adopt_vn_trace_id(span, trace_id);
  auto entered = span.enter();
  bool already = started.exchange(true);
  span.record({"already_watching", already});
  if (already) return true;
  tasks::spawn_tracked("profile-catalog",
                       profile_catalog_loop(std::move(emitter), ui_telemetry::Issued::of(span)));
  return false;
}

bool start_watch_profile_catalog(std::shared_ptr<uictx::UiEmitter> emitter,
                                 std::optional<std::string> trace_id) {
  static std::atomic<bool> started{false};
  return start_watch_profile_catalog_on(started, std::move(emitter), std::move(trace_id));
}

UsageStatsSlot& usage_stats_slot() {
  static auto* slot = new UsageStatsSlot();
  return *slot;
}

asio::awaitable<bool> start_watch_desktop_usage_statistics_on(UsageStatsSlot& slot,
                                                              std::shared_ptr<uictx::UiEmitter> emitter,
                                                              std::optional<std::string> trace_id) {
  auto span =
      logging::SpanHandle::create(logging::Level::Info, kTarget, "shell.start_watch_desktop_usage_statistics",
                                  {logging::Field::empty("trace_id"), logging::Field::empty("replaced")});
  ui_telemetry::adopt_vn_trace_id(span, trace_id);
  auto guard = co_await slot.mutex.lock();
  bool replaced = !slot.task.empty();
  slot.task.abort();
  span.record({"replaced", replaced});
  slot.task = tasks::spawn_tracked("desktop-usage-stats",
                                   usage_statistics_loop(std::move(emitter), ui_telemetry::Issued::of(span)));
  co_return replaced;
}

asio::awaitable<bool> start_watch_desktop_usage_statistics(std::shared_ptr<uictx::UiEmitter> emitter,
                                                           std::optional<std::string> trace_id) {
  co_return co_await start_watch_desktop_usage_statistics_on(usage_stats_slot(), std::move(emitter),
                                                             std::move(trace_id));
}

asio::awaitable<void> stop_watch_desktop_usage_statistics() {
  auto& slot = usage_stats_slot();
  auto guard = co_await slot.mutex.lock();
  slot.task.abort();
  slot.task = {};
}

}  // namespace vantrel_ui_commands::watchers
