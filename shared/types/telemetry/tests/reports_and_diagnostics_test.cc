// The desktop's consent-gated start-up installs a process-wide subscriber once, so each case runs in
// a child process that reports what it saw through a pipe.
#include "shared/types/telemetry/reports_and_diagnostics.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "shared/types/telemetry/errors.h"
#include "shared/types/telemetry/filter.h"
#include "shared/types/telemetry/json_line.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_types::logging {
namespace {

namespace telemetry = vantrel_types::telemetry;
namespace config = vantrel_types::telemetry::config;
namespace diagnostics = vantrel_types::telemetry::diagnostics;

struct Child {
  std::string report;  // what the child wrote
  std::string err;     // its standard error
  int status = -1;
};

std::string drain(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// Runs `body` in a child; what it returns is the report.
Child in_child(const std::function<std::string()>& body) {
  int report[2], err[2];
  EXPECT_EQ(::pipe(report), 0);
  EXPECT_EQ(::pipe(err), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    ::close(err[0]);
    ::dup2(err[1], 2);
    std::string out = body();
    write_all_fd(report[1], out);
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(err[1]);
  Child c;
  c.report = drain(report[0]);
  c.err = drain(err[0]);
  ::waitpid(pid, &c.status, 0);
  return c;
}

std::string flags(const ReportsAndDiagnostics& r) {
  return std::string(r.error_reports ? "E" : "-") + (r.traces ? "T" : "-") + (r.logs ? "L" : "-");
}

// A gate whose marker does not exist: closed, so nothing is ever sent.
diagnostics::DiagnosticsGate closed_gate() {
  return diagnostics::DiagnosticsGate::marker(std::filesystem::temp_directory_path() /
                                              ("vt-no-consent-" + std::to_string(::getpid())) / "enabled");
}

config::TelemetryConfig desktop_config(const std::string& trace_endpoint, const std::string& log_endpoint,
                                       const diagnostics::DiagnosticsGate& gate, bool errors) {
  config::TelemetryConfig cfg;
  if (!trace_endpoint.empty()) {
    config::ExportConfig ex;
    ex.endpoint = trace_endpoint;
    ex.gate = gate;
    cfg.export_ = ex;
  }
  if (!log_endpoint.empty()) {
    config::LogExportConfig lx;
    lx.endpoint = log_endpoint;
    lx.gate = gate;
    cfg.logs = lx;
  }
  if (errors) {
    // Error reports wait for their own consent marker (absent here, so nothing is ever sent).
    telemetry::errors::set_gate(std::filesystem::temp_directory_path() / "vt-no-error-consent" / "enabled");
    config::ErrorReportConfig er;
    er.url = "http://127.0.0.1:9/i/v0/e/";
    er.project_token = "phc_test";
    cfg.errors = er;
  }
  return cfg;
}

// Off-box addresses of the documentation range: nothing here ever connects, the gate stays closed.
constexpr const char* kOffBoxTraces = "http://192.0.2.1:4318/v1/traces";
constexpr const char* kOffBoxLogs = "http://192.0.2.1:4318/v1/logs";

TEST(DesktopStart, OnlyOffBoxEndpointsBehindAGateGetALayer) {
  struct Case {
    const char* name;
    std::string traces, logs;
    bool gated, errors;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"off-box behind the gate", kOffBoxTraces, kOffBoxLogs, true, false, "-TL"},
      {"off-box traces only, with error reports", kOffBoxTraces, "", true, true, "ET-"},
      {"a collector on this machine", "http://127.0.0.1:4318/v1/traces", "http://localhost:4318/v1/logs",
       true, false, "---"},
      {"off-box without a gate", kOffBoxTraces, kOffBoxLogs, false, false, "---"},
      {"error reports alone", "", "", true, true, "E--"},
      {"nothing configured", "", "", true, false, "---"},
  };
  for (const auto& c : cases) {
    auto child = in_child([&] {
      auto gate = c.gated ? closed_gate() : diagnostics::DiagnosticsGate::none();
      auto started =
          init_reports_and_diagnostics_with("shell", desktop_config(c.traces, c.logs, gate, c.errors));
      return flags(started) + (diagnostics_export_installed() ? " gated" : " ungated");
    });
    ASSERT_TRUE(WIFEXITED(child.status)) << c.name;
    const bool exported = c.expected.find_first_of("TL") != std::string::npos;
    EXPECT_EQ(child.report, c.expected + (exported ? " gated" : " ungated")) << c.name << "\n" << child.err;
  }
}

TEST(DesktopStart, ASecondStartChangesNothing) {
  auto child = in_child([] {
    auto cfg = desktop_config(kOffBoxTraces, kOffBoxLogs, closed_gate(), true);
    auto first = init_reports_and_diagnostics_with("shell", cfg);
    auto second = init_reports_and_diagnostics_with("shell", cfg);
    auto third = init_reports_and_diagnostics("shell");
    return flags(first) + " " + flags(second) + " " + flags(third);
  });
  EXPECT_EQ(child.report, "ETL --- ---") << child.err;
}

TEST(DesktopStart, TheRefusalOfAnOffBoxEndpointIsPrintedOncePerKind) {
  auto child = in_child([] {
    auto cfg = desktop_config(kOffBoxTraces, kOffBoxLogs, diagnostics::DiagnosticsGate::none(), false);
    std::string out;
    for (int i = 0; i < 3; ++i) {
      out += desktop_layer("shell", *cfg.export_) ? "T" : "-";
      out += log_pipeline("shell", *cfg.logs, {}) ? "L" : "-";
    }
    // The server exports anywhere.
    out += desktop_layer("server", *cfg.export_) ? " server:T" : " server:-";
    return out;
  });
  EXPECT_EQ(child.report, "------ server:T");
  auto count = [&](const std::string& needle) {
    std::size_t n = 0;
    for (auto at = child.err.find(needle); at != std::string::npos; at = child.err.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("vantrel telemetry: traces export to a non-loopback endpoint is server-only; disabled\n"),
            1u)
      << child.err;
  EXPECT_EQ(count("vantrel telemetry: logs export to a non-loopback endpoint is server-only; disabled\n"), 1u)
      << child.err;
}

TEST(DesktopStart, TheLogFacilityLogsAloneOrAheadOfTheExportLayers) {
  for (bool with_export : {false, true}) {
    auto child = in_child([&] {
      auto lines = std::make_shared<std::string>();
      auto mu = std::make_shared<std::mutex>();
      std::vector<std::unique_ptr<Sink>> facility;
      facility.push_back(make_line_sink(*Filter::parse("info"), [lines, mu](std::string_view l) {
        std::lock_guard lock(*mu);
        lines->append(l);
      }));
      std::string out = register_log_facility(std::move(facility)) ? "registered" : "refused";
      out += register_log_facility({}) ? " again" : " once";
      auto cfg =
          with_export ? desktop_config(kOffBoxTraces, "", closed_gate(), false) : config::TelemetryConfig{};
      out += " " + flags(init_reports_and_diagnostics_with("shell", cfg));
      VLOG_INFO("app_lib", "the facility hears this");
      std::lock_guard lock(*mu);
      out += lines->find("the facility hears this") != std::string::npos ? " heard" : " lost";
      return out;
    });
    EXPECT_EQ(child.report, std::string("registered once ") + (with_export ? "-T-" : "---") + " heard")
        << child.err;
  }
}

TEST(DesktopStart, TheGateGovernsOffBoxExportOfEveryComponentButTheServer) {
  const auto gate = closed_gate();
  EXPECT_TRUE(gate_governs("shell", kOffBoxTraces, gate));
  EXPECT_TRUE(gate_governs("shell", "https://ingest.example/i/v1/traces", gate));
  EXPECT_FALSE(gate_governs("server", kOffBoxTraces, gate));
  EXPECT_FALSE(gate_governs("shell", kOffBoxTraces, diagnostics::DiagnosticsGate::none()));
  for (const char* local :
       {"http://127.0.0.1:4318/v1/traces", "http://localhost:4318", "http://[::1]:4318/x"})
    EXPECT_FALSE(gate_governs("shell", local, gate)) << local;
}

}  // namespace
}  // namespace vantrel_types::logging
