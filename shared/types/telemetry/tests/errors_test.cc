// Error reports against a loopback analytics endpoint that decodes the JSON events.
#include "shared/types/telemetry/errors.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "shared/types/telemetry/tests/capture.h"
#include "tests/fakes/analytics/fake_analytics.h"

namespace vantrel_types::telemetry::errors {
namespace {

namespace fs = std::filesystem;

class ErrorReports : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_);
    marker_ = dir_ / "error-consent";
  }
  void TearDown() override {
    reset_for_test();
    logging::testing::uninstall();
    set_gate(std::nullopt);
    fs::remove_all(dir_);
  }
  void start(std::size_t limit = 30) {
    config::ErrorReportConfig cfg;
    cfg.url = analytics_.url();
    cfg.project_token = "phc_test";
    cfg.environment = "production";
    cfg.limit = limit;
    cfg.builtin_credential = true;
    set_gate(marker_);
    auto sink = layer("daemon", cfg);
    ASSERT_TRUE(sink);
    std::vector<std::unique_ptr<logging::Sink>> extra;
    extra.push_back(std::move(sink));
    logging::testing::install_capture(lines_, "info", false, std::move(extra));
  }
  void consent() { std::ofstream(marker_) << ""; }

  vantrel_test::FakeAnalytics analytics_;
  logging::testing::CapturedLines lines_;
  fs::path dir_ = fs::temp_directory_path() / ("vt-errors-" + std::to_string(::getpid()));
  fs::path marker_;
};

void log_error_at_one_place(std::string_view detail) {
  VLOG_ERROR("vantrel_daemon::sync", "pull failed", {"detail", detail});
}

TEST_F(ErrorReports, EventCarriesNoMessageAndRepeatsAreSuppressed) {
  consent();
  start();
  log_error_at_one_place("secret text one");
  log_error_at_one_place("secret text two");
  VLOG_ERROR("vantrel_daemon::store", "write failed", {"error.type", "io"});
  VLOG_WARN("vantrel_daemon::store", "only a warning");
  ASSERT_TRUE(flush(std::chrono::seconds(5)));
  auto events = analytics_.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(analytics_.content_types()[0], "application/json");
  auto& first = events[0];
  EXPECT_EQ(first["event"], "$exception");
  EXPECT_EQ(first["api_key"], "phc_test");
  EXPECT_EQ(first["distinct_id"].get<std::string>().size(), 36u);
  auto& props = first["properties"];
  EXPECT_EQ(props["$exception_list"][0]["type"], "sync ERROR");
  EXPECT_EQ(props["$exception_list"][0]["mechanism"]["handled"], true);
  auto& frame = props["$exception_list"][0]["stacktrace"]["frames"][0];
  EXPECT_EQ(frame["function"], "vantrel_daemon::sync");
  EXPECT_EQ(frame["filename"], "telemetry/tests/errors_test.cc");
  EXPECT_EQ(props["$exception_fingerprint"], "vantrel_daemon::sync:telemetry/tests/errors_test.cc:" +
                                                 std::to_string(frame["lineno"].get<int>()));
  EXPECT_EQ(props["$geoip_disable"], true);
  EXPECT_FALSE(props.contains("$trace_id"));
  EXPECT_EQ(first.dump().find("secret text"), std::string::npos);
  EXPECT_EQ(first.dump().find("pull failed"), std::string::npos);
  EXPECT_EQ(events[1]["properties"]["$exception_list"][0]["type"], "io");
}

TEST_F(ErrorReports, NothingLeavesWithoutConsent) {
  start();
  VLOG_ERROR("vantrel_daemon::a", "no marker");
  consent();
  std::ofstream(dir_ / "destination") << " local\n";
  VLOG_ERROR("vantrel_daemon::b", "destination local");
  ASSERT_TRUE(flush(std::chrono::seconds(5)));
  EXPECT_TRUE(analytics_.events().empty());
}

TEST_F(ErrorReports, ATypeNamedAfterASiteIsNotSent) {
  consent();
  start();
  VLOG_ERROR("vantrel_daemon::fetch", "failed", {"error.type", "news.example.com"});
  VLOG_ERROR("vantrel_daemon::store", "failed", {"error.type", "not_found"});
  ASSERT_TRUE(flush(std::chrono::seconds(5)));
  auto events = analytics_.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["properties"]["$exception_list"][0]["type"], "fetch ERROR");
  EXPECT_EQ(events[1]["properties"]["$exception_list"][0]["type"], "not_found");
}

TEST_F(ErrorReports, WindowLimitCountsAgainstEachFingerprint) {
  consent();
  start(2);
  VLOG_ERROR("vantrel_daemon::a", "1");
  VLOG_ERROR("vantrel_daemon::b", "2");
  VLOG_ERROR("vantrel_daemon::c", "3");
  ASSERT_TRUE(flush(std::chrono::seconds(5)));
  EXPECT_EQ(analytics_.events().size(), 2u);
}

// No gate means no report, with the built-in credential and with one from the environment alike.
TEST_F(ErrorReports, WithoutAGateNothingIsReportedWhateverTheCredential) {
  for (bool builtin : {true, false}) {
    config::ErrorReportConfig cfg;
    cfg.url = analytics_.url();
    cfg.project_token = "phc_from_the_environment";
    cfg.builtin_credential = builtin;
    set_gate(std::nullopt);
    EXPECT_FALSE(layer("privileged", cfg)) << "builtin " << builtin;
    set_gate(fs::path{});
    EXPECT_FALSE(layer("privileged", cfg)) << "empty gate, builtin " << builtin;
  }
}

}  // namespace
}  // namespace vantrel_types::telemetry::errors
