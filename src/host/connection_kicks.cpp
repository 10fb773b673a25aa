// The connections the server loop ends itself: the one kicked to make room
// at MAX_CONNECTIONS (chosen by FindOldestClientConnection), a kick, and
// the close of a failed connection.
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

int FindOldestClientConnection(uint32_t now) {
  // A connection without a logon (never logged on, logged off, or its slot
  // gone) goes first, whenever it was last used: connections that anyone can
  // open must not push out the users who logged on, nor the logons being
  // checked, which are spared as logons are.
  std::vector<uint32_t> live;
  live.reserve(static_cast<size_t>(GetLUSCount()));
  for (int i = 0; i < GetLUSCount(); ++i) live.push_back(GetLUSByIndex(i)->logonUID);
  std::sort(live.begin(), live.end());
  int found = -1;
  for (int i = 0; i < GetConnectionCount(); ++i) {
    const ConnectionRecord* c = GetConnectionByIndex(i);
    if (c->serverConnection != 0 || c->logonChecked || HasLiveLogon(c->logonUID, live)) continue;
    if (found < 0 || c->lastUsed < GetConnectionByIndex(found)->lastUsed) found = i;
  }
  if (found >= 0) return found;
  // Every connection has a logon or one being checked: the one used longest
  // ago, before this second.
  uint32_t oldest = now;
  for (int i = 0; i < GetConnectionCount(); ++i) {
    const ConnectionRecord* c = GetConnectionByIndex(i);
    if (c->serverConnection == 0 && c->lastUsed < oldest) {
      oldest = c->lastUsed;
      found = i;
    }
  }
  return found;
}

void MakeRoomForConnection() {
  if (GetConnectionCount() < MAX_CONNECTIONS) return;
  WriteLog(0, "At MAX_CONNECTIONS: Will try to kick oldest");
  SlotLog(1, "At MAX_CONNECTIONS: Will try to kick oldest");
  int index = FindOldestClientConnection(NowTime32());
  if (index < 0) {
    WriteLog(0, "MAX_CONNECTIONS reached, but no non server connections found");
    index = 0;
  } else {
    LogConnectionKick(index);
  }
  // A logon being checked on it counts as a failure of its address.
  if (ConnectionRecord* c = GetConnectionByIndex(index)) c->cancelCountsAsFailure = true;
  KickConnection(index);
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
