// The record of the request being served.
// Requests layer: calls the fiber tasks' context (platform) and the plain
// callers' limits.
#include "requests/request.h"

#include "platform/fiber_tasks.h"
#include "requests/plain_caller_limits.h"

Request::Request() : limits(PlainCallerLimits()) {}

Request* CurrentRequest() {
  // Only a Request is hung on a context (ServingRequest).
  void* served = CurrentTaskContext().served;
  return served != nullptr ? static_cast<Request*>(static_cast<ServedRequest*>(served)) : nullptr;
}

void CloseAfterAnswer(Request& rq) { CloseAfterRequest(rq, RequestClose::kRefusedArgument); }
