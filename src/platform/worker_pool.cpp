// The worker threads: one queue of jobs per share under one mutex, the
// shares served in turn, a bound on the jobs waiting in all (a full queue
// turns away the newest job of its longest share), the jobs of cancelled
// tasks dropped unrun, threads started at the first job, the finished
// tasks handed back through a list and an eventfd the loop polls, and the
// stop of all the pool's threads (the writer's too).
// Platform layer: std::thread, a mutex and condition variable, eventfd;
// calls the fiber tasks (the task's share is in its context) and the bind
// threads' stop.
#include "platform/worker_pool.h"

#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/bind_threads.h"
#include "platform/fiber_tasks.h"
#include "platform/worker_pool_private.h"

using namespace worker_pool_detail;

namespace worker_pool_detail {

Shared& g = *new Shared;
int g_inFlight = 0;  // the server thread's

std::thread& WriterThread() {
  static auto* thread = new std::thread;
  return *thread;
}

void NoteFinished(FiberTask* task) { g.finished.push_back(task); }

}  // namespace worker_pool_detail

namespace {

int g_doneEvent = -1;  // the server thread's

// The worker threads (the server thread's). Never destroyed: a process that
// exits without StopWorkers must not trip over joinable threads in a
// destructor.
std::vector<std::thread>& Threads() {
  static auto* threads = new std::vector<std::thread>;
  return *threads;
}

// The next job in turn, taken off its queue and counted running; false when
// every share that has jobs waiting has its fill running. Under g.lock.
bool TakeJobInTurn(Job* job) {
  for (auto at = g.turns.begin(); at != g.turns.end(); ++at) {
    Share& share = g.shares[*at];
    if (share.running >= kMaxWorkerJobsPerShare) continue;
    const uint64_t key = *at;
    *job = share.waiting.front();
    share.waiting.pop_front();
    ++share.running;
    --g.waiting;
    g.turns.erase(at);
    if (!share.waiting.empty()) g.turns.push_back(key);
    return true;
  }
  return false;
}

// A job of `key` has ended. Under g.lock.
void EndJob(uint64_t key) {
  auto found = g.shares.find(key);
  if (found == g.shares.end()) return;
  --found->second.running;
  if (found->second.running == 0 && found->second.waiting.empty()) g.shares.erase(found);
}

// Takes the job at `at` of `key`'s queue off it unrun: its task is handed
// back as finished, the job marked turned away. Under g.lock; the caller
// signals the loop.
void DropWaitingJob(uint64_t key, std::deque<Job>::iterator at) {
  Share& share = g.shares[key];
  if (at->turnedAway != nullptr) *at->turnedAway = true;
  NoteFinished(at->task);
  share.waiting.erase(at);
  --g.waiting;
  if (share.waiting.empty()) {
    g.turns.erase(std::find(g.turns.begin(), g.turns.end(), key));
    if (share.running == 0) g.shares.erase(key);
  }
}

// Room for a job of `key` in full queues: the newest job of the share with
// the most waiting (the first in turn among equals) is dropped, when that
// share has more waiting than `key` would have with its new job. False when
// none has: the new job is the one turned away. Under g.lock.
bool MakeRoomFor(uint64_t key) {
  auto own = g.shares.find(key);
  const size_t ownWaiting = own == g.shares.end() ? 0 : own->second.waiting.size();
  uint64_t victim = 0;
  size_t most = 0;
  for (uint64_t candidate : g.turns) {
    const size_t n = g.shares[candidate].waiting.size();
    if (n > most) {
      most = n;
      victim = candidate;
    }
  }
  if (most <= ownWaiting || victim == key) return false;
  std::deque<Job>& queue = g.shares[victim].waiting;
  DropWaitingJob(victim, std::prev(queue.end()));
  return true;
}

// The notice of a task cancelled while it waits: its job leaves the queue
// unrun when it has not begun (a running one ends as it will). On the loop's
// thread.
void DropJobOfCancelledTask(FiberTask* task) {
  bool dropped = false;
  {
    std::lock_guard<std::mutex> hold(g.lock);
    for (uint64_t key : g.turns) {
      std::deque<Job>& queue = g.shares[key].waiting;
      auto at = std::find_if(queue.begin(), queue.end(), [task](const Job& j) { return j.task == task; });
      if (at == queue.end()) continue;
      DropWaitingJob(key, at);
      dropped = true;
      break;
    }
  }
  if (dropped) SignalDone();
}

void WorkerMain() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> hold(g.lock);
      g.wake.wait(hold, [&job] { return g.stopping || TakeJobInTurn(&job); });
      if (job.run == nullptr) return;  // stopping: what still waits is the stop's to drop
    }
    job.run(job.data);
    {
      std::lock_guard<std::mutex> hold(g.lock);
      EndJob(job.share);
      NoteFinished(job.task);
    }
    // A job of this share may have been waiting for the place just freed,
    // and at the stop the others wait to learn that nothing is left.
    g.wake.notify_all();
    SignalDone();
  }
}

}  // namespace

