// The flushing of the replies the server loop's connections hold: the ends
// of a pass's replies sent together after its requests, the wait for a
// socket that does not take a reply whole within one time-out, and what a
// connection being closed still holds.
// Host layer: calls platform/socket_io.h, the clock, the log, the connection
// table and the loop's own files (server_loop_private.h).
#include "host/server_loop.h"
#include "host/server_loop_private.h"

#include "foundation/log/ring_log.h"
#include "platform/clock.h"
#include "platform/net_listener.h"
#include "platform/socket_io.h"

namespace server_loop_internal {

// Sends the ends of the replies the connections hold, as much as each
// socket takes now: the replies of a pass go out together, after its
// requests are served. A reply that the socket does not take whole waits for
// it to be writable, within one time-out (then the connection goes the way of
// a failed one, as a request whose reply could not go out). With `onlyWoken`
// only the connections that poll found writable, or whose time ran out.
void FlushPendingReplies(bool onlyWoken) {
  const int64_t now = MonotonicMilliseconds();
  for (int i = 0; i < GetConnectionCount(); ++i) {
    ConnectionRecord* c = GetConnectionByIndex(i);
    if (c->task != nullptr || !HasPendingReply(c)) continue;
    const bool expired = c->outputDeadlineMs >= 0 && now >= c->outputDeadlineMs;
    if (onlyWoken && !expired && !(ReadyBits(c->socket) & kReadyWrite)) continue;
    switch (expired ? CarriedOutput::kSendLater : SendCarriedOutput(c->socket, c->outputCarry)) {
      case CarriedOutput::kSent:
      case CarriedOutput::kSendFailed:  // the peer is gone: its next read says so
        c->outputDeadlineMs = -1;
        break;
      case CarriedOutput::kSendLater:
        if (expired) {
          WriteLog(0, "Request %d on socket %d timed out", c->outputMessageID, c->socket);
          c->outputCarry.bytes.clear();
          CloseFailedConnection(i, c->socket, 4);
          --i;  // the last entry moved into i
          break;
        }
        if (c->outputDeadlineMs < 0 && g_timeOutMs != 0) c->outputDeadlineMs = now + g_timeOutMs;
        break;
    }
  }
}

// Sends what a connection being closed still holds of its last reply, as
// much as its socket takes now.
void SendPendingReplyBeforeClose(ConnectionRecord* c) {
  if (c != nullptr && HasPendingReply(c)) (void)SendCarriedOutput(c->socket, c->outputCarry);
}

}  // namespace server_loop_internal
