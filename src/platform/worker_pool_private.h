// What only the worker pool's files share (the workers, the ordered writer,
// the serving flags): the job record, the state both kinds of thread keep
// under one lock, the finished list and the event that wakes the loop, and
// the start of the threads. Nothing outside those files includes it; their
// contracts are worker_pool.h, write_order.h and serving_clients.h.
// Platform layer: std::thread, a mutex and condition variables, eventfd.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/worker_pool.h"

namespace worker_pool_detail {

struct Job {
  WorkerJob run = nullptr;
  void* data = nullptr;
  FiberTask* task = nullptr;
  uint64_t share = 0;
  WorkerLane lane = WorkerLane::kGeneral;
  bool* turnedAway = nullptr;  // the waiting task's, set when the job is dropped unrun
};

// The jobs of one client address.
struct Share {
  std::deque<Job> waiting;
  int running = 0;
};

// One lane of the queues. `turns` holds each share that has jobs waiting,
// once, in the order of its turn: a worker takes the first job of the first
// share in it that has fewer than kMaxWorkerJobsPerShare running, and that
// share's next turn is at the back.
struct Lane {
  std::unordered_map<uint64_t, Share> shares;
  std::deque<uint64_t> turns;
  size_t waiting = 0;  // jobs in all the lane's queues
  int running = 0;     // the lane's jobs running on the workers
};

// What the workers share, under its lock. Never destroyed, like the
// threads: at exit a worker may still wait on the condition, and destroying
// a condition variable with waiters never returns.
struct Shared {
  std::mutex lock;
  std::condition_variable wake;
  Lane lanes[kWorkerLanes];  // indexed by WorkerLane
  size_t limit = 0;          // the most a lane's `waiting` may be (set as the threads start)
  int reservedPart = 1;      // reserved jobs that run ahead of general ones (set as the threads start)
  std::vector<FiberTask*> finished;
  bool stopping = false;
  // The writer: its queue, whether it is running a job, the writes queued
  // or running (its marks not counted), its own wake-up, and whether a test
  // holds it before its next job.
  std::deque<Job> writes;
  bool writing = false;
  int pendingWrites = 0;
  bool writerHeld = false;
  int writerAllowance = 0;      // jobs the held writer may still start
  int threadWaitsServing = 0;  // WaitForWritesInOrder calls that held a thread serving clients
  std::condition_variable writesChanged;
};
extern Shared& g;
extern int g_inFlight;  // the server thread's

// The writer thread (the server thread's). Never destroyed: a process that
// exits without StopWorkers must not trip over a joinable thread in a
// destructor.
std::thread& WriterThread();

// Hands a finished job's task back to the loop. Under g.lock.
void NoteFinished(FiberTask* task);

// Wakes the loop: a job has finished (or left the queue unrun).
void SignalDone();

// Makes the event and starts the workers if they are not running. False
// when no thread could be had (the work is then done on the calling thread).
bool EnsureStarted();

}  // namespace worker_pool_detail
