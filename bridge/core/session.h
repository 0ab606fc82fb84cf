// The browser side of the bridge: one long-lived task per client that keeps a Channel stream to the
// daemon open, converts the extension's JSON frames to events and the daemon's events to frames,
// answers the daemon's pings itself, and reconnects with back-off when the stream breaks.
//
// It remembers the extension's last "sync" hello and sends it again on every reconnect (with the
// epoch and instance of the rules it holds), and keeps the frames of the last rules delivery so
// they can be handed to the extension again without asking the daemon.
//
// The owner reaches the task only through the handle's commands, which never block; the task alone
// calls the delegate, one call at a time, from a runtime thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "shared/runtime/channel.h"
#include "shared/runtime/clock.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_browser_bridge_core::session {

namespace fs = std::filesystem;

inline constexpr std::string_view kDefaultEndpoint = "http://127.0.0.1:50052";
inline constexpr std::size_t kMaxFrameBytes = 800000;
inline constexpr auto kConnectTimeout = std::chrono::seconds(2);

// What a client presents: a fixed token, none, or one read anew for every connection attempt.
struct BridgeToken {
  struct Given {
    std::string text;
  };
  struct Absent {};
  struct ReadEachConnect {
    std::function<std::optional<std::string>()> provider;
  };
  std::variant<Given, Absent, ReadEachConnect> value = Absent{};

  std::optional<std::string> current() const;
  // "Given(..)", "Absent" or "ReadEachConnect": never the token itself.
  std::string debug_text() const;
};

struct BridgeConfig {
  std::string endpoint = std::string(kDefaultEndpoint);
  std::optional<fs::path> uds;
  BridgeToken token;
  std::size_t max_frame_bytes = kMaxFrameBytes;

  // VANTREL_BROWSER_BRIDGE_ADDR (as is with a scheme, else "http://" + it), the bridge socket unless
  // that variable is set and not blank, the token file read for every attempt, 800000 bytes.
  static BridgeConfig from_env();
  // The socket path when it exists.
  std::optional<fs::path> usable_uds() const;
};

std::string bridge_endpoint_from_env();

// The owner's callbacks, called from the session task only.
class BridgeDelegate {
 public:
  virtual ~BridgeDelegate() = default;
  virtual void on_frame_json(std::string frame) = 0;
  virtual void on_connection_state(bool connected) = 0;
};

// Records `outcome` (what became of an extension's frame: "sent", "closed", "unparseable",
// "remembered", "dropped") on the span, when the span declares that field.
void frame_outcome(const vantrel_types::logging::SpanHandle& span, std::string_view outcome);
// Marks the current span failed with `message`, in the fields it declares for that.
void connect_failed(std::string_view message);

// min(20 * 2^min(attempt, 9), 2500) ms: 40, 80, 160, 320, 640, 1280, then 2500.
std::chrono::milliseconds reconnect_delay(std::uint32_t attempt);

struct SessionShared;

class BridgeSession {
 public:
  // Spawns the session task on `executor`; it tries its first connection at once. `clock` (the
  // system clock when null) times the back-off and must outlive the task.
  static BridgeSession start(asio::any_io_executor executor, BridgeConfig config,
                             std::shared_ptr<BridgeDelegate> delegate,
                             vantrel_runtime::Clock* clock = nullptr);

  BridgeSession(BridgeSession&&) noexcept = default;
  BridgeSession& operator=(BridgeSession&&) noexcept = default;
  BridgeSession(const BridgeSession&) = delete;
  BridgeSession& operator=(const BridgeSession&) = delete;
  // Dropping the handle ends the session as shutdown() does.
  ~BridgeSession();

  void send_json(std::string_view frame);
  void replay_snapshot();
  void clear_snapshot();
  void shutdown();
  bool connected() const;
  // Bytes of frames handed to send_json that the session has not taken up yet.
  std::size_t queued_bytes() const;
  // True once the task has ended and let go of the delegate (for tests and orderly exits).
  bool finished() const;

 private:
  explicit BridgeSession(std::shared_ptr<SessionShared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<SessionShared> shared_;
};

}  // namespace vantrel_browser_bridge_core::session
