// Benchmark of what the whole users document (6648) of a large store costs
// the other clients and the server's memory: the running server over
// loopback, given a store of `users` plain users with forenames of `filler`
// letters by one 6655 (a users text of about users * (filler + 330) bytes,
// within the wire's 256 MiB), then restarted on it.
//   1. A monitor asks for the version (6628) in a closed loop while a plain
//      user's 6648 is made and read whole, then an administrator's: the
//      monitor's worst and median round trip, and the document's own time.
//   2. `unread` plain logons each ask for the document on a connection that
//      never reads it; once each has its status word: how many were answered
//      0 and 1, and the server's VmRSS before and after, and its VmHWM.
//   build/whole_document_bench [users=57000] [filler=4000] [unread=8]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/crypto/password_hash.h"
#include "round_trip_monitor.h"
#include "support/hostile_clients.h"
#include "support/server_process.h"
#include "support/test_client.h"

namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point from) { return std::chrono::duration<double, std::milli>(Clock::now() - from).count(); }

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string CheapHashOf(const char* password) {
  char setting[kPasswordFieldSize] = {};
  char hash[kPasswordFieldSize] = {};
  GenerateSalt(kBcryptMinCost, setting);
  HashPasswordWithSalt(password, setting, hash);
  return hash;
}

std::string UserName(int i) {
  char n[16];
  std::snprintf(n, sizeof n, "du%06d", i);
  return n;
}

// A field of /proc/<pid>/status in MiB ("VmRSS", "VmHWM").
double StatusMiB(pid_t pid, const char* field) {
  const std::string text = ReadWholeFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = text.find(std::string(field) + ":");
  return at == std::string::npos ? -1 : std::atof(text.c_str() + at + std::string(field).size() + 1) / 1024.0;
}

using Monitor = RoundTripMonitor;

// One document read whole with the monitor watching: its worst and median
// round trip, and the document's time and size.
void WatchDocument(Monitor& monitor, TestClient& client, const char* who) {
  {
    const std::lock_guard<std::mutex> hold(monitor.lock);
    monitor.ms.clear();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  monitor.watching = true;
  const auto start = Clock::now();
  std::optional<std::string> text;
  const bool ok = client.Request(6648) == std::optional<int32_t>(0) && client.RecvInt() == std::optional<int32_t>(0) &&
                  client.RecvString(&text) && text.has_value();
  const double took = MsSince(start);
  monitor.watching = false;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::vector<double> seen;
  {
    const std::lock_guard<std::mutex> hold(monitor.lock);
    seen = monitor.ms;
  }
  std::printf("  6648 of %-14s %s %7.1f MiB in %8.1f ms; monitor: %5zu round trips, worst %8.1f ms, median %6.2f ms\n",
              who, ok ? "ok" : "FAILED", text ? static_cast<double>(text->size()) / (1024.0 * 1024.0) : 0.0, took,
              seen.size(), seen.empty() ? 0.0 : *std::max_element(seen.begin(), seen.end()), Median(seen));
}

}  // namespace

