// Tests of the workers' shares, the writes in their order and the bind
// threads, with tasks driven by hand in place of the server loop: one share
// never takes more than two workers, another share's job runs beside its
// flood; the queues are bounded in all, a full queue turns away the newest
// job of its longest share and a newcomer gets in, a cancelled task's job
// leaves the queue unrun, and so do the jobs still waiting at the stop; the
// reserved lane goes first, is never turned away by a flood of the general
// one, and takes no more than its part of the workers while general jobs
// wait; the
// workers follow the cores the process may use; writes run in the order
// they were handed over, a cancelled task's too, and a task steps aside for
// those before it; a bind ends at its deadline or its abort whatever the
// work does, one share has at most two in flight, a bind beyond the places
// waits for one within its deadline, and the stop lets them all end.
#include "platform/worker_pool.h"
#include "platform/write_order.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/bind_threads.h"
#include "platform/fiber_tasks.h"

namespace {

using std::chrono::milliseconds;

// Waits (at most a few seconds) until `count` tasks have been handed back.
std::vector<FiberTask*> AwaitFinished(size_t count) {
  std::vector<FiberTask*> all;
  for (int i = 0; i < 500 && all.size() < count; ++i) {
    for (FiberTask* t : TakeFinishedWorkerTasks()) all.push_back(t);
    if (all.size() < count) usleep(10000);
  }
  return all;
}

// A gate the jobs wait at until it is opened.
struct Gate {
  std::mutex lock;
  std::condition_variable opened;
  bool open = false;
  void Open() {
    std::lock_guard<std::mutex> hold(lock);
    open = true;
    opened.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> hold(lock);
    opened.wait(hold, [this] { return open; });
  }
};

struct ShareJob {
  uint64_t share = 0;
  WorkerLane lane = WorkerLane::kGeneral;
  Gate* gate = nullptr;  // null: the job does not wait
  std::atomic<bool> began{false};
  std::atomic<bool> ran{false};
  bool handedBack = false;  // what RunOnWorker gave
  bool turnedAway = false;  // WorkerJobTurnedAway after it
};
void RunShareJob(void* data) {
  auto* job = static_cast<ShareJob*>(data);
  job->began = true;
  if (job->gate != nullptr) job->gate->Pass();
  job->ran = true;
}
void HandShareJob(void* arg) {
  auto* job = static_cast<ShareJob*>(arg);
  SetWorkerShareKey(job->share);
  SetWorkerLane(job->lane);
  job->handedBack = RunOnWorker(RunShareJob, job);
  job->turnedAway = WorkerJobTurnedAway();
}

// A job of `share` handed over on a task of its own; the task (null when it
// ended without waiting).
FiberTask* HandOver(std::vector<std::unique_ptr<ShareJob>>& jobs, uint64_t share, Gate* gate = nullptr,
                    WorkerLane lane = WorkerLane::kGeneral) {
  jobs.push_back(std::make_unique<ShareJob>());
  jobs.back()->share = share;
  jobs.back()->gate = gate;
  jobs.back()->lane = lane;
  return StartFiberTask(HandShareJob, jobs.back().get(), nullptr);
}

// Every worker busy with a job of a share of its own that waits at `gate`;
// false when they did not all begin.
bool OccupyEveryWorker(Gate& gate, std::vector<std::unique_ptr<ShareJob>>& jobs) {
  const int workers = GetWorkerThreadCount();
  for (int i = 0; i < workers; ++i) {
    if (HandOver(jobs, 0xE000 + i, &gate) == nullptr) return false;
  }
  for (int wait = 0; wait < 500; ++wait) {
    bool all = true;
    for (const auto& job : jobs) all = all && job->began;
    if (all) return true;
    usleep(10000);
  }
  return false;
}

// Resumes the tasks handed back (none of them waits again).
void ResumeAll(const std::vector<FiberTask*>& tasks) {
  for (FiberTask* t : tasks) EXPECT_FALSE(ResumeFiberTask(t, FiberWake::kReady));
}

// ---- Shares --------------------------------------------------------------------------------

TEST(WorkerShares, OneShareNeverTakesMoreThanTwoWorkersAndAnotherRunsBesideIt) {
  if (GetWorkerThreadCount() < kMaxWorkerJobsPerShare + 1) GTEST_SKIP() << "too few cores for a worker to spare";
  constexpr uint64_t kFlood = 0xA1, kOther = 0xB2;
  Gate gate;
  std::vector<std::unique_ptr<ShareJob>> flood;
  std::vector<FiberTask*> tasks;
  for (int i = 0; i < 6; ++i) {
    flood.push_back(std::make_unique<ShareJob>());
    flood.back()->share = kFlood;
    flood.back()->gate = &gate;
    tasks.push_back(StartFiberTask(HandShareJob, flood.back().get(), nullptr));
    ASSERT_NE(nullptr, tasks.back());
  }
  EXPECT_EQ(6, GetWorkerShareJobs(kFlood));
  ShareJob other;
  other.share = kOther;
  FiberTask* otherTask = StartFiberTask(HandShareJob, &other, nullptr);
  ASSERT_NE(nullptr, otherTask);
  // The other share's job runs although the flood's were handed over first.
  const std::vector<FiberTask*> first = AwaitFinished(1);
  ASSERT_EQ(std::vector<FiberTask*>{otherTask}, first);
  EXPECT_TRUE(other.ran);
  EXPECT_FALSE(ResumeFiberTask(otherTask, FiberWake::kReady));
  EXPECT_EQ(6, GetWorkerShareJobs(kFlood)) << "two running, four waiting their turn";
  gate.Open();
  EXPECT_EQ(6u, AwaitFinished(6).size());
  for (FiberTask* t : tasks) EXPECT_FALSE(ResumeFiberTask(t, FiberWake::kReady));
  for (const auto& job : flood) EXPECT_TRUE(job->ran);
  EXPECT_EQ(0, GetWorkerShareJobs(kFlood));
  StopWorkers();
}

// ---- The bound of the queues -----------------------------------------------------------------

// With every worker busy and the queue full of one share's jobs, a further
// job of that share is turned away at once; a job of a share new to the
// queue gets in, and the flood's newest job is turned away for it (its task
// handed back unrun, told so). The rest run once the workers are free.
TEST(WorkerQueue, AFullQueueTurnsAwayTheNewestJobOfItsLongestShare) {
  constexpr uint64_t kFlood = 0xF1, kNew = 0xF2;
  Gate gate;
  std::vector<std::unique_ptr<ShareJob>> busy, flood, newcomer, extra;
  ASSERT_TRUE(OccupyEveryWorker(gate, busy));
  const int limit = GetWorkerQueueLimit();
  ASSERT_EQ(GetWorkerThreadCount() * kMaxQueuedJobsPerWorker, limit);
  std::vector<FiberTask*> floodTasks;
  for (int i = 0; i < limit; ++i) {
    floodTasks.push_back(HandOver(flood, kFlood));
    ASSERT_NE(nullptr, floodTasks.back());
  }
  EXPECT_EQ(nullptr, HandOver(extra, kFlood)) << "turned away without a wait";
  EXPECT_FALSE(extra[0]->handedBack);
  EXPECT_TRUE(extra[0]->turnedAway);
  EXPECT_FALSE(extra[0]->ran);

  FiberTask* newTask = HandOver(newcomer, kNew);
  ASSERT_NE(nullptr, newTask);
  ASSERT_EQ(std::vector<FiberTask*>{floodTasks.back()}, AwaitFinished(1)) << "the flood's newest made room";
  ResumeAll({floodTasks.back()});
  EXPECT_FALSE(flood.back()->handedBack);
  EXPECT_TRUE(flood.back()->turnedAway);
  EXPECT_FALSE(flood.back()->ran);

  gate.Open();
  ResumeAll(AwaitFinished(busy.size() + limit));
  EXPECT_TRUE(newcomer[0]->handedBack);
  EXPECT_TRUE(newcomer[0]->ran);
  EXPECT_FALSE(newcomer[0]->turnedAway);
  for (int i = 0; i + 1 < limit; ++i) EXPECT_TRUE(flood[i]->ran) << i;
  EXPECT_EQ(0, GetWorkerShareJobs(kFlood));
  StopWorkers();
}

// A cancelled task's job that has not begun leaves the queue unrun, and the
// task is handed back at once (not told it was turned away: it was
// cancelled). At the stop, the jobs still waiting are handed back unrun too,
// and the stop waits only for those running.
TEST(WorkerQueue, JobsNotYetBegunOfACancelledTaskAndAtTheStopAreNotRun) {
  Gate gate;
  std::vector<std::unique_ptr<ShareJob>> busy, cancelled, waiting;
  ASSERT_TRUE(OccupyEveryWorker(gate, busy));
  FiberTask* cancelledTask = HandOver(cancelled, 0xC1);
  ASSERT_NE(nullptr, cancelledTask);
  CancelFiberTask(cancelledTask);
  ASSERT_EQ(std::vector<FiberTask*>{cancelledTask}, AwaitFinished(1));
  ResumeAll({cancelledTask});
  EXPECT_FALSE(cancelled[0]->handedBack);
  EXPECT_FALSE(cancelled[0]->turnedAway);
  EXPECT_FALSE(cancelled[0]->ran);

  for (int i = 0; i < 5; ++i) ASSERT_NE(nullptr, HandOver(waiting, 0xC2 + i % 2));
  std::thread stop(StopWorkers);
  const std::vector<FiberTask*> dropped = AwaitFinished(waiting.size());
  EXPECT_EQ(waiting.size(), dropped.size()) << "handed back while the running jobs still run";
  gate.Open();
  stop.join();
  ResumeAll(dropped);
  ResumeAll(AwaitFinished(busy.size()));
  for (const auto& job : waiting) EXPECT_FALSE(job->ran || job->handedBack);
  for (const auto& job : busy) EXPECT_TRUE(job->ran && job->handedBack);
}

// ---- The reserved lane -----------------------------------------------------------------------

// Waits (at most a few seconds) until `count` of `jobs` have begun; their number then.
int AwaitBegun(const std::vector<std::unique_ptr<ShareJob>>& jobs, int count) {
  int begun = 0;
  for (int wait = 0; wait < 500; ++wait) {
    begun = 0;
    for (const auto& job : jobs) begun += job->began ? 1 : 0;
    if (begun >= count) break;
    usleep(10000);
  }
  return begun;
}

// Every worker busy, each at a gate of its own, and the general lane full:
// a reserved job gets in, and a flood of further general jobs from new
// shares (each making room in its own lane) never turns it away. When one
// worker is free, the reserved job is the next it runs.
TEST(WorkerReservedLane, AReservedJobGoesFirstAndAGeneralFloodNeverTurnsItAway) {
  const int workers = GetWorkerThreadCount();
  std::vector<Gate> gates(static_cast<size_t>(workers));
  std::vector<std::unique_ptr<ShareJob>> busy, general, reserved;
  std::vector<FiberTask*> busyTasks;
  for (int i = 0; i < workers; ++i) {
    busyTasks.push_back(HandOver(busy, 0xE000 + i, &gates[static_cast<size_t>(i)]));
    ASSERT_NE(nullptr, busyTasks.back());
  }
  ASSERT_EQ(workers, AwaitBegun(busy, workers));
  const int limit = GetWorkerQueueLimit();
  for (int i = 0; i < limit; ++i) ASSERT_NE(nullptr, HandOver(general, 0xD000 + i));
  FiberTask* reservedTask = HandOver(reserved, 0xAA, nullptr, WorkerLane::kReserved);
  ASSERT_NE(nullptr, reservedTask);
  for (int i = 0; i < limit; ++i) ASSERT_NE(nullptr, HandOver(general, 0xD800 + i));
  const std::vector<FiberTask*> dropped = AwaitFinished(static_cast<size_t>(limit));
  EXPECT_EQ(static_cast<size_t>(limit), dropped.size()) << "each new share made room in the general lane";
  ResumeAll(dropped);
  EXPECT_FALSE(reserved[0]->turnedAway);
  EXPECT_FALSE(reserved[0]->began);

  gates[0].Open();
  const std::vector<FiberTask*> next = AwaitFinished(2);
  ASSERT_LE(2u, next.size());
  EXPECT_EQ(busyTasks[0], next[0]);
  EXPECT_EQ(reservedTask, next[1]) << "the reserved job before every general one waiting";
  for (Gate& gate : gates) gate.Open();
  ResumeAll(next);
  ResumeAll(AwaitFinished(static_cast<size_t>(workers - 1 + limit) - (next.size() - 2)));
  EXPECT_TRUE(reserved[0]->handedBack && reserved[0]->ran);
  EXPECT_EQ(0, GetWorkerJobsInFlight());
  StopWorkers();
}

// Reserved jobs of many shares beside a general one, every worker freed at
// once: the reserved lane takes its part of the workers, the general job the
// next worker, and the reserved lane the rest (no worker idles).
TEST(WorkerReservedLane, TheReservedLaneTakesItsPartWhileGeneralJobsWait) {
  const int workers = GetWorkerThreadCount();
  if (workers < 2) GTEST_SKIP() << "one worker: the reserved lane always goes first";
  Gate first, second;
  std::vector<std::unique_ptr<ShareJob>> busy, reserved, general;
  ASSERT_TRUE(OccupyEveryWorker(first, busy));
  for (int i = 0; i < workers + 2; ++i) {
    ASSERT_NE(nullptr, HandOver(reserved, 0xB000 + i, &second, WorkerLane::kReserved));
  }
  ASSERT_NE(nullptr, HandOver(general, 0xB100, &second));
  first.Open();
  EXPECT_EQ(1, AwaitBegun(general, 1)) << "a general job runs beside the reserved lane's";
  EXPECT_EQ(workers - 1, AwaitBegun(reserved, workers - 1));
  usleep(50000);
  EXPECT_EQ(workers - 1, AwaitBegun(reserved, 0)) << "no more than the free workers";
  second.Open();
  ResumeAll(AwaitFinished(busy.size() + reserved.size() + general.size()));
  EXPECT_EQ(0, GetWorkerJobsInFlight());
  StopWorkers();
}

// The workers are as many as the cores the process may use (up to the
// most), not the machine's: one core allowed, one worker; two, two.
TEST(WorkerThreads, FollowTheCoresTheProcessMayUse) {
  cpu_set_t allowed;
  ASSERT_EQ(0, sched_getaffinity(0, sizeof allowed, &allowed));
  std::vector<int> cores;
  for (int c = 0; c < CPU_SETSIZE && cores.size() < 2; ++c) {
    if (CPU_ISSET(c, &allowed)) cores.push_back(c);
  }
  for (size_t n = 1; n <= cores.size(); ++n) {
    cpu_set_t some;
    CPU_ZERO(&some);
    for (size_t i = 0; i < n; ++i) CPU_SET(cores[i], &some);
    ASSERT_EQ(0, sched_setaffinity(0, sizeof some, &some));
    EXPECT_EQ(static_cast<int>(n), GetWorkerThreadCount()) << n << " cores allowed";
  }
  ASSERT_EQ(0, sched_setaffinity(0, sizeof allowed, &allowed));
}

// ---- Writes in their order -------------------------------------------------------------------

struct Written {
  std::mutex lock;
  std::vector<int> order;
};
struct WriteJob {
  Written* written = nullptr;
  int index = 0;
  bool mayWait = true;
};
void RunWriteJob(void* data) {
  auto* job = static_cast<WriteJob*>(data);
  std::this_thread::sleep_for(milliseconds(job->index % 2 == 0 ? 20 : 1));  // a slower write first
  std::lock_guard<std::mutex> hold(job->written->lock);
  job->written->order.push_back(job->index);
}
void HandWriteJob(void* arg) {
  auto* job = static_cast<WriteJob*>(arg);
  RunInWriteOrder(RunWriteJob, job, job->mayWait);
}
// A task that hands `job` (numbered `index`) to the writer.
FiberTask* StartWriteTask(Written& written, WriteJob& job, int index) {
  job.written = &written;
  job.index = index;
  return StartFiberTask(HandWriteJob, &job, nullptr);
}
// The same after a wait on a socket (`fd`) that the task is cancelled in.
struct LateWrite {
  WriteJob job;
  int fd = -1;
};
void HandWriteJobAfterAWait(void* arg) {
  auto* late = static_cast<LateWrite*>(arg);
  FiberWait wait;
  wait.kind = FiberWaitKind::kSocket;
  wait.fd = late->fd;
  (void)WaitInFiberTask(wait);
  RunInWriteOrder(RunWriteJob, &late->job, true);
}

TEST(WritesInOrder, WritesRunInTheOrderTheyWereHandedOver) {
  Written written;
  std::vector<std::unique_ptr<WriteJob>> jobs;
  std::vector<FiberTask*> waiting;
  for (int i = 0; i < 6; ++i) {
    jobs.push_back(std::make_unique<WriteJob>());
    jobs.back()->written = &written;
    jobs.back()->index = i;
    FiberTask* task = StartFiberTask(HandWriteJob, jobs.back().get(), nullptr);
    if (task != nullptr) waiting.push_back(task);
  }
  EXPECT_EQ(6u, waiting.size()) << "every task steps aside while its write waits";
  // One that may not wait (here, outside a task) waits for those before it.
  WriteJob last;
  last.written = &written;
  last.index = 6;
  RunInWriteOrder(RunWriteJob, &last, true);
  {
    std::lock_guard<std::mutex> hold(written.lock);
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4, 5, 6}), written.order);
  }
  EXPECT_EQ(6u, AwaitFinished(6).size());
  for (FiberTask* t : waiting) EXPECT_FALSE(ResumeFiberTask(t, FiberWake::kReady));
  StopWorkers();
}

