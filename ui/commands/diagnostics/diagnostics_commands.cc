// The page's privacy and diagnostics controls: consent to error reports and to diagnostics, where
// error reports go, the page's own timing spans, and the button that sends the logs. Marker and
// destination files are written on the runtime's blocking pool, never on the command's task.
//
// Nothing here logs or puts on a span what the page sent beyond the span's name, its outcome and the
// destination word: an error text of the page's span reaches only the developer log.
#include <exception>
#include <filesystem>

#include "shared/daemon_shared/consent.h"
#include "shared/runtime/runtime.h"
#include "shared/runtime/strict_json.h"
#include "shared/types/telemetry/diagnostics.h"
#include "shared/types/telemetry/errors.h"
#include "shared/types/telemetry/log.h"
#include "shared/types/telemetry/logging.h"
#include "shared/types/telemetry/logs.h"
#include "shared/types/telemetry/otel.h"
#include "shared/types/telemetry/reports_and_diagnostics.h"
#include "ui/commands/daemon_client/tasks.h"
#include "ui/commands/dispatch/ui_telemetry.h"
#include "ui/commands/dispatch/uicmd.h"

namespace vantrel_ui_commands::uicmd {
namespace {

namespace fs = std::filesystem;
namespace gc = grpc_client;
namespace consent = vantrel_daemon_shared::consent;
namespace error_consent = vantrel_daemon_shared::error_reports_consent;
namespace diagnostics_consent = vantrel_daemon_shared::diagnostics_consent;
namespace logging = vantrel_types::logging;
using nlohmann::json;
constexpr std::string_view kTarget = "vantrel_ui_commands::uicmd";

// The outcome of one file write on the blocking pool: done, failed with the I/O text, or lost (the
// blocking task threw or was cancelled).
struct Written {
  bool lost = false;
  vantrel_runtime::Result<void> result;
};

template <class F>
asio::awaitable<Written> write_blocking(F write) {
  try {
    auto result = co_await ui_telemetry::spawn_blocking_in(logging::SpanHandle::current(),
                                                           tasks::runtime().blocking, std::move(write));
    co_return Written{false, std::move(result)};
  } catch (const std::exception&) {
    co_return Written{true, {}};
  }
}

// The shared steps of both consent markers (the warning's text differs).
asio::awaitable<gc::Outcome<void>> record_consent(std::optional<fs::path> marker, bool granted,
                                                  std::string_view warning) {
  if (!marker) co_return std::unexpected(std::string("no home directory to keep the answer in"));
  auto write = [path = *marker, granted] { return error_consent::record(path, granted); };
  auto written = co_await write_blocking(std::move(write));
  if (written.lost) co_return std::unexpected(std::string("the answer could not be recorded"));
  if (!written.result) {
    const auto& error = written.result.error().message;
    VLOG_WARN(kTarget, warning, {"granted", granted}, {"error", error});
    co_return std::unexpected("the answer could not be recorded: " + error);
  }
  co_return gc::Outcome<void>{};
}

std::string_view destination_label(consent::Destination d) {
  switch (d) {
    case consent::Destination::Production:
      return "production";
    case consent::Destination::Local:
      return "local";
    case consent::Destination::Off:
      return "off";
  }
  return "production";
}

std::optional<consent::Destination> parse_destination(std::string_view word) {
  if (word == "production") return consent::Destination::Production;
  if (word == "local") return consent::Destination::Local;
  if (word == "off") return consent::Destination::Off;
  return std::nullopt;
}

ui_telemetry::UiSpan ui_span_of(const json& a, const char* name_key) {
  ui_telemetry::UiSpan span;
  span.name = a.at(name_key).get<std::string>();
  if (auto it = a.find("startUnixMs"); it != a.end()) span.start_unix_ms = it->get<double>();
  span.duration_ms = a.at("durMs").get<double>();
  span.trace_id = a.at("traceId").get<std::string>();
  span.ok = a.at("ok").get<bool>();
  if (auto it = a.find("err"); it != a.end()) span.error = it->get<std::string>();
  if (auto it = a.find("trigger"); it != a.end()) span.trigger = it->get<std::string>();
  return span;
}

// Runs `body` and answers null or its error text, with no span of the command's own.
template <class F>
void add_direct(CommandBodies& bodies, std::string_view name, F body) {
  (void)bodies.add_spawned(name, [body = std::move(body)](CallContext call) -> asio::awaitable<Answer> {
    auto result = co_await body(call.args);
    if (!result) co_return Answer::error(std::move(result.error()));
    co_return Answer::success(std::move(*result));
  });
}

}  // namespace

asio::awaitable<gc::Outcome<void>> record_error_reports_consent(std::optional<std::filesystem::path> marker,
                                                                bool granted) {
  co_return co_await record_consent(std::move(marker), granted,
                                    "error reports: the consent marker could not be written");
}

asio::awaitable<gc::Outcome<void>> record_diagnostics_consent(std::optional<std::filesystem::path> marker,
                                                              bool granted) {
  co_return co_await record_consent(std::move(marker), granted,
                                    "diagnostics: the consent marker could not be written");
}

asio::awaitable<gc::Outcome<void>> record_error_reports_destination(std::optional<std::filesystem::path> path,
                                                                    std::string choice) {
  auto destination = parse_destination(choice);
  if (!destination)
    co_return std::unexpected(vantrel_runtime::debug_quote(choice) +
                              " is not an error-report destination: production, local or off");
  if (!path) co_return std::unexpected(std::string("no home directory to keep the choice in"));
  auto write = [file = *path, d = *destination] { return error_consent::record_destination(file, d); };
  auto written = co_await write_blocking(std::move(write));
  if (written.lost) co_return std::unexpected(std::string("the choice could not be recorded"));
  if (!written.result) {
    const auto& error = written.result.error().message;
    VLOG_WARN(kTarget, "error reports: the destination could not be written",
              {"destination", destination_label(*destination)}, {"error", error});
    co_return std::unexpected("the choice could not be recorded: " + error);
  }
  co_return gc::Outcome<void>{};
}

asio::awaitable<gc::Outcome<void>> record_destinations(
    std::optional<std::filesystem::path> error_reports_file,
    std::optional<std::filesystem::path> diagnostics_file, std::string destination) {
  auto first = co_await record_error_reports_destination(std::move(error_reports_file), destination);
  if (!first) co_return first;
  co_return co_await record_error_reports_destination(std::move(diagnostics_file), std::move(destination));
}

bool error_reports_consent() {
  auto marker = error_consent::marker_path();
  return marker && error_consent::is_granted(*marker);
}

bool diagnostics_can_export() {
  return vantrel_types::logging::diagnostics_export_installed();
}

asio::awaitable<gc::Outcome<void>> set_error_reports_consent(bool granted) {
  co_return co_await record_error_reports_consent(error_consent::marker_path(), granted);
}

asio::awaitable<gc::Outcome<bool>> set_diagnostics_consent(bool granted) {
  auto marker = diagnostics_consent::marker_path();
  if (!marker) co_return false;
  auto recorded = co_await record_diagnostics_consent(std::move(marker), granted);
  if (!recorded) co_return std::unexpected(std::move(recorded.error()));
  co_return diagnostics_can_export();
}

asio::awaitable<gc::Outcome<void>> set_error_reports_destination(std::string destination) {
  co_return co_await record_destinations(error_consent::destination_path(),
                                         diagnostics_consent::destination_path(), std::move(destination));
}

asio::awaitable<gc::Outcome<json>> send_diagnostics(uictx::UiCtx& ctx) {
  // The library alone has no archive, upload or saved copy: the window shell registers the body of
  // ui/commands/diagnostics/diagnostics_bundle.h in place of this one. Without it the command answers with
  // the text for missing inputs and never claims an archive it did not write.
  (void)co_await ctx.auth_jwt_if_signed_in();
  co_return std::unexpected(std::string("this build has no Downloads folder to save the logs to"));
}

void gate_error_reports_on_consent() {
  // No home folder: an empty path, so no consent is ever found.
  vantrel_types::telemetry::errors::set_gate(error_consent::marker_path().value_or(fs::path()));
  vantrel_types::telemetry::errors::install_panic_hook();
}

void install_diagnostics_gate() {
  namespace diagnostics = vantrel_types::telemetry::diagnostics;
  auto marker = diagnostics_consent::marker_path();
  diagnostics::set_gate(marker ? diagnostics::DiagnosticsGate::marker(*marker)
                               : diagnostics::DiagnosticsGate::none());
}

void register_diagnostics_commands(CommandBodies& bodies, std::shared_ptr<uictx::UiCtx> ctx) {
  (void)bodies.add_at_once("error_reports_consent_command",
                           [](const CallContext&) { return Answer::success(error_reports_consent()); });
  add_direct(bodies, "set_error_reports_consent_command",
             [](const json& a) -> asio::awaitable<gc::Outcome<json>> {
               auto done = co_await set_error_reports_consent(a.at("granted").get<bool>());
               if (!done) co_return std::unexpected(std::move(done.error()));
               co_return json(nullptr);
             });
  add_direct(bodies, "set_diagnostics_consent_command",
             [](const json& a) -> asio::awaitable<gc::Outcome<json>> {
               auto answer = co_await set_diagnostics_consent(a.at("granted").get<bool>());
               if (!answer) co_return std::unexpected(std::move(answer.error()));
               co_return json(*answer);
             });
  add_direct(bodies, "set_error_reports_destination_command",
             [](const json& a) -> asio::awaitable<gc::Outcome<json>> {
               auto done = co_await set_error_reports_destination(a.at("destination").get<std::string>());
               if (!done) co_return std::unexpected(std::move(done.error()));
               co_return json(nullptr);
             });
  add_direct(bodies, "export_ui_span_command", [](const json& a) -> asio::awaitable<gc::Outcome<json>> {
    ui_telemetry::export_ui_span_triggered(ui_span_of(a, "command"));
    co_return json(nullptr);
  });
  add_direct(bodies, "dev_trace_ui_span_command", [](const json& a) -> asio::awaitable<gc::Outcome<json>> {
    ui_telemetry::dev_trace_ui_span_triggered(logging::dev_logging_enabled(), ui_span_of(a, "spanName"));
    co_return json(nullptr);
  });
  // The operation's own span, "shell.send_diagnostics", with the traced failure rule.
  (void)bodies.add_spawned("export_diagnostics_command", [ctx](CallContext) -> asio::awaitable<Answer> {
    auto span = logging::SpanHandle::create(logging::Level::Info, kTarget, "shell.send_diagnostics",
                                            {logging::Field::empty("otel.status_code")});
    auto result = co_await ui_telemetry::in_span(span, send_diagnostics(*ctx));
    if (!result) {
      vantrel_types::telemetry::otel::mark_error(span, result.error());
      co_return Answer::error(std::move(result.error()));
    }
    co_return Answer::success(std::move(*result));
  });
}

}  // namespace vantrel_ui_commands::uicmd
