// Benchmark of what one long settings value costs every other client: the
// running server over loopback, an administrator storing a value of 16 MiB
// and then 64 MiB with 6664 (and reading the 16 MiB one back with 6637),
// while a monitor client asks for the version (6628) in a closed loop. For
// each step it prints the monitor's worst and median round trip while the
// long request ran, and the long request's own time; beside them the floor
// of the same run: copying 16 MiB once into a fresh buffer.
// Several rounds (a new server each), then the median of each figure.
//   build/long_value_bench [rounds=5] [--cpu N]
// With --cpu N the server's own thread runs on core N alone and the clients
// on the others.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/crypto/password_hash.h"
#include "round_trip_monitor.h"
#include "support/hostile_clients.h"
#include "support/process_cores.h"
#include "support/server_process.h"
#include "support/test_client.h"

namespace {

using Clock = std::chrono::steady_clock;

int g_serverCpu = -1;  // --cpu: the core of the server's own thread (-1: anywhere)

double MsSince(Clock::time_point from) { return std::chrono::duration<double, std::milli>(Clock::now() - from).count(); }

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The server's own thread on its core, its other threads on the others.
void PinServer(const ServerProcess& server) {
  if (g_serverCpu < 0) return;
  PinThreads(server.Pid(), EveryCoreBut(g_serverCpu));
  const cpu_set_t one = OneCore(g_serverCpu);
  sched_setaffinity(server.Pid(), sizeof one, &one);  // the thread whose ID is the process's
}

// The floor: `bytes` copied once into a freshly allocated buffer (its pages
// faulted in by the copy), in milliseconds.
double CopyFloorMs(const std::string& source) {
  const auto start = Clock::now();
  std::unique_ptr<char[]> fresh(new char[source.size()]);
  std::memcpy(fresh.get(), source.data(), source.size());
  const double ms = MsSince(start);
  // Read a byte back so that the copy cannot be left out.
  if (fresh[source.size() / 2] != source[source.size() / 2]) std::printf("copy mismatch\n");
  return ms;
}

// A new home whose administrator has the published password with a cost-4 hash.
bool PrepareHome(ServerProcess& server) {
  if (server.Initialise() != 0) return false;
  const std::string path = server.Home() + "users.xml";
  std::string text = ReadWholeFile(path);
  char setting[kPasswordFieldSize] = {};
  char hash[kPasswordFieldSize] = {};
  GenerateSalt(kBcryptMinCost, setting);
  HashPasswordWithSalt(kHostileAdminPassword, setting, hash);
  if (!ReplaceStoredPasswordHash(text, kHostileAdmin, hash)) return false;
  WriteWholeFile(path, text);
  return true;
}

using Monitor = RoundTripMonitor;

struct Step {
  double worst = 0;
  double median = 0;
  double requestMs = 0;
  bool ok = false;
};

// Runs `send` (one long request and its reply on the administrator's
// connection) with the monitor watching; the monitor's figures.
template <typename Send>
Step Watch(Monitor& monitor, Send send) {
  const size_t first = monitor.Count();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  monitor.watching = true;
  const auto start = Clock::now();
  Step step;
  step.ok = send();
  step.requestMs = MsSince(start);
  monitor.watching = false;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the round trip under way ends
  // The monitor appends only while the flag is up; a round trip that began
  // before it went down may still be in flight: wait until none is added.
  for (size_t before = SIZE_MAX; before != monitor.Count();) {
    before = monitor.Count();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::vector<double> seen;
  {
    const std::lock_guard<std::mutex> hold(monitor.lock);
    seen.assign(monitor.ms.begin() + static_cast<long>(first), monitor.ms.end());
  }
  if (!seen.empty()) {
    step.worst = *std::max_element(seen.begin(), seen.end());
    step.median = Median(seen);
  }
  return step;
}

// `bytes` of value as one element of the branch Blob.
std::string LongElement(size_t bytes) {
  std::string text = "<Blob>";
  text.reserve(bytes + 16);
  for (size_t i = 0; i < bytes; ++i) text.push_back(static_cast<char>('a' + i % 26));
  text += "</Blob>";
  return text;
}

bool Store(TestClient& admin, const std::string& element) {
  const TestRequest args =
      TestRequest().String(kHostileAdmin).String("Live").String("Bench").String("Blob").String(element).Int(1);
  const std::optional<int32_t> accepted = admin.Request(6664, args);
  if (!accepted || *accepted != 0) return false;
  const std::optional<int32_t> code = admin.RecvInt();
  return code && *code == 0;
}

bool ReadBack(TestClient& admin, size_t valueBytes) {
  const TestRequest args = TestRequest().String(kHostileAdmin).String("Live").String("Bench");
  const std::optional<int32_t> accepted = admin.Request(6637, args);
  if (!accepted || *accepted != 0) return false;
  const std::optional<int32_t> code = admin.RecvInt();
  std::optional<std::string> text;
  if (!code || *code != 0 || !admin.RecvString(&text) || !text) return false;
  return text->size() > valueBytes;
}

struct Round {
  double floorMs = 0;
  Step store16, read16, store64;
};

Round RunRound(const std::string& element16, const std::string& element64) {
  Round round;
  round.floorMs = CopyFloorMs(element16);
  ServerProcess server;
  if (!PrepareHome(server) || !server.StartOnFreePort("/dev/null")) {
    std::printf("the server did not start\n");
    return round;
  }
  PinServer(server);
  TestClient admin = TestClient::ConnectLoopback(server.Port());
  admin.SetTimeoutMs(600000);
  if (admin.Logon(kHostileAdmin, kHostileAdminPassword, 1000).code != 0) {
    std::printf("the administrator's logon failed\n");
    return round;
  }
  PinServer(server);
  Monitor monitor;
  monitor.Start(server.Port());
  round.store16 = Watch(monitor, [&] { return Store(admin, element16); });
  round.read16 = Watch(monitor, [&] { return ReadBack(admin, element16.size() - 13); });
  round.store64 = Watch(monitor, [&] { return Store(admin, element64); });
  monitor.Stop();
  if (monitor.failed) std::printf("(the monitor failed)\n");
  server.Stop();
  return round;
}

void PrintStep(const char* name, const Step& s) {
  std::printf("  %-18s monitor worst %9.1f ms  median %7.2f ms   request %9.1f ms%s\n", name, s.worst, s.median,
              s.requestMs, s.ok ? "" : "  (FAILED)");
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--cpu" && i + 1 < argc) {
      g_serverCpu = std::atoi(argv[++i]);
    } else {
      rounds = std::max(1, std::atoi(argv[i]));
    }
  }
  if (g_serverCpu >= 0) {
    PinThreads(0, EveryCoreBut(g_serverCpu));
  }
  const std::string element16 = LongElement(16u << 20);
  const std::string element64 = LongElement(64u << 20);
  std::printf("A long value stored (6664) and read back (6637) beside a 6628 monitor, server %s\n",
              ServerBinaryPath().c_str());
  std::vector<Round> all;
  for (int r = 0; r < rounds; ++r) {
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    all.push_back(RunRound(element16, element64));
    const Round& round = all.back();
    std::printf("round %d (load %.1f): floor, 16 MiB copied once: %.1f ms\n", r + 1, load[0], round.floorMs);
    PrintStep("6664 of 16 MiB", round.store16);
    PrintStep("6637 of 16 MiB", round.read16);
    PrintStep("6664 of 64 MiB", round.store64);
    std::fflush(stdout);
  }
  auto med = [&all](auto field) {
    std::vector<double> v;
    for (const Round& r : all) v.push_back(field(r));
    return Median(v);
  };
  std::printf("median of %d rounds: floor %.1f ms\n", rounds, med([](const Round& r) { return r.floorMs; }));
  std::printf("  6664 of 16 MiB: monitor worst %.1f ms, median %.2f ms\n",
              med([](const Round& r) { return r.store16.worst; }), med([](const Round& r) { return r.store16.median; }));
  std::printf("  6637 of 16 MiB: monitor worst %.1f ms, median %.2f ms\n",
              med([](const Round& r) { return r.read16.worst; }), med([](const Round& r) { return r.read16.median; }));
  std::printf("  6664 of 64 MiB: monitor worst %.1f ms, median %.2f ms\n",
              med([](const Round& r) { return r.store64.worst; }), med([](const Round& r) { return r.store64.median; }));
  return 0;
}
