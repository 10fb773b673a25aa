// The record of the request being served: what the dispatcher makes for
// each request before its handler runs, and what every handler, argument
// reader and store step of the request reaches (its argument, or the task's
// context through CurrentRequest): the connection and socket, the message
// ID, the caller's logon and limits, the argument bytes it holds in flight
// and whether its connection is closed after it (served_request.h).
// Requests layer: extends the sessions layer's record of the request.
#pragma once

#include <cstddef>
#include <cstdint>

#include "directory/user_settings.h"
#include "sessions/served_request.h"

// What the caller of a request may send and store, set by the dispatcher
// from the request's logon before the handler runs (LimitsOfCaller,
// plain_caller_limits.h): a handler cannot forget them.
struct CallerLimits {
  int32_t argumentBytes;    // each string argument and raw block, its length word at most
  bool countedInFlight;     // its arguments count against the plain callers' in-flight budget
  SettingsLimits settings;  // what its changes may leave in the settings
  uint32_t holder = 0;      // the holder of its shares (ShareHolderOf its user; 0: none)
};

struct Request : ServedRequest {
  int32_t messageID = 0;
  int sock = -1;  // the connection's socket (-1: none)
  // Until the dispatcher sets them from the logon: a caller without the
  // administration bit's (the bounds fail closed).
  CallerLimits limits;
  size_t inFlightBytes = 0;  // what its arguments hold of the plain callers' budget

  Request();
};

// The request the running task serves, hung on its context by the
// dispatcher (ServingRequest, served_request.h); null when there is none.
Request* CurrentRequest();

// Asks that the request's connection be closed after its answer, as a failed
// one goes: it refused an argument, or its stream is out of step. What it sent
// after is never read as a request.
void CloseAfterAnswer(Request& rq);

// A request handler: reads its arguments from the request's socket, checks
// the caller's rights, calls the store and answers. Its code matters to tests
// only: what the dispatcher acts on is in the record.
using RequestHandler = int (*)(Request& rq);
