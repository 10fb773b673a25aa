// Tasks on fibers of their own. Each request the server serves runs as a
// task on a fiber (Boost.Context) with a pooled stack behind a guard page, so
// that a request whose socket would block, or that waits for a worker
// thread, steps aside and the server thread serves the others meanwhile.
// This file owns the fibers and their stacks, the wait each suspended task is
// in, the cancellation of tasks whose connection went away, and the context
// of the task being run (the one record a task carries for the work it
// serves, reached through one pointer). What a task waits
// for is decided by its caller (the socket layer, the worker pool); when to
// resume it is the server loop's.
// Platform layer: Boost.Context and the sanitizers' fiber annotations only.
// Everything here belongs to the thread that runs the tasks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct FiberTask;

// Usable stack of every task (a guard page below it faults on overflow).
// Requests keep their large buffers on the heap: the deepest request of the
// test suites used 23 KiB of it. Only the pages a task touches are memory.
constexpr size_t kFiberStackBytes = 256 * 1024;
// Idle tasks kept for reuse with their stacks; beyond this a finished task
// gives its stack back to the system.
constexpr size_t kMaxIdleFiberTasks = 512;

// ---- What a suspended task waits for ------------------------------------------------

enum class FiberWaitKind : uint8_t {
  kNone,    // running, or between requests
  kSocket,  // `fd` readable (or writable, when `writing`), until `deadlineMs`
  kWorker,  // a job handed to a worker thread; only its end resumes the task
};

struct FiberWait {
  FiberWaitKind kind = FiberWaitKind::kNone;
  int fd = -1;
  bool writing = false;     // waits to send (else to receive)
  int64_t deadlineMs = -1;  // on MonotonicMilliseconds(); -1: no deadline
};

// How a wait ended, as the loop resumes the task.
enum class FiberWake : uint8_t {
  kReady,      // the socket is ready (or in error, which the next call reports), or the job is done
  kTimedOut,   // the deadline passed first
  kCancelled,  // the task was cancelled: its connection is gone, or the server stops
};

using FiberBody = void (*)(void* arg);

// ---- The loop's side -------------------------------------------------------------------

// Starts body(arg) on a task of its own (a pooled fiber) and runs it until it
// ends or first waits. `owner` is the caller's, handed back by
// GetFiberTaskOwner. The task while it waits; null when it ended (its stack is
// back in the pool). `arg` need only live until this call returns: a body
// copies what it needs before its first wait. Null too, with body not run,
// when no stack can be had (errno ENOMEM).
FiberTask* StartFiberTask(FiberBody body, void* arg, void* owner);

// Resumes a suspended task with the outcome of its wait and runs it until it
// ends or waits again. True when it waits again; false when it ended (the
// task is gone: the pointer must not be used again).
bool ResumeFiberTask(FiberTask* task, FiberWake wake);

// What a suspended task waits for, its owner, and whether it was cancelled.
const FiberWait& GetFiberTaskWait(const FiberTask* task);
void* GetFiberTaskOwner(const FiberTask* task);
bool FiberTaskCancelled(const FiberTask* task);

// Cancels a task: its current wait (on a socket) and every later one end with
// kCancelled. A task waiting for a worker goes on when the job is done, or
// when the worker pool drops the job before it began (told by the notice
// below), and finds itself cancelled there. Cancelling the task that runs
// only marks it.
void CancelFiberTask(FiberTask* task);

// Told, on the loop's thread, of each task cancelled while it waits for a
// worker, so that a job not yet begun leaves the queue unrun. The worker pool
// sets it (null: none).
using FiberWorkerCancelNotice = void (*)(FiberTask* task);
void SetFiberWorkerCancelNotice(FiberWorkerCancelNotice notice);

// The suspended tasks cancelled while they waited on a socket, in the order
// they were cancelled, each once; the loop resumes them with kCancelled.
// Empties the list.
std::vector<FiberTask*> TakeCancelledFiberTasks();
// True when TakeCancelledFiberTasks has any to give.
bool HasCancelledFiberTasks();

// Tasks started and not yet ended (running or suspended).
int GetLiveFiberTaskCount();

