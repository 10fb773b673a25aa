// The resumption of suspended requests by the server loop: the three lists
// it resumes (requests whose connections were closed under them, requests
// whose socket is ready or whose deadline passed, requests whose workers'
// jobs are done), connections whose peers left while their requests wait
// for a worker, the unwinding of every request at the stop, and the tasks of
// the server's own (work that no connection owns, resumed as its jobs end).
// Host layer: calls the fiber tasks, the worker pool, the clock, the log,
// the connection table and the loop's own files (server_loop_private.h).
#include "host/server_loop.h"
#include "host/server_loop_private.h"

#include <vector>

#include "foundation/log/ring_log.h"
#include "foundation/result_codes.h"
#include "platform/clock.h"
#include "platform/fiber_tasks.h"
#include "platform/net_listener.h"
#include "platform/worker_pool.h"

using namespace server_loop_internal;

namespace {

// A list of suspended requests to resume, each connection pinned while the
// list holds it: resuming one request may end another (by closing its
// connection, whose cancelled request then unwinds) and so free the record
// that a later place of the list names. A request ended meanwhile has no task
// any more, or another one, and is passed over.
class ResumeList {
 public:
  ResumeList() = default;
  ResumeList(const ResumeList&) = delete;
  ResumeList& operator=(const ResumeList&) = delete;
  ~ResumeList() {
    for (const Entry& e : entries_) UnpinConnection(e.conn);
  }
  void Add(ConnectionRecord* c, FiberTask* task, FiberWake wake) {
    PinConnection(c);
    entries_.push_back(Entry{c, task, wake});
  }
  // Resumes each in turn whose request still waits on the same task (and,
  // with `unlessCancelled`, was not cancelled since), and after each the
  // requests that it cancelled.
  void ResumeAll(bool unlessCancelled);

 private:
  struct Entry {
    ConnectionRecord* conn;
    FiberTask* task;
    FiberWake wake;
  };
  std::vector<Entry> entries_;
};

// The owner of every task of the server's own (StartServerTask), and how
// many of them have not ended.
char g_serverTaskOwner;
int g_serverTasks = 0;

bool IsServerTask(const FiberTask* task) { return GetFiberTaskOwner(task) == &g_serverTaskOwner; }

// Resumes a task of the server's own whose job is done.
void ResumeServerTask(FiberTask* task) {
  if (!ResumeFiberTask(task, FiberWake::kReady)) --g_serverTasks;
}

// The owner of a task taken from a list of the fiber layer: the connection
// whose request it is, when that request still waits on it.
ConnectionRecord* WaitingOwner(FiberTask* task) {
  if (IsServerTask(task)) return nullptr;
  auto* c = static_cast<ConnectionRecord*>(GetFiberTaskOwner(task));
  return c != nullptr && c->task == task ? c : nullptr;
}

void ResumeList::ResumeAll(bool unlessCancelled) {
  for (const Entry& e : entries_) {
    if (e.conn->task == e.task && !(unlessCancelled && FiberTaskCancelled(e.task))) ResumeRequest(e.conn, e.wake);
    ResumeCancelledRequests();
  }
}

}  // namespace

