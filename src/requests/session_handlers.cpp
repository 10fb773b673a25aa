// The logoff and session administration handlers (6004, 6662, 6677, 6678,
// 6679, 6680, 6685).
// Requests layer: calls the handler conventions, the session administration,
// the session-ID lookups, the slots, the connection table, the slot-operations
// log and the log.
#include "requests/session_handlers.h"

#include "foundation/log/ring_log.h"
#include "platform/clock.h"
#include "requests/handler_conventions.h"
#include "sessions/connection_table.h"
#include "sessions/logon_slots.h"
#include "sessions/lus_log.h"
#include "sessions/session_admin.h"
#include "sessions/sid_lookups.h"

int IPLogoff(Request& rq) {
  ConnectionRecord* conn = rq.conn;
  LogoffConnection(conn);
  return FR_OK;
}

int IPLogoffOther(Request& rq) {
  ConnectionRecord* conn = rq.conn;
  if (!conn) return FR_INVALID_PARAMETER;
  // Needs no logon: a longer SID text than any client sends closes the
  // connection after the request instead of being received.
  ArgumentValues a;  // the SID text
  if (const int rc = ReadArguments(conn->socket, kIPLogoffOtherArguments, a); rc != FR_OK) {
    WriteLUSLog("IPLogoffOther:Unable to get sidstr", 1);
    return rc;
  }
  uint32_t sid = ParseHexID(a.TextOrNull(0));
  if (sid == 0) {
    WriteLUSLog("IPLogoffOther:Invalid SID passed", 1);
    WriteLog(1, "IPLogoffOther:Invalid SID passed");
    return FR_INVALID_PARAMETER;
  }
  // The SID is found as the caller's address may find it: an address in
  // back-off, or a stranger to the logon while the server's budget of failed
  // lookups is spent, ends nothing, as when no slot matched.
  if (FindSlotOfSIDFor(conn->peerAddress, sid) == nullptr) return FR_FAILED;
  // The caller's own logon is not touched; a connection that never logged on
  // has client ID 0 and so ends the whole slot.
  return DoLogoff(0, sid, conn->clientID);
}

int IPLogoffClient(Request& rq) {
  ConnectionRecord* conn = rq.conn;
  if (!conn) return FR_INVALID_PARAMETER;
  ArgumentValues a;  // the client ID to match
  if (ReadArguments(conn->socket, kIPLogoffClientArguments, a) != FR_OK) return FR_COMMS_ERROR;
  return DoLogoff(conn->logonUID, 0, a.Word(0));
}

int IPKickUsers(Request& rq) {
  ConnectionRecord* conn = rq.conn;
  if (!conn) return FR_INVALID_PARAMETER;
  ArgumentValues a;  // the list of users
  if (const int rc = ReadArguments(conn->socket, kIPKickUsersArguments, a); rc != FR_OK) return rc;
  // Kicking ends other users' logons: administrators only, as for the sanity
  // check and the closing of idle connections.
  int result = IsCurrentUserAdmin() ? KickUsersFromList(a.TextOrNull(0)) : FR_PERMISSION_DENIED;
  if (!SendReplyStatus(conn->socket, result)) WriteLog(1, "IPKickUsers:Failed to send result to client");
  return result;
}

int IPSanityCheckTokens(Request& rq) {
  const int sock = rq.sock;
  int result = FR_PERMISSION_DENIED;
  if (IsCurrentUserAdmin()) {
    DumpLogonSlots();
    SanityCheckTokens();
    result = FR_OK;
  }
  if (!SendReplyStatus(sock, result)) WriteLog(1, "IPSanityCheckTokens:Failed to send result to client");
  return result;
}

int IPCloseIdleConnections(Request& rq) {
  const int sock = rq.sock;
  ArgumentValues a;  // the age
  if (const int rc = ReadArguments(sock, kIPCloseIdleConnectionsArguments, a); rc != FR_OK) return rc;
  int result = FR_PERMISSION_DENIED;
  if (IsCurrentUserAdmin()) {
    uint32_t age = IdleAgeSeconds(a.TextOrNull(0));
    result = CloseIdleConnections(NowTime32() - age, sock);
  }
  if (!SendReplyStatus(sock, result)) WriteLog(1, "IPCloseIdleConnections:Failed to send result to client");
  return result;
}

int IPGetLUSArrayXML(Request& rq) {
  ConnectionRecord* conn = rq.conn;
  if (!conn) return FR_INVALID_PARAMETER;
  int failReason = FR_OK;
  std::optional<std::string> doc = GetLUSArrayXML(SlotOfConnection(conn), &failReason);
  if (!doc) {
    WriteLog(1, "IPGetLUSArrayXML:Unable to get lusXML (%d)", failReason);
    if (!SendReplyStatus(conn->socket, failReason)) {
      WriteLog(1, "IPGetLUSArrayXML:Error sending fail reason to client");
    }
    return failReason;
  }
  if (!SendReplyText(conn->socket, *doc)) WriteLog(1, "IPGetLUSArrayXML:Error sending xml to client");
  return FR_OK;
}
