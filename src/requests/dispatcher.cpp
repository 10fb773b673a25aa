// The request dispatcher: the record of each request, message table lookup,
// the handler's call, the close it asked for, the unknown-ID path and the
// duration line.
// Requests layer: calls the message table, the plain callers' limits, the
// connection table, the connection logoff and the guard of a request's logon
// (sessions), the platform's socket close, the clock and the log.
#include "requests/dispatcher.h"

#include <string_view>

#include "foundation/log/request_lines.h"
#include "foundation/log/ring_log.h"
#include "foundation/result_codes.h"
#include "platform/clock.h"
#include "platform/socket_io.h"
#include "requests/message_table.h"
#include "requests/plain_caller_limits.h"
#include "requests/request.h"
#include "sessions/connection_table.h"
#include "sessions/request_guard.h"
#include "sessions/served_request.h"
#include "sessions/session_admin.h"

namespace {

// Seconds from which the duration line carries a prefix.
constexpr int32_t kSlowRequestSeconds = 10;
constexpr int32_t kVerySlowRequestSeconds = 60;

// Closes the socket and then removes the entry of `conn`, by its record: the
// close may wait to send what the request holds, and entries move meanwhile.
void CloseAndRemove(int sock, ConnectionRecord* conn) {
  SocketClose(sock);
  RemoveConnectionRecord(conn);
}

// A handler refused an argument (over its bound, or more than the server can
// hold) and answered it: what the request sent after it is never read, and
// the connection goes the way of a failed one. Its logon ends unless the
// logon asked to be kept, the socket is closed (the answer goes out first)
// and the entry removed.
void CloseConnectionForHandler(int32_t messageID, int sock, ConnectionRecord* conn) {
  WriteLog(1, "Closing connection on socket %d: request %d sent an argument the server refused", sock,
           messageID);
  if (GetConnectionIndex(conn) < 0) return;  // removed meanwhile: its remover closed it
  if (conn->keepLogon == 0) LogoffConnection(conn);
  CloseAndRemove(sock, conn);
}

// The logon the request stood on ended while it waited: it did no more, and
// is refused as a request without a logon is (27 and the flags), in place of
// whatever it still held; the connection is closed, since the request may
// have left its arguments or its reply half-way.
void RefuseRequestWithoutLogon(int32_t messageID, int sock, ConnectionRecord* conn) {
  WriteLog(1, "Request %d on socket %d refused: its logon ended while it waited", messageID, sock);
  if (GetConnectionIndex(conn) < 0) return;
  HoldLogonEndedRefusal();
  CloseAndRemove(sock, conn);
}

}  // namespace

void LogMessageDuration(int32_t messageID, int32_t elapsed) {
  std::string_view prefix;
  if (elapsed >= kVerySlowRequestSeconds) {
    prefix = "<-<- ";
  } else if (elapsed >= kSlowRequestSeconds) {
    prefix = "<< ";
  }
  LogRequestFinished(prefix, messageID, elapsed);
}

void ProcessMessage(int32_t messageID, int sock, int index) {
  uint32_t t0 = NowTime32();
  // The request's record: nothing of an earlier request on the same task
  // reaches this one. It holds the connection's record, pinned for the
  // request, not its index: entries move while a request waits, and the
  // request may remove its own.
  Request rq;
  rq.messageID = messageID;
  rq.sock = sock;
  rq.conn = GetConnectionByIndex(index);
  PinConnection(rq.conn);
  const ServingRequest serving(rq);
  // The caller and its limits, from the connection's logon (its slot found
  // at the place the connection remembers), for every request, before its
  // handler runs.
  rq.limits = LimitsOfSlot(SetCurrentLogonSlotOf(rq.conn));
  const MessageTableEntry* row = FindMessageEntry(messageID);
  if (row == nullptr) {
    // No handler: the request's arguments are not read, the client gets
    // nothing beyond the word 0 already sent. The logon stays: its slot
    // lives until the sanity check frees it or a re-attach by SID finds it.
    WriteLog(0, "Unknown message ID %d", messageID);
    CloseAndRemove(sock, rq.conn);
  } else if (row->handler != nullptr) {
    BeginRequestGuard(rq, row->logonNeeded);
    (void)row->handler(rq);
    switch (rq.close) {
      case RequestClose::kNone:
        break;
      case RequestClose::kRefusedArgument:
        CloseConnectionForHandler(messageID, sock, rq.conn);
        break;
      case RequestClose::kLogonEnded:
        RefuseRequestWithoutLogon(messageID, sock, rq.conn);
        break;
    }
  }
  EndCallerArguments(rq);
  LogMessageDuration(messageID, static_cast<int32_t>(NowTime32() - t0));
  UnpinConnection(rq.conn);
}