TEST(WritesInOrder, ACancelledTaskStepsAsideForItsWriteAndOneThatMayNotWaitWritesAfterThoseBefore) {
  Written written;
  WriteJob queued;
  FiberTask* waiting = StartWriteTask(written, queued, 0);
  ASSERT_NE(nullptr, waiting);
  WriteJob mayNot;
  mayNot.written = &written;
  mayNot.index = 1;
  mayNot.mayWait = false;
  EXPECT_EQ(nullptr, StartFiberTask(HandWriteJob, &mayNot, nullptr)) << "ran to its end without a wait";
  int pipeFds[2];
  ASSERT_EQ(0, pipe(pipeFds));
  LateWrite late;
  late.job.written = &written;
  late.job.index = 2;
  late.fd = pipeFds[0];
  FiberTask* cancelled = StartFiberTask(HandWriteJobAfterAWait, &late, nullptr);
  ASSERT_NE(nullptr, cancelled);
  CancelFiberTask(cancelled);
  // Its write is handed over all the same, and only its end resumes it.
  for (FiberTask* t : TakeCancelledFiberTasks()) EXPECT_TRUE(ResumeFiberTask(t, FiberWake::kCancelled));
  close(pipeFds[0]);
  close(pipeFds[1]);
  const std::vector<FiberTask*> finished = AwaitFinished(2);
  ASSERT_EQ((std::vector<FiberTask*>{waiting, cancelled}), finished);
  {
    std::lock_guard<std::mutex> hold(written.lock);
    EXPECT_EQ((std::vector<int>{0, 1, 2}), written.order);
  }
  for (FiberTask* t : finished) EXPECT_FALSE(ResumeFiberTask(t, FiberWake::kReady));
  StopWorkers();
}

