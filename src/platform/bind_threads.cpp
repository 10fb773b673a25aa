// The bind threads: one detached thread per bind, an eventfd that says it
// ended, the counts in all and per share, the binds waiting for a place
// (one queue per share, the shares in turn), and the stop.
// Platform layer: std::thread, a mutex and condition variable, eventfd and
// poll; calls the fiber tasks and the workers' share key.
#include "platform/bind_threads.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/fiber_tasks.h"
#include "platform/task_cancel.h"
#include "platform/worker_pool.h"

namespace {

// Where a bind is. Under the binds' lock.
enum class CallState { kWaiting, kRunning, kEnded, kRefused };

// One bind in flight or waiting for a place: shared by its thread (or the
// queue) and the request that waits for it, freed by whichever lets go last.
struct BindCall {
  std::shared_ptr<BindWork> work;
  uint64_t share = 0;
  int doneEvent = -1;                     // readable once Run has ended, or the bind was refused a thread
  CallState state = CallState::kWaiting;  // under the binds' lock
  ~BindCall() {
    if (doneEvent >= 0) close(doneEvent);
  }
};

// The binds alive and waiting, under `lock`. Never destroyed: a detached
// thread may still end after the process has begun to exit.
//
// `turns` holds each share that has binds waiting, once, in the order of its
// turn: a place that frees goes to the first bind of the first share in it,
// and that share's next turn is at the back.
struct Binds {
  std::mutex lock;
  std::condition_variable ended;
  std::unordered_set<BindCall*> calls;  // running, each held alive by its thread
  std::unordered_map<uint64_t, int> perShare;  // running and waiting
  int alive = 0;                               // running threads
  std::unordered_map<uint64_t, std::deque<std::shared_ptr<BindCall>>> waiting;
  std::deque<uint64_t> turns;
};
Binds& g = *new Binds;

void SignalCall(const BindCall& call) {
  const uint64_t one = 1;
  ssize_t written = write(call.doneEvent, &one, sizeof one);
  (void)written;
}

// Takes one bind of `share` off its count. Under g.lock.
void Uncount(uint64_t share) {
  auto found = g.perShare.find(share);
  if (found != g.perShare.end() && --found->second <= 0) g.perShare.erase(found);
}

// Counts a bind as running. Under g.lock.
void CountRunning(const std::shared_ptr<BindCall>& call) {
  ++g.alive;
  g.calls.insert(call.get());
  call->state = CallState::kRunning;
}

// Takes a waiting bind of `share` off the queue (it was at `at`). Under g.lock.
void Unqueue(uint64_t share, std::deque<std::shared_ptr<BindCall>>::iterator at) {
  std::deque<std::shared_ptr<BindCall>>& queue = g.waiting[share];
  queue.erase(at);
  if (queue.empty()) {
    g.waiting.erase(share);
    g.turns.erase(std::find(g.turns.begin(), g.turns.end(), share));
  }
}

// The binds that may start now that places are free, in their turn, counted
// running. Under g.lock.
std::vector<std::shared_ptr<BindCall>> TakeWaitingInTurn() {
  std::vector<std::shared_ptr<BindCall>> starting;
  while (g.alive < kMaxBindThreads && !g.turns.empty()) {
    const uint64_t share = g.turns.front();
    std::deque<std::shared_ptr<BindCall>>& queue = g.waiting[share];
    std::shared_ptr<BindCall> call = queue.front();
    Unqueue(share, queue.begin());
    if (g.waiting.count(share) != 0) {  // its next turn is at the back
      g.turns.erase(std::find(g.turns.begin(), g.turns.end(), share));
      g.turns.push_back(share);
    }
    CountRunning(call);
    starting.push_back(std::move(call));
  }
  return starting;
}

void StartThreads(const std::vector<std::shared_ptr<BindCall>>& calls);

// The bind is uncounted before its request may see it ended: a client that
// logs on again at once (or the next step of the same logon) never finds its
// address's binds still counted by threads that are only finishing. Its
// place goes to the next bind waiting, in turn.
void BindThreadMain(std::shared_ptr<BindCall> call) {
  call->work->Run();
  {
    std::lock_guard<std::mutex> hold(g.lock);
    g.calls.erase(call.get());
  }
  // Out of the stop's reach now; the work goes here when the request has
  // let go of it already (a deadline passed, the task was cancelled), while
  // it is still counted, so the stop waits for that too.
  call->work.reset();
  std::vector<std::shared_ptr<BindCall>> starting;
  {
    std::lock_guard<std::mutex> hold(g.lock);
    Uncount(call->share);
    --g.alive;
    call->state = CallState::kEnded;
    starting = TakeWaitingInTurn();
  }
  g.ended.notify_all();
  SignalCall(*call);
  StartThreads(starting);
}

// Starts the threads of binds counted running; one that cannot have a
// thread is uncounted and refused (its request is told through its event).
void StartThreads(const std::vector<std::shared_ptr<BindCall>>& calls) {
  for (const std::shared_ptr<BindCall>& call : calls) {
    try {
      std::thread(BindThreadMain, call).detach();
    } catch (const std::system_error&) {
      {
        std::lock_guard<std::mutex> hold(g.lock);
        g.calls.erase(call.get());
        Uncount(call->share);
        --g.alive;
        call->state = CallState::kRefused;
      }
      g.ended.notify_all();
      SignalCall(*call);
    }
  }
}

// Counts the bind, and starts its thread when a place is free and no bind
// waits for one; otherwise it waits in its share's queue. False (nothing
// counted) when the share has its fill in flight or waiting.
bool AdmitBind(const std::shared_ptr<BindCall>& call) {
  bool start = false;
  {
    std::lock_guard<std::mutex> hold(g.lock);
    int& ofShare = g.perShare[call->share];
    if (ofShare >= kMaxBindsPerShare) return false;
    ++ofShare;
    if (g.alive < kMaxBindThreads && g.turns.empty()) {
      CountRunning(call);
      start = true;
    } else {
      std::deque<std::shared_ptr<BindCall>>& queue = g.waiting[call->share];
      if (queue.empty()) g.turns.push_back(call->share);
      queue.push_back(call);
    }
  }
  if (start) StartThreads({call});
  return true;
}

// Where the bind is now.
CallState StateOf(const BindCall& call) {
  std::lock_guard<std::mutex> hold(g.lock);
  return call.state;
}

// The bind's request lets go of it (its deadline passed, it was cancelled):
// one still waiting leaves the queue, one running is aborted.
void LetGo(const std::shared_ptr<BindCall>& call, BindWork& work) {
  {
    std::lock_guard<std::mutex> hold(g.lock);
    if (call->state == CallState::kWaiting) {
      std::deque<std::shared_ptr<BindCall>>& queue = g.waiting[call->share];
      Unqueue(call->share, std::find(queue.begin(), queue.end(), call));
      Uncount(call->share);
      call->state = CallState::kRefused;
      return;
    }
  }
  work.Abort();
}

}  // namespace

