#include "safari_extension/private_browsing.h"

#include <asio/post.hpp>

#include "shared/types/telemetry/log.h"

namespace vantrel_safari_extension::private_browsing {

namespace {
constexpr std::string_view kTarget = "vantrel_safari_extension::private_browsing";
using json = nlohmann::json;

std::string_view text_of(bool b) {
  return b ? "true" : "false";
}
}  // namespace

void IncognitoAccess::set_publisher(std::weak_ptr<SafariHealthPublisher> publisher) {
  std::lock_guard lock(cache_lock_);
  publisher_ = std::move(publisher);
}

void IncognitoAccess::note_js_report(bool allowed) {
  std::shared_ptr<SafariHealthPublisher> publisher;
  {
    std::lock_guard lock(cache_lock_);
    js_reported_allowed_ = allowed;
    publisher = publisher_.lock();
  }
  VLOG_INFO(kTarget, "js reported private browsing allowed=" + std::string(text_of(allowed)),
            {"subsystem", "bridge"}, {"peer_browser", "safari"});
  if (publisher) publisher->reevaluate_and_push_if_changed(kTriggerJsReport);
}

std::optional<bool> IncognitoAccess::js_reported() const {
  std::lock_guard lock(cache_lock_);
  return js_reported_allowed_;
}

std::optional<extension_state::ExtensionState> IncognitoAccess::query_extension_state() {
  return extension_state::wait_for_state(source_, kExtensionIdentifier, limit_);
}

json IncognitoAccess::query_incognito_access_sync() {
  if (auto reported = js_reported()) return {{"ok", true}, {"incognitoAccessAllowed", *reported}};
  auto state = query_extension_state();
  if (!state) {
    VLOG_INFO(kTarget, "incognitoAccess query unavailable", {"subsystem", "bridge"},
              {"peer_browser", "safari"});
    return {{"ok", true}};
  }
  if (state->is_enabled) return {{"ok", true}};
  return {{"ok", true}, {"incognitoAccessAllowed", false}};
}

std::shared_ptr<SafariHealthPublisher> SafariHealthPublisher::create(
    IncognitoAccess& access, extension_state::ExtensionStateSource& source, vantrel_runtime::Clock& clock,
    asio::any_io_executor utility, Bridge bridge, std::chrono::milliseconds limit) {
  auto p = std::shared_ptr<SafariHealthPublisher>(
      new SafariHealthPublisher(access, source, clock, std::move(utility), std::move(bridge), limit));
  access.set_publisher(p);
  return p;
}

void SafariHealthPublisher::reevaluate_and_push_if_changed(std::string_view trigger) {
  asio::post(utility_, [weak = weak_from_this(), trigger = std::string(trigger)] {
    if (auto self = weak.lock()) self->push_if_changed(trigger);
  });
}

std::optional<bool> SafariHealthPublisher::query_extension_enabled() {
  auto state = extension_state::wait_for_state(source_, kExtensionIdentifier, limit_);
  if (!state) return std::nullopt;
  return state->is_enabled;
}

std::optional<bool> SafariHealthPublisher::query_extension_enabled_cached() {
  const std::int64_t now = clock_.now_unix_ms();
  {
    std::lock_guard lock(lock_);
    // A clock set back in time keeps the answer it has.
    if (cached_extension_enabled_ &&
        (now < cached_extension_enabled_at_ms_ || now - cached_extension_enabled_at_ms_ <= kCacheLifetimeMs))
      return cached_extension_enabled_;
  }
  auto enabled = query_extension_enabled();
  if (!enabled) return std::nullopt;
  std::lock_guard lock(lock_);
  cached_extension_enabled_ = enabled;
  cached_extension_enabled_at_ms_ = now;
  return enabled;
}

void SafariHealthPublisher::forget_on_disconnect() {
  std::lock_guard lock(lock_);
  last_pushed_.reset();
  cached_extension_enabled_.reset();
  cached_extension_enabled_at_ms_ = 0;
}

void SafariHealthPublisher::push_if_changed(std::string_view trigger) {
  if (!bridge_.connected || !bridge_.connected()) return;
  auto enabled = query_extension_enabled_cached();
  if (!enabled) {
    VLOG_INFO(kTarget, "safari health skip (" + std::string(trigger) + "): extension state unavailable",
              {"subsystem", "bridge"}, {"peer_browser", "safari"});
    return;
  }
  bool value = false;
  if (*enabled) {
    auto reported = access_.js_reported();
    if (!reported) {
      VLOG_INFO(kTarget,
                "safari health skip (" + std::string(trigger) +
                    "): extension enabled, awaiting JS private-browsing report",
                {"subsystem", "bridge"}, {"peer_browser", "safari"});
      return;
    }
    value = *reported;
  }
  {
    std::lock_guard lock(lock_);
    if (last_pushed_ == value) return;
    last_pushed_ = value;
  }
  std::string frame;
  try {
    frame =
        json{{"msgType", "safariHealth"}, {"browserKey", "safari"}, {"is_incognito_enabled", value}}.dump();
  } catch (...) {
    return;
  }
  if (bridge_.send) bridge_.send(std::move(frame));
  VLOG_INFO(
      kTarget,
      "safari health push (" + std::string(trigger) + ") is_incognito_enabled=" + std::string(text_of(value)),
      {"subsystem", "bridge"}, {"peer_browser", "safari"});
}

}  // namespace vantrel_safari_extension::private_browsing
