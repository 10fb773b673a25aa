// The readiness set of the server loop: the kernel keeps the list of
// descriptors watched and what each is watched for, so that a wait costs
// what is ready, not what is watched. One call per change of what a
// descriptor is watched for, one wait that hands back only the ready ones.
// Platform layer: epoll only; the kWant and kReady bits are those of
// platform/net_listener.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/net_listener.h"

// One ready descriptor of a wait.
struct ReadyEvent {
  int fd = -1;
  unsigned ready = 0;  // kReady bits, as WaitPollSet gives them for the same want
};

// A readiness set: its kernel descriptor and the room of its last wait's
// results (kept from wait to wait: no allocation per wait).
struct EventPoll {
  int fd = -1;
  std::vector<ReadyEvent> ready;  // the last wait's ready descriptors
};

// Opens the set (close-on-exec). True, or false with errno.
bool OpenEventPoll(EventPoll& set);
// Closes the set (nothing when it is not open); every watch goes with it.
void CloseEventPoll(EventPoll& set);

// Watches `fd` for `want` (kWant bits; 0 is not allowed: use Unwatch), or
// changes what it is watched for. Level-triggered: a descriptor stays ready
// in every wait while it is. 0, or -1 with errno.
int WatchDescriptor(EventPoll& set, int fd, unsigned want, bool alreadyWatched);
// Stops watching `fd`. A closed descriptor has left the set by itself: the
// call then fails with EBADF, which is no fault. 0, or -1 with errno.
int UnwatchDescriptor(EventPoll& set, int fd);

// Waits at most `timeoutMs` (-1: no bound) for watched descriptors to be
// ready; `set.ready` gets them, at most `maxReady`. The number ready, 0 on
// time-out, -1 with errno on failure (EINTR for a signal; then nothing is
// ready). Hang-ups and errors count as read, write and hang-up readiness for
// whatever the descriptor is watched for.
int WaitEventPoll(EventPoll& set, int maxReady, int timeoutMs);

// Changes of what descriptors are watched for since the start (Watch and
// Unwatch calls): the loop's cost of keeping the set (tests).
uint64_t GetWatchChangeCount();
