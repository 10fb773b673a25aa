// The writer thread: one job at a time from its queue, in the order the
// writes of store files were handed over; the tasks that wait on it step
// aside, and the marks they hand over to wait for the writes before them;
// the waits of a thread for it, and the holds of it that tests use.
// Platform layer: std::thread and the pool's lock (worker_pool_private.h);
// calls the fiber tasks and the serving flags.
#include "platform/write_order.h"

#include <mutex>
#include <thread>

#include "platform/fiber_tasks.h"
#include "platform/serving_clients.h"
#include "platform/worker_pool_private.h"

using namespace worker_pool_detail;

namespace {

// The writer's mark: a job that writes nothing. Its end tells the task that
// handed it over that every write before it has run.
void WriteNothing(void*) {}

void WriterMain() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> hold(g.lock);
      g.writesChanged.wait(hold, [] {
        return (!g.writerHeld || (g.writerAllowance > 0 && !g.writes.empty())) && (g.stopping || !g.writes.empty());
      });
      if (g.writes.empty()) return;  // stopping, and nothing left
      job = g.writes.front();
      g.writes.pop_front();
      if (g.writerHeld) --g.writerAllowance;
      g.writing = true;
    }
    job.run(job.data);
    {
      std::lock_guard<std::mutex> hold(g.lock);
      g.writing = false;
      if (job.run != WriteNothing) --g.pendingWrites;
      if (job.task != nullptr) NoteFinished(job.task);
    }
    g.writesChanged.notify_all();
    if (job.task != nullptr) SignalDone();  // a write nobody waits for wakes no one
  }
}

// Puts job(data) in the writer's queue, behind every write handed over
// before, for `task` to wait on (none: nobody waits). False, with nothing
// handed over, when no writer thread can be had.
bool QueueForWriter(WorkerJob job, void* data, FiberTask* task) {
  if (!EnsureStarted()) return false;
  {
    std::lock_guard<std::mutex> hold(g.lock);
    if (!WriterThread().joinable()) {
      g.stopping = false;
      try {
        WriterThread() = std::thread(WriterMain);
      } catch (const std::system_error&) {
      }
    }
    if (!WriterThread().joinable()) return false;
    g.writes.push_back(Job{job, data, task, 0});
    if (job != WriteNothing) ++g.pendingWrites;
  }
  g.writesChanged.notify_all();
  return true;
}

// Hands job(data) to the writer, behind every write handed over before, and
// the running task steps aside until it has run (a cancelled task too: only
// the job's end resumes it, since `data` lives on its stack). False, with
// nothing handed over, when no writer thread can be had.
bool HandToWriterAndWait(WorkerJob job, void* data) {
  if (!QueueForWriter(job, data, CurrentFiberTask())) return false;
  ++g_inFlight;
  FiberWait wait;
  wait.kind = FiberWaitKind::kWorker;
  (void)WaitInFiberTask(wait);
  return true;
}

}  // namespace

void RunInWriteOrder(WorkerJob job, void* data, bool mayWait) {
  if (mayWait && InFiberTask()) {
    // A write comes after the change it saves: the request has acted, and
    // what ends while it waits no longer calls it off.
    SetFiberTaskActed(true);
    if (HandToWriterAndWait(job, data)) return;
  }
  // A caller that may not wait (or no writer thread could be had): the job
  // runs here, after those before it.
  WaitForWritesInOrder();
  job(data);
}

bool ReadInWriteOrder(WorkerJob job, void* data) {
  if (InFiberTask()) {
    // Counted as a write while it waits and runs: a save that comes meanwhile
    // queues its files behind it rather than writing them at once.
    if (HandToWriterAndWait(job, data)) return !FiberTaskCancelled(CurrentFiberTask());
  }
  WaitForWritesInOrder();
  job(data);
  return true;
}

bool HandToWriterInOrder(WorkerJob job, void* data) { return QueueForWriter(job, data, nullptr); }

bool WaitAsTaskForWritesInOrder() {
  if (!InFiberTask()) return false;
  return HandToWriterAndWait(WriteNothing, nullptr);
}

bool WritesInOrderPending() {
  std::lock_guard<std::mutex> hold(g.lock);
  return g.pendingWrites > 0;
}

void WaitForWritesInOrder() {
  std::unique_lock<std::mutex> hold(g.lock);
  if (g.pendingWrites > 0 && ServingClientsNow()) ++g.threadWaitsServing;  // every client waited
  g.writesChanged.wait(hold, [] { return g.pendingWrites == 0; });
}

void LetHeldWriterRunForTests(int jobs) {
  {
    std::lock_guard<std::mutex> hold(g.lock);
    g.writerAllowance = jobs;
  }
  g.writesChanged.notify_all();
}

void HoldWriterForTests(bool held) {
  {
    std::lock_guard<std::mutex> hold(g.lock);
    g.writerHeld = held;
    g.writerAllowance = 0;
  }
  g.writesChanged.notify_all();
}
