#include "ui/commands/daemon_client/uictx.h"

#include "shared/types/telemetry/log.h"
#include "shared/types/telemetry/otel.h"
#include "ui/commands/dispatch/ui_telemetry.h"

namespace vantrel_ui_commands::uictx {
namespace {

namespace logging = vantrel_types::logging;
constexpr std::string_view kTarget = "vantrel_ui_commands::uictx";

using ActivationKey = std::pair<bool, std::optional<bool>>;

ActivationKey key_of(const vantrel_daemon_protobuf::ActivationState& state) {
  return {state.active(), state.has_enabled() ? std::optional<bool>(state.enabled()) : std::nullopt};
}

std::string enabled_text(const std::optional<bool>& enabled) {
  return enabled ? (*enabled ? "true" : "false") : "none";
}

// The pair last emitted, as the item's log line shows it: "none" before the first emission.
std::string last_text(const std::optional<ActivationKey>& last) {
  return last ? std::string(last->first ? "true" : "false") + "," + enabled_text(last->second) : "none";
}

// Removes the entry of `profile_id` only while it still carries `generation`.
asio::awaitable<void> remove_own_entry(const std::shared_ptr<StreamRegistry>& registry,
                                       const std::string& profile_id, std::uint64_t generation) {
  auto guard = co_await registry->mutex.lock();
  auto it = registry->entries.find(profile_id);
  if (it != registry->entries.end() && it->second.generation == generation) registry->entries.erase(it);
}

// Runs for one watched profile. The watch span stays open for the task's life; the stream is opened
// inside it, and each item gets a new root span linked to it. The watch span is a root of its own,
// linked to the request that started it: as that request's child it would keep the request's span
// from ending (and being exported) for as long as the watch runs.
asio::awaitable<void> watch_task(std::string profile_id, std::uint64_t generation,
                                 std::shared_ptr<UiEmitter> emitter, std::shared_ptr<StreamRegistry> registry,
                                 std::optional<ui_telemetry::SpanContext> started_by) {
  // Spawned tasks start with no span current, so this is a new root.
  auto span = ui_telemetry::linked_root(
      logging::SpanHandle::create(logging::Level::Info, kTarget, "watch_profile_activation",
                                  {{"profile_id", profile_id}}),
      started_by);
  const auto link = ui_telemetry::span_context(span);
  auto stream = co_await ui_telemetry::in_span(span, grpc_client::watch_activation(profile_id));
  if (!stream) {
    {
      auto entered = span.enter();
      vantrel_types::telemetry::otel::mark_error(span, stream.error());
      // The daemon away is told once, by the page's connection check ("waiting for the daemon").
      VLOG_DEBUG(kTarget, "[VantrelActivation] failed to start watch stream", {"profile_id", profile_id},
                 {"error", stream.error()});
    }
    co_await remove_own_entry(registry, profile_id, generation);
    co_return;
  }
  {
    auto entered = span.enter();
    VLOG_DEBUG(kTarget, "[VantrelActivation] watch stream connected", {"profile_id", profile_id});
  }
  std::optional<ActivationKey> last;
  while (auto item = co_await stream->next()) {
    auto item_span = ui_telemetry::linked_root(
        logging::SpanHandle::create(logging::Level::Info, kTarget, "activation_changed",
                                    {{"profile_id", profile_id},
                                     logging::Field::empty("active"),
                                     logging::Field::empty("enabled"),
                                     logging::Field::empty("emitted")}),
        link);
    auto entered = item_span.enter();
    if (!*item) {
      auto text = grpc_client::status_display(item->error());
      // A daemon that went away (UNAVAILABLE) is told once, by the connection check; any other end
      // of the stream is the daemon's own refusal and is worth a line.
      constexpr int kUnavailable = 14;
      if (item->error().code == kUnavailable)
        VLOG_DEBUG(kTarget, "[VantrelActivation] activation stream error", {"profile_id", profile_id},
                   {"error", text});
      else
        VLOG_WARN(kTarget, "the activation watch of a profile ended", {"profile_id", profile_id},
                  {"error", text});
      emitter->emit("profile-activation-error",
                    nlohmann::ordered_json{{"profile_id", profile_id}, {"error", text}});
      break;
    }
    const auto& state = **item;
    auto key = key_of(state);
    item_span.record({"active", key.first});
    if (key.second) item_span.record({"enabled", *key.second});
    VLOG_DEBUG(kTarget, "[VantrelActivation] watch stream item", {"profile_id", profile_id},
               {"active", key.first}, {"enabled", enabled_text(key.second)}, {"last", last_text(last)});
    if (last == key) {
      item_span.record({"emitted", false});
      continue;
    }
    last = key;
    VLOG_DEBUG(kTarget, "[VantrelActivation] emitting profile-activation-changed", {"profile_id", profile_id},
               {"is_active", key.first}, {"enabled", enabled_text(key.second)});
    emitter->emit("profile-activation-changed", activation_event_payload(profile_id, state));
    item_span.record({"emitted", true});
  }
  auto entered = span.enter();
  VLOG_DEBUG(kTarget, "[VantrelActivation] watch stream ended (restart via update/catalog/ui)",
             {"profile_id", profile_id});
}

}  // namespace

std::shared_ptr<StreamRegistry> stream_registry() {
  static auto* registry = new std::shared_ptr<StreamRegistry>(std::make_shared<StreamRegistry>());
  return *registry;
}

nlohmann::ordered_json activation_event_payload(std::string_view profile_id,
                                                const vantrel_daemon_protobuf::ActivationState& state) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["profile_id"] = std::string(profile_id);
  out["is_active"] = state.active();
  if (state.has_enabled()) out["enabled"] = state.enabled();
  return out;
}

