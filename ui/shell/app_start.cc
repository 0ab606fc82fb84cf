#include "ui/shell/app_start.h"

#include <pthread.h>

#include <cstdlib>
#include <exception>
#include <optional>

#include "shared/daemon_shared/administrator_settings.h"
#include "shared/types/telemetry/otel.h"

namespace vantrel_ui_shell::app_start {

vantrel_runtime::Result<void> default_sync_endpoint() {
  const char* current = std::getenv("VANTREL_SYNC_URI");
  if (current != nullptr && *current != '\0') return {};
  // The administrator's cloud, when there is one, rather than the built-in one.
  namespace admin = vantrel_daemon_shared::administrator_settings;
  const auto administrator = admin::read_settings(std::string(admin::kSettingsFile)).sync_uri;
  const std::string uri = administrator ? *administrator : std::string(kDefaultSyncUri);
  if (::setenv("VANTREL_SYNC_URI", uri.c_str(), 1) != 0)
    return vantrel_runtime::fail("VANTREL_SYNC_URI could not be set");
  return {};
}

void carry_page_trace_through_requests() {
  vantrel_types::telemetry::otel::carry_remote_trace_through({std::string(kPageRequestSpan)});
}

bool dev_logging_enabled() {
  return std::getenv("VANTREL_DEV_LOG_DIR") != nullptr;
}

namespace {

struct Job {
  const std::function<void()>* build;
  std::optional<std::string> failure;
};

void* run_job(void* data) {
  auto* job = static_cast<Job*>(data);
  try {
    (*job->build)();
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown failure";
  }
  return nullptr;
}

}  // namespace

vantrel_runtime::Result<void> run_on_stack(std::size_t stack_bytes, const std::function<void()>& build) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return vantrel_runtime::fail("unable to create thread with 8MiB stack");
  Job job{&build, std::nullopt};
  pthread_t thread;
  bool made = pthread_attr_setstacksize(&attr, stack_bytes) == 0 &&
              pthread_create(&thread, &attr, run_job, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!made) return vantrel_runtime::fail("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (job.failure) return vantrel_runtime::fail(*job.failure);
  return {};
}

}  // namespace vantrel_ui_shell::app_start