namespace server_loop_internal {

// Resumes the suspended request of `c` with the end of its wait. `c` is not
// touched once the request has ended (its record may be gone with it).
void ResumeRequest(ConnectionRecord* c, FiberWake wake) {
  NoteConnectionTouched(c);  // it waits on something else after, or on nothing
  FiberTask* task = c->task;
  c->task = nullptr;
  if (ResumeFiberTask(task, wake)) c->task = task;
}

// Resumes the requests whose connections were closed under them, until no
// resumed request cancels another.
void ResumeCancelledRequests() {
  while (HasCancelledFiberTasks()) {
    ResumeList list;
    for (FiberTask* task : TakeCancelledFiberTasks()) {
      if (ConnectionRecord* c = WaitingOwner(task)) list.Add(c, task, FiberWake::kCancelled);
    }
    list.ResumeAll(false);
  }
}

// The connection's suspended request, when its wait has ended: true, with
// how it ended.
bool SuspendedRequestWakes(const ConnectionRecord* c, int64_t now, FiberWake* wake) {
  if (c->task == nullptr) return false;
  const FiberWait& wait = GetFiberTaskWait(c->task);
  if (wait.kind != FiberWaitKind::kSocket) return false;
  if (ReadyBits(wait.fd) & (wait.writing ? kReadyWrite : kReadyRead)) {
    *wake = FiberWake::kReady;
    return true;
  }
  if (wait.deadlineMs >= 0 && now >= wait.deadlineMs) {
    *wake = FiberWake::kTimedOut;
    return true;
  }
  return false;
}

// Resumes the suspended requests of the pass's connections whose socket is
// ready or whose deadline has passed, in table order. They are found first
// and resumed after, since a resumed request may change the table.
void ResumeWokenRequests() {
  ResumeList woken;
  const int64_t now = MonotonicMilliseconds();
  for (ConnectionRecord* c : PassConnections()) {
    if (GetConnectionIndex(c) < 0) continue;
    FiberWake wake = FiberWake::kReady;
    if (!SuspendedRequestWakes(c, now, &wake)) continue;
    // The readiness is the resumed request's: once it ends (without a reply
    // held, say), the walk of this pass must not take it for the next
    // header and begin a request that waits for bytes nobody sent.
    const int sock = GetFiberTaskWait(c->task).fd;
    if (sock >= 0 && static_cast<size_t>(sock) < g_readyBySocket.size()) g_readyBySocket[static_cast<size_t>(sock)] = 0;
    woken.Add(c, c->task, wake);
  }
  // One cancelled meanwhile is the cancelled list's to resume.
  woken.ResumeAll(true);
}

// Closes the connections whose peers went away while their requests wait for
// a worker, as a close between requests would: each request is cancelled,
// and its job, when not yet begun, leaves the queue unrun (the request is
// resumed with the finished ones). A logon cut short so counts as a failure
// of its address, as one that ran to a wrong password would.
void CloseConnectionsGoneWhileWaiting() {
  for (ConnectionRecord* c : PassConnections()) {
    const int at = GetConnectionIndex(c);
    if (at < 0 || c->task == nullptr || GetFiberTaskWait(c->task).kind != FiberWaitKind::kWorker ||
        !(ReadyBits(c->socket) & kReadyHangUp))
      continue;
    WriteLog(0, "Connection on socket %d closed by its client while its request waited", c->socket);
    c->cancelCountsAsFailure = true;  // a logon walked away from is a guess all the same
    CloseFailedConnection(at, c->socket, FR_PEER_CLOSED);
  }
}

// Resumes the requests whose workers' jobs are done.
void ResumeFinishedWorkerRequests() {
  ResumeList finished;
  std::vector<FiberTask*> own;
  for (FiberTask* task : TakeFinishedWorkerTasks()) {
    if (IsServerTask(task)) own.push_back(task);
    else if (ConnectionRecord* c = WaitingOwner(task)) finished.Add(c, task, FiberWake::kReady);
  }
  finished.ResumeAll(false);
  for (FiberTask* task : own) ResumeServerTask(task);
}

// The stop: every suspended request is cancelled and unwinds through its
// failure paths; requests waiting for a worker end once their job is done.
// The server's own tasks are not cancelled: they run their remaining jobs
// to their end (each hands its next job over as it is resumed, so jobs stay
// in flight until the last of them ends).
void UnwindRequests() {
  for (int i = 0; i < GetConnectionCount(); ++i) {
    ConnectionRecord* c = GetConnectionByIndex(i);
    if (c->task != nullptr) CancelFiberTask(c->task);
  }
  ResumeCancelledRequests();
  while (GetLiveFiberTaskCount() > 0 && GetWorkerJobsInFlight() > 0) {
    PollSet set;
    AddToPollSet(set, GetWorkerDoneEvent(), kWantRead);
    (void)WaitPollSet(set, 1000);
    ResumeFinishedWorkerRequests();
  }
  StopWorkers();
}

}  // namespace server_loop_internal

namespace {
// What a task of the server's own starts with: its body and argument, and
// whether the body ran (a task that ends at once and one that never began
// both give a null task).
struct ServerTaskStart {
  FiberBody body;
  void* arg;
  bool ran;
};

void RunServerTaskBody(void* start) {
  auto* s = static_cast<ServerTaskStart*>(start);
  s->ran = true;
  s->body(s->arg);  // the record is the caller's: not touched after the body's first wait
}
}  // namespace

bool StartServerTask(FiberBody body, void* arg) {
  ServerTaskStart start{body, arg, false};
  ++g_serverTasks;
  FiberTask* task = StartFiberTask(RunServerTaskBody, &start, &g_serverTaskOwner);
  if (task == nullptr) --g_serverTasks;
  return start.ran;
}

int GetServerTaskCount() { return g_serverTasks; }