asio::awaitable<void> start_watching_profile(std::string profile_id, std::shared_ptr<UiEmitter> emitter) {
  auto registry = stream_registry();
  std::uint64_t generation = 0;
  {
    auto guard = co_await registry->mutex.lock();
    if (registry->entries.contains(profile_id)) {
      VLOG_DEBUG(kTarget, "[VantrelActivation] start_watching_profile: already watching",
                 {"profile_id", profile_id});
      co_return;
    }
    generation = registry->next_generation++;
    registry->entries.emplace(profile_id, WatchEntry{generation, {}});
  }
  VLOG_DEBUG(kTarget, "[VantrelActivation] start_watching_profile: spawning watch task",
             {"profile_id", profile_id});
  auto started_by = ui_telemetry::span_context(logging::SpanHandle::current());
  auto handle = tasks::spawn_tracked(
      "activation-watch", watch_task(profile_id, generation, std::move(emitter), registry, started_by));
  bool kept = false;
  {
    auto guard = co_await registry->mutex.lock();
    auto it = registry->entries.find(profile_id);
    if (it != registry->entries.end() && it->second.generation == generation) {
      it->second.task = handle;
      kept = true;
    }
  }
  // Stopped (or restarted) while the task was being spawned: this task is nobody's.
  if (!kept) handle.abort();
}

asio::awaitable<void> stop_watching_profile(std::string profile_id) {
  auto registry = stream_registry();
  tasks::AbortHandle task;
  {
    auto guard = co_await registry->mutex.lock();
    auto it = registry->entries.find(profile_id);
    if (it == registry->entries.end()) co_return;
    task = std::move(it->second.task);
    registry->entries.erase(it);
  }
  task.abort();
}

asio::awaitable<void> restart_profile_activation_watch(std::string profile_id, std::string_view reason,
                                                       std::shared_ptr<UiEmitter> emitter) {
  VLOG_DEBUG(kTarget, "[VantrelActivation] restart_profile_activation_watch", {"reason", reason},
             {"profile_id", profile_id});
  co_await stop_watching_profile(profile_id);
  auto snapshot = co_await grpc_client::fetch_activation_snapshot(profile_id);
  if (snapshot) {
    VLOG_DEBUG(kTarget, "[VantrelActivation] restart snapshot", {"profile_id", profile_id},
               {"is_active", snapshot->active()}, {"enabled", enabled_text(key_of(*snapshot).second)});
    emitter->emit("profile-activation-changed", activation_event_payload(profile_id, *snapshot));
  } else {
    VLOG_DEBUG(kTarget, "[VantrelActivation] restart snapshot failed", {"profile_id", profile_id},
               {"error", snapshot.error()});
  }
  co_await start_watching_profile(std::move(profile_id), std::move(emitter));
}

}  // namespace vantrel_ui_commands::uictx