// A task that waits for the writes handed over before it.
struct Waiter {
  bool steppedAside = false;
  bool pendingAfter = true;
};
void WaitForWritesAsTask(void* arg) {
  auto* waiter = static_cast<Waiter*>(arg);
  waiter->steppedAside = WaitAsTaskForWritesInOrder();
  waiter->pendingAfter = WritesInOrderPending();
}

TEST(WritesInOrder, ATaskStepsAsideUntilTheWritesBeforeItHaveRunWhileTheWriterIsHeld) {
  HoldWriterForTests(true);
  Written written;
  WriteJob queued;
  FiberTask* writing = StartWriteTask(written, queued, 0);
  ASSERT_NE(nullptr, writing);
  EXPECT_TRUE(WritesInOrderPending());
  Waiter waiter;
  FiberTask* waiting = StartFiberTask(WaitForWritesAsTask, &waiter, nullptr);
  ASSERT_NE(nullptr, waiting) << "the task steps aside: this thread goes on";
  usleep(20000);
  EXPECT_TRUE(TakeFinishedWorkerTasks().empty()) << "nothing runs while the writer is held";
  HoldWriterForTests(false);
  const std::vector<FiberTask*> finished = AwaitFinished(2);
  ASSERT_EQ((std::vector<FiberTask*>{writing, waiting}), finished);
  for (FiberTask* t : finished) EXPECT_FALSE(ResumeFiberTask(t, FiberWake::kReady));
  EXPECT_TRUE(waiter.steppedAside);
  EXPECT_FALSE(waiter.pendingAfter);
  EXPECT_EQ(std::vector<int>{0}, written.order);
  // Outside a task nothing is handed over.
  EXPECT_FALSE(WaitAsTaskForWritesInOrder());
  StopWorkers();
}

