// The pass of the server loop: the loop's state, the wait and the
// readiness it records, the order of a pass's steps, the sanity tick, the
// loop that runs the passes, and the stop.
// Host layer: calls the loop's own files (server_loop_private.h: the
// readiness set of loop_watch.cpp), the stop event of
// platform/net_listener.h, the worker pool, the clock, the log, and the
// layers below via LoopServices.
//
// A connection between requests is watched for its next header. Once one
// arrives, its request runs as a task; when the task must wait (its socket,
// a worker's job), it steps aside with the wait it is in, and the loop
// watches that connection for what the task waits on, and for nothing else,
// until it resumes the task: when the socket is ready, the deadline passes,
// the job is done, or the connection is closed under it (cancelled). The
// task's end is the request's end; the connection is then watched for its
// next header again. Requests on one connection are thus served one at a
// time, in order, and no connection's wait holds up another's request.
//
// A pass looks only at the connections that have something to do: those
// the wait found ready, those whose deadline passed, those whose next
// request is already received (loop_watch.cpp), and those its steps touch.
// An idle connection costs a pass nothing: the kernel keeps it watched.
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
  walk.connections = PassConnections();
  walk.removals = GetConnectionRemovalCount();
  RunWalk(walk);
}

// Ends the pass's hold on its connections on every way out of the pass.
struct PassEnd {
  PassEnd() = default;
  PassEnd(const PassEnd&) = delete;
  PassEnd& operator=(const PassEnd&) = delete;
  ~PassEnd() { EndPassConnections(); }
};

// The wait of a pass: bounded by `timeoutMs`, none when a request is already
// received, and cut short by the earliest deadline.
int WaitOfPass(int timeoutMs) {
  int waitMs = HasCarriedRequests() ? 0 : timeoutMs;
  const int64_t deadlineMs = EarliestDeadlineMs();
  if (deadlineMs >= 0) {
    const int64_t untilDeadline = std::max<int64_t>(0, deadlineMs - MonotonicMilliseconds());
    if (untilDeadline < waitMs) waitMs = static_cast<int>(untilDeadline);
  }
  return waitMs;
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
  if (g_listenerPausedAt >= 0 && GetConnectionCount() < g_listenerPausedAt) {
    WriteLog(0, "Accepting connections again");
    g_listenerPausedAt = -1;
  }
  if (g_stopEvent < 0) g_stopEvent = CreateStopEvent();
  if (!PrepareWatches()) {
    // No set to wait on (out of descriptors): tried again after a while.
    PollSet none;
    (void)WaitPollSet(none, std::min(timeoutMs, 100));
    return true;
  }
  if (StopRequested()) return false;  // a stop that came before the event existed
  FlushLogOutput();  // nothing of the pass is held while the loop waits
  const PassEnd passEnd;
  // A request already received is served without waiting, and a deadline
  // cuts the wait short.
  int n = WaitForReadiness(WaitOfPass(timeoutMs));
  int err = errno;
  const int carried = TakeCarriedRequests();
  const int due = TakeDueDeadlines(MonotonicMilliseconds());
  OrderPassConnections();
  if (n == 0 && carried == 0 && due == 0) {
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
    ForgetStopEventWatch();
    CloseSocket(g_stopEvent);
    g_stopEvent = CreateStopEvent();
  }
}

int StopServer() {
  SlotLog(1, "Server stopping");
  WriteLog(0, "Closing socket.");
  if (g_listenFd >= 0) {
    ForgetListenerWatch();
    CloseSocket(g_listenFd);
  }
  g_listenFd = -1;
  if (g_serviceMode) LogServiceEvent("Torvane service stopped");
  return 0;
}

int32_t GetPassCount() { return g_passes; }
