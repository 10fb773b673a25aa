// The readiness set of the server loop and the connections of a pass: what
// each connection is watched for (kept in the kernel's set, changed only for
// connections something happened to), the connections a pass looks at (the
// ready ones, those whose next request is already received, those whose
// deadline passed), and the heap of deadlines. A pass costs what is ready
// and what changed, never what merely waits: an idle connection is looked at
// by no pass.
// Host layer: calls platform/event_poll.h, the fiber tasks (what a task
// waits for), the worker pool's event, the clock, the log, the connection
// table (its notices of records appended and removed) and the loop's own
// files (server_loop_private.h).
//
// The set is level-triggered. The walk serves one request per ready
// connection per pass and leaves what else the client sent in the socket or
// in the connection's carry: a level-triggered set reports such a socket
// again at the next wait with no bookkeeping of ours, just as poll did, and
// every wake rule of the loop (a task's read or write, a held reply's
// socket, a peer that left while its request waits for a worker) stays what
// it was. Edge-triggered would ask every reader to drain its socket or the
// loop to keep its own list of sockets left unread, and a change of what a
// connection waits for needs a call to the kernel either way. A connection
// between requests that the walk serves and answers whole keeps its watch
// as it was: the common request costs no call to the kernel.
#include "host/server_loop.h"
#include "host/server_loop_private.h"

#include <algorithm>
#include <cerrno>
#include <queue>
#include <vector>

#include "foundation/log/ring_log.h"
#include "platform/clock.h"
#include "platform/event_poll.h"
#include "platform/fiber_tasks.h"
#include "platform/worker_pool.h"

namespace server_loop_internal {

EventPoll g_events;
int g_watchedStopEvent = -1;
int g_watchedListener = -1;

}  // namespace server_loop_internal

using namespace server_loop_internal;

