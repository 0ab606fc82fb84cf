// Connects the runtime's task reports to the process's logging: a task that failed is logged at
// error level ("task failed", with the task's name and the error), an aborted one at debug level
// ("task aborted"), both under the target "vantrel_runtime::task_set". Every executable calls it
// once at start-up (the shared start-up module does).
#pragma once

namespace vantrel_types::logging {

void report_runtime_tasks();

}  // namespace vantrel_types::logging
