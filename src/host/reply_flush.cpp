// The flushing of the replies the server loop's connections hold: the ends
// of a pass's replies sent together after its requests, the wait for a
// socket that does not take a reply whole within one time-out, and what a
// connection being closed still holds.
// Host layer: calls platform/socket_io.h, the clock, the log, the connection
// table and the loop's own files (server_loop_private.h).
#include "host/server_loop.h"
#include "host/server_loop_private.h"

#include <vector>

#include "foundation/log/ring_log.h"
#include "platform/clock.h"
#include "platform/net_listener.h"
#include "platform/socket_io.h"

namespace server_loop_internal {

// Sends the ends of the replies the connections hold, as much as each
// socket takes now: the replies of a pass go out together, after its
// requests are served. A reply that the socket does not take whole waits for
// it to be writable, within one time-out (then the connection goes the way of
// a failed one, as a request whose reply could not go out). Only the
// connections of the pass and those its steps touched (a held reply is
// begun only by a request served or resumed in the pass); with `onlyWoken`
// only the pass's that the wait found writable, or whose time ran out.
void FlushPendingReplies(bool onlyWoken) {
  const int64_t now = MonotonicMilliseconds();
  // Held while replies go out: a connection that fails is removed meanwhile.
  std::vector<ConnectionRecord*> held = onlyWoken ? PassConnections() : TouchedConnections();
  for (ConnectionRecord* c : held) PinConnection(c);
  for (ConnectionRecord* c : held) {
    const int at = GetConnectionIndex(c);
    if (at < 0 || c->task != nullptr || !HasPendingReply(c)) continue;
    const bool expired = c->outputDeadlineMs >= 0 && now >= c->outputDeadlineMs;
    if (onlyWoken && !expired && !(ReadyBits(c->socket) & kReadyWrite)) continue;
    NoteConnectionTouched(c);  // watched for its socket taking more, or for its next header
    switch (expired ? CarriedOutput::kSendLater : SendCarriedOutput(c->socket, c->outputCarry)) {
      case CarriedOutput::kSent:
      case CarriedOutput::kSendFailed:  // the peer is gone: its next read says so
        c->outputDeadlineMs = -1;
        break;
      case CarriedOutput::kSendLater:
        if (expired) {
          WriteLog(0, "Request %d on socket %d timed out", c->outputMessageID, c->socket);
          c->outputCarry.bytes.clear();
          CloseFailedConnection(at, c->socket, 4);
          break;
        }
        if (c->outputDeadlineMs < 0 && g_timeOutMs != 0) c->outputDeadlineMs = now + g_timeOutMs;
        break;
    }
  }
  for (ConnectionRecord* c : held) UnpinConnection(c);
}

// Sends what a connection being closed still holds of its last reply, as
// much as its socket takes now.
void SendPendingReplyBeforeClose(ConnectionRecord* c) {
  if (c != nullptr && HasPendingReply(c)) (void)SendCarriedOutput(c->socket, c->outputCarry);
}

}  // namespace server_loop_internal
