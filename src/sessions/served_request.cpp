// The record of the request being served, as the task's context holds it.
// Sessions layer: calls the fiber tasks' context (platform).
#include "sessions/served_request.h"

#include "platform/fiber_tasks.h"

namespace {

// The record of code that runs outside every task and every request
// (start-up, tests): the current logon slot it sets.
thread_local ServedRequest t_threadServed;

}  // namespace

ServedRequest* CurrentServedRequest() {
  void* served = CurrentTaskContext().served;
  if (served != nullptr) return static_cast<ServedRequest*>(served);
  return InFiberTask() ? nullptr : &t_threadServed;
}

void CloseAfterRequest(ServedRequest& served, RequestClose reason) {
  if (reason > served.close) served.close = reason;
}

ServingRequest::ServingRequest(ServedRequest& served) : previous_(CurrentTaskContext().served) {
  CurrentTaskContext().served = &served;
}

ServingRequest::~ServingRequest() { CurrentTaskContext().served = previous_; }
