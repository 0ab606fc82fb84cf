#include "safari_extension/router.h"

#include "shared/types/telemetry/log.h"

namespace vantrel_safari_extension::router {

namespace {
constexpr std::string_view kTarget = "vantrel_safari_extension::router";
using json = nlohmann::json;

std::string string_or_empty(const json& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}
json fail(std::string error) {
  return {{"ok", false}, {"error", std::move(error)}};
}
}  // namespace

NativeMessageRouter::NativeMessageRouter(std::shared_ptr<daemon_bridge::DaemonBridge> bridge,
                                         std::shared_ptr<private_browsing::IncognitoAccess> access,
                                         std::shared_ptr<private_browsing::SafariHealthPublisher> health)
    : bridge_(std::move(bridge)), access_(std::move(access)), health_(std::move(health)) {
  std::weak_ptr<private_browsing::SafariHealthPublisher> weak = health_;
  bridge_->set_state_observer([weak](bool connected) {
    auto health = weak.lock();
    if (!health) return;
    if (connected) {
      health->reevaluate_and_push_if_changed(private_browsing::kTriggerBridgeConnect);
    } else {
      health->forget_on_disconnect();
    }
  });
}

void NativeMessageRouter::begin_request(extension_context::ContextPtr context) {
  auto message = context->message();
  if (message && message->is_object() && string_or_empty(*message, "type") == "daemon" &&
      string_or_empty(*message, "action") == "waitForFrames") {
    health_->reevaluate_and_push_if_changed(private_browsing::kTriggerNativeMessage);
    bridge_->wait_for_frames(std::move(context));
    return;
  }
  auto reply = handle(message);
  health_->reevaluate_and_push_if_changed(private_browsing::kTriggerNativeMessage);
  context->complete(std::move(reply));
}

json NativeMessageRouter::handle(const std::optional<json>& message) {
  if (!message || !message->is_object()) return fail("expected dictionary message");
  const json& m = *message;
  std::string type = string_or_empty(m, "type");
  if (type == "log") {
    std::string level =
        m.contains("level") && m["level"].is_string() ? m["level"].get<std::string>() : "info";
    // The level is only a label in front of the text, never the entry's level. The scripts' text may
    // quote a page, so the text itself ("[level] text") stays at debug, with its size at info.
    const std::string text = string_or_empty(m, "message");
    VLOG_INFO(kTarget, "extension log", {"level", level}, {"bytes", text.size()});
    VLOG_DEBUG(kTarget, "[" + level + "] " + text, {"level", level});
    return {{"ok", true}};
  }
  if (type != "daemon") return fail("unknown message type");
  std::string action = string_or_empty(m, "action");
  VLOG_INFO(kTarget, "daemon action=" + action, {"action", action});
  if (action == "ensureConnected") return bridge_->ensure_started();
  if (action == "send") {
    auto it = m.find("message");
    if (it == m.end() || !it->is_string()) return fail("missing message");
    return bridge_->send(it->get_ref<const std::string&>());
  }
  if (action == "status") return bridge_->status();
  if (action == "rules") return bridge_->cache().rules_snapshot(bridge_->connected());
  if (action == "checkUrl") {
    auto it = m.find("url");
    if (it == m.end() || !it->is_string()) return fail("missing url");
    auto c = bridge_->cache().check_url(it->get_ref<const std::string&>());
    return {{"ok", true}, {"blocked", c.blocked}, {"ready", c.ready}, {"epoch", c.epoch}};
  }
  if (action == "incognitoAccess") return access_->query_incognito_access_sync();
  if (action == "reportIncognitoEnabled") {
    auto it = m.find("is_incognito_enabled");
    if (it == m.end() || !it->is_boolean()) return fail("missing is_incognito_enabled");
    access_->note_js_report(it->get<bool>());
    return {{"ok", true}};
  }
  if (action == "replayRules") {
    bridge_->replay_rules();
    return {{"ok", true}};
  }
  if (action == "clearRules") {
    bridge_->clear_rules();
    return {{"ok", true}};
  }
  if (action == "waitForFrames") return fail("waitForFrames requires context routing");
  return fail("unknown action: " + action);
}

}  // namespace vantrel_safari_extension::router
