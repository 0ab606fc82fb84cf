// The companion commands: one bridge exchange each, run on the blocking pool (an exchange with a
// real companion waits for its answer), turned into the page's small answers. A response whose
// `ok` is false is an answer, not a failure.
#include "shared/runtime/runtime.h"
#include "ui/commands/daemon_client/tasks.h"
#include "ui/commands/system/system_commands.h"

namespace vantrel_ui_commands::system_commands {
namespace {

namespace cb = companion_bridge;
using nlohmann::json;
using Bridge = std::shared_ptr<cb::CompanionBridge>;

asio::awaitable<vantrel_runtime::Result<cb::BridgeResponse>> exchange(Bridge bridge, std::string command,
                                                                      std::optional<std::string> profile_id,
                                                                      std::optional<bool> whitelist_mode) {
  auto job = [bridge, command, profile_id, whitelist_mode] {
    return bridge->send_command(command, profile_id, whitelist_mode);
  };
  co_return co_await vantrel_runtime::spawn_blocking(tasks::runtime().blocking, std::move(job));
}

using Shape = std::function<nlohmann::ordered_json(const cb::BridgeResponse&)>;

void add(CommandBodies& bodies, std::string_view name, Bridge bridge, std::string bridge_command,
         bool with_profile, bool with_whitelist, Shape shape) {
  auto op = [bridge = std::move(bridge), bridge_command = std::move(bridge_command), with_profile,
             with_whitelist, shape = std::move(shape)](CallContext call) -> asio::awaitable<Answer> {
    std::optional<std::string> profile_id;
    if (with_profile) profile_id = call.args.at("profileId").get<std::string>();
    std::optional<bool> whitelist;
    if (with_whitelist) whitelist = call.args.at("whitelistMode").get<bool>();
    auto response = co_await exchange(bridge, bridge_command, profile_id, whitelist);
    if (!response) co_return Answer::error(std::move(response.error().message));
    co_return Answer::success(shape(*response));
  };
  (void)bodies.add_spawned(name, std::move(op));
}

}  // namespace

void register_companion_commands(CommandBodies& bodies, Bridge bridge) {
  add(bodies, "get_vantrel_daemon_app_shield_selection_status_command", bridge, "getAppShieldSelectionStatus",
      true, false, cb::selection_payload);
  add(bodies, "open_vantrel_daemon_app_picker_command", bridge, "openAppPicker", true, true,
      [](const cb::BridgeResponse& r) { return nlohmann::ordered_json(cb::app_picker_answer(r)); });
  add(bodies, "open_vantrel_daemon_web_picker_command", bridge, "openWebPicker", true, false,
      [](const cb::BridgeResponse& r) { return nlohmann::ordered_json(cb::web_picker_answer(r)); });
  add(bodies, "query_vantrel_daemon_bridge_status_command", bridge, "queryStatus", false, false,
      cb::status_payload);
  add(bodies, "request_vantrel_daemon_screen_time_command", bridge, "requestScreenTime", false, false,
      [](const cb::BridgeResponse& r) { return nlohmann::ordered_json(r.ok); });
}

}  // namespace vantrel_ui_commands::system_commands
