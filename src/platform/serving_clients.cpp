// The flags of a thread that serves clients (a ServingClients lives on it,
// or it runs a task) and the count of the waits for the writer such a
// thread made while writes were still to run.
// Platform layer: a thread-local flag and the pool's lock
// (worker_pool_private.h); calls the fiber tasks.
#include "platform/serving_clients.h"

#include <mutex>

#include "platform/fiber_tasks.h"
#include "platform/worker_pool_private.h"

using namespace worker_pool_detail;

namespace {

thread_local bool t_servingClients = false;  // a ServingClients lives on this thread

}  // namespace

ServingClients::ServingClients() : previous_(t_servingClients) { t_servingClients = true; }
ServingClients::~ServingClients() { t_servingClients = previous_; }

bool ServingClientsNow() { return t_servingClients || InFiberTask(); }

int ThreadWaitsForWritesWhileServing() {
  std::lock_guard<std::mutex> hold(g.lock);
  return g.threadWaitsServing;
}
