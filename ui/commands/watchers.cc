#include "ui/commands/watchers.h"

#include <cstdio>

#include "shared/types/telemetry/log.h"
#include "ui/commands/daemon_calls.h"

namespace vantrel_ui_commands::watchers {
namespace {

namespace logging = vantrel_types::logging;
constexpr std::string_view kTarget = "vantrel_ui_commands::watchers";

void error_line(std::string_view label, std::string_view text) {
  std::string line = "[";
  line.append(label).append("] ").append(text).append("\n");
  std::fputs(line.c_str(), stderr);
}

asio::awaitable<void> profile_catalog_loop(std::shared_ptr<uictx::UiEmitter> emitter) {
  bool reconnect = false;
  while (true) {
    {
      auto span = logging::SpanHandle::create(logging::Level::Info, kTarget, "watch_profile_catalog",
                                              {{"reconnect", reconnect}});
      reconnect = true;
      auto stream = co_await grpc_client::watch_profile_catalog();
      if (!stream) {
        error_line("profile-catalog", "connect/stream failed: " + stream.error());
      } else {
        while (auto item = co_await stream->next()) {
          if (!*item) {
            error_line("profile-catalog", "stream item error: " + grpc_client::status_display(item->error()));
            break;
          }
          co_await catalog_changed(emitter, **item);
        }
      }
    }
    co_await tasks::clock().sleep_for(kReconnectDelay);
  }
}

asio::awaitable<void> usage_statistics_loop(std::shared_ptr<uictx::UiEmitter> emitter) {
  while (true) {
    auto stream = co_await grpc_client::watch_desktop_usage_statistics();
    if (!stream) {
      error_line("desktop-usage-stats", "connect failed: " + stream.error());
    } else {
      while (auto item = co_await stream->next()) {
        if (!*item) {
          error_line("desktop-usage-stats",
                     "stream item error: " + grpc_client::status_display(item->error()));
          break;
        }
        auto payload = grpc_client::desktop_usage_statistics_from_proto(**item);
        logging::Span span(logging::Level::Debug, kTarget, "desktop_usage_statistics_update",
                           {{"day_count", payload["days"].size()},
                            {"row_count", grpc_client::statistics_row_count(payload)}});
        try {
          (void)payload.dump();
        } catch (const nlohmann::json::exception& e) {
          error_line("desktop-usage-stats", std::string("could not encode a snapshot: ") + e.what());
          continue;
        }
        emitter->emit("desktop-usage-statistics-updated", std::move(payload));
      }
    }
    co_await tasks::clock().sleep_for(kReconnectDelay);
  }
}

}  // namespace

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
  VLOG_INFO(kTarget, "profile_catalog_changed", {"reason", reduced_reason(change.reason())},
            {"profile_count", profiles->size()});
  for (const auto& profile : *profiles)
    co_await uictx::restart_profile_activation_watch(profile.id(), "catalog_changed", emitter);
}

bool start_watch_profile_catalog_on(std::atomic<bool>& started, std::shared_ptr<uictx::UiEmitter> emitter,
                                    std::optional<std::string> trace_id) {
  logging::Span span(logging::Level::Info, kTarget, "start_watch_profile_catalog",
                     {{"trace_id", trace_id.value_or("")}});
  bool already = started.exchange(true);
  span.record({"already_watching", already});
  if (already) return true;
  tasks::spawn_tracked("profile-catalog", profile_catalog_loop(std::move(emitter)));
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

asio::awaitable<bool> start_watch_desktop_usage_statistics(std::shared_ptr<uictx::UiEmitter> emitter,
                                                           std::optional<std::string> trace_id) {
  auto& slot = usage_stats_slot();
  auto guard = co_await slot.mutex.lock();
  bool replaced = !slot.task.empty();
  slot.task.abort();
  VLOG_INFO(kTarget, "start_watch_desktop_usage_statistics", {"trace_id", trace_id.value_or("")},
            {"replaced", replaced});
  slot.task = tasks::spawn_tracked("desktop-usage-stats", usage_statistics_loop(std::move(emitter)));
  co_return replaced;
}

asio::awaitable<void> stop_watch_desktop_usage_statistics() {
  auto& slot = usage_stats_slot();
  auto guard = co_await slot.mutex.lock();
  slot.task.abort();
  slot.task = {};
}

}  // namespace vantrel_ui_commands::watchers
