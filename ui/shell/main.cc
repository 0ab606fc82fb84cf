// vantrel: the desktop application. Opens the main window with the embedded page and routes the
// page's calls into the command dispatch; without a display it says so and ends cleanly.
//
//   vantrel [--automation]
//
// --automation turns on WebKit's automation mode so WebKitWebDriver can drive the window; nothing
// else changes in that mode.
#include <gtk/gtk.h>

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string_view>

#include "shared/process_start/process_start.h"
#include "ui/commands/dispatch.h"
#include "ui/commands/tasks.h"
#include "ui/commands/uicmd.h"
#include "ui/shell/client_storage.h"
#include "ui/shell/shell_ctx.h"
#include "ui/shell/window.h"

namespace {

bool has_flag(int argc, char** argv, std::string_view flag) {
  for (int i = 1; i < argc; ++i)
    if (flag == argv[i]) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  vantrel_ui_shell::WindowOptions options;
  options.automation = has_flag(argc, argv, "--automation");

  vantrel_process_start::ProcessSpec spec;
  spec.component = "ui";
  spec.version = "1.0.2";
  spec.log_target = "app_lib";
  spec.failure_message = "desktop application exited with error";
  spec.stop_signals = {SIGTERM, SIGINT};

  return vantrel_process_start::run_process(spec, [&](vantrel_process_start::Process& process) {
    // SIGTERM and SIGINT end the window's loop; the shared teardown then aborts the tracked tasks
    // and flushes telemetry within its budget, and the process exits 0.
    process.on_signal([](int) -> asio::awaitable<int> {
      vantrel_ui_commands::tasks::abort_background_tasks();
      vantrel_ui_shell::WindowShell::quit();
      co_return 0;
    });
    if (!gtk_init_check(&argc, &argv)) {
      std::fprintf(
          stderr,
          "vantrel: no display available (set DISPLAY or WAYLAND_DISPLAY); the window is not opened\n");
      process.request_stop(0);
      return vantrel_runtime::Result<void>{};
    }
    // The command library's tasks run on the process's runtime, and its daemon-backed bodies reach
    // the page through the window's main loop once the window exists.
    vantrel_ui_commands::tasks::install_runtime(
        {process.runtime().executor(), process.runtime().blocking_executor()});
    auto sink = std::make_shared<vantrel_ui_shell::MainThreadSink>();
    auto ctx = std::make_shared<vantrel_ui_shell::ShellCtx>(
        sink, vantrel_ui_shell::signed_out_refresh(), vantrel_ui_shell::client_storage::default_config_dir);
    auto bodies = std::make_shared<vantrel_ui_commands::CommandBodies>();
    vantrel_ui_commands::uicmd::register_daemon_commands(*bodies, ctx, vantrel_ui_shell::shell_emitter(sink));
    vantrel_ui_commands::Dispatcher dispatcher(process.runtime().executor(), bodies);
    {
      vantrel_ui_shell::WindowShell shell(dispatcher, options);
      sink->attach([emitter = shell.emitter()](std::string_view event, nlohmann::json payload) {
        emitter->emit(event, std::move(payload));
      });
      // Once the window exists: the configuration folder's layout version (never fatal).
      vantrel_ui_shell::client_storage::check(vantrel_ui_shell::client_storage::default_config_dir,
                                              std::cerr);
      shell.run();
      sink->detach();
    }
    // No watcher outlives the window: abort them all and give them a moment to unwind.
    vantrel_ui_commands::tasks::abort_background_tasks();
    vantrel_ui_commands::tasks::wait_background_idle(std::chrono::seconds(2));
    process.request_stop(0);
    return vantrel_runtime::Result<void>{};
  });
}