int main(int argc, char** argv) {
  const int users = argc > 1 ? std::atoi(argv[1]) : 57000;
  const size_t filler = argc > 2 ? static_cast<size_t>(std::atoll(argv[2])) : 4000;
  const int unread = argc > 3 ? std::atoi(argv[3]) : 8;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  ServerProcess server;
  if (server.Initialise() != 0) return std::printf("-i failed\n"), 1;
  std::string text = ReadWholeFile(server.Home() + "users.xml");
  const std::string hash = CheapHashOf("pw");
  if (!ReplaceStoredPasswordHash(text, kHostileAdmin, CheapHashOf(kHostileAdminPassword))) return 1;
  std::string extra;
  extra.reserve(static_cast<size_t>(users) * (filler + 400));
  for (int i = 0; i < users; ++i) extra += UsersXmlUser(0x30000000u + static_cast<unsigned>(i), UserName(i), 0, hash, std::string(filler, 'f'));
  if (!AddToUsersXml(text, extra)) return 1;
  extra = std::string();
  std::printf("users text: %d users, %.1f MiB\n", users, static_cast<double>(text.size()) / (1024.0 * 1024.0));

  // The store goes in by one 6655 on a small home, then the server starts again on it.
  if (!server.StartOnFreePort("/dev/null")) return std::printf("the server did not start\n"), 1;
  {
    TestClient admin = TestClient::ConnectLoopback(server.Port());
    admin.SetTimeoutMs(600000);
    if (admin.Logon(kHostileAdmin, kHostileAdminPassword, 0x0101).code != 0) return 1;
    const auto start = Clock::now();
    if (admin.Request(6655, TestRequest().String(text)) != std::optional<int32_t>(0) ||
        admin.RecvInt() != std::optional<int32_t>(0)) {
      return std::printf("6655 failed\n"), 1;
    }
    std::printf("6655 took %.1f s\n", MsSince(start) / 1000);
  }
  text = std::string();
  server.Stop();
  {
    const auto start = Clock::now();
    bool started = false;
    for (int i = 0; i < 6 && !started; ++i) started = server.StartOnFreePort("/dev/null");
    if (!started) return std::printf("the server did not start again\n"), 1;
    std::printf("restart took %.1f s; VmRSS %.1f MiB, VmHWM %.1f MiB\n", MsSince(start) / 1000,
                StatusMiB(server.Pid(), "VmRSS"), StatusMiB(server.Pid(), "VmHWM"));
  }

  std::printf("1. another client beside one document read whole\n");
  {
    Monitor monitor;
    monitor.Start(server.Port());
    TestClient plain = TestClient::ConnectLoopback(server.Port());
    plain.SetTimeoutMs(600000);
    TestClient admin = TestClient::ConnectLoopback(server.Port());
    admin.SetTimeoutMs(600000);
    if (plain.Logon("du000000", "pw", 0x0102).code != 0 || admin.Logon(kHostileAdmin, kHostileAdminPassword, 0x0103).code != 0)
      return 1;
    for (int round = 0; round < 3; ++round) {
      WatchDocument(monitor, plain, "a plain user");
      WatchDocument(monitor, admin, "an admin");
    }
    monitor.Stop();
    if (monitor.failed) std::printf("  (the monitor failed)\n");
  }

  std::printf("2. %d documents asked for and never read\n", unread);
  {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double rssBefore = StatusMiB(server.Pid(), "VmRSS");
    std::vector<TestClient> held;
    for (int i = 0; i < unread; ++i) {
      held.push_back(ConnectWithSmallReceiveBuffer(server.Port()));
      held.back().SetTimeoutMs(600000);
      if (held.back().Logon(UserName(i + 1), "pw", 0x0200 + i).code != 0 || held.back().Request(6648) != std::optional<int32_t>(0))
        return std::printf("an unread request failed\n"), 1;
    }
    int answered0 = 0, answered1 = 0;
    const auto start = Clock::now();
    for (TestClient& c : held) {
      const std::optional<int32_t> code = c.RecvInt();
      if (code == std::optional<int32_t>(0)) ++answered0;
      if (code == std::optional<int32_t>(1)) ++answered1;
    }
    const double answeredMs = MsSince(start);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::printf("  answered 0: %d, answered 1: %d (all within %.1f s)\n", answered0, answered1, answeredMs / 1000);
    std::printf("  VmRSS before %.1f MiB, with them held %.1f MiB; VmHWM %.1f MiB\n", rssBefore,
                StatusMiB(server.Pid(), "VmRSS"), StatusMiB(server.Pid(), "VmHWM"));
    // The monitor beside the held documents.
    TestClient c = TestClient::ConnectLoopback(server.Port());
    c.SetTimeoutMs(600000);
    std::vector<double> ms;
    for (int i = 0; i < 200; ++i) {
      const auto before = Clock::now();
      if (c.Request(6628) != std::optional<int32_t>(0) || !c.RecvInt()) break;
      ms.push_back(MsSince(before));
    }
    std::printf("  another client beside them: worst %.2f ms, median %.3f ms\n",
                ms.empty() ? 0.0 : *std::max_element(ms.begin(), ms.end()), Median(ms));
  }
  server.Stop();
  return 0;
}
