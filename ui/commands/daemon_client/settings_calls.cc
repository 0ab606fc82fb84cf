// The daemon calls of the settings: control DNS, the preferences, and the browsers (site icons,
// the add-on's settings).
#include "shared/runtime/base64.h"
#include "ui/commands/daemon_client/call_json.h"
#include "ui/commands/daemon_client/daemon_calls.h"

namespace vantrel_ui_commands::grpc_client {
namespace {

namespace pb = vantrel_daemon_protobuf;
using call_json::opt_text;

}  // namespace

// ---- Control DNS ----------------------------------------------------------------------------------

asio::awaitable<Outcome<ordered_json>> get_control_dns() {
  auto reply = co_await daemon_call<pb::GetControlDnsResponse>("GetControlDns", pb::GetControlDnsRequest());
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return ordered_json{{"enabled", reply->enabled()},
                         {"message", opt_text(reply->has_message(), reply->message())}};
}

asio::awaitable<Outcome<ordered_json>> set_control_dns(bool enabled) {
  pb::SetControlDnsRequest request;
  request.set_enabled(enabled);
  auto reply = co_await daemon_call<pb::SetControlDnsResponse>("SetControlDns", request);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!reply->ok())
    co_return std::unexpected(reply->has_message() ? reply->message()
                                                   : std::string("control DNS request failed"));
  co_return ordered_json{{"enabled", reply->enabled()},
                         {"message", opt_text(reply->has_message(), reply->message())}};
}

// ---- Preferences ----------------------------------------------------------------------------------

namespace {
ordered_json strictness_payload(const pb::BlockStrictnessPreferences& p) {
  return ordered_json{{"blockUnsupportedBrowsers", p.block_unsupported_browsers()},
                      {"extensionReenableSeconds", p.extension_reenable_seconds()},
                      {"blockEmbeddedContent", p.block_embedded_content()},
                      {"requireIncognitoAccess", p.require_incognito_access()}};
}
Outcome<ordered_json> notification_payload(const pb::NotificationPreferencesResponse& reply) {
  if (!reply.has_preferences()) return std::unexpected(std::string("missing preferences"));
  return ordered_json{{"showAppBlocked", reply.preferences().show_app_blocked()}};
}
}  // namespace

asio::awaitable<Outcome<ordered_json>> get_notification_preferences() {
  auto reply = co_await daemon_call<pb::NotificationPreferencesResponse>(
      "GetNotificationPreferences", pb::GetNotificationPreferencesRequest());
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return notification_payload(*reply);
}

asio::awaitable<Outcome<ordered_json>> set_notification_preferences(bool show_app_blocked) {
  pb::SetNotificationPreferencesRequest request;
  request.mutable_preferences()->set_show_app_blocked(show_app_blocked);
  auto reply =
      co_await daemon_call<pb::NotificationPreferencesResponse>("SetNotificationPreferences", request);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return notification_payload(*reply);
}

asio::awaitable<Outcome<ordered_json>> get_block_strictness_preferences() {
  auto reply = co_await daemon_call<pb::GetBlockStrictnessPreferencesResponse>(
      "GetBlockStrictnessPreferences", pb::GetBlockStrictnessPreferencesRequest());
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!reply->has_preferences()) co_return std::unexpected(std::string("missing preferences"));
  co_return strictness_payload(reply->preferences());
}

asio::awaitable<Outcome<ordered_json>> set_block_strictness_preferences(BlockStrictness preferences) {
  pb::SetBlockStrictnessPreferencesRequest request;
  auto* p = request.mutable_preferences();
  p->set_block_unsupported_browsers(preferences.block_unsupported_browsers);
  p->set_extension_reenable_seconds(preferences.extension_reenable_seconds);
  p->set_block_embedded_content(preferences.block_embedded_content);
  p->set_require_incognito_access(preferences.require_incognito_access);
  auto reply = co_await daemon_call<pb::SetBlockStrictnessPreferencesResponse>(
      "SetBlockStrictnessPreferences", request);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!reply->ok()) co_return std::unexpected(std::string("SetBlockStrictnessPreferences rejected"));
  if (!reply->has_preferences()) co_return std::unexpected(std::string("missing preferences"));
  co_return strictness_payload(reply->preferences());
}

// ---- Browsers -------------------------------------------------------------------------------------

ordered_json browser_protection_payload(const pb::GetBrowserProtectionStatusResponse& r) {
  ordered_json browsers = ordered_json::array();
  for (const auto& b : r.browsers())
    browsers.push_back(ordered_json{{"family", b.family()},
                                    {"installId", b.install_id()},
                                    {"addonConnected", b.addon_connected()},
                                    {"incognitoAccessKnown", b.incognito_access_known()},
                                    {"incognitoAccessAllowed", b.incognito_access_allowed()},
                                    {"stale", b.stale()},
                                    {"focused", b.focused()}});
  ordered_json windows = ordered_json::array();
  for (const auto& w : r.setup_windows())
    windows.push_back(ordered_json{
        {"family", w.family()}, {"remainingMs", w.remaining_ms()}, {"retryInMs", w.retry_in_ms()}});
  return ordered_json{
      {"browsers", std::move(browsers)},
      {"blockUnsupportedBrowsers", r.block_unsupported_browsers()},
      {"requireIncognitoAccess", r.require_incognito_access()},
      {"focusedPresent", r.focused_present()},
      {"focusedFamily", r.focused_family()},
      {"focusedProtected", r.focused_protected()},
      {"focusedAddonConnected", r.focused_addon_connected()},
      {"focusedIncognitoAccessDenied", r.focused_incognito_access_denied()},
      {"focusedPrivateUnprotected", r.focused_private_unprotected()},
      {"focusedReason", r.focused_reason()},
      {"enforcementBlind", r.enforcement_blind()},
      {"enforcementBlindReason", opt_text(r.has_enforcement_blind_reason(), r.enforcement_blind_reason())},
      {"enforcing", r.enforcing()},
      {"setupWindows", std::move(windows)}};
}

asio::awaitable<Outcome<ordered_json>> get_browser_protection_status() {
  auto reply = co_await daemon_call<pb::GetBrowserProtectionStatusResponse>(
      "GetBrowserProtectionStatus", pb::GetBrowserProtectionStatusRequest());
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return browser_protection_payload(*reply);
}

ordered_json site_icon_map(const pb::GetSiteIconsResponse& reply) {
  ordered_json out = ordered_json::object();
  for (const auto& icon : reply.icons()) {
    if (icon.host().empty() || icon.png().empty()) continue;
    out[icon.host()] =
        "data:image/png;base64," + vantrel_runtime::base64_encode(std::string_view(icon.png()));
  }
  return out;
}

asio::awaitable<Outcome<ordered_json>> get_site_icons(std::vector<std::string> hosts) {
  if (hosts.empty()) co_return ordered_json::object();
  pb::GetSiteIconsRequest request;
  for (auto& h : hosts) request.add_hosts(std::move(h));
  auto reply = co_await daemon_call<pb::GetSiteIconsResponse>("GetSiteIcons", request);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return site_icon_map(*reply);
}

asio::awaitable<Outcome<ordered_json>> request_accessibility_permission() {
  auto reply = co_await daemon_call<pb::RequestAccessibilityPermissionResponse>(
      "RequestAccessibilityPermission", pb::RequestAccessibilityPermissionRequest());
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return ordered_json(reply->trusted());
}

}  // namespace vantrel_ui_commands::grpc_client