namespace worker_pool_detail {

void SignalDone() {
  const uint64_t one = 1;
  ssize_t written = write(g_doneEvent, &one, sizeof one);
  (void)written;  // a full counter still reads as readable
}

bool EnsureStarted() {
  if (g_doneEvent < 0) {
    g_doneEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (g_doneEvent < 0) return false;
  }
  if (!Threads().empty()) return true;
  SetFiberWorkerCancelNotice(DropJobOfCancelledTask);
  {
    std::lock_guard<std::mutex> hold(g.lock);
    g.stopping = false;
  }
  const int n = GetWorkerThreadCount();
  try {
    for (int i = 0; i < n; ++i) Threads().emplace_back(WorkerMain);
  } catch (const std::system_error&) {
    // Fewer threads than wanted still serve; none at all means inline work.
  }
  std::lock_guard<std::mutex> hold(g.lock);
  g.limit = Threads().size() * kMaxQueuedJobsPerWorker;
  return !Threads().empty();
}

}  // namespace worker_pool_detail

void SetWorkerShareKey(uint64_t key) { CurrentTaskContext().workerShareKey = key; }
uint64_t GetWorkerShareKey() { return CurrentTaskContext().workerShareKey; }

bool RunOnWorker(WorkerJob job, void* data) {
  FiberTask* task = CurrentFiberTask();
  if (task == nullptr) {
    job(data);
    return true;
  }
  CurrentTaskContext().workerTurnedAway = false;
  if (FiberTaskCancelled(task)) return false;
  if (!EnsureStarted()) {
    job(data);  // no thread could be had: the work is done here, as before
    return true;
  }
  const uint64_t key = GetWorkerShareKey();
  // Set, on this thread, when the job leaves the queue unrun (the stop, a
  // cancel, a newer job's room); read once the task is resumed.
  bool turnedAway = false;
  bool madeRoom = false;
  {
    std::lock_guard<std::mutex> hold(g.lock);
    if (g.waiting >= g.limit && !(madeRoom = MakeRoomFor(key))) {
      turnedAway = true;
    } else {
      Share& share = g.shares[key];
      if (share.waiting.empty()) g.turns.push_back(key);
      share.waiting.push_back(Job{job, data, task, key, &turnedAway});
      ++g.waiting;
    }
  }
  if (turnedAway) {
    CurrentTaskContext().workerTurnedAway = true;
    return false;
  }
  ++g_inFlight;
  g.wake.notify_one();
  if (madeRoom) SignalDone();  // the dropped job's task is handed back
  FiberWait wait;
  wait.kind = FiberWaitKind::kWorker;
  // Only the job's end (or its drop from the queue, unrun) resumes a task
  // that waits for a worker, since `data` lives on its stack.
  (void)WaitInFiberTask(wait);
  if (turnedAway && !FiberTaskCancelled(task)) CurrentTaskContext().workerTurnedAway = true;
  return !turnedAway && !FiberTaskCancelled(task);
}

bool WorkerJobTurnedAway() { return InFiberTask() && CurrentTaskContext().workerTurnedAway; }

int GetWorkerQueueLimit() {
  std::lock_guard<std::mutex> hold(g.lock);
  return static_cast<int>(g.limit);
}

int GetWorkerDoneEvent() { return g_doneEvent; }

std::vector<FiberTask*> TakeFinishedWorkerTasks() {
  // Nothing handed over: no lock, no system call (the loop asks every pass).
  if (g_inFlight == 0) return {};
  if (g_doneEvent >= 0) {
    uint64_t count = 0;
    ssize_t got = read(g_doneEvent, &count, sizeof count);
    (void)got;
  }
  std::vector<FiberTask*> out;
  {
    std::lock_guard<std::mutex> hold(g.lock);
    out.swap(g.finished);
  }
  g_inFlight -= static_cast<int>(out.size());
  return out;
}

int GetWorkerJobsInFlight() { return g_inFlight; }

int GetWorkerThreadCount() {
  // The cores this process may run on (taskset, a container's cpuset), not
  // the machine's.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  int cores = 0;
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) cores = CPU_COUNT(&allowed);
  if (cores <= 0) cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cores, 1, kMaxWorkerThreads);
}

void StopWorkers() {
  bool dropped = false;
  {
    std::lock_guard<std::mutex> hold(g.lock);
    g.stopping = true;
    // Jobs not yet begun are not run: their tasks are handed back.
    while (!g.turns.empty()) {
      const uint64_t key = g.turns.front();
      DropWaitingJob(key, g.shares[key].waiting.begin());
      dropped = true;
    }
  }
  if (dropped) SignalDone();
  g.wake.notify_all();
  g.writesChanged.notify_all();
  for (std::thread& t : Threads()) t.join();
  Threads().clear();
  if (WriterThread().joinable()) WriterThread().join();
  StopBinds(kBindStopWaitMs);
}

int GetWorkerShareJobs(uint64_t key) {
  std::lock_guard<std::mutex> hold(g.lock);
  auto found = g.shares.find(key);
  return found == g.shares.end() ? 0 : static_cast<int>(found->second.waiting.size()) + found->second.running;
}
