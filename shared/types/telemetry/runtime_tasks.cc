#include "shared/types/telemetry/runtime_tasks.h"

#include <string>

#include "shared/runtime/task_set.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_types::logging {

void report_runtime_tasks() {
  vantrel_runtime::set_task_end_hook([](const vantrel_runtime::TaskEnd& end) {
    constexpr const char* kTarget = "vantrel_runtime::task_set";
    if (end.aborted) {
      VLOG_DEBUG(kTarget, "task aborted", {"task", std::string(end.task)});
    } else {
      VLOG_ERROR(kTarget, "task failed", {"task", std::string(end.task)}, {"error", std::string(end.error)});
    }
  });
}

}  // namespace vantrel_types::logging
