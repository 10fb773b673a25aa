// The guard of a request's logon across its waits and its refusal.
// Sessions layer: calls the connection table, the slots, the logon
// settings, the record of the request being served, the fiber tasks and the
// socket's held output.
#include "sessions/request_guard.h"

#include "foundation/result_codes.h"
#include "foundation/util/byte_order.h"
#include "platform/fiber_tasks.h"
#include "platform/socket_io.h"
#include "sessions/connection_table.h"
#include "sessions/logon_settings.h"
#include "sessions/logon_slots.h"
#include "sessions/served_request.h"

void BeginRequestGuard(ServedRequest& served, bool logonNeeded) {
  SetFiberTaskActed(false);  // nothing done yet: every wait is checked
  const ConnectionRecord* conn = served.conn;
  served.guardedLogonUID = logonNeeded && conn != nullptr ? conn->logonUID : 0;
}

bool RequestLogonHolds() {
  ServedRequest* served = CurrentServedRequest();
  if (served == nullptr || served->guardedLogonUID == 0) return true;
  if (served->close == RequestClose::kLogonEnded) return false;
  const ConnectionRecord* conn = served->conn;
  const uint32_t logonUID = served->guardedLogonUID;
  // A logon UID is never given twice: a slot found by it is the same logon
  // (the connection's remembered place is checked by it, never trusted).
  if (GetConnectionIndex(conn) >= 0 && conn->logonUID == logonUID && SlotOfConnection(conn) != nullptr) return true;
  CloseAfterRequest(*served, RequestClose::kLogonEnded);
  return false;
}

void HoldLogonEndedRefusal() {
  unsigned char words[8];
  PutLE32(words, static_cast<uint32_t>(FR_NOT_AUTHENTICATED));
  PutLE32(words + 4, GetAuthenticationFlags());
  (void)ReplaceHeldOutput(words, sizeof words);
}
