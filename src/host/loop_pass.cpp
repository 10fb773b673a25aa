// The pass of the server loop: the loop's state, building the wait's set,
// the wait and the readiness it records, the order of a pass's steps, the
// sanity tick, the loop that runs the passes, and the stop.
// Host layer: calls the loop's own files (server_loop_private.h), the poll
// set of platform/net_listener.h, the worker pool, the clock, the log, and the
// layers below via LoopServices.
//
// A connection between requests is polled for its next header. Once one
// arrives, its request runs as a task; when the task must wait (its socket,
// a worker's job), it steps aside with the wait it is in, and the loop polls
// that connection for what the task waits on, and for nothing else, until it
// resumes the task: when the socket is ready, the deadline passes, the job
// is done, or the connection is closed under it (cancelled). The task's end
// is the request's end; the connection is then polled for its next header
// again. Requests on one connection are thus served one at a time, in order,
// and no connection's wait holds up another's request.
#include "host/server_loop.h"
#include "host/server_loop_private.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>

#include "foundation/log/ring_log.h"
#include "host/service/service_status.h"
#include "platform/clock.h"
#include "platform/net_listener.h"
#include "platform/socket_io.h"
#include "platform/serving_clients.h"
#include "platform/worker_pool.h"
#include "sessions/logon_slots.h"
#include "sessions/lus_log.h"

namespace server_loop_internal {

LoopServices g_services;
std::atomic<int> g_stopRequested{0};
int g_stopEvent = -1;
uint32_t g_timeOutMs = 0;
std::vector<unsigned> g_readyBySocket;

unsigned ReadyBits(int sock) {
  if (sock < 0 || static_cast<size_t>(sock) >= g_readyBySocket.size()) return 0;
  return g_readyBySocket[static_cast<size_t>(sock)];
}

void MarkReady(int sock, unsigned bits) {
  if (sock < 0) return;
  if (static_cast<size_t>(sock) >= g_readyBySocket.size()) g_readyBySocket.resize(static_cast<size_t>(sock) + 1, 0);
  g_readyBySocket[static_cast<size_t>(sock)] |= bits;
}

void SlotLog(int withTime, const char* text) { WriteLUSLog(text, withTime); }

// The user name of the slot carrying `logonUID`; null when there is none.
const char* SlotUserName(uint32_t logonUID) {
  if (logonUID == 0) return nullptr;
  LUS* slot = FindLUSByLogonUID(logonUID);
  if (slot == nullptr) return nullptr;
  return slot->USERNAME ? slot->USERNAME->c_str() : "(null)";
}

void Logoff(const ConnectionRecord& c) {
  if (c.logonUID != 0 && g_services.doLogoff != nullptr) g_services.doLogoff(c.logonUID, 0, c.clientID);
}

// Writes a line formatted once into 1024 bytes to the log and, with the
// time, to the slot-operations log.
void LogBothWays(const char* line) {
  WriteLog(0, "%s", line);
  SlotLog(1, line);
}

}  // namespace server_loop_internal

using namespace server_loop_internal;

namespace {

int32_t g_passes = 0;

// Entries whose socket is INVALID_SOCKET: logged, logged off, removed without
// a close; the same index is looked at again.
void RemoveDeadConnections() {
  for (int i = 0; i < GetConnectionCount();) {
    ConnectionRecord* c = GetConnectionByIndex(i);
    if (c->socket != INVALID_SOCKET) {
      ++i;
      continue;
    }
    WriteLog(0, "Socket %d is invalid - prob died", i + 1);
    Logoff(*c);
    RemoveConnection(i);
  }
}

// What the wait of a pass covers beyond the sockets.
struct PassPlan {
  bool carried = false;       // a connection holds bytes of a request already received
  int64_t deadlineMs = -1;    // the soonest deadline of a suspended request (-1: none)
};

// Builds the wait's set: the stop event, the listener (unless paused), the
// workers' event, and every connection in table order: one between requests
// for its next header, one whose request is suspended for what that request
// waits on (while it waits for a worker, only its peer's close).
PassPlan BuildPollSet(PollSet& set) {
  PassPlan plan;
  ClearPollSet(set);
  RemoveDeadConnections();
  if (g_listenerPausedAt >= 0 && GetConnectionCount() < g_listenerPausedAt) {
    WriteLog(0, "Accepting connections again");
    g_listenerPausedAt = -1;
  }
  if (g_stopEvent < 0) g_stopEvent = CreateStopEvent();
  if (g_stopEvent >= 0) AddToPollSet(set, g_stopEvent);
  if (g_listenFd >= 0 && g_listenerPausedAt < 0) AddToPollSet(set, g_listenFd);
  // The workers' event only while a job is out (no descriptor more to poll otherwise).
  if (GetWorkerJobsInFlight() > 0) AddToPollSet(set, GetWorkerDoneEvent(), kWantRead);
  for (int i = 0; i < GetConnectionCount(); ++i) {
    const ConnectionRecord* c = GetConnectionByIndex(i);
    if (c->task == nullptr && HasPendingReply(c)) {
      // The rest of its reply goes out once the socket takes it.
      AddToPollSet(set, c->socket, kWantWrite);
      if (c->outputDeadlineMs >= 0 && (plan.deadlineMs < 0 || c->outputDeadlineMs < plan.deadlineMs))
        plan.deadlineMs = c->outputDeadlineMs;
      continue;
    }
    if (c->task == nullptr) {
      AddToPollSet(set, c->socket);
      if (c->inputCarry.length > 0) plan.carried = true;
      continue;
    }
    const FiberWait& wait = GetFiberTaskWait(c->task);
    if (wait.kind == FiberWaitKind::kWorker) AddToPollSet(set, c->socket, kWantHangUp);
    if (wait.kind != FiberWaitKind::kSocket) continue;
    AddToPollSet(set, wait.fd, wait.writing ? kWantWrite : kWantRead);
    if (wait.deadlineMs >= 0 && (plan.deadlineMs < 0 || wait.deadlineMs < plan.deadlineMs))
      plan.deadlineMs = wait.deadlineMs;
  }
  return plan;
}

// Connections whose next request is already received count as readable. The
// number of them.
int MarkCarriedInputReady() {
  int n = 0;
  for (int i = 0; i < GetConnectionCount(); ++i) {
    const ConnectionRecord* c = GetConnectionByIndex(i);
    if (c->task != nullptr || HasPendingReply(c) || c->inputCarry.length == 0) continue;
    MarkReady(c->socket, kReadyRead);
    ++n;
  }
  return n;
}

// Waits and records readiness by socket. The result of the wait.
int WaitForSocketActivity(PollSet& set, int timeoutMs) {
  int n = WaitPollSet(set, timeoutMs);
  int err = errno;
  for (auto& r : g_readyBySocket) r = 0;
  if (n > 0) {
    for (const PollEntry& e : set.entries) {
      const int fd = e.fd;
      if (fd < 0) continue;
      if (static_cast<size_t>(fd) >= g_readyBySocket.size()) g_readyBySocket.resize(static_cast<size_t>(fd) + 1, 0);
      g_readyBySocket[static_cast<size_t>(fd)] |= e.ready;
    }
  }
  errno = err;
  return n;
}

void CheckPollResult(int result, int err) {
  if (result == -1 && err == EBADF) WriteLog(0, "Think a socket died");
}

void TickTokenSanityCheck() {
  ++g_passes;
  if (g_passes % kSanityCheckPasses == 0 && g_services.sanityCheckTokens != nullptr) g_services.sanityCheckTokens();
}

void ServiceConnections() {
  FlushPendingReplies(true);
  ResumeWokenRequests();
  Walk walk;
  walk.limit = INT32_MAX;
  RunWalk(walk);
}

}  // namespace

