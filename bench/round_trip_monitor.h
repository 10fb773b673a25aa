// The monitor client of the benchmarks that measure what one long request
// costs the others: 6628 round trips in a closed loop on a connection of its
// own, those that overlapped a watched request kept.
// For the programs under bench/ only; calls the tests' protocol client.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "support/test_client.h"

struct RoundTripMonitor {
  std::atomic<bool> stop{false};
  std::atomic<bool> watching{false};  // a watched request is under way
  std::atomic<bool> failed{false};
  std::mutex lock;         // guards ms
  std::vector<double> ms;  // round trips that overlapped a watched request
  std::thread thread;

  void Start(int port) {
    thread = std::thread([this, port] {
      TestClient c = TestClient::ConnectLoopback(port);
      c.SetTimeoutMs(600000);
      const TestBytes request = TestRequest().Header(6628).Bytes();
      while (!stop) {
        const bool overlapping = watching;
        const auto before = std::chrono::steady_clock::now();
        if (!c.Send(request) || !c.RecvInt() || !c.RecvInt()) {
          failed = true;
          return;
        }
        if (overlapping || watching) {
          const double took =
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before).count();
          const std::lock_guard<std::mutex> hold(lock);
          ms.push_back(took);
        }
      }
    });
  }
  size_t Count() {
    const std::lock_guard<std::mutex> hold(lock);
    return ms.size();
  }
  void Stop() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
};
