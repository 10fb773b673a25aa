// Work that must not hold up the server thread (a password hash) runs on a
// small pool of worker threads while the task that asked for it steps aside;
// the loop resumes the task when the job is done. The workers serve the
// client addresses in turn: the jobs of each address (its share) wait in a
// queue of their own, and no share has more than two jobs running, so one
// address's flood never holds up another's logon. The queues hold a few jobs
// per worker in all: when they are full, a new job takes the place of the
// newest job of the share that has the most waiting (that job is turned
// away, its task resumed at once), so that an address new to the queue gets
// in however many others have jobs waiting; a job whose task is cancelled
// (its connection closed or kicked, the stop) leaves the queue before it
// runs. Beside that general lane, a reserved lane with queues and a bound of
// its own holds the jobs the layers above vouch for (a returning user's
// logon): free workers take its jobs first, up to a part of the workers, so
// that a flood of the general lane neither turns them away nor keeps them
// waiting behind its own. (Writes of store files go to one writer thread of
// their own, in the order they are handed over: platform/write_order.h.)
// This file owns the threads, the queues of jobs, the list of finished ones,
// the event that wakes the loop, the share the running task's jobs count
// under and the lane they go to, and the stop of the pool's threads.
// (Directory binds are waits, not work: they run on threads of their own,
// platform/bind_threads.h.)
// Platform layer: POSIX threads and an eventfd; calls the fiber tasks and the
// bind threads (the stop).
#pragma once

#include <cstdint>
#include <vector>

struct FiberTask;

// ---- Jobs on the workers -----------------------------------------------------------------

// At most this many threads, and no more than the process may use cores
// (its CPU affinity).
constexpr int kMaxWorkerThreads = 4;
// Jobs waiting in all the shares' queues, per worker thread: a job handed
// over waits behind at most this many hashes of each worker.
constexpr int kMaxQueuedJobsPerWorker = 8;
// Jobs of one share running at once; the others wait for their turn.
constexpr int kMaxWorkerJobsPerShare = 2;

// The share of the running task's later jobs (the request's client address,
// as a word; 0 for work outside any request). Each task starts in share 0.
void SetWorkerShareKey(uint64_t key);
uint64_t GetWorkerShareKey();

// The lane of the running task's later jobs. Each lane has queues per share
// of its own, served in turn as above, and its own bound of waiting jobs
// (kMaxQueuedJobsPerWorker per worker). A free worker takes a reserved job
// first while fewer than half the workers (at least one, so with one worker
// the reserved lane always goes first) run reserved jobs, and beyond that
// only when no general job may start; so a reserved job waits at most for
// the first running job to end, behind the reserved jobs before it, and
// however busy the reserved lane, the general lane keeps the other workers.
// Each task starts in the general lane.
enum class WorkerLane : uint8_t {
  kGeneral = 0,   // every job, unless the layers above say otherwise
  kReserved = 1,  // jobs of callers the layers above vouch for
};
constexpr int kWorkerLanes = 2;
void SetWorkerLane(WorkerLane lane);
WorkerLane GetWorkerLane();

// A job: a function of a record that holds copies of all it needs. It must
// touch nothing else (no store, slot or log) and report back only through
// the record.
using WorkerJob = void (*)(void* data);

// Runs job(data) to its end. In a task, the job goes to a worker thread, in
// its share's turn, and the task waits (the server thread serves others
// meanwhile); elsewhere (start-up, tests) it runs on the calling thread.
// False, with the job not run or its outcome to be ignored, when the task was
// cancelled before or while it waited (its connection is gone or the server
// stops), and, with the job not run, when it was turned away for room
// (WorkerJobTurnedAway then says so).
// This is a wait: the requests served meanwhile may end the caller's logon,
// change its rights, and remove or move any record, slot or table entry.
// After it the caller holds only what it copied before (the job's record),
// checks its logon and rights again, and finds every record it goes on with
// again by name and UID.
bool RunOnWorker(WorkerJob job, void* data);

// True when the running task's last RunOnWorker was turned away for room in
// the queues: the job never ran (nothing was checked), and the task was not
// cancelled. False outside a task.
bool WorkerJobTurnedAway();

// Jobs that may wait in all the shares' queues of one lane at once.
int GetWorkerQueueLimit();

// ---- The loop and the stop ---------------------------------------------------------------

// The descriptor the loop waits on: readable once a job has finished (-1
// before the first job). TakeFinishedWorkerTasks empties it.
int GetWorkerDoneEvent();

// The tasks whose jobs have finished since the last call, in the order they
// finished; the loop resumes each with kReady.
std::vector<FiberTask*> TakeFinishedWorkerTasks();

// Jobs handed over and not yet taken back by TakeFinishedWorkerTasks.
int GetWorkerJobsInFlight();

// The number of threads the pool runs (or will run once started).
int GetWorkerThreadCount();

// Ends the threads once their running jobs are done (the stop): jobs still
// waiting are turned away unrun and their tasks handed back as finished.
// Lets the bind threads end (StopBinds). A later job starts the workers
// again.
void StopWorkers();

// Jobs of `key`'s share queued and running now, in both lanes (tests).
int GetWorkerShareJobs(uint64_t key);
