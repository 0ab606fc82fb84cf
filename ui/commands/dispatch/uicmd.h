// The command bodies of the library: what the page's daemon-backed commands do, registered into
// the dispatch table under the table's names. Every body runs in a span "shell.<command>"; an error
// text marks that span failed and reaches the page unchanged.
#pragma once

#include <asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "shared/types/telemetry/log.h"
#include "ui/commands/daemon_client/uictx.h"
#include "ui/commands/dispatch/dispatch.h"

namespace vantrel_ui_commands::browser_commands {
struct Environment;
}

namespace vantrel_ui_commands::uicmd {

// The page's trace id when it is exactly 16 characters of 0-9 and a-f; anything else is dropped.
std::optional<std::string> validated_ui_trace_id(const nlohmann::json& args);

// start_watch_activation_command: ensure_session, then restart the profile's watch.
asio::awaitable<grpc_client::Outcome<void>> start_watch_activation(uictx::UiCtx& ctx, std::string profile_id);
// resync_vantrel_jwt_to_vantrel_daemon_command: empty the push cache, then ensure_session.
asio::awaitable<grpc_client::Outcome<void>> resync_vantrel_jwt_to_vantrel_daemon(uictx::UiCtx& ctx);

using Body = std::function<asio::awaitable<grpc_client::Outcome<nlohmann::json>>(const nlohmann::json& args)>;
// A body whose answer keeps its objects' key order (the page's records in their field order).
using OrderedBody =
    std::function<asio::awaitable<grpc_client::Outcome<nlohmann::ordered_json>>(const nlohmann::json& args)>;
// The fields a command span declares beside "otel.status_code", in this order, and the values the
// page's arguments give at creation (the others stay empty until the body records them).
struct SpanFields {
  std::vector<std::string> declared;
  std::function<void(const vantrel_types::logging::SpanHandle& span, const nlohmann::json& args)> at_creation;
  // The argument error of a record argument that does not decode (the page's profile, unlock data,
  // plan): given before any span is opened, as for the arguments the command table checks, so the
  // body never runs.
  std::function<std::optional<std::string>(const nlohmann::json& args)> refuse_args;
};
// Registers `body` under `name`, run in its command span: "shell." followed by the command's name
// without its "_command" ending ("shell.get_profile"), which an error text marks failed. A span
// that declares "trace_id" continues the page's trace ("vnTraceId") when it is valid.
void add_traced(CommandBodies& bodies, std::string_view name, Body body, SpanFields fields = {});
void add_traced(CommandBodies& bodies, std::string_view name, OrderedBody body, SpanFields fields = {});
// Records `field` on the current span when that span declares it; a span that does not is left as
// it is.
void record_declared(const vantrel_types::logging::Field& field);

// The profile half: profiles, switching and sessions, block lists, unlocking and unlock attempts,
// breaks and restock, usage statistics, synced devices.
void register_profile_commands(CommandBodies& bodies, std::shared_ptr<uictx::UiCtx> ctx);

// The helpers: installed applications and icons, the exec gate (absent here).
void register_helper_commands(CommandBodies& bodies);

// The update check (check_for_update_command).
void register_update_commands(CommandBodies& bodies);

// Diagnostics and telemetry consent: the markers and destination files, written on the blocking
// pool. `record_*` take the resolved path (none: no home folder) and give the page's texts.
asio::awaitable<grpc_client::Outcome<void>> record_error_reports_consent(
    std::optional<std::filesystem::path> marker, bool granted);
asio::awaitable<grpc_client::Outcome<void>> record_diagnostics_consent(
    std::optional<std::filesystem::path> marker, bool granted);
asio::awaitable<grpc_client::Outcome<void>> record_error_reports_destination(
    std::optional<std::filesystem::path> path, std::string choice);
// Error-report file first; its failure leaves the diagnostics file as it was.
asio::awaitable<grpc_client::Outcome<void>> record_destinations(
    std::optional<std::filesystem::path> error_reports_file,
    std::optional<std::filesystem::path> diagnostics_file, std::string destination);
bool error_reports_consent();
// True when this process has a diagnostics exporter (traces or logs) installed behind a gate.
bool diagnostics_can_export();
asio::awaitable<grpc_client::Outcome<void>> set_error_reports_consent(bool granted);
// False (nothing written) without a home folder; else diagnostics_can_export().
asio::awaitable<grpc_client::Outcome<bool>> set_diagnostics_consent(bool granted);
asio::awaitable<grpc_client::Outcome<void>> set_error_reports_destination(std::string destination);
// Start-up, before logging starts: error reports only with the user's consent (and the crash
// hook installed), and diagnostics export behind the diagnostics consent marker.
void gate_error_reports_on_consent();
void install_diagnostics_gate();
// The diagnostics consent and destination commands, the page's spans and the logs button.
void register_diagnostics_commands(CommandBodies& bodies, std::shared_ptr<uictx::UiCtx> ctx);
// The browser and system settings: the detected browsers, add-on pages, the add-on in private
// windows, the desktop's location page. `env` is what they use of the machine.
void register_settings_commands(CommandBodies& bodies, std::shared_ptr<browser_commands::Environment> env);

// Registers every body this library has built. `ctx` is shared by all command bodies; `emitter`
// is the shell's emitter for the watchers the page starts.
void register_daemon_commands(CommandBodies& bodies, std::shared_ptr<uictx::UiCtx> ctx,
                              std::shared_ptr<uictx::UiEmitter> emitter);

}  // namespace vantrel_ui_commands::uicmd
