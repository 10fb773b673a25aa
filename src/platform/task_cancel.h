// Whether the running task has been cancelled, asked by the code that goes on
// after a wait. This file owns only that question; the cancel itself is the
// fiber tasks' (platform/fiber_tasks.h).
// Platform layer: calls the fiber tasks.
#pragma once

// True when the running task has been cancelled (its connection is gone, or
// the server stops): whatever its last wait brought is to be dropped. False
// outside a task.
bool RunningTaskCancelled();
