// The connections the server loop ends itself: the one kicked to make room
// for a newcomer at MAX_CONNECTIONS or at its address's share (chosen by
// FindConnectionToCloseFor), a kick, and the close of a failed connection.
// Host layer: calls the slots and the connection table (sessions), the
// clock, the log, platform/socket_io.h and the loop's own files
// (server_loop_private.h).
#include "host/server_loop.h"
#include "host/server_loop_private.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "foundation/log/ring_log.h"
#include "platform/clock.h"
#include "platform/socket_io.h"
#include "sessions/logon_slots.h"

using namespace server_loop_internal;

namespace {

void LogConnectionKick(int index) {
  ConnectionRecord* c = GetConnectionByIndex(index);
  const char* user = SlotUserName(c->logonUID);
  int idle = static_cast<int>(NowTime32() - c->lastUsed);
  char line[1024];
  if (user != nullptr) {
    std::snprintf(line, sizeof line,
                  "MAX_CONNECTIONS:Kicking connection last used %d seconds ago, for client %d, user %s", idle,
                  c->clientID, user);
  } else {
    std::snprintf(line, sizeof line,
                  "MAX_CONNECTIONS:Kicking connection last used %d seconds ago, for client %d that has no logonUID or matched user",
                  idle, c->clientID);
  }
  LogBothWays(line);
}

// True when the logon UID names a slot in use; `live` is every slot's
// logon UID, sorted.
bool HasLiveLogon(uint32_t logonUID, const std::vector<uint32_t>& live) {
  return logonUID != 0 && std::binary_search(live.begin(), live.end(), logonUID);
}

}  // namespace

// The rule of a full table, or of an address at its share:
//   1. the newcomer's address's own connection without a logon (and without
//      one being checked) used longest ago, whenever that was;
//   2. only when the table is full and the address below its share: anyone's
//      connection without a logon (nor one being checked) used longest ago;
//   3. the newcomer's address's own connection with a logon or one being
//      checked used longest ago, whenever that was (the address crowds out
//      its own);
//   4. none: the newcomer is refused.
// Server connections are never taken, and neither is another address's
// logon: connections that anyone can open must not push out the users who
// logged on, nor the logons being checked.
int FindConnectionToCloseFor(uint64_t newcomerKey) {
  std::vector<uint32_t> live;
  live.reserve(static_cast<size_t>(GetLUSCount()));
  for (int i = 0; i < GetLUSCount(); ++i) live.push_back(GetLUSByIndex(i)->logonUID);
  std::sort(live.begin(), live.end());
  const bool anyAddress = GetConnectionCount() >= MAX_CONNECTIONS &&
                          CountConnectionsOfAddress(newcomerKey) < kMaxConnectionsPerAddress;
  int ownAnonymous = -1, anyAnonymous = -1, ownLogon = -1;
  const auto older = [](int candidate, int found) {
    return found < 0 || GetConnectionByIndex(candidate)->lastUsed < GetConnectionByIndex(found)->lastUsed;
  };
  for (int i = 0; i < GetConnectionCount(); ++i) {
    const ConnectionRecord* c = GetConnectionByIndex(i);
    if (c->serverConnection != 0) continue;
    const bool own = c->shareKey == newcomerKey;
    if (c->logonChecked || HasLiveLogon(c->logonUID, live)) {
      if (own && older(i, ownLogon)) ownLogon = i;
      continue;
    }
    if (own && older(i, ownAnonymous)) ownAnonymous = i;
    if (anyAddress && older(i, anyAnonymous)) anyAnonymous = i;
  }
  if (ownAnonymous >= 0) return ownAnonymous;
  if (anyAnonymous >= 0) return anyAnonymous;
  return ownLogon;
}

bool MakeRoomForConnection(uint64_t newcomerKey, const char* newcomer) {
  const bool full = GetConnectionCount() >= MAX_CONNECTIONS;
  const int own = CountConnectionsOfAddress(newcomerKey);
  if (!full && own < kMaxConnectionsPerAddress) return true;
  char line[256];
  if (full) {
    WriteLog(0, "At MAX_CONNECTIONS: Will try to kick oldest");
    SlotLog(1, "At MAX_CONNECTIONS: Will try to kick oldest");
  } else {
    std::snprintf(line, sizeof line, "Connections of one address: %s holds %d, the most one may", newcomer, own);
    LogBothWays(line);
  }
  const int index = FindConnectionToCloseFor(newcomerKey);
  if (index < 0) {
    std::snprintf(line, sizeof line,
                  "MAX_CONNECTIONS:Refusing a connection from %s: no connection of its address, nor one without a "
                  "logon, to close for it",
                  newcomer);
    LogBothWays(line);
    return false;
  }
  LogConnectionKick(index);
  // A logon being checked on it counts as a failure of its address.
  if (ConnectionRecord* c = GetConnectionByIndex(index)) c->cancelCountsAsFailure = true;
  KickConnection(index);
  return true;
}

void KickConnection(int index) {
  ConnectionRecord* c = GetConnectionByIndex(index);
  if (c == nullptr) return;
  Logoff(*c);
  SendPendingReplyBeforeClose(c);
  SocketClose(c->socket);  // a request suspended on it is cancelled
  RemoveConnectionRecord(c);
}

int CloseFailedConnection(int i, int socket, int status) {
  ConnectionRecord* c = GetConnectionByIndex(i);
  if (status == 4) {
    WriteLog(0, "**************************");
    WriteLog(0, "Comm failure on socket %d from %s", socket, c != nullptr ? c->peerAddress : "");
    WriteLog(0, "**************************");
  }
  if (c != nullptr) {
    if (c->keepLogon == 0) Logoff(*c);
    SendPendingReplyBeforeClose(c);
  }
  // The close may wait (a request's held reply goes first) and others remove
  // entries meanwhile: the entry goes by its record, not by `i`.
  PinConnection(c);
  SocketClose(socket);
  RemoveConnectionRecord(c);
  UnpinConnection(c);
  return i - 1;
}