namespace {

int g_watchedWorkerEvent = -1;

// Follows the table from the start, so that records appended before the
// first pass (tests) are watched too.
[[maybe_unused]] const bool g_followingTable = (FollowConnectionTable(), true);

// The connection each watched descriptor is watched for, by descriptor
// number (null: none, or one of the loop's own descriptors).
std::vector<ConnectionRecord*> g_ownerByFd;

// Connections something happened to since the last wait (appended, ready,
// served, resumed): what they are watched for is looked at again before the
// next wait, and their held replies go out at the pass's end. Each once
// (ConnectionRecord::loopTouched); a removed one leaves the list.
std::vector<ConnectionRecord*> g_touched;

// Connections between requests whose next request is already received
// (ConnectionRecord::carriedListed): they are ready without a wait.
std::vector<ConnectionRecord*> g_carried;

// The connections of the pass, each pinned until the pass ends, in table
// order (ConnectionRecord::passListed).
std::vector<ConnectionRecord*> g_pass;

// Descriptors whose readiness the last wait recorded (g_readyBySocket).
std::vector<int> g_marked;

// A deadline of a connection: when it passes, the connection watched on
// `fd` is looked at. An entry whose connection's deadline has changed since
// is stale and passed over (ConnectionRecord::scheduledDeadlineMs says which
// one counts).
struct DeadlineEntry {
  int64_t atMs;
  int fd;
  bool operator>(const DeadlineEntry& o) const { return atMs > o.atMs; }
};
std::priority_queue<DeadlineEntry, std::vector<DeadlineEntry>, std::greater<DeadlineEntry>> g_deadlines;
// Stale entries are let go all at once when the heap grows past this.
constexpr size_t kMaxDeadlineEntries = 2 * MAX_CONNECTIONS + 64;

ConnectionRecord* OwnerOf(int fd) {
  if (fd < 0 || static_cast<size_t>(fd) >= g_ownerByFd.size()) return nullptr;
  return g_ownerByFd[static_cast<size_t>(fd)];
}

void SetOwner(int fd, ConnectionRecord* c) {
  if (fd < 0) return;
  if (static_cast<size_t>(fd) >= g_ownerByFd.size()) g_ownerByFd.resize(static_cast<size_t>(fd) + 1, nullptr);
  g_ownerByFd[static_cast<size_t>(fd)] = c;
}

void EraseFrom(std::vector<ConnectionRecord*>& list, ConnectionRecord* c) {
  auto at = std::find(list.begin(), list.end(), c);
  if (at != list.end()) list.erase(at);
}

// Stops watching what `c` is watched on. A descriptor closed already left
// the set by itself.
void Unwatch(ConnectionRecord* c) {
  if (c->watchedFd < 0) return;
  if (OwnerOf(c->watchedFd) == c) {
    (void)UnwatchDescriptor(g_events, c->watchedFd);
    SetOwner(c->watchedFd, nullptr);
  }
  c->watchedFd = -1;
  c->watchedWant = 0;
}

// What a connection is to be watched for, as its state says: one between
// requests for its next header, one holding the end of a reply for its
// socket taking more, one whose request waits for what that request waits
// on (while it waits for a worker, only its peer's close); and the deadline
// that goes with it (-1: none).
struct Watch {
  int fd = -1;
  unsigned want = 0;
  int64_t deadlineMs = -1;
  bool carried = false;  // its next request is already received
};

Watch WatchOf(const ConnectionRecord* c) {
  Watch w;
  if (c->task == nullptr && HasPendingReply(c)) {
    w.fd = c->socket;
    w.want = kWantWrite;
    w.deadlineMs = c->outputDeadlineMs;
    return w;
  }
  if (c->task == nullptr) {
    w.fd = c->socket;
    w.want = kWantRead | kWantUrgent;
    w.carried = c->inputCarry.length > 0;
    return w;
  }
  const FiberWait& wait = GetFiberTaskWait(c->task);
  if (wait.kind == FiberWaitKind::kWorker) {
    w.fd = c->socket;
    w.want = kWantHangUp;
  } else if (wait.kind == FiberWaitKind::kSocket) {
    w.fd = wait.fd;
    w.want = wait.writing ? kWantWrite : kWantRead;
    w.deadlineMs = wait.deadlineMs;
  }
  return w;
}

void PushDeadline(int64_t atMs, int fd) {
  if (g_deadlines.size() >= kMaxDeadlineEntries) {
    // Most are stale: keep one entry per connection that has a deadline.
    g_deadlines = {};
    for (int i = 0; i < GetConnectionCount(); ++i) {
      const ConnectionRecord* c = GetConnectionByIndex(i);
      if (c->scheduledDeadlineMs >= 0 && c->watchedFd >= 0) g_deadlines.push({c->scheduledDeadlineMs, c->watchedFd});
    }
  }
  g_deadlines.push({atMs, fd});
}

// Entries whose socket is INVALID_SOCKET: logged, logged off, removed
// without a close.
bool RemovedAsDead(ConnectionRecord* c) {
  if (c->socket != INVALID_SOCKET) return false;
  WriteLog(0, "Socket %d is invalid - prob died", GetConnectionIndex(c) + 1);
  Logoff(*c);
  RemoveConnectionRecord(c);
  return true;
}

// Brings what touched connection `c` is watched for in line with its state,
// its deadline into the heap and its carried request into the list. Changes
// of descriptor are made in two rounds (every descriptor let go, then every
// one taken up) so that a number closed and given out again is never let
// go after it was taken up.
void LetGoChangedWatch(ConnectionRecord* c, const Watch& w) {
  if (c->watchedFd >= 0 && c->watchedFd != w.fd) Unwatch(c);
}

void TakeUpWatch(ConnectionRecord* c, const Watch& w) {
  bool moved = false;
  // A descriptor of its request's own (a bind's event) may have been closed
  // and its number given out again to the next one since it was watched: the
  // kernel dropped that watch with the close, so it is made again. The
  // connection's socket lives as long as its record.
  const bool foreign = w.fd != c->socket;
  if (w.fd >= 0 && (foreign || w.fd != c->watchedFd || w.want != c->watchedWant)) {
    ConnectionRecord* holder = OwnerOf(w.fd);
    // A holder other than `c` watched a number since closed and given out again.
    if (holder != nullptr && holder != c) {
      holder->watchedFd = -1;
      holder->watchedWant = 0;
    }
    moved = w.fd != c->watchedFd;
    const bool watched = holder != nullptr;
    if (WatchDescriptor(g_events, w.fd, w.want, watched) == 0) {
      SetOwner(w.fd, c);
      c->watchedFd = w.fd;
      c->watchedWant = w.want;
    } else {
      WriteLog(0, "Cannot watch socket %d.  Errno=%d", w.fd, errno);
      if (watched) SetOwner(w.fd, nullptr);
      c->watchedFd = -1;
      c->watchedWant = 0;
    }
  }
  if (w.deadlineMs < 0 || c->watchedFd < 0) {
    c->scheduledDeadlineMs = -1;
  } else if (moved || w.deadlineMs != c->scheduledDeadlineMs) {
    c->scheduledDeadlineMs = w.deadlineMs;
    PushDeadline(w.deadlineMs, c->watchedFd);
  }
  if (w.carried && !c->carriedListed) {
    c->carriedListed = true;
    g_carried.push_back(c);
  } else if (!w.carried && c->carriedListed) {
    c->carriedListed = false;
    EraseFrom(g_carried, c);
  }
}

// The loop's own descriptors: the stop event, the listener (unless paused),
// the workers' event (only while a job is out).
void WatchOwn(int fd, bool wanted, int& watched) {
  if (wanted && watched != fd) {
    if (watched >= 0) (void)UnwatchDescriptor(g_events, watched);
    watched = WatchDescriptor(g_events, fd, kWantRead | kWantUrgent, false) == 0 ? fd : -1;
  } else if (!wanted && watched >= 0) {
    (void)UnwatchDescriptor(g_events, watched);
    watched = -1;
  }
}

void AddToPass(ConnectionRecord* c) {
  if (c == nullptr || c->passListed || GetConnectionIndex(c) < 0) return;
  c->passListed = true;
  PinConnection(c);
  g_pass.push_back(c);
  NoteConnectionTouched(c);
}

// The table's notices: a record appended is looked at before the next wait;
// a record removed leaves the set and every list of the loop but the pass's
// (which pins its records).
void ConnectionAppended(ConnectionRecord* c) { NoteConnectionTouched(c); }

uint64_t g_removals = 0;

void ConnectionRemoved(ConnectionRecord* c) {
  ++g_removals;
  Unwatch(c);
  c->scheduledDeadlineMs = -1;
  if (c->loopTouched) EraseFrom(g_touched, c);
  c->loopTouched = false;
  if (c->carriedListed) EraseFrom(g_carried, c);
  c->carriedListed = false;
}

}  // namespace

