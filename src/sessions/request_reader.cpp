// The request reader: header, token, acceptance, logons and re-attach.
// Sessions layer: calls the logons, the logon back-off, the memory of
// returning logons, the slots, the connection record, the session-ID
// lookups, the session administration, the wire primitives, the scrambler,
// the workers' share and lane of the request, the clock and the log.
//
// One request, as GetCommand reads it:
//
//   message ID --(closed/reset: 55; else failed: 4)--> token length, token
//   type --> [client ID, 6003 only] --> token (>2048: 31, 4) --> LASTUSED
//   --> by token type: 0 accept or 27 | 5 re-attach | 1,2,3,6,7,8,9 logon
//   (6003 only) | 4 refused 28 | other refused 30
#include "sessions/request_reader.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "foundation/crypto/scrambler.h"
#include "foundation/log/request_lines.h"
#include "foundation/log/ring_log.h"
#include "foundation/result_codes.h"
#include "foundation/wire/wire.h"
#include "platform/clock.h"
#include "platform/worker_pool.h"
#include "sessions/connection_table.h"
#include "sessions/logon_backoff.h"
#include "sessions/logon_settings.h"
#include "sessions/logon_slots.h"
#include "sessions/logons.h"
#include "sessions/returning_logons.h"
#include "sessions/session_admin.h"
#include "sessions/sid_lookups.h"

