// A handler run in the handler tests as the dispatcher runs it: the record
// of its request on the test's socket (and connection), hung on the thread's
// context, the caller being the current logon slot the test set, and the
// caller's limits set from that logon.
#pragma once

#include <cstdint>

#include "requests/plain_caller_limits.h"
#include "requests/request.h"
#include "sessions/connection_table.h"

// The handler's result; `close`, when given, gets what it asked for its
// connection after the request.
inline int RunHandler(RequestHandler handler, int sock, ConnectionRecord* conn = nullptr, int32_t messageID = 0,
                      RequestClose* close = nullptr) {
  const uint32_t caller = GetCurrentLogonUID();
  Request rq;
  rq.messageID = messageID;
  rq.sock = sock;
  rq.conn = conn;
  int result = 0;
  {
    const ServingRequest serving(rq);
    SetCurrentLogonSlot(caller);
    rq.limits = LimitsOfLogon(caller);
    result = handler(rq);
    EndCallerArguments(rq);
  }
  if (close != nullptr) *close = rq.close;
  return result;
}

// The same for a handler given the connection's record: its socket is the
// record's.
inline int RunHandler(RequestHandler handler, ConnectionRecord* conn, RequestClose* close = nullptr) {
  return RunHandler(handler, conn != nullptr ? conn->socket : -1, conn, 0, close);
}
