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
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/service_manager/service_manager.h"
#include "shared/process_start/process_start.h"
#include "shared/types/telemetry/log.h"
#include "shared/types/telemetry/logging.h"
#include "ui/commands/account/account_commands.h"
#include "ui/commands/daemon_client/daemon_calls.h"
#include "ui/commands/daemon_client/tasks.h"
#include "ui/commands/diagnostics/diagnostics_bundle.h"
#include "ui/commands/dispatch/dispatch.h"
#include "ui/commands/dispatch/ui_telemetry.h"
#include "ui/commands/dispatch/uicmd.h"
#include "ui/commands/installer/exec_gate_activation.h"
#include "ui/commands/installer/linux_installer.h"
#include "ui/commands/oidc/refresh.h"
#include "ui/commands/oidc/sign_in_commands.h"
#include "ui/commands/profiles/youtube_channel.h"
#include "ui/commands/system/system_commands.h"
#include "ui/commands/updates/app_update.h"
#include "ui/shell/app_context.h"
#include "ui/shell/app_start.h"
#include "ui/shell/asset_table.h"
#include "ui/shell/client_storage.h"
#include "ui/shell/exec_gate_reactivation.h"
#include "ui/shell/log_facility.h"
#include "ui/shell/permissions.h"
#include "ui/shell/shell_ctx.h"
#include "ui/shell/startup_chores.h"
#include "ui/shell/window.h"

namespace {

bool has_flag(int argc, char** argv, std::string_view flag) {
  for (int i = 1; i < argc; ++i)
    if (flag == argv[i]) return true;
  return false;
}

namespace start = vantrel_ui_shell::app_start;
namespace gate = vantrel_ui_shell::exec_gate_reactivation;

// The exec-gate state of the daemon's capabilities, through the desktop application's daemon
// client: nothing when the answer carries no gate, an error when there is no answer.
asio::awaitable<vantrel_runtime::Result<gate::GateState>> daemon_gate_state() {
  auto answer = co_await vantrel_ui_commands::grpc_client::get_daemon_capabilities();
  if (!answer) co_return vantrel_runtime::fail(answer.error());
  const auto& exec_gate = (*answer)["execGate"];
  if (exec_gate.is_object() && exec_gate.contains("state") && exec_gate["state"].is_string())
    co_return gate::GateState(exec_gate["state"].get<std::string>());
  co_return gate::GateState();
}

// An approved state (which a daemon here does not report) is re-submitted; this system's submitter
// answers that there is no exec gate, which is logged.
void resubmit_to_absent_gate(const gate::GateState& state) {
  auto submitter = vantrel_ui_commands::exec_gate_activation::this_systems_submitter();
  vantrel_ui_commands::exec_gate_activation::reactivate_approved_exec_gate(*submitter, state);
}

asio::awaitable<void> reactivate_exec_gate(vantrel_runtime::Clock& clock) {
  co_await gate::run(clock, daemon_gate_state, resubmit_to_absent_gate);
}

}  // namespace

