// Whether the calling thread serves clients (a pass of the loop, or a task):
// such a thread is never to wait for the writer, as every client would wait
// with it. This file owns that flag and the count of the waits that broke
// the rule.
// Platform layer: a thread-local flag and a count under the worker pool's
// lock; calls the fiber tasks.
#pragma once

// While one lives, the calling thread serves clients (a pass of the loop):
// it is never to wait for the writer, as every client would wait with it.
class ServingClients {
 public:
  ServingClients();
  ~ServingClients();
  ServingClients(const ServingClients&) = delete;
  ServingClients& operator=(const ServingClients&) = delete;

 private:
  bool previous_;
};

// True on a thread while a ServingClients lives on it, and in a task.
bool ServingClientsNow();

// How many times WaitForWritesInOrder held a thread that serves clients (or
// a task) with writes still to run: each is a fault (tests).
int ThreadWaitsForWritesWhileServing();