BindWait RunBind(const std::shared_ptr<BindWork>& work, int64_t deadlineMs) {
  if (!work) return BindWait::kRefused;
  if (RunningTaskCancelled()) return BindWait::kCancelled;
  auto call = std::make_shared<BindCall>();
  call->work = work;
  call->share = GetWorkerShareKey();
  call->doneEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (call->doneEvent < 0 || !AdmitBind(call)) return BindWait::kRefused;
  for (;;) {
    const CallState state = StateOf(*call);
    if (state == CallState::kEnded) return BindWait::kDone;
    if (state == CallState::kRefused) return BindWait::kRefused;
    const int64_t left = deadlineMs - MonotonicMilliseconds();
    if (left <= 0) {
      LetGo(call, *work);
      return BindWait::kTimedOut;
    }
    if (InFiberTask()) {
      FiberWait wait;
      wait.kind = FiberWaitKind::kSocket;
      wait.fd = call->doneEvent;
      wait.deadlineMs = deadlineMs;
      if (WaitInFiberTask(wait) == FiberWake::kCancelled) {
        LetGo(call, *work);
        return BindWait::kCancelled;
      }
    } else {
      pollfd p{call->doneEvent, POLLIN, 0};
      (void)poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1000)));
    }
  }
}

void StopBinds(int ms) {
  std::unique_lock<std::mutex> hold(g.lock);
  // Binds waiting for a place never start; their requests are told.
  for (auto& [share, queue] : g.waiting) {
    for (const std::shared_ptr<BindCall>& call : queue) {
      Uncount(share);
      call->state = CallState::kRefused;
      SignalCall(*call);
    }
  }
  g.waiting.clear();
  g.turns.clear();
  for (BindCall* call : g.calls) call->work->Abort();
  g.ended.wait_for(hold, std::chrono::milliseconds(ms), [] { return g.alive == 0; });
}

int GetBindThreadsAlive() {
  std::lock_guard<std::mutex> hold(g.lock);
  return g.alive;
}

int GetShareBindsAlive(uint64_t share) {
  std::lock_guard<std::mutex> hold(g.lock);
  auto found = g.perShare.find(share);
  return found == g.perShare.end() ? 0 : found->second;
}