void SetLoopServices(const LoopServices& services) { g_services = services; }
const LoopServices& GetLoopServices() { return g_services; }

void SetConnectionTimeOutMs(uint32_t ms) { g_timeOutMs = ms; }
uint32_t GetConnectionTimeOutMs() { return g_timeOutMs; }

uint32_t TimeOutSecondsToMs(uint32_t seconds) {
  if (seconds >= 1 && seconds <= 9) seconds = 10;
  return seconds * 1000u;
}

bool RunOnePass(int timeoutMs) {
  if (StopRequested()) return false;
  const ServingClients serving;  // no wait for the writer on this thread meanwhile
  static PollSet set;  // kept from pass to pass, with its room
  const PassPlan plan = BuildPollSet(set);
  if (StopRequested()) return false;  // a stop that came before the event existed
  FlushLogOutput();  // nothing of the pass is held while the loop waits
  // A request already received is served without waiting, and a suspended
  // request's deadline cuts the wait short.
  int waitMs = plan.carried ? 0 : timeoutMs;
  if (plan.deadlineMs >= 0) {
    const int64_t untilDeadline = std::max<int64_t>(0, plan.deadlineMs - MonotonicMilliseconds());
    if (untilDeadline < waitMs) waitMs = static_cast<int>(untilDeadline);
  }
  int n = WaitForSocketActivity(set, waitMs);
  int err = errno;
  const int marked = plan.carried ? MarkCarriedInputReady() : 0;
  const bool deadlinePassed = plan.deadlineMs >= 0 && MonotonicMilliseconds() >= plan.deadlineMs;
  if (n == 0 && marked == 0 && !deadlinePassed) {
    // Nothing ready: not a busy pass. A listener left out for want of
    // descriptors is tried again after a quiet wait, in case no connection of
    // ours was holding them.
    g_listenerPausedAt = -1;
    return true;
  }
  if (StopRequested()) return false;
  CheckPollResult(n, err);
  CheckListenerError();
  AcceptConnection();
  ResumeCancelledRequests();  // a connection kicked to make room
  TickTokenSanityCheck();
  CloseConnectionsGoneWhileWaiting();
  ResumeFinishedWorkerRequests();
  ServiceConnections();
  ResumeCancelledRequests();
  FlushPendingReplies(false);
  return true;
}

int RunServerLoop() {
  // The console lines of a pass go out together before the loop waits.
  SetLogConsoleDeferred(true);
  while (RunOnePass(kPollTimeoutMs)) {
  }
  FlushPendingReplies(false);  // what the last pass answered
  UnwindRequests();
  int rc = StopServer();
  SetLogConsoleDeferred(false);
  return rc;
}

void ServiceStop() {
  g_stopRequested.store(1);
  SignalStopEvent(g_stopEvent);
}

bool StopRequested() { return g_stopRequested.load() != 0; }

void ClearStopRequest() {
  g_stopRequested.store(0);
  if (g_stopEvent >= 0) {
    CloseSocket(g_stopEvent);
    g_stopEvent = CreateStopEvent();
  }
}

int StopServer() {
  SlotLog(1, "Server stopping");
  WriteLog(0, "Closing socket.");
  if (g_listenFd >= 0) CloseSocket(g_listenFd);
  g_listenFd = -1;
  if (g_serviceMode) LogServiceEvent("Torvane service stopped");
  return 0;
}

int32_t GetPassCount() { return g_passes; }
