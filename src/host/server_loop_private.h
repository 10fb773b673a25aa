// What only the server loop's own files share: the loop's state (services,
// time-out, readiness of the last wait, the listener and the stop event), the
// readiness set and the connections of a pass, the log helpers of the loop,
// the walk of a pass, the resumption of suspended requests and the flushing
// of held replies. Nobody outside src/host/'s loop files (loop_pass,
// loop_watch, loop_listener, request_walk, request_resume, reply_flush,
// connection_kicks) includes it. Host layer: its declarations call what
// server_loop.h says the loop calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "host/server_loop.h"
#include "platform/fiber_tasks.h"
#include "sessions/connection_table.h"

namespace server_loop_internal {

// ---- State of the loop (loop_pass.cpp) ----------------------------------------------

extern LoopServices g_services;
extern std::atomic<int> g_stopRequested;  // set by ServiceStop on any thread
extern int g_stopEvent;                   // eventfd in the readiness set; written by ServiceStop
extern uint32_t g_timeOutMs;
// Readiness of the last wait, by socket number (entries move when others are
// removed, so readiness is never kept by index).
extern std::vector<unsigned> g_readyBySocket;

// ---- State of the listener (loop_listener.cpp) --------------------------------------

extern int g_listenFd;
// accept ran out of descriptors: the listener is left out of the wait until
// the table shrinks below this count, or a wait passes with nothing ready
// (-1: not paused).
extern int g_listenerPausedAt;

// ---- Helpers of the loop (loop_pass.cpp) ----------------------------------------------

// The readiness the last wait found for `sock` (0 when none).
unsigned ReadyBits(int sock);
void SlotLog(int withTime, const char* text);
// The user name of the slot carrying `logonUID`; null when there is none.
const char* SlotUserName(uint32_t logonUID);
void Logoff(const ConnectionRecord& c);
// A line to the log and, with the time, to the slot-operations log.
void LogBothWays(const char* line);

// A connection whose last reply is not all sent yet: it is not read for a
// new request until it is.
inline bool HasPendingReply(const ConnectionRecord* c) { return !c->outputCarry.bytes.empty(); }

// ---- The readiness set and the connections of a pass (loop_watch.cpp) ---------------
// A connection is watched for what its state says it waits for (its next
// header, its socket taking a held reply, what its suspended request waits
// on), and looked at by a pass only when that comes, when its deadline
// passes, or when its next request is already received. Whatever changes a
// connection's state outside its own turn in a pass notes it touched.

// Keeps the set in step with the connection table (set once, at start).
void FollowConnectionTable();
// Opens the set unless it is open (the listener's start: before the
// descriptors may run out; else the first pass). False, logged, when it
// cannot be had.
bool OpenReadinessSet();
// `c` is to be looked at before the next wait (what it is watched for, its
// deadline), and its held reply goes out at this pass's end. Nothing for a
// removed connection.
void NoteConnectionTouched(ConnectionRecord* c);
// Before the wait: the loop's own descriptors (the stop event, the listener
// unless paused, the workers' event while a job is out) and every touched
// connection watched as their states say. False when the set cannot be had.
bool PrepareWatches();
// A connection's next request is already received: the wait is not to wait.
bool HasCarriedRequests();
// The earliest deadline of any connection (-1: none); it may be one that no
// longer counts, which only wakes the loop early.
int64_t EarliestDeadlineMs();
// Waits at most `timeoutMs`, records readiness by socket and makes the ready
// connections the pass's. The number of descriptors ready, 0 on time-out, -1
// with errno on failure.
int WaitForReadiness(int timeoutMs);
// Connections whose next request is already received join the pass as
// readable; connections whose deadline passed by `now` join it. How many.
int TakeCarriedRequests();
int TakeDueDeadlines(int64_t now);
// Puts the pass's connections in table order.
void OrderPassConnections();
// The connections of the pass, pinned (one may have been removed since: its
// index is then -1), in table order.
const std::vector<ConnectionRecord*>& PassConnections();
// Ends the pass: its connections are unpinned and the list emptied.
void EndPassConnections();
// The connections touched since the last wait, the pass's among them.
std::vector<ConnectionRecord*> TouchedConnections();
// Records readiness of `sock` for this pass.
void MarkReady(int sock, unsigned bits);
// Removals from the table since the start (the walk orders its connections
// again after one).
uint64_t GetConnectionRemovalCount();
// The stop event or the listener was closed: its watch went with it.
void ForgetStopEventWatch();
void ForgetListenerWatch();

// ---- The listener (loop_listener.cpp) -----------------------------------------------

bool UrgentLogged(int sock);
void SetUrgentLogged(int sock, bool on);
void CheckListenerError();
void AcceptConnection();

// ---- The walk of a pass (request_walk.cpp) ------------------------------------------

// The walk of one pass: the pass's connections in table order, and where it
// stands. It goes through the table's places as a walk of the whole table
// would: when a served connection is removed, the one moved into its place
// comes next, and one moved behind the walk waits for a later pass.
struct Walk {
  std::vector<ConnectionRecord*> connections;  // the pass's (pinned by the pass)
  size_t next = 0;                             // the place in `connections` looked at next
  int position = 0;                            // the table's place the walk is at
  uint64_t removals = 0;                       // the table's removals when `connections` was last ordered
};

// Runs the walk to its end, a task at a time.
void RunWalk(Walk& walk);

// ---- Resumption of suspended requests (request_resume.cpp) ---------------------------

void ResumeRequest(ConnectionRecord* c, FiberWake wake);
bool SuspendedRequestWakes(const ConnectionRecord* c, int64_t now, FiberWake* wake);
void ResumeCancelledRequests();
void ResumeWokenRequests();
void CloseConnectionsGoneWhileWaiting();
void ResumeFinishedWorkerRequests();
void UnwindRequests();

// ---- Held replies (reply_flush.cpp) ---------------------------------------------------

void FlushPendingReplies(bool onlyWoken);
void SendPendingReplyBeforeClose(ConnectionRecord* c);

}  // namespace server_loop_internal
