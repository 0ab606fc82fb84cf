#include "ui/commands/dispatch/uicmd.h"

#include "shared/types/telemetry/dispatch.h"
#include "shared/types/telemetry/log.h"
#include "shared/types/telemetry/otel.h"
#include "ui/commands/daemon_client/daemon_calls.h"
#include "ui/commands/daemon_client/watchers.h"
#include "ui/commands/dispatch/ui_telemetry.h"
#include "ui/commands/system/browser_commands.h"
#include "ui/commands/system/system_commands.h"

namespace vantrel_ui_commands::uicmd {
namespace {

namespace logging = vantrel_types::logging;
namespace gc = grpc_client;
using nlohmann::json;
constexpr std::string_view kTarget = "vantrel_ui_commands::uicmd";

// Registers a body under whichever answer form it has: an ordered answer keeps its keys' order.
template <class F>
void add(CommandBodies& bodies, std::string_view name, F body) {
  using Answer = std::invoke_result_t<F&, const json&>;
  if constexpr (std::is_same_v<Answer, asio::awaitable<gc::Outcome<nlohmann::ordered_json>>>)
    add_traced(bodies, name, OrderedBody(std::move(body)));
  else
    add_traced(bodies, name, Body(std::move(body)));
}

std::string text_arg(const json& args, const char* key) {
  return args.at(key).get<std::string>();
}
bool bool_arg(const json& args, const char* key) {
  return args.at(key).get<bool>();
}
std::vector<std::string> list_arg(const json& args, const char* key) {
  return args.at(key).get<std::vector<std::string>>();
}

gc::Outcome<json> null_or_error(gc::Outcome<void> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return json(nullptr);
}

template <class AnyBody>
void add_traced_body(CommandBodies& bodies, std::string_view name, AnyBody body, SpanFields fields) {
  std::string_view command = name;
  if (command.ends_with("_command")) command.remove_suffix(std::string_view("_command").size());
  auto op = [span_name = "shell." + std::string(command), body = std::move(body),
             fields = std::move(fields)](CallContext call) -> asio::awaitable<Answer> {
    if (fields.refuse_args)
      if (auto refusal = fields.refuse_args(call.args)) co_return Answer::error(std::move(*refusal));
    auto span = logging::SpanHandle::create(logging::Level::Info, kTarget, span_name,
                                            {logging::Field::empty("otel.status_code")});
    bool traced = false;
    for (const auto& key : fields.declared) {
      span.record(logging::Field::empty(key));
      traced = traced || key == "trace_id";
    }
    if (fields.at_creation) fields.at_creation(span, call.args);
    if (traced) ui_telemetry::adopt_ui_trace_id(span, validated_ui_trace_id(call.args));
    auto result = co_await ui_telemetry::in_span(span, body(call.args));
    if (!result) {
      vantrel_types::telemetry::otel::mark_error(span, result.error());
      co_return Answer::error(std::move(result.error()));
    }
    co_return Answer::success(std::move(*result));
  };
  (void)bodies.add_spawned(name, std::move(op));
}

}  // namespace

void add_traced(CommandBodies& bodies, std::string_view name, Body body, SpanFields fields) {
  add_traced_body(bodies, name, std::move(body), std::move(fields));
}

void add_traced(CommandBodies& bodies, std::string_view name, OrderedBody body, SpanFields fields) {
  add_traced_body(bodies, name, std::move(body), std::move(fields));
}

void record_declared(const logging::Field& field) {
  auto span = logging::SpanHandle::current();
  if (span.is_enabled() && span.data()->declares(field.key)) span.record(field);
}

std::optional<std::string> validated_ui_trace_id(const json& args) {
  return ui_trace_of_args(args);
}

asio::awaitable<gc::Outcome<void>> start_watch_activation(uictx::UiCtx& ctx, std::string profile_id) {
  auto session = co_await ctx.ensure_session();
  if (!session) co_return std::unexpected(std::move(session.error()));
  co_await ctx.restart_profile_watch(std::move(profile_id), "ui_watch_request");
  co_return gc::Outcome<void>{};
}

asio::awaitable<gc::Outcome<void>> resync_vantrel_jwt_to_vantrel_daemon(uictx::UiCtx& ctx) {
  co_await gc::invalidate_vantrel_jwt_push_cache();
  co_return co_await ctx.ensure_session();
}

void register_daemon_commands(CommandBodies& bodies, std::shared_ptr<uictx::UiCtx> ctx,
                              std::shared_ptr<uictx::UiEmitter> emitter) {
  // Activation, credentials and watchers.
  add_traced(bodies, "start_watch_activation_command",
             Body([ctx](const json& a) -> asio::awaitable<gc::Outcome<json>> {
               co_return null_or_error(co_await start_watch_activation(*ctx, text_arg(a, "profileId")));
             }),
             {{"profile_id"}, [](const logging::SpanHandle& span, const json& args) {
                span.record({"profile_id", text_arg(args, "profileId")});
              }});
  add(bodies, "set_vantrel_sync_jwt_command", [](const json& a) -> asio::awaitable<gc::Outcome<json>> {
    co_return null_or_error(co_await gc::set_vantrel_sync_jwt(text_arg(a, "jwt"), true));
  });
  add(bodies, "resync_vantrel_jwt_to_vantrel_daemon_command",
      [ctx](const json&) -> asio::awaitable<gc::Outcome<json>> {
        co_return null_or_error(co_await resync_vantrel_jwt_to_vantrel_daemon(*ctx));
      });
  // The watch commands' only spans are the library's own (the stop has none): no command span here.
  (void)bodies.add_spawned("start_watch_profile_catalog_command",
                           [emitter](CallContext call) -> asio::awaitable<Answer> {
                             watchers::start_watch_profile_catalog(emitter, validated_ui_trace_id(call.args));
                             co_return Answer::success(nullptr);
                           });
  (void)bodies.add_spawned(
      "start_watch_desktop_usage_statistics_command", [emitter](CallContext call) -> asio::awaitable<Answer> {
        co_await watchers::start_watch_desktop_usage_statistics(emitter, validated_ui_trace_id(call.args));
        co_return Answer::success(nullptr);
      });
  (void)bodies.add_spawned("stop_watch_desktop_usage_statistics_command",
                           [](CallContext) -> asio::awaitable<Answer> {
                             co_await watchers::stop_watch_desktop_usage_statistics();
                             co_return Answer::success(nullptr);
                           });

  // Control DNS and preferences.
  add(bodies, "get_control_dns_command", [](const json&) { return gc::get_control_dns(); });
  add(bodies, "set_control_dns_command",
      [](const json& a) { return gc::set_control_dns(bool_arg(a, "enabled")); });
  add(bodies, "get_notification_preferences_command",
      [](const json&) { return gc::get_notification_preferences(); });
  add(bodies, "set_notification_preferences_command",
      [](const json& a) { return gc::set_notification_preferences(bool_arg(a, "showAppBlocked")); });
  add(bodies, "get_block_strictness_preferences_command",
      [](const json&) { return gc::get_block_strictness_preferences(); });
  add(bodies, "set_block_strictness_preferences_command", [](const json& a) {
    gc::BlockStrictness p;
    p.block_unsupported_browsers = bool_arg(a, "blockUnsupportedBrowsers");
    p.extension_reenable_seconds = a.at("extensionReenableSeconds").get<std::uint32_t>();
    p.block_embedded_content = bool_arg(a, "blockEmbeddedContent");
    p.require_incognito_access = bool_arg(a, "requireIncognitoAccess");
    return gc::set_block_strictness_preferences(p);
  });

  // Networks.
  add(bodies, "capture_current_network_command", [](const json&) { return gc::capture_current_network(); });
  add(bodies, "list_captured_networks_command", [](const json&) { return gc::list_captured_networks(); });
  add(bodies, "get_connected_wifi_bssid_command", [](const json&) { return gc::get_connected_wifi(); });
  add(bodies, "list_known_wifi_networks_command", [](const json&) { return gc::list_known_wifi_networks(); });
  add(bodies, "suggest_network_nickname_command",
      [](const json& a) { return gc::suggest_network_nickname(bool_arg(a, "allowLocationRead")); });
  add(bodies, "get_network_identity_status_command",
      [](const json&) { return gc::get_network_identity_status(); });
  add(bodies, "request_network_permission_command",
      [](const json&) { return gc::request_network_permission(); });

  // Location and geofences.
  add(bodies, "get_current_location_command", [](const json&) { return gc::get_current_location(); });
  add(bodies, "get_geolocation_debug_command", [](const json&) { return gc::get_geolocation_debug(); });
  add(bodies, "seal_geofence_command", [](const json& a) {
    return gc::seal_geofence_definition(text_arg(a, "geofenceId"), text_arg(a, "plaintext"));
  });
  add(bodies, "unseal_geofence_command", [](const json& a) {
    return gc::unseal_geofence_definition(text_arg(a, "geofenceId"), text_arg(a, "sealedBlob"));
  });

  // Capabilities, sync, browsers.
  add(bodies, "get_daemon_capabilities_command", [](const json&) { return gc::get_daemon_capabilities(); });
  add(bodies, "get_daemon_connection_command", [](const json&) { return gc::get_daemon_connection(); });
  add(bodies, "get_sync_status_command", [](const json&) { return gc::get_sync_status(); });
  add(bodies, "get_cloud_sync_device_identity_command",
      [](const json&) { return gc::get_cloud_sync_device_identity(); });
  add(bodies, "set_cloud_sync_device_name_command",
      [](const json& a) { return gc::set_cloud_sync_device_name(text_arg(a, "deviceName")); });
  add(bodies, "get_browser_protection_status_command",
      [](const json&) { return gc::get_browser_protection_status(); });
  add(bodies, "get_site_icons_command",
      [](const json& a) { return gc::get_site_icons(list_arg(a, "hosts")); });
  add(bodies, "request_accessibility_permission_command",
      [](const json&) { return gc::request_accessibility_permission(); });

  // Vault enrollment.
  add(bodies, "list_vault_enrollments_command", [](const json&) { return gc::list_vault_enrollments(); });
  add(bodies, "vault_enrollment_state_command", [](const json&) { return gc::vault_enrollment_state(); });
  add(bodies, "reopen_vault_enrollment_command", [](const json&) { return gc::reopen_vault_enrollment(); });
  add(bodies, "approve_vault_enrollment_command",
      [](const json& a) { return gc::approve_vault_enrollment(text_arg(a, "deviceId")); });
  add(bodies, "deny_vault_enrollment_command",
      [](const json& a) { return gc::deny_vault_enrollment(text_arg(a, "deviceId")); });

  register_profile_commands(bodies, ctx);
  register_helper_commands(bodies);
  register_update_commands(bodies);
  register_diagnostics_commands(bodies, ctx);
  register_settings_commands(bodies, browser_commands::default_environment());
  // The synchronous commands, the developer test accounts and the companion, on this machine.
  system_commands::register_system_commands(bodies, system_commands::Services::of_this_system());
}

}  // namespace vantrel_ui_commands::uicmd
