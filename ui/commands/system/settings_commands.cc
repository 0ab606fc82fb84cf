// The browser and system settings commands: the browsers of this machine, a browser's add-on page,
// the add-on in private windows, and the desktop's location page.
#include "ui/commands/dispatch/uicmd.h"
#include "ui/commands/system/browser_commands.h"

namespace vantrel_ui_commands::uicmd {
namespace {

namespace bc = browser_commands;
using nlohmann::json;

template <class Value>
Answer answer_of(grpc_client::Outcome<Value> outcome) {
  if (!outcome) return Answer::error(std::move(outcome.error()));
  return Answer::success(std::move(*outcome));
}

// Null on success.
Answer answer_of(grpc_client::Outcome<void> outcome) {
  if (!outcome) return Answer::error(std::move(outcome.error()));
  return Answer::success();
}

}  // namespace

void register_settings_commands(CommandBodies& bodies, std::shared_ptr<bc::Environment> env) {
  // Its own span, "shell.list_detected_browsers", with the browser count.
  (void)bodies.add_spawned("list_detected_browsers_command", [env](CallContext) -> asio::awaitable<Answer> {
    co_return answer_of(co_await bc::list_detected_browsers(*env));
  });
  (void)bodies.add_spawned("open_addon_page_command", [env](CallContext call) -> asio::awaitable<Answer> {
    co_return answer_of(
        co_await bc::open_addon_page_answer(*env, call.args.at("bundleId").get<std::string>()));
  });
  (void)bodies.add_spawned(
      "allow_private_windows_command", [env](CallContext call) -> asio::awaitable<Answer> {
        co_return answer_of(
            co_await bc::allow_private_windows_answer(*env, call.args.at("bundleId").get<std::string>()));
      });
  // The desktop's location page, where the user lets GeoClue tell the location agent where this
  // computer is.
  (void)bodies.add_spawned("open_location_settings_command", [env](CallContext) -> asio::awaitable<Answer> {
    co_return answer_of(co_await bc::open_location_settings(*env));
  });
}

}  // namespace vantrel_ui_commands::uicmd