int main(int argc, char** argv) {
  // A copy started from a read-only mount puts itself into the user's install folder and starts
  // again from there (this process then ends); every other start goes on at once.
  (void)vantrel_ui_commands::app_update::run_from_the_install_folder_when_started_read_only(
      vantrel_ui_commands::app_update::ReadOnlyStart::of_this_process());
  // Before anything in the process reads it, and before any other thread exists.
  if (auto set = start::default_sync_endpoint(); !set) {
    std::fprintf(stderr, "vantrel: %s\n", set.error().message.c_str());
    return 1;
  }
  // The sign-in files where every process of the user looks for them, before anything reads them.
  if (auto adopted = vantrel_ui_shell::client_storage::adopt_moved_config_dir(); !adopted)
    std::fprintf(stderr, "vantrel: the configuration folder stays where XDG_CONFIG_HOME put it: %s\n",
                 adopted.error().message.c_str());
  // The version the application reports (telemetry, its diagnostics archive): the package facts'.
  const std::string app_version = vantrel_ui_shell::context_without_assets().package.version.text();
  vantrel_ui_shell::WindowOptions options;
  options.automation = has_flag(argc, argv, "--automation");
  if (start::dev_logging_enabled()) options.init_scripts.emplace_back(start::kDevTraceScript);

  namespace ui_telemetry = vantrel_ui_commands::ui_telemetry;
  vantrel_process_start::ProcessSpec spec;
  spec.component = std::string(ui_telemetry::kShellComponent);
  spec.version = app_version;
  spec.log_target = "app_lib";
  spec.failure_message = "desktop application exited with error";
  spec.stop_signals = {SIGTERM, SIGINT};
  // Error reports wait for the user's consent from before any telemetry starts.
  spec.before_logging = [] {
    vantrel_ui_commands::uicmd::gate_error_reports_on_consent();
    start::carry_page_trace_through_requests();
  };
  // The full stack when developer logging is on or traces or logs go to a collector on this
  // machine. Otherwise the shell keeps its own console and file log, which the diagnostics archive
  // packs, and starts error reports and the consent-gated diagnostics export; a log facility that
  // cannot be set up ends the start.
  spec.start_logging = []() -> vantrel_runtime::Result<void> {
    if (!ui_telemetry::shell_telemetry()) {
      vantrel_types::logging::init_with_component(ui_telemetry::kShellComponent);
      return {};
    }
    if (auto registered = vantrel_ui_shell::log_facility::register_log_facility(
            ui_telemetry::kShellComponent, vantrel_ui_shell::log_facility::app_log_dir());
        !registered)
      return vantrel_runtime::fail(registered.error().message);
    ui_telemetry::install_shell_export();
    return {};
  };

  return vantrel_process_start::run_process(spec, [&](vantrel_process_start::Process& process) {
    // SIGTERM and SIGINT end the window's loop; the shared teardown then aborts the tracked tasks
    // and flushes telemetry within its budget, and the process exits 0.
    // After a full removal the window ends as it does when closed, shutdown lines and all.
    vantrel_ui_commands::system_commands::set_window_quit([] { vantrel_ui_shell::WindowShell::quit(); });
    process.on_signal([](int) -> asio::awaitable<int> {
      VLOG_INFO("app_lib", "termination signal received; shutting down gracefully");
      vantrel_ui_commands::tasks::close_background_tasks();
      vantrel_ui_shell::WindowShell::quit();
      co_return 0;
    });
    // The window shell's context (identity, the window's declaration, the package facts, the
    // icon, the page permissions and the embedded page), built once on a thread of its own with a
    // large stack and moved into the shell.
    std::optional<vantrel_ui_shell::AppContext> app;
    auto built = start::run_on_stack(start::kContextStackBytes, [&app] {
      app = vantrel_ui_shell::run::inner();
      if (app->assets->resolve("/") == nullptr) throw std::runtime_error("the page is not embedded");
    });
    if (!built) {
      std::fprintf(stderr, "vantrel: the window-shell context failed during creation: %s\n",
                   built.error().message.c_str());
      process.request_stop(start::kContextFailureExit);
      return vantrel_runtime::Result<void>{};
    }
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
    // The sign-in's files live in the configuration folder; its session events reach the page.
    namespace oidc = vantrel_ui_commands::oidc;
    const oidc::App sign_in{
        vantrel_ui_shell::client_storage::default_config_dir, vantrel_ui_shell::shell_emitter(sink), {}};
    auto ctx = std::make_shared<vantrel_ui_shell::ShellCtx>(
        sink, vantrel_ui_shell::oidc_refresh(sign_in), vantrel_ui_shell::client_storage::default_config_dir);
    auto bodies = std::make_shared<vantrel_ui_commands::CommandBodies>();
    vantrel_ui_commands::uicmd::register_daemon_commands(*bodies, ctx, vantrel_ui_shell::shell_emitter(sink));
    oidc::register_sign_in_commands(*bodies, sign_in);
    vantrel_ui_commands::uicmd::register_account_commands(*bodies, ctx);
    vantrel_ui_commands::youtube_channel::register_channel_command(*bodies);
    auto diagnostics_inputs = vantrel_ui_commands::diagnostics::inputs_of_this_system(app_version);
    diagnostics_inputs.app_log_dir = vantrel_ui_shell::log_facility::app_log_dir();
    vantrel_ui_commands::diagnostics::remember(std::move(diagnostics_inputs));
    vantrel_ui_commands::diagnostics::register_export_diagnostics_command(
        *bodies, ctx, vantrel_ui_commands::diagnostics::env_of_this_system());
    oidc::spawn_session_keepalive(sign_in);
    vantrel_ui_commands::Dispatcher dispatcher(process.runtime().executor(), bodies);
    {
      vantrel_ui_shell::WindowShell shell(dispatcher, std::move(*app), options);
      sink->attach([emitter = shell.emitter()](std::string_view event, nlohmann::ordered_json payload) {
        emitter->emit(event, std::move(payload));
      });
      // Once the window exists: the configuration folder's layout version (never fatal).
      vantrel_ui_shell::client_storage::check(vantrel_ui_shell::client_storage::default_config_dir,
                                              std::cerr);
      // The daemon reads the display from its service manager's environment: hand it this
      // session's. No user manager (a session without systemd) is not the user's concern.
      try {
        std::thread([] {
          namespace sm = vantrel_platform::service_manager;
          sm::Systemctl units(sm::Scope::User);
          if (auto r = sm::import_display_environment(units); !r)
            VLOG_DEBUG("app_lib", "the display was not handed to the user's service manager",
                       {"error", r.error().message});
        }).detach();
      } catch (const std::system_error&) {
        VLOG_DEBUG("app_lib", "the display was not handed to the user's service manager: no thread");
      }
      if (auto chores = vantrel_ui_shell::startup_chores::start_detached(
              vantrel_ui_shell::startup_chores::system_chores(
                  [] {
                    return vantrel_ui_commands::daemon_installer::on_this_system()
                        ->refresh_stale_standard_copy();
                  },
                  [] {
                    return vantrel_ui_commands::daemon_installer::on_this_system()
                        ->install_standard_tier_on_first_start();
                  },
                  [](const std::filesystem::path& carried) {
                    return vantrel_ui_commands::daemon_installer::is_system_installation(carried);
                  }));
          !chores) {
        VLOG_ERROR("app_lib", chores.error().message);
        process.request_stop(1);
        return vantrel_runtime::Result<void>{};
      }
      process.tasks().spawn("exec-gate-reactivation", reactivate_exec_gate(process.clock()));
      // A signal that came before the step above was installed only asked for the stop.
      if (!process.stop_token().stop_requested()) shell.run();
      sink->detach();
    }
    // No watcher outlives the window: abort them all and give them a moment to unwind.
    vantrel_ui_commands::tasks::close_background_tasks();
    vantrel_ui_commands::tasks::wait_background_idle(std::chrono::seconds(2));
    process.request_stop(0);
    return vantrel_runtime::Result<void>{};
  });
}
