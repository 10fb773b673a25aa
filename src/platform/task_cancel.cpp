// Whether the running task has been cancelled, for the code that resumes
// after a wait and must drop what the wait brought.
// Platform layer: calls the fiber tasks.
#include "platform/task_cancel.h"

#include "platform/fiber_tasks.h"

bool RunningTaskCancelled() {
  FiberTask* task = CurrentFiberTask();
  return task != nullptr && FiberTaskCancelled(task);
}
