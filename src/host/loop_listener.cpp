// The listener of the server loop: opening the TCP listener for IPv6 and
// IPv4, accepting (paused while descriptors run out), adding an accepted
// connection with its socket options, and the once-per-socket note of
// urgent data.
// Host layer: calls platform/net_listener.h and platform/socket_io.h, the
// service status, the log, the connection table, the address keys of the
// logon back-off, and the loop's own files (server_loop_private.h: making
// room at MAX_CONNECTIONS or at an address's share, the readiness set).
#include "host/server_loop.h"
#include "host/server_loop_private.h"

#include <cerrno>
#include <cstdio>
#include <vector>

#include "foundation/log/ring_log.h"
#include "host/service/service_status.h"
#include "platform/net_listener.h"
#include "platform/socket_io.h"
#include "sessions/logon_backoff.h"

namespace server_loop_internal {

int g_listenFd = -1;
int g_listenerPausedAt = -1;

}  // namespace server_loop_internal

using namespace server_loop_internal;

namespace {

int g_listenPort = 0;
bool g_dualStack = false;
// The accept failure for want of descriptors is logged once until an accept
// succeeds.
bool g_exhaustionLogged = false;

// Sockets whose urgent-data line was written once already, by socket number;
// cleared when a socket number is given to a new connection.
std::vector<unsigned char> g_urgentLogged;

}  // namespace

namespace server_loop_internal {

void SetUrgentLogged(int sock, bool on) {
  if (sock < 0) return;
  if (static_cast<size_t>(sock) >= g_urgentLogged.size()) g_urgentLogged.resize(static_cast<size_t>(sock) + 1, 0);
  g_urgentLogged[static_cast<size_t>(sock)] = on ? 1 : 0;
}

bool UrgentLogged(int sock) {
  return sock >= 0 && static_cast<size_t>(sock) < g_urgentLogged.size() && g_urgentLogged[static_cast<size_t>(sock)];
}

void CheckListenerError() {
  if (g_listenFd >= 0 && (ReadyBits(g_listenFd) & kReadyUrgent)) {
    WriteLog(0, "ErrSet: Listener socket appeared in errset.  Errno=%d, SockErr=%d", errno, errno);
  }
}

void AcceptConnection() {
  if (g_listenFd < 0 || !(ReadyBits(g_listenFd) & kReadyRead)) return;
  WriteLog(0, "Incoming connection...");
  AcceptedPeer peer;
  if (!AcceptConnectionSocket(g_listenFd, peer)) {
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) return;  // the peer went away before we took it
    if (IsDescriptorExhaustion(err)) {
      if (!g_exhaustionLogged) {
        WriteLog(1, "Failed to accept incoming connection.  Errno=%d: no free descriptor, not accepting until a connection closes or the server is idle", err);
        g_exhaustionLogged = true;
      }
      g_listenerPausedAt = GetConnectionCount();
      return;
    }
    WriteLog(0, "Failed to accept incoming connection.  Errno=%d", err);
    return;
  }
  g_exhaustionLogged = false;
  // The newcomer's key, as the table will hold it (an empty text is "<<unknown>>").
  const char* host = peer.host.empty() ? kUnknownPeerAddress : peer.host.c_str();
  if (!MakeRoomForConnection(BackoffKeyWord(BackoffKeyOfAddress(host)), host)) {
    CloseSocket(peer.fd);
    return;
  }
  AddConnection(peer.family, peer.host.c_str(), peer.fd);
}

}  // namespace server_loop_internal

int OpenListenerSocket(int port) {
  ResetConnectionTable();
  g_listenerPausedAt = -1;
  g_exhaustionLogged = false;
  ReportServiceStatus(SERVICE_START_PENDING, 0, 30000);
  if (g_stopEvent < 0) g_stopEvent = CreateStopEvent();
  (void)OpenReadinessSet();  // logged; tried again by the first pass

  int family = kFamilyIPv6;
  int fd = CreateStreamSocket(family);
  if (fd < 0 && IsFamilyUnsupported(errno)) {
    family = kFamilyIPv4;
    fd = CreateStreamSocket(family);
  }
  if (fd < 0) {
    WriteLog(0, "Cannot open socket.  Errno=%d", errno);
    return 1;
  }
  WriteLog(0, "Socket opened: fd=%d", fd);
  (void)SetIPv6Only(fd, 0);
  g_dualStack = family == kFamilyIPv6;
  WriteLog(0, g_dualStack ? "Socket in dual IPv6/IPv4 mode" : "Socket in IPv4-only mode");
  (void)SetReuseAddress(fd);
  (void)SetNonBlocking(fd);

  char bindName[32];
  std::snprintf(bindName, sizeof bindName, "port %d", port);
  if (BindAnyAddress(fd, family, port) != 0) {
    WriteLog(0, "Cannot bind to %s.  Errno=%d", bindName, errno);
    CloseSocket(fd);
    return 1;
  }
  WriteLog(0, "Socket bound to %s", bindName);
  if (g_timeOutMs != 0) (void)SetSocketTimeouts(fd, g_timeOutMs);
  if (ListenSocket(fd, kListenBacklog) != 0) {
    WriteLog(0, "Cannot set-up listener.  Errno=%d", errno);
    CloseSocket(fd);
    return 1;
  }
  g_listenFd = fd;
  g_listenPort = GetBoundPort(fd);
  WriteLog(0, "Listening on port %d", g_listenPort);
  ReportServiceStatus(SERVICE_RUNNING, 0, 3000);
  return 0;
}

int GetListenerSocket() { return g_listenFd; }
int GetListenerPort() { return g_listenPort; }
bool ListenerIsDualStack() { return g_dualStack; }

void AddConnection(int family, const char* host, int socket) {
  const char* label = family == kFamilyIPv4 ? "IPv4" : family == kFamilyIPv6 ? "IPv6" : "IP???";
  const char* text = host != nullptr ? host : "<<unknown>>";
  WriteLog(0, "%s connection received on %s", label, text);
  (void)SetOobInline(socket);
  (void)SetNoDelay(socket);
  // Set on every socket: the listener's options are not relied on.
  if (g_timeOutMs != 0) (void)SetSocketTimeouts(socket, g_timeOutMs);
  SetUrgentLogged(socket, false);
  if (AppendConnection(socket, text) < 0) CloseSocket(socket);  // MakeRoomForConnection ran first
}
