// The page's update check: the feed, and for a user's own install the verified download, on the
// blocking pool (the download alone may take minutes).
#include <exception>

#include "shared/types/telemetry/logging.h"
#include "ui/commands/app_update.h"
#include "ui/commands/tasks.h"
#include "ui/commands/ui_telemetry.h"
#include "ui/commands/uicmd.h"

namespace vantrel_ui_commands::uicmd {

void register_update_commands(CommandBodies& bodies) {
  (void)bodies.add_spawned("check_for_update_command", [](CallContext) -> asio::awaitable<Answer> {
    auto job = [] { return app_update::check_and_install(app_update::Deps::of_this_system()).to_json(); };
    try {
      auto answer = co_await ui_telemetry::spawn_blocking_in(vantrel_types::logging::SpanHandle::current(),
                                                             tasks::runtime().blocking, std::move(job));
      co_return Answer::success(std::move(answer));
    } catch (const std::exception& e) {
      co_return Answer::error(std::string("update check failed: ") + e.what());
    }
  });
}

}  // namespace vantrel_ui_commands::uicmd