namespace server_loop_internal {

void FollowConnectionTable() { SetConnectionTableNotices(ConnectionAppended, ConnectionRemoved); }

void NoteConnectionTouched(ConnectionRecord* c) {
  if (c == nullptr || c->loopTouched || GetConnectionIndex(c) < 0) return;
  c->loopTouched = true;
  g_touched.push_back(c);
}

bool OpenReadinessSet() {
  if (g_events.fd >= 0) return true;
  if (OpenEventPoll(g_events)) return true;
  WriteLog(1, "Cannot open the readiness set.  Errno=%d", errno);
  return false;
}

bool PrepareWatches() {
  if (!OpenReadinessSet()) return false;
  WatchOwn(g_stopEvent, g_stopEvent >= 0, g_watchedStopEvent);
  WatchOwn(g_listenFd, g_listenFd >= 0 && g_listenerPausedAt < 0, g_watchedListener);
  WatchOwn(GetWorkerDoneEvent(), GetWorkerJobsInFlight() > 0, g_watchedWorkerEvent);
  std::vector<ConnectionRecord*> touched;
  touched.swap(g_touched);
  // Pinned: the log-off of a dead entry calls out of the loop.
  for (ConnectionRecord* c : touched) PinConnection(c);
  std::vector<Watch> watches;
  watches.reserve(touched.size());
  for (size_t i = 0; i < touched.size();) {
    ConnectionRecord* c = touched[i];
    c->loopTouched = false;
    if (GetConnectionIndex(c) < 0 || RemovedAsDead(c)) {
      UnpinConnection(c);
      touched.erase(touched.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    watches.push_back(WatchOf(c));
    LetGoChangedWatch(c, watches.back());
    ++i;
  }
  for (size_t i = 0; i < touched.size(); ++i) {
    if (GetConnectionIndex(touched[i]) >= 0) TakeUpWatch(touched[i], watches[i]);
    UnpinConnection(touched[i]);
  }
  return true;
}

bool HasCarriedRequests() { return !g_carried.empty(); }

int64_t EarliestDeadlineMs() { return g_deadlines.empty() ? -1 : g_deadlines.top().atMs; }

int WaitForReadiness(int timeoutMs) {
  for (int fd : g_marked) {
    if (fd >= 0 && static_cast<size_t>(fd) < g_readyBySocket.size()) g_readyBySocket[static_cast<size_t>(fd)] = 0;
  }
  g_marked.clear();
  // Room for every descriptor the loop may watch at once.
  const int n = WaitEventPoll(g_events, MAX_CONNECTIONS + 8, timeoutMs);
  const int err = errno;
  for (const ReadyEvent& e : g_events.ready) {
    if (e.fd == g_watchedStopEvent || e.fd == g_watchedWorkerEvent) continue;
    if (e.fd == g_watchedListener) {
      MarkReady(e.fd, e.ready);
      continue;
    }
    ConnectionRecord* c = OwnerOf(e.fd);
    if (c == nullptr) {
      (void)UnwatchDescriptor(g_events, e.fd);  // nobody's: never to wake the loop again
      continue;
    }
    MarkReady(e.fd, e.ready & c->watchedWant);
    AddToPass(c);
  }
  errno = err;
  return n;
}

int TakeCarriedRequests() {
  std::vector<ConnectionRecord*> carried;
  carried.swap(g_carried);
  for (ConnectionRecord* c : carried) {
    c->carriedListed = false;
    MarkReady(c->socket, kReadyRead);
    AddToPass(c);
  }
  return static_cast<int>(carried.size());
}

int TakeDueDeadlines(int64_t now) {
  int due = 0;
  while (!g_deadlines.empty() && g_deadlines.top().atMs <= now) {
    const DeadlineEntry e = g_deadlines.top();
    g_deadlines.pop();
    ConnectionRecord* c = OwnerOf(e.fd);
    if (c == nullptr || c->scheduledDeadlineMs != e.atMs) continue;  // stale
    c->scheduledDeadlineMs = -1;  // taken: set again when it still counts after the pass
    AddToPass(c);
    ++due;
  }
  return due;
}

void OrderPassConnections() {
  std::sort(g_pass.begin(), g_pass.end(),
            [](const ConnectionRecord* a, const ConnectionRecord* b) { return a->tableIndex < b->tableIndex; });
}

const std::vector<ConnectionRecord*>& PassConnections() { return g_pass; }

void EndPassConnections() {
  std::vector<ConnectionRecord*> pass;
  pass.swap(g_pass);
  for (ConnectionRecord* c : pass) {
    c->passListed = false;
    UnpinConnection(c);
  }
}

std::vector<ConnectionRecord*> TouchedConnections() { return g_touched; }

void MarkReady(int sock, unsigned bits) {
  if (sock < 0 || bits == 0) return;
  if (static_cast<size_t>(sock) >= g_readyBySocket.size()) g_readyBySocket.resize(static_cast<size_t>(sock) + 1, 0);
  g_readyBySocket[static_cast<size_t>(sock)] |= bits;
  g_marked.push_back(sock);
}

uint64_t GetConnectionRemovalCount() { return g_removals; }

void ForgetStopEventWatch() { g_watchedStopEvent = -1; }
void ForgetListenerWatch() { g_watchedListener = -1; }

}  // namespace server_loop_internal
