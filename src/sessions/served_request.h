// The sessions layer's part of the record of the request being served: its
// connection, the logon it is served under, the logon its waits are held to
// (request_guard.h) and whether its connection is to be closed after it. The
// requests layer's record of a request (requests/request.h) extends it; the
// dispatcher makes one per request and hangs it on the task's context, so
// that everything that serves the request reaches it through one pointer.
// Sessions layer: calls the fiber tasks' context (platform).
#pragma once

#include <cstdint>

struct ConnectionRecord;

// Why the connection of a request is closed after its handler. A stronger
// reason (later in the list) replaces a weaker one.
enum class RequestClose : uint8_t {
  kNone,
  kRefusedArgument,  // the request refused an argument, or its stream is out of step, and answered
  kLogonEnded,       // its logon ended while it waited: refused 27 with the flags (request_guard.h)
};

struct ServedRequest {
  ConnectionRecord* conn = nullptr;  // pinned by the dispatcher for the request; may be removed meanwhile
  uint32_t callerLogonUID = 0;       // the current logon slot's logon UID (connection_table.h)
  int32_t callerSlotPlace = -1;      // where that slot was last found: a hint checked by the UID at each use
  uint32_t guardedLogonUID = 0;      // the logon its waits are held to (0: not guarded)
  RequestClose close = RequestClose::kNone;
};

// The record of the request the running task serves (null between
// requests); outside tasks, with none installed, the thread's own record.
ServedRequest* CurrentServedRequest();

// Asks that `served`'s connection be closed after the request, for `reason`
// (the stronger of it and any reason asked before is kept).
void CloseAfterRequest(ServedRequest& served, RequestClose reason);

// Hangs `served` on the running task's context (or the thread's) for the
// scope's life, and the record there before back at its end. Only the
// requests layer's whole record (requests/request.h) is hung there.
class ServingRequest {
 public:
  explicit ServingRequest(ServedRequest& served);
  ~ServingRequest();
  ServingRequest(const ServingRequest&) = delete;
  ServingRequest& operator=(const ServingRequest&) = delete;

 private:
  void* previous_;
};
