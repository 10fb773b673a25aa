// The walk of a pass of the server loop: serving one request per readable
// connection of the pass on the walk's task, from its header to its end, handing the
// walk on to another task when a request waits, the end of a request's
// transfers (its reply's end held for the flush), failed and timed-out
// requests.
// Host layer: calls the fiber tasks, platform/socket_io.h (the transfer
// bound), the log, the loop's own files
// (server_loop_private.h) and the layers below via LoopServices.
#include "host/server_loop.h"
#include "host/server_loop_private.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "foundation/log/request_lines.h"
#include "foundation/log/ring_log.h"
#include "platform/clock.h"
#include "platform/fiber_tasks.h"
#include "platform/net_listener.h"
#include "platform/socket_io.h"
#include "sessions/logon_slots.h"

using namespace server_loop_internal;

namespace {

bool g_verbose = false;

void CheckConnectionError(const ConnectionRecord* c) {
  if (!(ReadyBits(c->socket) & kReadyUrgent)) return;
  g_verbose = true;
  // Urgent data is read inline as stream bytes; the line is written once per
  // connection so a peer that keeps sending urgent bytes cannot flood the log.
  if (UrgentLogged(c->socket)) return;
  SetUrgentLogged(c->socket, true);
  char line[1024];
  const char* user = SlotUserName(c->logonUID);
  int err = errno;
  if (user != nullptr) {
    std::snprintf(line, sizeof line, "ErrSet: Socket %d appeared in errset.  Errno=%d, SockErr=%d, CID=%d, user=%s",
                  c->socket, err, err, c->clientID, user);
  } else {
    std::snprintf(line, sizeof line, "ErrSet: Socket %d appeared in errset.  Errno=%d, SockErr=%d, CID=%d, user unknown",
                  c->socket, err, err, c->clientID);
  }
  LogBothWays(line);
}

// Ends the buffered transfers and the bound of request `messageID` of `c`:
// the end of its reply waits with the connection for the loop to send it
// (FlushPendingReplies), and what the connection sent past the request stays
// with it. A connection removed meanwhile gets nothing kept: the held bytes
// go out now, what it sent past the request goes with it.
void FinishRequest(ConnectionRecord* c, int32_t messageID) {
  if (GetConnectionIndex(c) >= 0) {
    EndRequestTransfers(&c->inputCarry, &c->outputCarry);
    if (HasPendingReply(c)) c->outputMessageID = messageID;
  } else {
    EndRequestTransfers(nullptr);
  }
  EndTransferBound();
}

// ---- Requests on tasks ----
//
// The requests of a pass run one after another on one task (the walk of
// the table, WalkConnections): a request that runs to its end costs no
// switch of its own. When a request must wait, the task it runs on becomes
// that request's own (its owner is the request's connection): the loop keeps
// it with the connection and carries the walk on on another task. A
// suspended request is resumed, on its task, by ResumeWokenRequests; when it
// ends, its task ends with it.

// Closes the connection of a request that failed, unless it has been removed
// meanwhile (kicked or closed while the request waited: its remover ended
// it) or the server is stopping (connections are left as they are).
void CloseFailedRequestConnection(ConnectionRecord* c, int sock, int status) {
  const int at = GetConnectionIndex(c);
  if (at < 0 || StopRequested()) return;
  CloseFailedConnection(at, sock, status);
}

// A request whose bound ran out: the stream is out of step, so the
// connection goes the way of a failed one.
void CloseTimedOutRequest(ConnectionRecord* c, int sock, int32_t messageID) {
  if (!TransferBoundExpired() || GetConnectionIndex(c) < 0 || StopRequested()) return;
  WriteLog(0, "Request %d on socket %d timed out", messageID, sock);
  CloseFailedRequestConnection(c, sock, 4);
}

// One request of connection `c`, from its header to its end, on the running
// task. `c` is pinned by the caller for the request's life, so it stays
// valid; its index is looked up afresh wherever one is needed.
void ServeRequest(ConnectionRecord* c, bool verbose) {
  const int sock = c->socket;
  int32_t messageID = 0;
  BeginTransferBound(g_timeOutMs);
  BeginRequestTransfers(sock, &c->inputCarry);
  int status = g_services.getCommand != nullptr ? g_services.getCommand(c, &messageID) : 4;
  LogRequestReadStatus(status, sock);
  if (verbose) SlotLog(0, GetLogLine());  // the same line, as written

  switch (status) {
    case 0: {
      const int at = GetConnectionIndex(c);
      if (at >= 0 && g_services.processMessage != nullptr) g_services.processMessage(messageID, sock, at);
      FinishRequest(c, messageID);
      CloseTimedOutRequest(c, sock, messageID);
      break;
    }
    case 4:
    case 55:
      EndRequestTransfers(nullptr);  // the connection goes, and what it sent with it
      EndTransferBound();
      CloseFailedRequestConnection(c, sock, status);
      break;
    case 27:
    default:
      if (status != 27) WriteLog(1, "GetCommand returned status %d", status);
      FinishRequest(c, messageID);
      // A refusal or logon reply that could not go out within the time-out.
      CloseTimedOutRequest(c, sock, messageID);
      break;
  }
  EndRequestSocket();
}

// The walk's body: every connection of the pass from walk->next, in table
// order, still in the table, that is readable and has no request in
// progress gets its next request served here. A request that waits takes
// this task with it: the walk has then been handed on (the loop goes on with
// another task) and is left alone.
void WalkConnections(void* arg) {
  Walk* walk = static_cast<Walk*>(arg);
  while (walk->next < walk->connections.size()) {
    if (walk->removals != GetConnectionRemovalCount()) {
      // Entries moved: the rest in their table order now (removed ones first, passed over).
      walk->removals = GetConnectionRemovalCount();
      std::sort(walk->connections.begin() + static_cast<std::ptrdiff_t>(walk->next), walk->connections.end(),
                [](const ConnectionRecord* a, const ConnectionRecord* b) {
                  return GetConnectionIndex(a) < GetConnectionIndex(b);
                });
    }
    ConnectionRecord* c = walk->connections[walk->next++];
    const int at = GetConnectionIndex(c);
    if (at < walk->position) continue;  // removed, or moved behind the walk
    walk->position = at + 1;
    g_verbose = false;
    CheckConnectionError(c);
    if (c->task != nullptr || HasPendingReply(c) || !(ReadyBits(c->socket) & kReadyRead)) continue;
    SetFiberTaskOwner(c);
    PinConnection(c);
    ServeRequest(c, g_verbose);
    if (FiberTaskHasWaited()) {
      // This task was the request's own since its first wait; the walk went
      // on without it.
      UnpinConnection(c);
      return;
    }
    // Removed (by its own request or another's): the entry moved into its
    // place has not been served yet.
    if (GetConnectionIndex(c) != at) walk->position = at;
    SetFiberTaskOwner(nullptr);
    UnpinConnection(c);
  }
}

}  // namespace

namespace server_loop_internal {

// Runs the walk to its end: a task at a time, each going on where the one
// before it left the walk for a request that waits.
void RunWalk(Walk& walk) {
  while (walk.next < walk.connections.size()) {
    // Null when the walk ended, and when no stack could be had (the rest of
    // the walk then waits for a later pass).
    FiberTask* task = StartFiberTask(WalkConnections, &walk, nullptr);
    if (task != nullptr) static_cast<ConnectionRecord*>(GetFiberTaskOwner(task))->task = task;
    ResumeCancelledRequests();
    if (task == nullptr) break;
  }
}

}  // namespace server_loop_internal
