// A real executable with an error-report URL and token in its environment but no consent of its own
// must send nothing. The root helper has no consent marker (it only ever gets the daemon's relayed
// diagnostics consent), so it stands for every such process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tests/fakes/analytics/fake_analytics.h"

namespace {

std::string helper_path() {
  const char* dir = std::getenv("VANTREL_BIN_DIR");
  return std::string(dir ? dir : "bin") + "/vantrel-privileged-server";
}

TEST(ErrorReportConsent, HelperWithAReportUrlAndNoConsentSendsNothing) {
  // The loopback endpoint stands for an off-machine one: the report path treats both alike.
  vantrel_test::FakeAnalytics analytics;
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    // Not being root makes the helper log an error and exit at once; that error is what would be
    // reported.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(99);
    for (const char* v : {"OTEL_SDK_DISABLED", "VANTREL_ERROR_REPORTS", "VANTREL_DEV_LOG_DIR",
                          "OTEL_EXPORTER_OTLP_ENDPOINT", "VANTREL_DAEMON_INSTANCE_DIR"}) {
      ::unsetenv(v);
    }
    ::setenv("VANTREL_ERROR_REPORTS_URL", analytics.url().c_str(), 1);
    ::setenv("VANTREL_POSTHOG_PROJECT_TOKEN", "phc_from_the_environment", 1);
    ::setenv("VANTREL_ENV", "production", 1);
    // Nothing of an installed helper on this machine (its material, its kept names) is this test's.
    ::setenv("VANTREL_MTLS_DIR", "/nonexistent/vantrel-test-mtls", 1);
    ::setenv("VANTREL_HELPER_STATE_DIR", "/nonexistent/vantrel-test-helper-state", 1);
    const std::string path = helper_path();
    ::execl(path.c_str(), path.c_str(), nullptr);
    ::_exit(98);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 1) << text;
  ASSERT_NE(text.find("vantrel-privileged-server exited with error"), std::string::npos)
      << "the helper logged no error to report: " << text;
  EXPECT_TRUE(analytics.events().empty()) << analytics.events().size() << " report(s) left without consent";
}

}  // namespace
