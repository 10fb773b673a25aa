// The epoll implementation of the loop's readiness set.
// Platform layer: epoll only.
#include "platform/event_poll.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

namespace {

uint64_t g_watchChanges = 0;

uint32_t EpollEvents(unsigned want) {
  uint32_t events = 0;
  if (want & kWantRead) events |= EPOLLIN;
  if (want & kWantUrgent) events |= EPOLLPRI;
  if (want & kWantWrite) events |= EPOLLOUT;
  if (want & kWantHangUp) events |= EPOLLRDHUP;
  return events;
}

// What a wait reports for one descriptor, in the terms of WaitPollSet: the
// kernel tells a hang-up or an error whatever was asked, and those count as
// every readiness the descriptor is watched for (the next call reports them).
// The want is not kept here: EPOLLIN/OUT/RDHUP come only when asked for.
unsigned ReadyBitsOf(uint32_t ev) {
  constexpr uint32_t kTrouble = EPOLLERR | EPOLLHUP;
  unsigned ready = 0;
  if (ev & (EPOLLIN | kTrouble)) ready |= kReadyRead;
  if (ev & EPOLLPRI) ready |= kReadyUrgent;
  if (ev & (EPOLLOUT | kTrouble)) ready |= kReadyWrite;
  if (ev & (EPOLLRDHUP | kTrouble)) ready |= kReadyHangUp;
  return ready;
}

}  // namespace

bool OpenEventPoll(EventPoll& set) {
  CloseEventPoll(set);
  set.fd = epoll_create1(EPOLL_CLOEXEC);
  return set.fd >= 0;
}

void CloseEventPoll(EventPoll& set) {
  if (set.fd >= 0) close(set.fd);
  set.fd = -1;
  set.ready.clear();
}

int WatchDescriptor(EventPoll& set, int fd, unsigned want, bool alreadyWatched) {
  ++g_watchChanges;
  epoll_event ev{};
  ev.events = EpollEvents(want);
  ev.data.fd = fd;
  int rc = epoll_ctl(set.fd, alreadyWatched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
  // The other of the two, when the caller's idea of the set is out of date
  // (a descriptor closed and its number given out again).
  if (rc != 0 && errno == (alreadyWatched ? ENOENT : EEXIST))
    rc = epoll_ctl(set.fd, alreadyWatched ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev);
  return rc;
}

int UnwatchDescriptor(EventPoll& set, int fd) {
  ++g_watchChanges;
  epoll_event ev{};
  return epoll_ctl(set.fd, EPOLL_CTL_DEL, fd, &ev);
}

int WaitEventPoll(EventPoll& set, int maxReady, int timeoutMs) {
  // The kernel's records, kept from wait to wait; only the loop waits here.
  thread_local std::vector<epoll_event> events;
  if (maxReady < 1) maxReady = 1;
  if (events.size() < static_cast<size_t>(maxReady)) events.resize(static_cast<size_t>(maxReady));
  set.ready.clear();
  const int n = epoll_wait(set.fd, events.data(), maxReady, timeoutMs);
  for (int i = 0; i < n; ++i) set.ready.push_back(ReadyEvent{events[i].data.fd, ReadyBitsOf(events[i].events)});
  return n;
}

uint64_t GetWatchChangeCount() { return g_watchChanges; }