// ---- Bind threads --------------------------------------------------------------------------

// A bind step that hangs until it is aborted (or, with `finishes`, ends by
// itself after a while).
class HangingWork : public BindWork {
 public:
  explicit HangingWork(milliseconds finishes = milliseconds(-1)) : finishes_(finishes) {}
  void Run() override {
    std::unique_lock<std::mutex> hold(lock_);
    if (finishes_.count() >= 0) {
      changed_.wait_for(hold, finishes_, [this] { return aborted_; });
    } else {
      changed_.wait(hold, [this] { return aborted_; });
    }
    ended_ = true;
  }
  void Abort() override {
    std::lock_guard<std::mutex> hold(lock_);
    aborted_ = true;
    changed_.notify_all();
  }
  bool Ended() {
    std::lock_guard<std::mutex> hold(lock_);
    return ended_;
  }

 private:
  const milliseconds finishes_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool aborted_ = false;
  bool ended_ = false;
};

bool AwaitNoBindThreads() {
  for (int i = 0; i < 300 && GetBindThreadsAlive() > 0; ++i) usleep(10000);
  return GetBindThreadsAlive() == 0;
}

TEST(BindThreads, ABindEndsAtItsDeadlineWhateverItsWorkDoes) {
  auto hanging = std::make_shared<HangingWork>();
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(BindWait::kTimedOut, RunBind(hanging, MonotonicMilliseconds() + 200));
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_GE(took, milliseconds(190));
  EXPECT_LT(took, milliseconds(2000));
  EXPECT_TRUE(AwaitNoBindThreads()) << "the abort made its thread end";
  EXPECT_TRUE(hanging->Ended());

  auto quick = std::make_shared<HangingWork>(milliseconds(0));
  EXPECT_EQ(BindWait::kDone, RunBind(quick, MonotonicMilliseconds() + 5000));
  EXPECT_TRUE(quick->Ended());
  EXPECT_TRUE(AwaitNoBindThreads());
}

