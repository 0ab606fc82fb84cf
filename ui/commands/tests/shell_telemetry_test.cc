// How much telemetry the desktop shell starts, decided from its environment.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ui/commands/dispatch/ui_telemetry.h"

namespace {

namespace ui_telemetry = vantrel_ui_commands::ui_telemetry;
using Vars = vantrel_types::telemetry::config::Vars;
using Env = std::map<std::string, std::string>;

Vars vars_of(Env env) {
  return Vars{[env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  }};
}

std::string text(const std::optional<bool>& mode) {
  if (!mode) return "full stack";
  return *mode ? "own log, error reports" : "own log";
}

TEST(ShellTelemetry, TheEnvironmentDecidesBetweenTheFullStackAndTheShellsOwnLog) {
  constexpr const char* kFull = "full stack";
  constexpr const char* kReports = "own log, error reports";
  constexpr const char* kPlain = "own log";
  struct Case {
    const char* name;
    Env env;
    bool dev_logging;
    const char* builtin_token;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"nothing set, no built-in token", {}, false, "", kPlain},
      {"nothing set, a built-in token", {}, false, "phc_builtin", kReports},
      {"a blank built-in token", {}, false, " \t", kPlain},
      {"developer logging", {}, true, "", kFull},
      {"developer logging with exporters off", {{"VANTREL_OTEL", "0"}}, true, "", kFull},
      {"a developer folder gives the local collector",
       {{"VANTREL_DEV_LOG_DIR", "/tmp/dev"}},
       false,
       "",
       kFull},
      {"a local collector", {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:4318///"}}, false, "", kFull},
      {"an off-box collector is refused",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "https://collector.example"}},
       false,
       "phc_builtin",
       kReports},
      {"an off-box trace endpoint beside a local log endpoint",
       {{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "https://collector.example/v1/traces"},
        {"OTEL_EXPORTER_OTLP_LOGS_ENDPOINT", "http://localhost:4318/v1/logs"}},
       false,
       "",
       kFull},
      {"exporters off",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:4318"}, {"VANTREL_OTEL", "0"}},
       false,
       "phc_builtin",
       kReports},
      {"exporters off only for exactly 0",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:4318"}, {"VANTREL_OTEL", "false"}},
       false,
       "",
       kFull},
      {"the SDK disabled turns error reports off too",
       {{"OTEL_SDK_DISABLED", "TRUE"}, {"OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:4318"}},
       false,
       "phc_builtin",
       kPlain},
      {"both exporters none",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:4318"},
        {"OTEL_TRACES_EXPORTER", "None"},
        {"OTEL_LOGS_EXPORTER", "NONE"}},
       false,
       "",
       kPlain},
      {"traces none, logs to the local collector",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:4318"}, {"OTEL_TRACES_EXPORTER", "none"}},
       false,
       "",
       kFull},
      {"an off-box analytics override",
       {{"VANTREL_POSTHOG_HOST", "https://eu.ingest.example/"}, {"VANTREL_POSTHOG_PROJECT_TOKEN", "phc_env"}},
       false,
       "",
       kReports},
      {"a local analytics override",
       {{"VANTREL_POSTHOG_HOST", "http://127.0.0.1:8000/"}, {"VANTREL_POSTHOG_PROJECT_TOKEN", "phc_env"}},
       false,
       "",
       kFull},
      {"an analytics host without its token",
       {{"VANTREL_POSTHOG_HOST", "http://127.0.0.1:8000"}},
       false,
       "",
       kPlain},
      {"error reports turned off", {{"VANTREL_ERROR_REPORTS", "0"}}, false, "phc_builtin", kPlain},
      {"error reports off only for exactly 0",
       {{"VANTREL_ERROR_REPORTS", "no"}},
       false,
       "phc_builtin",
       kReports},
      {"an error-report address without any token",
       {{"VANTREL_ERROR_REPORTS_URL", "https://r.example/e/"}},
       false,
       "",
       kPlain},
      {"an error-report address with the built-in token",
       {{"VANTREL_ERROR_REPORTS_URL", "https://r.example/e/"}},
       false,
       "phc_builtin",
       kReports},
      {"an error-report address with a token of the environment",
       {{"VANTREL_ERROR_REPORTS_URL", "https://r.example/e/"}, {"VANTREL_POSTHOG_PROJECT_TOKEN", "phc_env"}},
       false,
       "",
       kReports},
      {"blank values count as unset",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "  "}, {"VANTREL_DEV_LOG_DIR", ""}},
       false,
       "",
       kPlain},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text(ui_telemetry::shell_telemetry_with(vars_of(c.env), c.dev_logging, c.builtin_token)),
              c.expected)
        << c.name;
}

}  // namespace
