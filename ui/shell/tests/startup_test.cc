// The start of the desktop application: the sync endpoint's default, the context thread's stack,
// and the installation chores, each run whatever the others answered.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "shared/types/span_state/span_state.h"
#include "shared/types/telemetry/dispatch.h"
#include "shared/types/telemetry/log.h"
#include "shared/types/telemetry/otel.h"
#include "ui/shell/app_start.h"
#include "ui/shell/startup_chores.h"

namespace {

namespace start = vantrel_ui_shell::app_start;
namespace chores = vantrel_ui_shell::startup_chores;

TEST(AppStart, TheSyncEndpointDefaultsOnlyWhenUnsetOrEmpty) {
  struct Case {
    const char* value;  // nullptr: unset
    std::string want;
  };
  for (const Case& c :
       {Case{nullptr, std::string(start::kDefaultSyncUri)}, Case{"", std::string(start::kDefaultSyncUri)},
        Case{"not a url", "not a url"}, Case{"https://sync.example", "https://sync.example"}}) {
    if (c.value)
      ::setenv("VANTREL_SYNC_URI", c.value, 1);
    else
      ::unsetenv("VANTREL_SYNC_URI");
    ASSERT_TRUE(start::default_sync_endpoint());
    EXPECT_EQ(std::getenv("VANTREL_SYNC_URI"), c.want) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("VANTREL_SYNC_URI");
}

TEST(AppStart, DeveloperLoggingIsOnWhenTheVariableIsPresentEvenEmpty) {
  ::unsetenv("VANTREL_DEV_LOG_DIR");
  EXPECT_FALSE(start::dev_logging_enabled());
  ::setenv("VANTREL_DEV_LOG_DIR", "", 1);
  EXPECT_TRUE(start::dev_logging_enabled());
  ::unsetenv("VANTREL_DEV_LOG_DIR");
}

TEST(AppStart, TheContextIsBuiltOnAThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  bool other_thread = false;
  pthread_t main_thread = pthread_self();
  ASSERT_TRUE(start::run_on_stack(start::kContextStackBytes, [&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    other_thread = !pthread_equal(pthread_self(), main_thread);
  }));
  EXPECT_TRUE(other_thread);
  EXPECT_GE(stack, 8u * 1024 * 1024);
  auto failed = start::run_on_stack(start::kContextStackBytes, [] { throw std::runtime_error("no page"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "no page");
  EXPECT_EQ(start::kContextFailureExit, 101);
}

class Recorded final : public chores::Chores {
 public:
  explicit Recorded(bool fail) : fail_(fail) {}
  std::vector<std::string> order;
  vantrel_runtime::Result<void> record_where_this_app_is() override { return step("record"); }
  vantrel_runtime::Result<bool> refresh_stale_standard_copy() override {
    if (auto r = step("refresh"); !r) return std::unexpected(r.error());
    return true;
  }
  vantrel_runtime::Result<void> install_nm_host() override { return step("nm-host"); }
  vantrel_runtime::Result<void> install_location_agent() override { return step("location-agent"); }

 private:
  vantrel_runtime::Result<void> step(std::string name) {
    order.push_back(std::move(name));
    if (fail_) return vantrel_runtime::fail("refused");
    return {};
  }
  bool fail_;
};

TEST(StartupChores, AllFourRunInOrderWhateverTheEarlierOnesAnswered) {
  for (bool fail : {false, true}) {
    Recorded r(fail);
    chores::run(r);
    EXPECT_EQ(r.order, (std::vector<std::string>{"record", "refresh", "nm-host", "location-agent"})) << fail;
  }
}

// While a page's trace is carried, the page-request span (a debug span the filters would drop) is
// kept once start-up has named it, and only it.
TEST(AppStart, ThePageRequestSpanCarriesThePagesTrace) {
  namespace logging = vantrel_types::logging;
  std::vector<std::unique_ptr<logging::Sink>> sinks;
  sinks.push_back(vantrel_types::telemetry::otel::make_carry_sink());
  logging::replace_dispatcher_for_test(std::make_unique<logging::Dispatcher>(std::move(sinks)));
  {
    auto page = vantrel_span_state::enter_remote_trace_as(0xab, false);
    EXPECT_FALSE(logging::span_enabled(logging::Level::Debug, "app_lib", start::kPageRequestSpan));
    start::carry_page_trace_through_requests();
    EXPECT_TRUE(logging::span_enabled(logging::Level::Debug, "app_lib", start::kPageRequestSpan));
    EXPECT_FALSE(logging::span_enabled(logging::Level::Debug, "app_lib", "ipc::request::handler"));
  }
  EXPECT_FALSE(logging::span_enabled(logging::Level::Debug, "app_lib", start::kPageRequestSpan));
  logging::replace_dispatcher_for_test(nullptr);
}

}  // namespace
