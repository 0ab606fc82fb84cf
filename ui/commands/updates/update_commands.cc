// The page's update check: the feed, and for a user's own install the verified download, on the
// blocking pool (the download alone may take minutes); and the restart into an installed update.
#include <unistd.h>

#include <cstdio>
#include <exception>

#include "shared/types/telemetry/logging.h"
#include "ui/commands/daemon_client/tasks.h"
#include "ui/commands/dispatch/ui_telemetry.h"
#include "ui/commands/dispatch/uicmd.h"
#include "ui/commands/updates/app_update.h"

namespace vantrel_ui_commands::uicmd {

void register_update_commands(CommandBodies& bodies) {
  // Noted now: once an update has been swapped in, the running executable's folder holds the new one.
  (void)app_update::where_this_app_runs_from();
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
  (void)bodies.add_at_once("restart_into_update_command", [](const CallContext&) {
    auto r = app_update::restart_into_the_installed_version(app_update::where_this_app_runs_from(), [] {
      std::fflush(nullptr);
      ::_exit(0);
    });
    if (!r) return Answer::error(std::move(r.error().message));
    return Answer::success(nullptr);
  });
}

}  // namespace vantrel_ui_commands::uicmd