// ---- The task's side ----------------------------------------------------------------------

struct TaskContext;

// What the running task is, kept where the hot paths read it inline.
namespace fiber_detail {
extern __thread FiberTask* currentTask;
extern __thread TaskContext* currentContext;  // the running task's; null outside tasks
}  // namespace fiber_detail

// The task being run; null on the loop's own stack (start-up, tests, the loop).
inline FiberTask* CurrentFiberTask() { return fiber_detail::currentTask; }
inline bool InFiberTask() { return CurrentFiberTask() != nullptr; }

// The running task's owner, as GetFiberTaskOwner gives it: a task that runs
// one piece of work after another names the one it is at.
void SetFiberTaskOwner(void* owner);

// True once the running task's body has suspended (waited) at least once.
bool FiberTaskHasWaited();

// Suspends the running task until the loop resumes it; gives how the wait
// ended. A cancelled task gets kCancelled at once, without suspending, but
// for a wait for a worker: that one suspends until the job is done (the job
// was handed over and may use the task's stack), then ends kCancelled. A wait
// that ends otherwise is then put to the wait check (below): when it says the
// task may not go on, the task is cancelled and the wait ends kCancelled.
// Must be called in a task.
FiberWake WaitInFiberTask(const FiberWait& wait);

// ---- What every wait is put to ---------------------------------------------------------

// The wait check: called in the task, on the server thread, at the end of
// each of its waits that did not end cancelled (other requests ran meanwhile).
// False when what the task decided before the wait no longer holds (its
// request's logon ended, say): the task is then cancelled, so that this wait
// and every later one fail as a cancelled task's do. The layer that knows what
// a task stands on sets it once, at start-up (null: every wait goes on).
using FiberWaitCheck = bool (*)();
void SetFiberWaitCheck(FiberWaitCheck check);

// Whether the running task has acted on what it decided: a change it made is
// in the stores (and being saved). From then on its waits are not put to the
// wait check: it finishes and answers what it did, whatever ends meanwhile.
// Whoever begins a piece of work on a task clears it (each request begins
// unacted); a write of a store file sets it.
void SetFiberTaskActed(bool acted);

// Tests: called in the task just before it suspends, with what it waits for,
// so that a test can act at every point where other requests may run (null:
// none, as in the server).
using FiberWaitObserver = void (*)(const FiberWait& wait);
void SetFiberWaitObserver(FiberWaitObserver observer);

// ---- The task's context -----------------------------------------------------------------
// The one record a task carries for the work it serves, reached through one
// pointer: what the platform keeps per task (below), and the record of the
// request being served, which the layers above hang on it (`served`: the
// sessions layer's record, extended by the requests layer's). Every task
// starts with a fresh context; code outside any task has one of its own per
// thread.

struct TaskContext {
  void* io = nullptr;              // socket_io.cpp's transfer record of the task (given back at its end)
  uint64_t workerShareKey = 0;     // whose share of the workers the task's jobs count against (worker_pool.h)
  bool workerTurnedAway = false;   // the task's last job was turned away (worker_pool.h)
  uint8_t workerLane = 0;          // the lane the task's jobs go to (worker_pool.h; 0: the general lane)
  bool savesWaitForFiles = false;  // the task's saves step aside until their files are written
  void* served = nullptr;          // the record of the request being served; null between requests
};

// The thread's own context, for code outside any task.
TaskContext& ThreadTaskContext();

// The running task's context, or the thread's outside tasks. Read on every
// receive and send of a request, so the task's case is inline.
inline TaskContext& CurrentTaskContext() {
  TaskContext* context = fiber_detail::currentContext;
  return context != nullptr ? *context : ThreadTaskContext();
}

// Called with a task's context when the task ends, before the context is
// cleared for its next use: the socket layer gives back the task's transfer
// record there. Set once, at static initialisation (null: none); gives the
// one set before.
using TaskContextEnd = void (*)(TaskContext& context);
TaskContextEnd SetTaskContextEnd(TaskContextEnd end);

// ---- Clock ---------------------------------------------------------------------------------

// Milliseconds of the monotonic clock, for deadlines.
int64_t MonotonicMilliseconds();
