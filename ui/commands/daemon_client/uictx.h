// The command library's view of the window shell, and the profile activation watches.
//
// UiCtx is what a command body may ask of the shell (the signed-in session and its token, the
// activation watches, events to the page); UiEmitter is the bare event sink that watcher tasks keep
// after the command that started them has returned. The shell implements both; tests use a
// recording emitter.
//
// The stream registry holds one entry per watched profile. An entry is reserved, with a generation
// number of its own, before its watch task is spawned; the task and the starter act on the entry
// only while it still carries their generation, so a task that dies at once (the daemon down) never
// leaves a handle behind that would keep the profile from being watched again.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "profile_service.pb.h"
#include "shared/runtime/async_mutex.h"
#include "ui/commands/daemon_client/grpc_client.h"
#include "ui/commands/daemon_client/tasks.h"

namespace vantrel_ui_commands::uictx {

template <class T>
using Outcome = grpc_client::Outcome<T>;

// An event sink usable from any runtime thread, for as long as the handle is held.
class UiEmitter {
 public:
  virtual ~UiEmitter() = default;
  // Queues the event for the page; a delivery failure is never reported to the caller.
  virtual void emit(std::string_view event, nlohmann::ordered_json payload) = 0;
};

// The shell context every command body receives. Safe for concurrent calls of every operation.
class UiCtx {
 public:
  virtual ~UiCtx() = default;
  // Renews the session if needed and offers its JWT to the daemon; nothing pushed when signed out.
  virtual asio::awaitable<Outcome<void>> ensure_session() = 0;
  // The signed-in user's JWT, already offered to the daemon; an error text when signed out.
  virtual asio::awaitable<Outcome<std::string>> auth_jwt() = 0;
  virtual asio::awaitable<std::optional<std::string>> auth_jwt_if_signed_in() = 0;
  // Sign-out: the stored sign-in forgotten, the push cache emptied, the daemon told (empty JWT), the
  // cached client dropped.
  virtual asio::awaitable<Outcome<void>> forget_session() = 0;
  virtual asio::awaitable<void> watch_profile(std::string profile_id) = 0;
  virtual asio::awaitable<void> restart_profile_watch(std::string profile_id, std::string_view reason) = 0;
  virtual void emit(std::string_view event, nlohmann::ordered_json payload) = 0;
};

// ---- Stream registry ------------------------------------------------------------------------------

struct WatchEntry {
  std::uint64_t generation = 0;
  tasks::AbortHandle task;  // empty while the entry is only reserved
};

struct StreamRegistry {
  vantrel_runtime::AsyncMutex mutex;
  std::unordered_map<std::string, WatchEntry> entries;
  std::uint64_t next_generation = 1;
};

// The process's registry, created empty on first use, never destroyed.
std::shared_ptr<StreamRegistry> stream_registry();

// ---- Activation watch -----------------------------------------------------------------------------

// {"profile_id", "is_active", and "enabled" when the item has one}.
nlohmann::ordered_json activation_event_payload(std::string_view profile_id,
                                                const vantrel_daemon_protobuf::ActivationState& state);

// Starts the watch task of `profile_id` unless an entry exists ("already watching").
asio::awaitable<void> start_watching_profile(std::string profile_id, std::shared_ptr<UiEmitter> emitter);
// Removes the entry and aborts its task; an id without an entry changes nothing.
asio::awaitable<void> stop_watching_profile(std::string profile_id);
// Stop, one snapshot event (when the snapshot succeeds), then start.
asio::awaitable<void> restart_profile_activation_watch(std::string profile_id, std::string_view reason,
                                                       std::shared_ptr<UiEmitter> emitter);

}  // namespace vantrel_ui_commands::uictx