namespace {

// The token of one request, with room for a terminator behind its bytes.
// Only the bytes a request received (and the terminator behind them) are
// ever read, and they are wiped when the request has been read (a credential
// token holds a password); the rest of the buffer is never touched.
struct TokenBuffer {
  unsigned char bytes[kMaxTokenLength + 1];
  size_t used = 0;  // bytes to wipe: the token received and its terminator
  ~TokenBuffer() {
    if (used > 0) explicit_bzero(bytes, used);
  }
};

bool SendWord(int sock, int32_t value) { return SendInt(sock, value) == 4; }

// The workers' share of the connection's address (the back-off's key as one
// word), worked out at its first request and kept with it.
uint64_t ConnectionShareKey(ConnectionRecord* conn) {
  if (!conn->shareKeyKnown) {
    conn->shareKey = BackoffKeyWord(BackoffKeyOfAddress(conn->peerAddress));
    conn->shareKeyKnown = true;
  }
  return conn->shareKey;
}

// A refusal: the code and then the AuthenticationFlags word. 4 when a send
// failed, else `status`.
int Refuse(ConnectionRecord* conn, int32_t code, int status) {
  if (!SendWord(conn->socket, code)) return FR_COMMS_ERROR;
  if (SendInt(conn->socket, GetAuthenticationFlags()) != 4) return FR_COMMS_ERROR;
  return status;
}

LogonNeededRule g_logonNeeded = nullptr;  // null: every message needs a logon

bool NeedsNoLogon(int32_t messageID) { return g_logonNeeded != nullptr && !g_logonNeeded(messageID); }

// A request without a token: it goes on under the connection's own logon
// (`slot`, found since the last wait; null: none), when it needs one.
int AcceptNoToken(ConnectionRecord* conn, int32_t messageID, const LUS* slot) {
  if (!NeedsNoLogon(messageID)) {
    if (!slot || slot->ISAUTH == 0) {
      // One line, whatever the slots hold: the table's dump is the
      // administrator's to ask for (6678), not a stranger's to cause.
      WriteLog(0, "Not authenticated, uPtr=%08x", slot ? slot->logonUID : 0u);
      return Refuse(conn, FR_NOT_AUTHENTICATED, FR_NOT_AUTHENTICATED);
    }
  }
  return SendWord(conn->socket, FR_OK) ? FR_OK : FR_COMMS_ERROR;
}

// The re-attach by session ID (token type 5). The SID is found as the
// caller's address may find it (sessions/sid_lookups.h: its own logons
// always, anyone's out of the server's budget of failed lookups); a logon
// carried by kMaxConnectionsPerLogon connections takes no more, and one
// holding kMaxSessionsPerLogon client programs no new one (37).
int AttachBySID(ConnectionRecord* conn, const unsigned char* token, int32_t tokLen, int32_t readerClientID) {
  // A token too short to hold a SID is a malformed one, answered as a bad version.
  if (tokLen < kSIDTokenLength) {
    WriteLog(0, "SIDLogon:SID token of %d bytes is too short", tokLen);
    return Refuse(conn, FR_INVALID_VERSION, FR_NOT_AUTHENTICATED);
  }
  uint32_t version = GetLE32(token);
  if ((version & 0xFF) != kSIDVersion) {
    WriteLog(0, "SIDLogon:sidVersion not 1, %d", static_cast<int>(version & 0xFF));
    return Refuse(conn, FR_INVALID_VERSION, FR_NOT_AUTHENTICATED);
  }
  // An address in back-off, or a stranger to the logon while the budget is
  // spent, is answered as for an unknown SID.
  bool refused = false;
  LUS* slot = FindSlotOfSIDFor(conn->peerAddress, GetLE32(token + 8), &refused);
  if (!slot) {
    if (!refused) WriteLog(0, "SIDLogon:Cannot find logged on user for this SID");
    return Refuse(conn, FR_NOT_LOGGED_ON, FR_NOT_AUTHENTICATED);
  }
  const char* name = slot->USERNAME ? slot->USERNAME->c_str() : "";
  WriteLog(0, "SIDLogon:Found sid logon for user >%s<", name);
  if (conn->logonUID != slot->logonUID && CountConnectionsOfLogon(slot->logonUID) >= kMaxConnectionsPerLogon) {
    WriteLog(0, "SIDLogon:Re-attach refused for user >%s< on client %d: %d connections carry the logon", name,
             readerClientID, kMaxConnectionsPerLogon);
    return Refuse(conn, FR_SESSION_REFUSED, FR_SESSION_REFUSED);
  }
  slot->LASTUSED = NowTime32();
  int failReason = 0;
  if (GetAdditionalLogonSlot(slot, readerClientID, &failReason) == 1) {
    SetConnectionLogon(conn, slot);
    NoteSlotHeldFrom(slot, ConnectionShareKey(conn));
    if (!SendWord(conn->socket, FR_OK)) {
      WriteLog(0, "SIDLogon:Failed to put ok message");
      return FR_COMMS_ERROR;
    }
    WriteLog(0, "SIDLogon:Finished ok");
    return FR_OK;
  }
  WriteLog(0, "SIDLogon:Re-attach refused (%d) for user >%s< on client %d", failReason, name, readerClientID);
  return Refuse(conn, FR_SESSION_REFUSED, FR_SESSION_REFUSED);
}

// The end of a logon's check as the back-off counts it. A logon cancelled
// because its connection was closed to make room for another, or because its
// client closed it while the check waited, counts as a failure: an address
// cannot shed its failures by crowding its own connections out or by walking
// away from its guesses. One cancelled by the server otherwise (a kick,
// 6679, the stop) guessed nothing.
LogonAttemptEnd AttemptEndOf(const ConnectionRecord* conn, int result) {
  if (result == FR_AUTH_FAILED) return LogonAttemptEnd::kFailed;
  if (result != FR_LOGON_CANCELLED) return LogonAttemptEnd::kNoGuess;
  return conn->cancelCountsAsFailure ? LogonAttemptEnd::kFailed : LogonAttemptEnd::kCancelled;
}

// The logons (token types 1, 2, 3, 6, 7, 8, 9) on message 6003.
int RunLogon(ConnectionRecord* conn, int32_t messageID, int32_t tokType, unsigned char* token, int32_t tokLen,
             int32_t readerClientID) {
  if (messageID != kLogonMessageID) {
    WriteLog(1, "Got authentication mode %d from clientID %d, but not on a logon command. Aborting", tokType,
             readerClientID);
    return FR_COMMS_ERROR;
  }
  size_t length = tokLen > 0 ? static_cast<size_t>(tokLen) : 0;
  if (length > 0) DescrambleBuffer(token, length, kCredentialTokenSeed);
  const void* nul = length > 0 ? std::memchr(token, 0, length) : nullptr;
  size_t nameLength = nul ? static_cast<size_t>(static_cast<const unsigned char*>(nul) - token) : 0;
  if (!nul || nameLength > kMaxLogonNameLength) {
    WriteLog(1, "Username exceeds 255 bytes. Assuming invalid username - clientID was %d", readerClientID);
    return FR_COMMS_ERROR;
  }
  // The password runs to its NUL or, when the client sent none, to the
  // token's end: the byte behind the token is a terminator.
  token[length] = 0;
  const char* userName = reinterpret_cast<const char*>(token);
  const char* password = reinterpret_cast<const char*>(token + nameLength + 1);
  // The new password of a type-7 logon is read first (bounded), before the
  // logon counts: a client that stalls it holds only its own connection,
  // and one in back-off is still read in step.
  std::optional<std::string> newPassword;
  if (tokType == Auth_INTERNAL_PWCHANGE && ReceiveNewPassword(conn, &newPassword) != FR_OK) {
    SendWord(conn->socket, FR_COMMS_ERROR);
    return FR_COMMS_ERROR;
  }
  // Counted from here, before anything is checked: a burst of logons from
  // one address cannot all be checked before the first of them fails. An
  // address in back-off is answered 32 and the flags, as a wrong password
  // is, with nothing looked up, hashed or bound. A user that logged on from
  // this address before is checked in the workers' reserved lane, and its
  // failure never counts strictly.
  const bool returning = IsReturningLogon(conn->peerAddress, userName);
  LogonAttempt attempt;
  if (!BeginLogonAttempt(conn->peerAddress, &attempt, returning)) return Refuse(conn, FR_AUTH_FAILED, FR_AUTH_FAILED);
  SetWorkerLane(returning ? WorkerLane::kReserved : WorkerLane::kGeneral);
  conn->logonChecked = true;
  if (tokType == Auth_AUTO || tokType == Auth_AUTO_KEEPLOGON) {
    conn->keepLogon = tokType == Auth_AUTO_KEEPLOGON ? 1 : 0;
  }
  WriteLog(0, "Login requested for user >%s< with clientID=%d", userName, readerClientID);

  LUS* otherUser = nullptr;
  int result = FR_FAILED;
  switch (tokType) {
    case Auth_INTERNAL:
      result = InternalLogin(conn, userName, password, readerClientID, &otherUser);
      break;
    case Auth_INTERNAL_OTHER:
      result = InternalOtherLogin(conn, userName, password, readerClientID, &otherUser);
      break;
    case Auth_ADUP:
      result = ADUPLogin(conn, userName, password, readerClientID, &otherUser);
      break;
    case Auth_INTERNAL_PWCHANGE:
      result = InternalLoginWithNewPassword(conn, userName, password, readerClientID, &otherUser, newPassword);
      break;
    case Auth_AUTO:
    case Auth_AUTO_KEEPLOGON:
      result = AutoLogin(conn, userName, password, readerClientID, &otherUser);
      break;
    default:  // Auth_AD_USER
      result = ADUserLogin(conn, userName, readerClientID, &otherUser);
      break;
  }
  // A logon cancelled while it was checked (its connection kicked or closed,
  // the stop) got no slot, and its client hears nothing.
  conn->logonChecked = false;
  SetWorkerLane(WorkerLane::kGeneral);
  EndLogonAttempt(&attempt, AttemptEndOf(conn, result));
  if (result == FR_OK) NoteSuccessfulLogon(conn->peerAddress, userName);
  if (result == FR_LOGON_CANCELLED) {
    WriteLog(0, "Login for user >%s< cancelled: its connection went while it was checked", userName);
    return FR_COMMS_ERROR;
  }
  // The other slot's session ID is taken before the first send: a send may
  // let other requests run, which may free or move that slot.
  const bool toOther = result == FR_OK && otherUser != nullptr;
  // A lookup of the new logon's SID from this address is its own client's.
  if (result == FR_OK) NoteSlotHeldFrom(toOther ? otherUser : SlotOfConnection(conn), ConnectionShareKey(conn));
  const uint32_t otherVersion = toOther ? otherUser->sidVersion : 0;
  const uint32_t otherSID = toOther ? otherUser->SID : 0;
  if (!SendWord(conn->socket, result)) return FR_COMMS_ERROR;
  switch (result) {
    case FR_OK:
      return toOther ? PutSIDWords(conn, otherVersion, otherSID) : PutSID(conn);
    case FR_MUST_CHANGE_PASSWORD:
      return SendWord(conn->socket, Auth_INTERNAL_PWCHANGE) ? FR_MUST_CHANGE_PASSWORD : FR_COMMS_ERROR;
    case FR_COMMS_ERROR:
      return FR_COMMS_ERROR;
    default:
      return SendInt(conn->socket, GetAuthenticationFlags()) == 4 ? result : FR_COMMS_ERROR;
  }
}

}  // namespace

