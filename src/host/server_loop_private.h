// What only the server loop's own files share: the loop's state (services,
// time-out, readiness of the last wait, the listener and the stop event), the
// log helpers of the loop, the walk of a pass, the resumption of suspended
// requests and the flushing of held replies. Nobody outside src/host/'s loop
// files (loop_pass, loop_listener, request_walk, request_resume, reply_flush,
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
extern int g_stopEvent;                   // eventfd in the poll set; written by ServiceStop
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
void MarkReady(int sock, unsigned bits);
void SlotLog(int withTime, const char* text);
// The user name of the slot carrying `logonUID`; null when there is none.
const char* SlotUserName(uint32_t logonUID);
void Logoff(const ConnectionRecord& c);
// A line to the log and, with the time, to the slot-operations log.
void LogBothWays(const char* line);

// A connection whose last reply is not all sent yet: it is not read for a
// new request until it is.
inline bool HasPendingReply(const ConnectionRecord* c) { return !c->outputCarry.bytes.empty(); }

// ---- The listener (loop_listener.cpp) -----------------------------------------------

bool UrgentLogged(int sock);
void SetUrgentLogged(int sock, bool on);
void CheckListenerError();
void AcceptConnection();

// ---- The walk of a pass (request_walk.cpp) ------------------------------------------

// The walk of one pass: where it stands, and where it ends.
struct Walk {
  int next = 0;   // the index served next
  int limit = 0;  // one past the last index to serve (the table's count is read afresh)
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
