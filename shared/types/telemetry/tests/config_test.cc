#include "shared/types/telemetry/config.h"

#include <gtest/gtest.h>

#include <map>

namespace vantrel_types::telemetry::config {
namespace {

Vars vars_of(std::map<std::string, std::string> m) {
  return Vars{[m = std::move(m)](std::string_view k) -> std::optional<std::string> {
    auto it = m.find(std::string(k));
    if (it == m.end()) return std::nullopt;
    return it->second;
  }};
}

const auto kMarker = diagnostics::DiagnosticsGate::marker("/tmp/vt-none/diagnostics-consent");
const auto kNoGate = diagnostics::DiagnosticsGate::none();
constexpr const char* kToken = "phc_abcdefghijklmnopqrstuvwxyz";

TelemetryConfig cfg(std::map<std::string, std::string> env,
                    const diagnostics::DiagnosticsGate& gate = kNoGate, std::string_view builtin = "",
                    std::string_view component = "daemon") {
  return TelemetryConfig::for_component_with(component, vars_of(std::move(env)), gate, builtin,
                                             "https://ingest.example");
}

TEST(Config, NothingConfiguredMeansNoExport) {
  auto c = cfg({});
  EXPECT_FALSE(c.export_);
  EXPECT_FALSE(c.logs);
  EXPECT_FALSE(c.errors);
  auto with_builtin = cfg({}, kNoGate, kToken);
  ASSERT_TRUE(with_builtin.errors);
  EXPECT_EQ(with_builtin.errors->url, "https://ingest.example/i/v0/e/");
  EXPECT_TRUE(with_builtin.errors->builtin_credential);
  EXPECT_EQ(with_builtin.errors->environment, "production");
}

TEST(Config, DevLogDirSendsTracesToTheLocalCollector) {
  auto c = cfg({{"VANTREL_DEV_LOG_DIR", "/tmp/x"}});
  ASSERT_TRUE(c.export_);
  EXPECT_EQ(c.export_->endpoint, "http://127.0.0.1:4318/v1/traces");
  EXPECT_EQ(c.export_->ratio, 1.0);
  EXPECT_EQ(c.export_->schedule_delay, std::chrono::milliseconds(500));
  EXPECT_EQ(c.export_->environment, "development");
  EXPECT_FALSE(c.export_->strict);
  EXPECT_FALSE(c.logs);
}

TEST(Config, BaseEndpointLosesTrailingSlashes) {
  auto c = cfg({{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:4318///"}});
  ASSERT_TRUE(c.export_ && c.logs);
  EXPECT_EQ(c.export_->endpoint, "http://127.0.0.1:4318/v1/traces");
  EXPECT_EQ(c.logs->endpoint, "http://127.0.0.1:4318/v1/logs");
  EXPECT_EQ(c.logs->filter, "warn,vantrel=info");
}

TEST(Config, OffMachineNeedsAGateUnlessServer) {
  std::map<std::string, std::string> env{{"OTEL_EXPORTER_OTLP_ENDPOINT", "https://collector.example"}};
  auto client = cfg(env);
  EXPECT_FALSE(client.export_);
  EXPECT_FALSE(client.logs);
  auto server = cfg(env, kNoGate, "", "server");
  ASSERT_TRUE(server.export_);
  EXPECT_TRUE(server.export_->strict);
  auto gated = cfg(env, kMarker);
  ASSERT_TRUE(gated.export_);
  EXPECT_TRUE(gated.export_->strict);
  EXPECT_TRUE(gated.export_->live_ratio);
  EXPECT_EQ(gated.export_->ratio, 0.1);
  EXPECT_FALSE(gated.export_->schedule_delay);
}

TEST(Config, SamplerMatrix) {
  struct Case {
    std::map<std::string, std::string> env;
    double ratio;
    bool parent_based;
  } cases[] = {
      {{{"OTEL_TRACES_SAMPLER", "Always_On"}, {"OTEL_TRACES_SAMPLER_ARG", "0.2"}}, 1.0, false},
      {{{"OTEL_TRACES_SAMPLER", "always_off"}}, 0.0, false},
      {{{"OTEL_TRACES_SAMPLER", "traceidratio"}, {"OTEL_TRACES_SAMPLER_ARG", "0.3"}}, 0.3, false},
      {{{"OTEL_TRACES_SAMPLER", "parentbased_always_off"}}, 0.0, true},
      {{{"OTEL_TRACES_SAMPLER_ARG", "7"}}, 1.0, true},
      {{{"OTEL_TRACES_SAMPLER_ARG", "-2"}}, 0.0, true},
      {{{"OTEL_TRACES_SAMPLER_ARG", "lots"}}, 1.0, true},  // loopback default
  };
  for (auto& c : cases) {
    c.env["OTEL_EXPORTER_OTLP_TRACES_ENDPOINT"] = "http://localhost:4318/v1/traces";
    auto x = cfg(c.env);
    ASSERT_TRUE(x.export_);
    EXPECT_DOUBLE_EQ(x.export_->ratio, c.ratio);
    EXPECT_EQ(x.export_->parent_based, c.parent_based);
  }
}

TEST(Config, Timeouts) {
  struct Case {
    std::map<std::string, std::string> env;
    long ms;
  } cases[] = {
      {{{"OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "+250"}}, 250},
      {{{"OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "-250"}}, 5000},
      {{{"OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", ""}, {"OTEL_EXPORTER_OTLP_TIMEOUT", "900"}}, 900},
      {{{"OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "+"}}, 5000},
      {{{"OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "0"}}, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vars_of(c.env).timeout("OTEL_EXPORTER_OTLP_TRACES_TIMEOUT"), std::chrono::milliseconds(c.ms));
}

TEST(Config, ErrorReportsAndSwitches) {
  EXPECT_FALSE(cfg({{"VANTREL_ERROR_REPORTS_URL", "https://e.example/x"}}).errors);
  auto off = cfg({{"VANTREL_OTEL", "0"}, {"VANTREL_DEV_LOG_DIR", "/tmp"}}, kNoGate, kToken);
  EXPECT_FALSE(off.export_);
  EXPECT_TRUE(off.errors);
  auto disabled = cfg({{"OTEL_SDK_DISABLED", "TRUE"}}, kNoGate, kToken);
  EXPECT_FALSE(disabled.errors);
  auto env_ph = cfg(
      {{"VANTREL_POSTHOG_HOST", "https://ph.example/"}, {"VANTREL_POSTHOG_PROJECT_TOKEN", kToken}}, kMarker);
  ASSERT_TRUE(env_ph.errors && env_ph.export_);
  EXPECT_EQ(env_ph.errors->url, "https://ph.example/i/v0/e/");
  EXPECT_TRUE(env_ph.errors->id_key.has_value());
  EXPECT_EQ(env_ph.export_->endpoint, "https://ph.example/i/v1/traces");
  EXPECT_EQ(env_ph.export_->authorization, "Bearer " + std::string(kToken));
}

TEST(Config, AuthorizationNeedsAWholeHost) {
  PostHog ph{"https://ph.example", "t"};
  EXPECT_EQ(ph.authorization_for("https://ph.example/i/v1/traces"), "Bearer t");
  EXPECT_EQ(ph.authorization_for("https://ph.example"), "Bearer t");
  EXPECT_FALSE(ph.authorization_for("https://ph.example.evil/i"));
  EXPECT_TRUE(auth_headers(std::nullopt).empty());
}

TEST(Config, TokenWarnings) {
  EXPECT_FALSE(project_token_warning(kToken));
  EXPECT_FALSE(project_token_warning("  "));
  EXPECT_NE(project_token_warning("phx_secret")->find("personal API key"), std::string::npos);
  EXPECT_NE(project_token_warning("abc")->find("got 3 characters"), std::string::npos);
}

}  // namespace
}  // namespace vantrel_types::telemetry::config