void SetLogonNeededRule(LogonNeededRule rule) { g_logonNeeded = rule; }

int GetCommand(ConnectionRecord* conn, int32_t* messageID) {
  if (!conn || !messageID) return FR_INVALID_PARAMETER;
  conn->lastUsed = NowTime32();
  // The hashes and binds of this request count under its client address,
  // in the general lane unless its logon is a returning one.
  SetWorkerShareKey(ConnectionShareKey(conn));
  SetWorkerLane(WorkerLane::kGeneral);

  int32_t id = 0;
  errno = 0;
  int got = RecvInt(conn->socket, &id);
  if (got != 4) {
    int error = got == 0 ? 0 : errno;
    if (error == 0 || error == ECONNRESET) return FR_PEER_CLOSED;
    WriteLog(0, "GetCommand:Failed to get cmd - %d", error);
    return FR_COMMS_ERROR;
  }
  *messageID = id;
  int32_t tokLen = 0;
  int32_t tokType = 0;
  if (RecvInt(conn->socket, &tokLen) != 4) {
    WriteLog(0, "GetCommand:Failed to get token length");
    return FR_COMMS_ERROR;
  }
  if (RecvInt(conn->socket, &tokType) != 4) {
    WriteLog(0, "GetCommand:Failed to get token type");
    return FR_COMMS_ERROR;
  }
  LogRequestReceived(id, conn->socket, NowSeconds());

  int32_t readerClientID = 0;
  if (id == kLogonMessageID) {
    if (RecvInt(conn->socket, &readerClientID) != 4) return FR_COMMS_ERROR;
    conn->clientID = readerClientID;
  }

  TokenBuffer token;
  if (tokLen > kMaxTokenLength) {
    WriteLog(1, "GetCommand:Token larger than allowed at %d bytes for token", tokLen);
    SendInt(conn->socket, static_cast<int32_t>(FR_TOKEN_TOO_LARGE));
    return FR_COMMS_ERROR;
  }
  if (tokLen > 0) {
    token.used = static_cast<size_t>(tokLen) + 1;
    token.bytes[tokLen] = 0;
    if (RecvAll(conn->socket, token.bytes, tokLen, 0) != tokLen) return FR_COMMS_ERROR;
  }

  // The connection's own slot, found once for the rest of the reading (no
  // wait comes before its last use here).
  LUS* own = SlotOfConnection(conn);
  if (own != nullptr) own->LASTUSED = NowTime32();

  switch (tokType) {
    case Auth_NONE:
      return AcceptNoToken(conn, id, own);
    case Auth_SID:
      return AttachBySID(conn, token.bytes, tokLen, readerClientID);
    case Auth_INTERNAL:
    case Auth_ADUP:
    case Auth_AD_USER:
    case Auth_INTERNAL_OTHER:
    case Auth_INTERNAL_PWCHANGE:
    case Auth_AUTO:
    case Auth_AUTO_KEEPLOGON:
      return RunLogon(conn, id, tokType, token.bytes, tokLen, readerClientID);
    case Auth_AD_TOKEN:
      WriteLog(0, "Auth_AD_TOKEN");
      return Refuse(conn, FR_METHOD_NOT_ALLOWED, FR_NOT_AUTHENTICATED);
    default:
      WriteLog(0, "Unknown auth type %d", tokType);
      return Refuse(conn, FR_UNKNOWN_TOKEN_TYPE, FR_NOT_AUTHENTICATED);
  }
}