// A bind its request has seen end is counted no more: one logon's steps,
// and a client's logons one after another, never find their own ended binds
// still holding the address's share. Binds of several shares at once, so
// that their threads contend as a busy server's do.
TEST(BindThreads, ABindSeenToEndIsNoLongerCounted) {
  constexpr int kShares = 8;
  std::atomic<int> stillCounted{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kShares; ++c) {
    clients.emplace_back([c, &stillCounted] {
      const uint64_t share = 0x5100 + c;
      SetWorkerShareKey(share);
      for (int i = 0; i < 100; ++i) {
        auto quick = std::make_shared<HangingWork>(milliseconds(0));
        if (RunBind(quick, MonotonicMilliseconds() + 5000) != BindWait::kDone ||
            GetShareBindsAlive(share) != 0)
          ++stillCounted;
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(0, stillCounted.load());
  EXPECT_TRUE(AwaitNoBindThreads());
}

struct BindInTask {
  std::shared_ptr<BindWork> work;
  int64_t deadlineMs = 0;
  uint64_t share = 0;
  BindWait result = BindWait::kRefused;
};
void RunBindInTask(void* arg) {
  auto* b = static_cast<BindInTask*>(arg);
  SetWorkerShareKey(b->share);
  b->result = RunBind(b->work, b->deadlineMs);
}

// In a task the bind is a wait on its event with the deadline, as a socket's
// is; a share has two binds in flight at most; the stop lets them all end.
TEST(BindThreads, ATaskWaitsForItsBindAsForASocketAndAShareHasTwoAtMost) {
  constexpr uint64_t kShare = 0xC3;
  std::vector<std::unique_ptr<BindInTask>> binds;
  std::vector<FiberTask*> waiting;
  for (int i = 0; i < kMaxBindsPerShare; ++i) {
    binds.push_back(std::make_unique<BindInTask>());
    binds.back()->work = std::make_shared<HangingWork>();
    binds.back()->deadlineMs = MonotonicMilliseconds() + 60000;
    binds.back()->share = kShare;
    FiberTask* task = StartFiberTask(RunBindInTask, binds.back().get(), nullptr);
    ASSERT_NE(nullptr, task);
    const FiberWait& wait = GetFiberTaskWait(task);
    EXPECT_EQ(FiberWaitKind::kSocket, wait.kind);
    EXPECT_EQ(binds.back()->deadlineMs, wait.deadlineMs);
    waiting.push_back(task);
  }
  EXPECT_EQ(kMaxBindsPerShare, GetShareBindsAlive(kShare));
  BindInTask refused;
  refused.work = std::make_shared<HangingWork>();
  refused.deadlineMs = MonotonicMilliseconds() + 60000;
  refused.share = kShare;
  EXPECT_EQ(nullptr, StartFiberTask(RunBindInTask, &refused, nullptr));
  EXPECT_EQ(BindWait::kRefused, refused.result);
  BindInTask beside;
  // Long enough that the task is still waiting when its start returns, even
  // on a loaded machine (a bind that ends at once needs no wait).
  beside.work = std::make_shared<HangingWork>(milliseconds(300));
  beside.deadlineMs = MonotonicMilliseconds() + 60000;
  beside.share = kShare + 1;
  FiberTask* besideTask = StartFiberTask(RunBindInTask, &beside, nullptr);
  ASSERT_NE(nullptr, besideTask);
  pollfd p{GetFiberTaskWait(besideTask).fd, POLLIN, 0};
  ASSERT_EQ(1, poll(&p, 1, 5000)) << "its event says it ended";
  EXPECT_FALSE(ResumeFiberTask(besideTask, FiberWake::kReady));
  EXPECT_EQ(BindWait::kDone, beside.result);

  // The first is cancelled (its connection went): aborted, and answered so.
  CancelFiberTask(waiting[0]);
  for (FiberTask* t : TakeCancelledFiberTasks()) EXPECT_FALSE(ResumeFiberTask(t, FiberWake::kCancelled));
  EXPECT_EQ(BindWait::kCancelled, binds[0]->result);
  // The stop lets the other end within its wait.
  const auto before = std::chrono::steady_clock::now();
  StopBinds(kBindStopWaitMs);
  EXPECT_LT(std::chrono::steady_clock::now() - before, milliseconds(kBindStopWaitMs + 500));
  EXPECT_EQ(0, GetBindThreadsAlive());
  EXPECT_FALSE(ResumeFiberTask(waiting[1], FiberWake::kReady));
  EXPECT_EQ(BindWait::kDone, binds[1]->result) << "its work ended once aborted";
}

// Beyond kMaxBindThreads a bind waits for a place within its deadline: one
// whose deadline passes first times out unrun and leaves the queue, and one
// that waits starts when a running bind ends.
TEST(BindThreads, ABindBeyondThePlacesWaitsForOneWithinItsDeadline) {
  std::vector<std::unique_ptr<BindInTask>> hog;
  std::vector<FiberTask*> hogTasks;
  for (int i = 0; i < kMaxBindThreads; ++i) {
    hog.push_back(std::make_unique<BindInTask>());
    hog.back()->work = std::make_shared<HangingWork>();
    hog.back()->deadlineMs = MonotonicMilliseconds() + 60000;
    hog.back()->share = 0xD00 + i / kMaxBindsPerShare;
    hogTasks.push_back(StartFiberTask(RunBindInTask, hog.back().get(), nullptr));
    ASSERT_NE(nullptr, hogTasks.back());
  }
  ASSERT_EQ(kMaxBindThreads, GetBindThreadsAlive());

  BindInTask late;
  auto lateWork = std::make_shared<HangingWork>(milliseconds(0));
  late.work = lateWork;
  late.deadlineMs = MonotonicMilliseconds() + 100;
  late.share = 0xE1;
  FiberTask* lateTask = StartFiberTask(RunBindInTask, &late, nullptr);
  ASSERT_NE(nullptr, lateTask) << "it waits for a place";
  EXPECT_EQ(1, GetShareBindsAlive(0xE1));
  std::this_thread::sleep_for(milliseconds(150));
  EXPECT_FALSE(ResumeFiberTask(lateTask, FiberWake::kTimedOut));
  EXPECT_EQ(BindWait::kTimedOut, late.result);
  EXPECT_FALSE(lateWork->Ended()) << "never run";
  EXPECT_EQ(0, GetShareBindsAlive(0xE1)) << "off the queue";

  BindInTask next;
  next.work = std::make_shared<HangingWork>(milliseconds(0));
  next.deadlineMs = MonotonicMilliseconds() + 60000;
  next.share = 0xE2;
  FiberTask* nextTask = StartFiberTask(RunBindInTask, &next, nullptr);
  ASSERT_NE(nullptr, nextTask);
  CancelFiberTask(hogTasks[0]);
  for (FiberTask* t : TakeCancelledFiberTasks()) EXPECT_FALSE(ResumeFiberTask(t, FiberWake::kCancelled));
  pollfd p{GetFiberTaskWait(nextTask).fd, POLLIN, 0};
  ASSERT_EQ(1, poll(&p, 1, 5000)) << "it started in the place that freed, and ended";
  EXPECT_FALSE(ResumeFiberTask(nextTask, FiberWake::kReady));
  EXPECT_EQ(BindWait::kDone, next.result);

  StopBinds(kBindStopWaitMs);
  for (size_t i = 1; i < hogTasks.size(); ++i) EXPECT_FALSE(ResumeFiberTask(hogTasks[i], FiberWake::kReady));
  EXPECT_EQ(0, GetBindThreadsAlive());
}

}  // namespace
