// Whether the Safari extension may run in private windows, and the health reports that tell the
// daemon. Only the extension's scripts can see the private-window permission; the handler itself can
// only ask the platform whether the extension is enabled at all.
//
// `IncognitoAccess` keeps the scripts' last report and answers their "incognitoAccess" question.
// `SafariHealthPublisher` combines that report with the platform's enabled state and sends a
// "safariHealth" frame whenever the combined value changes while the bridge is connected, and once
// after every (re)connection. Each class guards its fields with its own lock, held only for those
// fields, never while the platform, the bridge or the other class is called.
#pragma once

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "safari_extension/extension_state.h"
#include "shared/runtime/clock.h"

namespace vantrel_safari_extension::private_browsing {

inline constexpr std::string_view kExtensionIdentifier =
    "com.vantrel.vantrelui.VantrelSafariExtension.Extension";
inline constexpr auto kQueryTimeout = std::chrono::milliseconds(2000);
inline constexpr std::int64_t kCacheLifetimeMs = 500;

// Why an evaluation ran (logged only).
inline constexpr std::string_view kTriggerNativeMessage = "nativeMessage";
inline constexpr std::string_view kTriggerBridgeConnect = "bridgeConnect";
inline constexpr std::string_view kTriggerJsReport = "jsReport";

class SafariHealthPublisher;

class IncognitoAccess {
 public:
  // `limit` bounds each wait for the platform's answer.
  explicit IncognitoAccess(extension_state::ExtensionStateSource& source,
                           std::chrono::milliseconds limit = kQueryTimeout)
      : source_(source), limit_(limit) {}

  // The publisher told of every report (may stay unset).
  void set_publisher(std::weak_ptr<SafariHealthPublisher> publisher);

  void note_js_report(bool allowed);
  std::optional<bool> js_reported() const;
  // {"ok": true} with "incognitoAccessAllowed" when it is known. Asks the platform every time when the
  // scripts have not reported, so it may block up to the limit.
  nlohmann::json query_incognito_access_sync();
  std::optional<extension_state::ExtensionState> query_extension_state();

 private:
  extension_state::ExtensionStateSource& source_;
  std::chrono::milliseconds limit_;
  mutable std::mutex cache_lock_;
  std::optional<bool> js_reported_allowed_;
  std::weak_ptr<SafariHealthPublisher> publisher_;
};

class SafariHealthPublisher : public std::enable_shared_from_this<SafariHealthPublisher> {
 public:
  struct Bridge {
    std::function<bool()> connected;
    std::function<void(std::string frame)> send;
  };
  // Evaluations run on `utility`, which must not be a thread the platform answers on.
  static std::shared_ptr<SafariHealthPublisher> create(IncognitoAccess& access,
                                                       extension_state::ExtensionStateSource& source,
                                                       vantrel_runtime::Clock& clock,
                                                       asio::any_io_executor utility, Bridge bridge,
                                                       std::chrono::milliseconds limit = kQueryTimeout);

  // Schedules one evaluation and returns at once.
  void reevaluate_and_push_if_changed(std::string_view trigger);
  // One evaluation, on the calling thread.
  void push_if_changed(std::string_view trigger);
  std::optional<bool> query_extension_enabled();
  std::optional<bool> query_extension_enabled_cached();
  // The connection dropped: the next connection reports afresh and asks the platform again.
  void forget_on_disconnect();

 private:
  SafariHealthPublisher(IncognitoAccess& access, extension_state::ExtensionStateSource& source,
                        vantrel_runtime::Clock& clock, asio::any_io_executor utility, Bridge bridge,
                        std::chrono::milliseconds limit)
      : access_(access),
        source_(source),
        clock_(clock),
        utility_(std::move(utility)),
        bridge_(std::move(bridge)),
        limit_(limit) {}

  IncognitoAccess& access_;
  extension_state::ExtensionStateSource& source_;
  vantrel_runtime::Clock& clock_;
  asio::any_io_executor utility_;
  Bridge bridge_;
  std::chrono::milliseconds limit_;

  std::mutex lock_;
  std::optional<bool> last_pushed_;
  std::optional<bool> cached_extension_enabled_;
  std::int64_t cached_extension_enabled_at_ms_ = 0;
};

}  // namespace vantrel_safari_extension::private_browsing
