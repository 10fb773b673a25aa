// The logoff and session administration handlers (6004, 6662, 6677, 6678,
// 6679, 6680, 6685).
// Requests layer: calls the handler conventions, the session administration,
// the logon back-off, the slots, the connection table, the slot-operations
// log and the log.
#include "requests/session_handlers.h"

#include "foundation/log/ring_log.h"
#include "platform/clock.h"
#include "requests/handler_conventions.h"
#include "sessions/connection_table.h"
#include "sessions/logon_backoff.h"
#include "sessions/logon_slots.h"
#include "sessions/lus_log.h"
#include "sessions/session_admin.h"

int IPLogoff(ConnectionRecord* conn) {
  LogoffConnection(conn);
  return FR_OK;
}

int IPLogoffOther(ConnectionRecord* conn) {
  if (!conn) return FR_INVALID_PARAMETER;
  // Needs no logon: a longer SID text than any client sends closes the
  // connection (the dispatcher's path) instead of being received.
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
  // An address in back-off is not let guess: the text is not looked up.
  if (LogonBackoffRefuses(conn->peerAddress)) return FR_NOT_LOGGED_ON;  // as no slot matched
  // The caller's own logon is not touched; a connection that never logged on
  // has client ID 0 and so ends the whole slot.
  const int rc = DoLogoff(0, sid, conn->clientID);
  if (rc != 0) NoteLogonFailure(conn->peerAddress);
  return rc;
}

int IPLogoffClient(ConnectionRecord* conn) {
  if (!conn) return FR_INVALID_PARAMETER;
  ArgumentValues a;  // the client ID to match
  if (ReadArguments(conn->socket, kIPLogoffClientArguments, a) != FR_OK) return FR_COMMS_ERROR;
  return DoLogoff(conn->logonUID, 0, a.Word(0));
}

int IPKickUsers(ConnectionRecord* conn) {
  if (!conn) return FR_INVALID_PARAMETER;
  ArgumentValues a;  // the list of users
  if (const int rc = ReadArguments(conn->socket, kIPKickUsersArguments, a); rc != FR_OK) return rc;
  // Kicking ends other users' logons: administrators only, as for the sanity
  // check and the closing of idle connections.
  int result = IsCurrentUserAdmin() ? KickUsersFromList(a.TextOrNull(0)) : FR_PERMISSION_DENIED;
  if (!SendReplyStatus(conn->socket, result)) WriteLog(1, "IPKickUsers:Failed to send result to client");
  return result;
}

int IPSanityCheckTokens(int sock) {
  int result = FR_PERMISSION_DENIED;
  if (IsCurrentUserAdmin()) {
    SanityCheckTokens();
    result = FR_OK;
  }
  if (!SendReplyStatus(sock, result)) WriteLog(1, "IPSanityCheckTokens:Failed to send result to client");
  return result;
}

int IPCloseIdleConnections(int sock) {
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

int IPGetLUSArrayXML(ConnectionRecord* conn) {
  if (!conn) return FR_INVALID_PARAMETER;
  int failReason = FR_OK;
  std::optional<std::string> doc = GetLUSArrayXML(FindLUSByLogonUID(conn->logonUID), &failReason);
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
