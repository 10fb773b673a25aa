// Start-up benchmark of the server on a large home: a home initialised with
// -i, given `users` more users with cost-4 bcrypt hashes (a few hundred
// distinct ones, shared in turn, since the load never checks them), started
// once so that it is upgraded to the version-2 files and stopped. Then
// `runs` starts of the server on it, each timed from the spawn to the first
// answered request (6628, no logon, on a fresh connection), with the peak
// resident memory (VmHWM) of the server once it answered, and the median.
//   build/startup_bench [users=100000] [runs=5]
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "server_status.h"
#include "support/cheap_home.h"
#include "support/server_process.h"
#include "support/test_client.h"

namespace {

using Clock = std::chrono::steady_clock;

// Distinct cost-4 hashes the users take in turn.
constexpr int kDistinctHashes = 256;

using server_status::LastIssuedUID;
using server_status::StatusKiB;

// The initialised home with `count` more users in users.xml, upgraded to
// the version-2 files by one start. The users' UIDs follow the last one the
// initialisation issued.
bool MakeHome(ServerProcess& server, int count) {
  if (server.Initialise() != 0) return false;
  const std::string path = server.Home() + "users.xml";
  std::string users = ReadWholeFile(path);
  const uint32_t last = LastIssuedUID(server.Home());
  if (last == 0) return false;
  std::vector<std::string> hashes;
  for (int i = 0; i < kDistinctHashes; ++i) {
    hashes.push_back(HashAtCost(("password" + std::to_string(i)).c_str(), kBcryptMinCost));
    if (hashes.back().empty()) return false;
  }
  std::string more;
  more.reserve(static_cast<size_t>(count) * 330);
  for (int i = 0; i < count; ++i) {
    more += UsersXmlUser(last + 1 + static_cast<uint32_t>(i), "startuser" + std::to_string(i), 0,
                         hashes[static_cast<size_t>(i % kDistinctHashes)], "Start");
  }
  if (!AddToUsersXml(users, more)) return false;
  WriteWholeFile(path, users);
  if (!server.StartOnFreePort("/dev/null")) return false;
  return server.Stop() == 0;
}

// One 6628 on a new connection, answered: true when the accept word came.
bool AnsweredOnce(int port) {
  TestClient client = TestClient::ConnectLoopback(port);
  if (!client.Connected()) return false;
  client.SetTimeoutMs(60000);
  if (!client.Send(TestRequest().Header(6628))) return false;
  std::optional<int32_t> accept = client.RecvInt();
  return accept && *accept == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int users = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  ServerProcess server;
  const auto made = Clock::now();
  if (!MakeHome(server, users)) {
    std::printf("could not make the home of %d users\n", users);
    return 1;
  }
  std::printf("home of %d users made in %.1f s\n", users,
              std::chrono::duration<double>(Clock::now() - made).count());
  std::printf("%5s %22s %14s\n", "run", "to first answer s", "VmHWM MiB");
  std::vector<double> times;
  for (int run = 1; run <= runs; ++run) {
    const auto begun = Clock::now();
    if (!server.StartOnFreePort("/dev/null") || !AnsweredOnce(server.Port())) {
      std::printf("%5d the server did not start or answer\n", run);
      server.Stop();
      continue;
    }
    const double took = std::chrono::duration<double>(Clock::now() - begun).count();
    const long peak = StatusKiB(server.Pid(), "VmHWM:");
    times.push_back(took);
    std::printf("%5d %22.3f %14.1f\n", run, took, static_cast<double>(peak) / 1024.0);
    std::fflush(stdout);
    server.Stop();
  }
  if (!times.empty()) {
    std::sort(times.begin(), times.end());
    std::printf("median %.3f s, best %.3f s over %zu runs\n", times[times.size() / 2], times.front(), times.size());
  }
  return 0;
}
