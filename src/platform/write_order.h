// Writes of store files go to one writer thread of their own, in the order
// they are handed over, so that a newer text of a file is never overtaken by
// an older one. This file owns the handing over, the waits for the writer
// (a task's steps aside, a thread's blocks) and the holds of it for tests.
// Platform layer: shares the worker pool's lock and stop; calls the fiber
// tasks and the serving flags (platform/serving_clients.h).
#pragma once

#include "platform/worker_pool.h"

// Runs job(data), a write of a store file, on the writer thread: one job at
// a time, in the order they were handed over, so that a newer text of a file
// is never overtaken by an older one. With `mayWait`, in a task (a cancelled
// one too), the task steps aside until the job has run (the server thread
// serves others meanwhile); otherwise the calling thread waits for every job
// handed over before and then runs it itself. The job always runs to its
// end before this returns.
void RunInWriteOrder(WorkerJob job, void* data, bool mayWait);

// Runs job(data), a read of store files, on the writer thread in the order of
// the writes: after every write handed over before it and before any handed
// over after, so that it reads the files as they stand at the moment of the
// call, whatever is saved while it runs (a save meanwhile queues behind it).
// In a task the task steps aside until the job has run (a wait: the request
// has not acted, and what ends meanwhile still calls it off); otherwise the
// calling thread waits for the writes before it and runs the job itself.
// The job always runs to its end before this returns. False when the task was
// cancelled meanwhile: the job's outcome is to be dropped.
bool ReadInWriteOrder(WorkerJob job, void* data);

// Puts job(data) in the writer's queue, behind every write handed over
// before, and returns at once: nobody waits for it, so the job owns `data`
// (and frees it) and reports back only through what it shares under a lock
// of its own. Every job handed over runs before the stop ends. False, with
// nothing handed over, when no writer thread can be had (the caller then
// runs the job itself).
bool HandToWriterInOrder(WorkerJob job, void* data);

// Waits, on the calling thread, until every job handed to RunInWriteOrder
// or HandToWriterInOrder has run (the marks of tasks waiting as below are
// not waited for). For the start-up, the stop and tests only: a thread that
// serves clients never waits for the writer (ThreadWaitsForWritesWhileServing
// counts such waits); a task waits with WaitAsTaskForWritesInOrder.
void WaitForWritesInOrder();

// In a task: hands the writer a mark and steps aside until every job handed
// over before it has run (the server thread serves others meanwhile, and
// they may hand over more writes). This is a wait of the task: whatever it
// found before is to be found again. False, with nothing done, outside a
// task or when no writer thread can be had.
bool WaitAsTaskForWritesInOrder();

// True while a job handed to RunInWriteOrder is queued or running (the
// marks of tasks waiting for the writes before them are no writes: two
// tasks waiting so never wait for each other).
bool WritesInOrderPending();

// Tests: the writer, held, runs this many more jobs (marks included) and is
// held again before the next.
void LetHeldWriterRunForTests(int jobs);

// Tests: while held, the writer starts no further job (one running ends).
void HoldWriterForTests(bool held);
