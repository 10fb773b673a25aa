// What an attacker, a plain user and a hung directory can do to the server:
// the figures of the logon defences, each scenario against the real server
// in a temporary home over loopback TCP, from many local addresses. Run it
// against another build of the server with TORVANE_SERVER_BINARY=<path>.
//
//   build/defences_bench [scenario ...]
//
// Scenarios (all by default): own-successes reattach burst starve timing
// plain-store monitor table addresses full-table binds own-users shares
// sid-guessing returning-flood shared-address. Each prints one line or a few.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "directory/group_blocks.h"
#include "directory/groups.h"
#include "support/bound_loopback_client.h"
#include "support/cheap_home.h"
#include "support/hostile_clients.h"
#include "support/hung_directory.h"
#include "support/log_count.h"
#include "support/server_process.h"
#include "support/test_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int32_t kClientID = 0x100;
constexpr char kCostlyUser[] = "ZentakUser";  // the cost-12 hash of a new home
constexpr char kCostlyPassword[] = "Grebe7ly";
constexpr char kPatPassword[] = "pat-pw-1";
constexpr char kMalloryPassword[] = "mal-pw-1";
constexpr int32_t kMiB = 1024 * 1024;

double MsSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

std::string Address(int block, int n) {
  char text[32];
  std::snprintf(text, sizeof text, "127.%d.%d.%d", block, n / 250, n % 250 + 1);
  return text;
}

// A new home with pat and mallory (cheap hashes) and dirk (a directory
// user), started (with `environment` set for it).
struct Home {
  ServerProcess server;
  bool ok = false;
  explicit Home(const std::vector<std::pair<std::string, std::string>>& environment = {}) {
    std::string failed;
    if (!PrepareCheapHome(server, &failed)) {
      std::fprintf(stderr, "home: %s\n", failed.c_str());
      return;
    }
    const auto user = [this](const char* uid, const char* name, const std::string& hash, int adUser) {
      std::string file = StoredUserFile(uid, name, 0, hash, "");
      if (adUser) {
        const std::string internal = "<ADUSER>0</ADUSER>";
        file.replace(file.find(internal), internal.size(), "<ADUSER>1</ADUSER>");
      }
      return server.AddStoredUser(uid, name, file);
    };
    ok = user("00002001", "pat", HashAtCost(kPatPassword, kBcryptMinCost), 0) &&
         user("00002002", "mallory", HashAtCost(kMalloryPassword, kBcryptMinCost), 0) && user("00002003", "dirk", "", 1);
    for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
    ok = ok && server.Restart();
    for (const auto& entry : environment) unsetenv(entry.first.c_str());
    if (!ok) std::fprintf(stderr, "home: the server did not start\n");
  }
  TestClient From(const std::string& address, int timeoutMs = 60000) {
    TestClient c = ConnectLoopbackFrom(address.c_str(), server.Port());
    c.SetTimeoutMs(timeoutMs);
    return c;
  }
  int LogCount(const std::string& line) const { return CountInLog(server.Log(), line); }
  // The server's VmRSS and VmHWM in KiB.
  std::pair<long, long> Memory() const {
    std::ifstream in("/proc/" + std::to_string(server.Pid()) + "/status");
    long rss = 0, hwm = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("VmRSS:", 0) == 0) rss = std::atol(line.c_str() + 6);
      if (line.rfind("VmHWM:", 0) == 0) hwm = std::atol(line.c_str() + 6);
    }
    return {rss, hwm};
  }
  // SIGTERM and the time to the exit; a server still running after
  // `capMs` is killed and the cap given. The fixture's own stop waits on a
  // thread of its own, so that the pid is never used once reaped.
  double StopWithin(int capMs) {
    const pid_t pid = server.Pid();
    const auto t = Clock::now();
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
      server.Stop();
      stopped = true;
    });
    while (!stopped && MsSince(t) < capMs) std::this_thread::sleep_for(milliseconds(5));
    const double took = MsSince(t);
    if (!stopped) kill(pid, SIGKILL);
    stopper.join();
    return took;
  }
};

TestClient::LogonReply Logon(TestClient& c, const char* user, const char* password, int32_t type = kTokInternal) {
  return c.Logon(user, password, kClientID, type);
}

// ---- Scenarios ------------------------------------------------------------------------------

void OwnSuccesses() {
  Home home;
  if (!home.ok) return;
  TestClient attacker = home.From("127.0.0.2");
  for (int round = 0; round < 25; ++round) {
    for (int i = 0; i < 4; ++i) Logon(attacker, "pat", "guess");
    Logon(attacker, "mallory", kMalloryPassword);
  }
  const int32_t code = Logon(attacker, "pat", kPatPassword).code;
  std::printf("own-successes: 25 rounds of 4 guesses and one own logon, then the right one: %d of the 101 checked, the victim's password answered %d\n",
              home.LogCount("InternalLogin:User >pat< trying to login"), code);
}

void Reattach() {
  Home home;
  if (!home.ok) return;
  TestClient victim = home.From("127.0.0.11");
  const TestClient::LogonReply victimLogon = Logon(victim, "pat", kPatPassword);
  TestClient own = home.From("127.0.0.12");
  const TestClient::LogonReply ownLogon = Logon(own, "mallory", kMalloryPassword);
  TestClient attacker = home.From("127.0.0.3");
  TestSID guess = victimLogon.sid;
  const auto t = Clock::now();
  for (int round = 0; round < 500; ++round) {
    for (int i = 0; i < 4; ++i) {
      guess[2] = static_cast<unsigned char>(round);
      guess[3] = static_cast<unsigned char>(victimLogon.sid[3] ^ (1 + i));
      attacker.AttachBySID(guess, kClientID + 1);
    }
    attacker.AttachBySID(ownLogon.sid, kClientID + 2);
  }
  const double took = MsSince(t);
  const std::optional<int32_t> code = attacker.AttachBySID(victimLogon.sid, kClientID + 3);
  std::printf("reattach: 500 rounds of 4 wrong SIDs and one own re-attach in %.1f s: %d wrong SIDs checked, the victim's SID answered %d\n",
              took / 1000, home.LogCount("SIDLogon:Cannot find logged on user"), code.value_or(-1));
}

// An attacker without an account guessing session IDs from 8,192 addresses
// of 127.0.0.0/8, each guess on a connection of its own and the addresses
// cycled (half re-attaches, half 6662), on 8 threads for 60 s, beside one
// logon: the guesses sent a second, the lookups the server made against
// others' logons (failed ones are paid out of its budget), and the expected
// time to a hit among 500 logons at that rate.
void SidGuessing() {
  Home home;
  if (!home.ok) return;
  TestClient victim = home.From("127.0.0.11");
  const TestClient::LogonReply victimLogon = Logon(victim, "pat", kPatPassword);
  constexpr int kSeconds = 60;
  constexpr int kThreads = 8;
  constexpr int kAddresses = 8192;
  std::atomic<bool> done{false};
  std::atomic<long> sent{0};
  std::vector<std::thread> threads;
  const auto t = Clock::now();
  for (int k = 0; k < kThreads; ++k) {
    threads.emplace_back([&, k] {
      std::mt19937 random(static_cast<unsigned>(k * 7919 + 1));
      for (long n = k; !done; n += kThreads) {
        TestClient c = home.From(Address(40, static_cast<int>(n % kAddresses)), 5000);
        const uint32_t word = random() & 0x7FFFFFFFu;
        const TestSID guess = {static_cast<unsigned char>(word), static_cast<unsigned char>(word >> 8),
                               static_cast<unsigned char>(word >> 16), static_cast<unsigned char>(word >> 24)};
        if (k % 2 == 0) {
          c.AttachBySID(guess, kClientID);
        } else if (c.Request(6662, TestRequest().String(SIDText(guess))) != std::optional<int32_t>(0)) {
          continue;
        }
        ++sent;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
  done = true;
  for (std::thread& th : threads) th.join();
  const double took = MsSince(t) / 1000;
  // The lookups that found nothing, as the server logs them (a server
  // without the budget logs its misses as a re-attach's or a logoff's).
  int charged = home.LogCount("Session-ID lookup from ");
  if (charged == 0) {
    charged = home.LogCount("SIDLogon:Cannot find logged on user") + home.LogCount("DoLogoff:Warning - Unable to find");
  }
  const int hits = home.LogCount("SIDLogon:Found sid logon for user >pat<");
  // Lookups a second once the budget's first ten minutes' worth is spent.
  const int burst = 60;
  const double rate = charged > burst ? (charged - burst) / took : 0.0;
  const double guessesToAHit = 2147483648.0 / 500;
  std::printf("sid-guessing: %ld guesses in %.0f s from %d addresses (%.0f/s, half re-attaches, half 6662): %d "
              "looked up against others' logons (%d, then %.3f/s), %d hits; the victim still logged on: %s\n",
              sent.load(), took, kAddresses, sent.load() / took, charged, std::min(charged, burst), rate, hits,
              victim.Request(6666) == std::optional<int32_t>(0) ? "yes" : "no");
  if (rate > 0) {
    std::printf("sid-guessing: at %.3f lookups/s, a hit among 500 logons is expected after 2^31/500 = %.0f guesses: "
                "%.2f years\n",
                rate, guessesToAHit, guessesToAHit / rate / (365.25 * 86400));
  }
  (void)victimLogon;
}

void Burst() {
  Home home;
  if (!home.ok) return;
  std::vector<TestClient> burst;
  for (int i = 0; i < 60; ++i) {
    burst.push_back(home.From("127.0.0.4"));
    const std::string password = i == 59 ? std::string(kCostlyPassword) : "guess-" + std::to_string(i);
    burst.back().Send(TestRequest().LogonHeader(kClientID, kTokInternal, CredentialToken(kCostlyUser, password)));
  }
  std::optional<int32_t> last;
  for (int i = 0; i < 60; ++i) {
    const std::optional<int32_t> code = burst[i].RecvInt();
    if (i == 59) last = code;
  }
  std::printf("burst: 60 logons at once from one address: %d checked, the 60th (the right password) answered %d\n",
              home.LogCount("InternalLogin:User >ZentakUser< trying to login"), last.value_or(-1));
}

void Starve() {
  Home home;
  if (!home.ok) return;
  std::vector<TestClient> flood;
  for (int i = 0; i < 200; ++i) {
    flood.push_back(home.From("127.0.0.5"));
    flood.back().Send(TestRequest().LogonHeader(kClientID, kTokInternal, CredentialToken(kCostlyUser, "guess")));
  }
  std::this_thread::sleep_for(milliseconds(200));
  TestClient other = home.From("127.0.0.6");
  const auto t = Clock::now();
  const int32_t code = Logon(other, kCheapHomeAdmin, kCheapHomeAdminPassword).code;
  const double took = MsSince(t);
  for (TestClient& c : flood) c.RecvInt();
  std::printf("starve: 200 wrong logons queued from one address: another address's logon answered %d in %.1f ms; %d hashed; back-off lines %d\n",
              code, took, home.LogCount("InternalLogin:User >ZentakUser< trying to login"),
              home.LogCount("Logon back-off: refusing logons from ::ffff:127.0.0.5"));
}

void Timing() {
  Home home;
  if (!home.ok) return;
  int address = 0;
  for (int32_t type : {kTokInternal, kTokInternalPasswordChange}) {
    std::vector<double> wrong, missing;
    for (int i = 0; i < 42; ++i) {
      const bool isMissing = i % 2 == 1;
      TestRequest request = TestRequest().LogonHeader(
          kClientID, type, CredentialToken(isMissing ? "nobody-" + std::to_string(i) : std::string(kCostlyUser), "x"));
      if (type == kTokInternalPasswordChange) request.String("New-pw-" + std::to_string(i));
      TestClient c = home.From(Address(2, address++));
      const auto t = Clock::now();
      c.SendLogon(request);
      (isMissing ? missing : wrong).push_back(MsSince(t));
    }
    std::sort(wrong.begin(), wrong.end());
    std::sort(missing.begin(), missing.end());
    std::printf("timing: type %d: a wrong password %.1f ms, a name that does not exist %.1f ms (medians of 21)\n", type,
                wrong[10], missing[10]);
  }
}

// 6625 from a plain user: a value of `bytes` (the length word).
std::optional<int32_t> SetField(TestClient& c, const std::string& field, int32_t lengthWord) {
  if (!c.Send(TestRequest().Header(6625).String(field).Int(lengthWord))) return std::nullopt;
  const std::string chunk(kMiB, 'v');
  for (int32_t left = lengthWord - 1; left > 0;) {
    const int32_t n = std::min<int32_t>(left, kMiB);
    if (!c.Send(TestBytes(chunk.begin(), chunk.begin() + n))) return std::nullopt;
    left -= n;
  }
  if (!c.Send(TestBytes{0})) return std::nullopt;
  if (c.RecvInt() != std::optional<int32_t>(0)) return std::nullopt;
  return c.RecvInt();
}

void PlainStore() {
  Home home;
  if (!home.ok) return;
  TestClient pat = home.From("127.0.0.7", 120000);
  Logon(pat, "pat", kPatPassword);
  const auto before = home.Memory();
  const auto t = Clock::now();
  const std::optional<int32_t> code = SetField(pat, "Huge", 256 * kMiB);
  const double took = MsSince(t);
  const auto after = home.Memory();
  std::printf("plain-store: a plain user's value of 256 MiB answered %d in %.1f s; users file %lld bytes; VmHWM %ld -> %ld MiB\n",
              code.value_or(-1), took / 1000,
              static_cast<long long>(ReadWholeFile(home.server.Home() + "users/00002001.xml").size()), before.second / 1024,
              after.second / 1024);
  // 40 connections that each send 8 MiB of a 256 MiB value and stop there.
  std::vector<TestClient> held;
  const long rssBefore = home.Memory().first;
  for (int i = 0; i < 40; ++i) {
    held.push_back(home.From("127.0.0.8"));
    Logon(held.back(), "pat", kPatPassword);
    held.back().Send(TestRequest().Header(6625).String("F").Int(256 * kMiB));
    for (int m = 0; m < 8; ++m) held.back().Send(TestBytes(kMiB, 'w'));
  }
  std::this_thread::sleep_for(milliseconds(500));
  std::printf("plain-store: 40 connections holding 8 MiB of a 256 MiB value each: RSS grew by %ld MiB\n",
              (home.Memory().first - rssBefore) / 1024);
  held.clear();
  TestClient env = home.From("127.0.0.9", 60000);
  Logon(env, "pat", kPatPassword);
  env.Request(6673, TestRequest().String(std::string(8000000, 'e')));
  std::printf("plain-store: 6673 with an environment name of 8,000,000 bytes answered %d\n", env.RecvInt().value_or(-1));
}

// The logged-on plain user of `c` adds up to 160 users of its own (6507)
// and gives each a section of the longest name it may send (6686), until
// one is refused: how many it stored, and the code that ended it (0: none).
std::pair<int, int32_t> GiveOwnUsersSections(TestClient& c) {
  const auto ask = [&c](int32_t message, const TestRequest& request) {
    if (c.Request(message, request) != std::optional<int32_t>(0)) return -1;
    return c.RecvInt().value_or(-1);
  };
  const std::string section = "S" + std::string(static_cast<size_t>(kMiB) - 2, 's');
  int stored = 0;
  int32_t code = 0;
  for (int i = 0; i < 160 && code == 0; ++i) {
    const std::string name = "own" + std::to_string(i);
    code = ask(6507, TestRequest().String(name));
    if (code == 0) code = ask(6686, TestRequest().String(name).String(section));
    if (code == 0) ++stored;
  }
  return {stored, code};
}

// A plain user adds up to 160 users of its own with a section each, as above.
void OwnUsers() {
  Home home;
  if (!home.ok) return;
  TestClient pat = home.From("127.0.0.12", 120000);
  Logon(pat, "pat", kPatPassword);
  const long rssBefore = home.Memory().first;
  const auto t = Clock::now();
  const auto [stored, code] = GiveOwnUsersSections(pat);
  const double took = MsSince(t);
  long long disk = 0;
  for (const auto& entry : std::filesystem::directory_iterator(home.server.Home() + "users/")) {
    disk += static_cast<long long>(entry.file_size());
  }
  const auto after = home.Memory();
  std::printf("own-users: %d users of a plain user's own with a 1 MiB section each in %.1f s (then answered %d); "
              "users/ %lld MB; RSS +%ld MiB, VmHWM %ld MiB\n",
              stored, took / 1000, code, disk / 1000000, (after.first - rssBefore) / 1024, after.second / 1024);
}

// The logged-on user of `c` adds the group `name` (6611) and gives it a
// description of `bytes` bytes (6612): the first code other than 0, or 0.
int32_t AddDescribedGroup(TestClient& c, const std::string& name, size_t bytes) {
  if (c.Request(6611, TestRequest().String(name)) != std::optional<int32_t>(0)) return -1;
  const int32_t added = c.RecvInt().value_or(-1);
  if (added != 0) return added;
  GroupStruct group;
  group.name = name;
  group.description = std::string(bytes, 'd');
  std::vector<unsigned char> block;
  if (!ConvertGroupToTransportBlock(&group, block)) return -1;
  if (c.Request(6612, TestRequest().Int(1).Int(static_cast<int32_t>(block.size())).Raw(TestBytes(block))) !=
      std::optional<int32_t>(0)) {
    return -1;
  }
  return c.RecvInt().value_or(-1);
}

// Beside a plain user (pat) that holds its whole share, another (mallory)
// is served, at the default bounds: pat keeps 64 connections, each of its
// own logon, holding the length word of a 1 MiB argument (6625) and none of
// its bytes, while mallory sends 20 values of 1 MiB one after another; then
// pat adds users of its own (6507) and gives each a section of 1 MiB (6686)
// until one is refused, and mallory stores 3 values of 1 MiB of its own;
// then pat adds groups with a description of 200,000 bytes each (6611,
// 6612) until one is refused, and mallory adds 2 such groups of its own.
void Shares() {
  Home home;
  if (!home.ok) return;
  std::vector<TestClient> hog;
  for (int i = 0; i < 64; ++i) {
    hog.push_back(home.From("127.0.0.30", 60000));
    Logon(hog.back(), "pat", kPatPassword);
    hog.back().Send(TestRequest().Header(6625).String("Held").Int(kMiB));
  }
  std::this_thread::sleep_for(milliseconds(500));
  TestClient mallory = home.From("127.0.0.31", 60000);
  Logon(mallory, "mallory", kMalloryPassword);
  int taken = 0;
  const auto t = Clock::now();
  for (int i = 0; i < 20; ++i) {
    if (SetField(mallory, "Beside", kMiB) == std::optional<int32_t>(0)) {
      ++taken;
    } else {
      mallory = home.From("127.0.0.31", 60000);  // a refused argument ends its connection
      Logon(mallory, "mallory", kMalloryPassword);
    }
  }
  std::printf("shares: beside 64 connections of one plain user holding 1 MiB length words, another's 1 MiB "
              "argument taken %d of 20 (%.1f ms each)\n",
              taken, MsSince(t) / 20);
  hog.clear();
  TestClient pat = home.From("127.0.0.32", 120000);
  Logon(pat, "pat", kPatPassword);
  const auto u = Clock::now();
  const auto [stored, code] = GiveOwnUsersSections(pat);
  const double took = MsSince(u);
  TestClient other = home.From("127.0.0.33", 60000);
  Logon(other, "mallory", kMalloryPassword);
  SetField(other, "Beside", 2);  // its own settings hold room for 3 more
  int grown = 0;
  for (int i = 0; i < 3; ++i) {
    if (SetField(other, "Grown" + std::to_string(i), kMiB) == std::optional<int32_t>(0)) ++grown;
  }
  std::printf("shares: one plain user's users took %d sections of 1 MiB in %.1f s (then answered %d); another plain "
              "user's growing changes of 1 MiB then taken %d of 3\n",
              stored, took / 1000, code, grown);
  constexpr size_t kDescription = 200000;
  int groups = 0;
  int32_t refused = 0;
  const auto g = Clock::now();
  while (groups < 40 && (refused = AddDescribedGroup(pat, "Pat" + std::to_string(groups), kDescription)) == 0) {
    ++groups;
  }
  const double grouped = MsSince(g);
  int beside = 0;
  for (int i = 0; i < 2; ++i) {
    if (AddDescribedGroup(other, "Mallory" + std::to_string(i), kDescription) == 0) ++beside;
  }
  std::printf("shares: one plain user's groups took %d descriptions of 200,000 bytes in %.2f s (then answered %d); "
              "another plain user's such groups then taken %d of 2\n",
              groups, grouped / 1000, refused, beside);
}

// The worst answer of a client asking for the version every 10 ms while `work` runs.
double MonitorWorstMs(int port, const std::function<void()>& work) {
  std::atomic<bool> done{false};
  double worst = 0;
  std::thread monitor([&] {
    TestClient c = TestClient::ConnectLoopback(port);
    c.SetTimeoutMs(60000);
    while (!done) {
      const auto t = Clock::now();
      if (c.Request(6628) != std::optional<int32_t>(0) || !c.RecvInt()) return;
      worst = std::max(worst, MsSince(t));
      std::this_thread::sleep_for(milliseconds(10));
    }
  });
  work();
  done = true;
  monitor.join();
  return worst;
}

void Monitor() {
  Home home;
  if (!home.ok) return;
  TestClient pat = home.From("127.0.0.10", 120000);
  Logon(pat, "pat", kPatPassword);
  TestClient admin = home.From("127.0.0.11", 300000);
  Logon(admin, kCheapHomeAdmin, kCheapHomeAdminPassword);
  for (int32_t size : {kMiB, 64 * kMiB}) {
    for (int i = 0; i < 4; ++i) SetField(pat, "Big" + std::to_string(i), size);  // filled first
    int32_t lastCode = -1;
    const double worst = MonitorWorstMs(home.server.Port(), [&] {
      for (int round = 0; round < 3; ++round)
        for (int i = 0; i < 4; ++i) lastCode = SetField(pat, "Big" + std::to_string(i), size).value_or(-1);
    });
    std::printf("monitor: worst reply while a plain user rewrites 4 values of %d MiB: %.1f ms (last answer %d)\n",
                size / kMiB, worst, lastCode);
  }
  int32_t adminCode = -1;
  const double worst = MonitorWorstMs(home.server.Port(), [&] { adminCode = SetField(admin, "Huge", 256 * kMiB).value_or(-1); });
  std::printf("monitor: worst reply while an administrator stores a value of 256 MiB: %.1f ms (answered %d)\n", worst,
              adminCode);
}

void Table() {
  Home home;
  if (!home.ok) return;
  std::vector<TestClient> logons;
  for (int i = 0; i < 3; ++i) {
    logons.push_back(home.From("127.0.0.2"));
    Logon(logons.back(), "pat", kPatPassword);
  }
  std::this_thread::sleep_for(milliseconds(1100));
  std::vector<TestClient> crowd;
  for (int i = 0; i < 503; ++i) {
    crowd.push_back(home.From("127.0.0.3", 5000));
    crowd.back().Request(6628);
    crowd.back().RecvInt();
  }
  int kept = 0;
  for (TestClient& c : logons) {
    c.SetTimeoutMs(2000);
    if (c.Request(6666) == std::optional<int32_t>(0)) ++kept;
  }
  std::printf("table: 503 connections without a logon after 3 idle logons: %d of the 3 logons still served\n", kept);
}

void Addresses() {
  Home home;
  if (!home.ok) return;
  const TestSID nobody = {0x12, 0x34, 0x56, 0x78};
  TestClient a = home.From("127.0.0.9");
  for (int i = 0; i < 4; ++i) a.AttachBySID(nobody, kClientID);
  for (int n = 0; n < 4100; ++n) {
    TestClient c = home.From(Address(3, n), 5000);
    c.AttachBySID(nobody, kClientID);
  }
  a.AttachBySID(nobody, kClientID);  // the fifth failure
  std::printf("addresses: 4 failures, 4,100 other addresses, a 5th failure: the right password then answered %d\n",
              Logon(a, "pat", kPatPassword).code);
}

// One wrong 6662 (no logon needed) from `address`: a failure of it.
void FailOnce(Home& home, const std::string& address) {
  TestClient c = home.From(address, 5000);
  c.Request(6662, TestRequest().String("0badc0de"));
}

// Right-password logons of newcomers (a fresh address each) for `seconds`:
// "n of m" succeeded.
std::pair<int, int> NewcomerLogons(Home& home, int block, int seconds) {
  int tries = 0, successes = 0;
  const auto t = Clock::now();
  while (MsSince(t) < seconds * 1000.0) {
    TestClient c = home.From(Address(block, tries), 10000);
    successes += Logon(c, "pat", kPatPassword).code == 0 ? 1 : 0;
    ++tries;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return {successes, tries};
}

// The address table (4,096) filled by one wrong 6662 from each of as many
// addresses and one address put in back-off, then kept full by a 6662 from
// a fresh address every 20 ms: the newcomers' right-password logons. Then,
// on a new server with the table just full, five password-changing logons
// from one fresh address that send only the length word of their new
// password: the newcomers' logons beside them.
void FullTable() {
  {
    Home home;
    if (!home.ok) return;
    for (int n = 0; n < 4096; ++n) FailOnce(home, Address(11, n));
    std::vector<TestClient> stalled;
    for (int i = 0; i < 5; ++i) {
      stalled.push_back(home.From("127.0.0.41"));
      stalled.back().Send(
          TestRequest().LogonHeader(kClientID, kTokInternalPasswordChange, CredentialToken("pat", kPatPassword)).Int(9));
    }
    std::this_thread::sleep_for(milliseconds(200));
    const auto [successes, tries] = NewcomerLogons(home, 14, 10);
    TestClient same = home.From("127.0.0.41");
    const int32_t sameCode = Logon(same, "pat", kPatPassword).code;
    std::printf("full-table: beside 5 new passwords never sent, newcomers' logons for 10 s: %d of %d succeeded; "
                "the stalling address's own right password answered %d\n",
                successes, tries, sameCode);
  }
  Home home;
  if (!home.ok) return;
  for (int n = 0; n < 4100; ++n) FailOnce(home, Address(11, n));
  for (int i = 0; i < 5; ++i) FailOnce(home, "127.0.0.40");
  std::atomic<bool> done{false};
  std::thread keeper([&] {
    for (int n = 0; !done; ++n) {
      FailOnce(home, Address(12, n));
      std::this_thread::sleep_for(milliseconds(20));
    }
  });
  const auto [successes, tries] = NewcomerLogons(home, 13, 30);
  done = true;
  keeper.join();
  std::printf("full-table: newcomers' right-password logons beside a table of 4,096 kept full for 30 s: %d of %d succeeded\n",
              successes, tries);
}

void Binds() {
  for (HungDirectory::Kind kind : {HungDirectory::kSilent, HungDirectory::kByteAtATime}) {
    HungDirectory directory(kind);
    const char* what = kind == HungDirectory::kSilent ? "never answers" : "answers a byte every 300 ms";
    {
      Home home({{"TORVANE_LDAPS_URI", directory.SecureURI()}});
      if (!home.ok) return;
      TestClient c = home.From("127.0.0.2", 60000);
      const auto t = Clock::now();
      c.Send(TestRequest().LogonHeader(kClientID, kTokADUserPassword, CredentialToken("dirk", "dirk-pw")));
      const std::optional<int32_t> code = c.RecvInt();
      if (code) {
        std::printf("binds: a directory that %s: the bind answered %d after %.2f s\n", what, *code, MsSince(t) / 1000);
      } else {
        std::printf("binds: a directory that %s: no answer within 60 s\n", what);
      }
      home.StopWithin(2000);
    }
    Home home({{"TORVANE_LDAPS_URI", directory.SecureURI()}});
    if (!home.ok) return;
    std::vector<TestClient> binds;
    for (int i = 0; i < 8; ++i) {
      binds.push_back(home.From(Address(4, i / 2), 60000));
      binds.back().Send(TestRequest().LogonHeader(kClientID, kTokADUserPassword, CredentialToken("dirk", "dirk-pw")));
    }
    std::this_thread::sleep_for(milliseconds(300));
    TestClient other = home.From("127.0.0.6", 60000);
    const auto t = Clock::now();
    const int32_t code = Logon(other, kCheapHomeAdmin, kCheapHomeAdminPassword).code;
    std::printf("binds: beside 8 binds to a directory that %s, another address's logon answered %d in %.1f ms\n", what, code,
                MsSince(t));
    std::printf("binds: the stop with 8 binds in flight took %.0f ms (given up at 25,000)\n", home.StopWithin(25000));
  }
}

// A flood of wrong logons against the cost-12 hash, about 800 a second from
// 5,000 addresses, for 20 s: a returning user's first tries (pat, from the
// address it logged on from before the flood), one a second, and beside them
// newcomers' (pat's right password from fresh addresses), ten a second.
void ReturningFlood() {
  Home home;
  if (!home.ok) return;
  const std::string returningFrom = "127.0.0.50";
  TestClient first = home.From(returningFrom);
  if (Logon(first, "pat", kPatPassword).code != 0) return;
  first.Close();
  const int port = home.server.Port();
  std::atomic<int> turnedAway{0};
  const auto t = Clock::now();
  std::atomic<int> sent{0};
  HostileRun flood;
  StartAddressFlood(flood, sent, 160, 800, 40, 5000, [port, &turnedAway](const std::string& address) {
    TestClient c = ConnectLoopbackFrom(address.c_str(), port);
    c.SetTimeoutMs(30000);
    turnedAway += Logon(c, kCostlyUser, "guess").code == 2 ? 1 : 0;
  });
  std::this_thread::sleep_for(milliseconds(3000));  // the queues fill
  std::atomic<int> newcomers{0}, newcomerTries{0}, newcomersBusy{0};
  std::atomic<bool> done{false};
  std::thread newcomer([&] {
    for (int i = 0; !done; ++i) {
      TestClient n = home.From(Address(41, i), 30000);
      const int32_t code = Logon(n, "pat", kPatPassword).code;
      ++newcomerTries;
      newcomers += code == 0 ? 1 : 0;
      newcomersBusy += code == 2 ? 1 : 0;
      std::this_thread::sleep_for(milliseconds(100));
    }
  });
  int returning = 0;
  double returningWorst = 0;
  for (int i = 0; i < 20; ++i) {
    TestClient r = home.From(returningFrom, 30000);
    const auto before = Clock::now();
    returning += Logon(r, "pat", kPatPassword).code == 0 ? 1 : 0;
    returningWorst = std::max(returningWorst, MsSince(before));
    std::this_thread::sleep_for(milliseconds(1000));
  }
  done = true;
  newcomer.join();
  flood.Stop();
  const double seconds = MsSince(t) / 1000;
  std::printf("returning-flood: beside %.0f wrong logons/s from 5,000 addresses (%d in %.1f s, %d answered 2): "
              "a returning user's first tries %d of 20 (slowest %.0f ms), newcomers' %d of %d (%d answered 2)\n",
              sent / seconds, sent.load(), seconds, turnedAway.load(), returning, returningWorst, newcomers.load(),
              newcomerTries.load(), newcomersBusy.load());
}

// Two clients behind one address (pat and mallory, each logged on from it
// once before), each logging on every 1.1 s (about 107 logons a minute
// together) with one password in 20 mistyped (the same draws in every run):
// the right passwords refused and the longest run of refusals, for
// `seconds`.
struct SharedAddressFigures {
  int tries = 0, refused = 0;
  double longestRefusalMs = 0;
};
SharedAddressFigures SharedAddressClients(Home& home, const std::string& address, int seconds, unsigned seed) {
  SharedAddressFigures figures;
  std::mutex lock;
  std::vector<std::thread> clients;
  for (int k = 0; k < 2; ++k) {
    clients.emplace_back([&, k] {
      const char* user = k == 0 ? "pat" : "mallory";
      const char* password = k == 0 ? kPatPassword : kMalloryPassword;
      std::mt19937 draws(seed + static_cast<unsigned>(k));
      const auto t = Clock::now();
      std::optional<Clock::time_point> refusedSince;
      while (MsSince(t) < seconds * 1000.0) {
        const bool typo = draws() % 20 == 0;
        TestClient c = home.From(address, 30000);
        const int32_t code = Logon(c, user, typo ? "mistyped" : password).code;
        {
          std::lock_guard<std::mutex> hold(lock);
          if (!typo) {
            ++figures.tries;
            if (code != 0) {
              ++figures.refused;
              if (!refusedSince) refusedSince = Clock::now();
            } else if (refusedSince) {
              figures.longestRefusalMs = std::max(
                  figures.longestRefusalMs, std::chrono::duration<double, std::milli>(Clock::now() - *refusedSince).count());
              refusedSince.reset();
            }
          }
        }
        std::this_thread::sleep_for(milliseconds(1100));
      }
      if (refusedSince) {
        std::lock_guard<std::mutex> hold(lock);
        figures.longestRefusalMs = std::max(
            figures.longestRefusalMs, std::chrono::duration<double, std::milli>(Clock::now() - *refusedSince).count());
      }
    });
  }
  for (std::thread& c : clients) c.join();
  return figures;
}

void PrintShared(const char* when, const SharedAddressFigures& f) {
  std::printf("shared-address: %s: %d of %d right passwords refused, the longest refusal %.1f s\n", when, f.refused,
              f.tries, f.longestRefusalMs / 1000);
}

// The two clients behind one address for two minutes on a new server, once
// without an attack and once with one in the first minute: one wrong 6662
// from each fresh address keeping the default address table (4,096, filled
// first) evicting at about 120 a second. Each minute with the same draws of
// mistyped passwords in both runs.
void SharedAddress() {
  const std::string office = "127.0.0.60";
  for (const bool attacked : {false, true}) {
    Home home;
    if (!home.ok) return;
    TestClient a = home.From(office);
    TestClient b = home.From(office);
    if (Logon(a, "pat", kPatPassword).code != 0 || Logon(b, "mallory", kMalloryPassword).code != 0) return;
    const int port = home.server.Port();
    const auto wrongLogoff = [port](const std::string& address) {
      TestClient c = ConnectLoopbackFrom(address.c_str(), port);
      c.SetTimeoutMs(5000);
      c.Request(6662, TestRequest().String("0badc0de"));
    };
    SharedAddressFigures first;
    std::atomic<int> sent{0};
    {
      HostileRun attack;
      if (attacked) {
        for (int n = 0; n < 4100; ++n) FailOnce(home, Address(42, n));
        StartAddressFlood(attack, sent, 4, 120, 43, 60000, wrongLogoff);
      }
      first = SharedAddressClients(home, office, 60, 47);
    }
    const SharedAddressFigures second = SharedAddressClients(home, office, 60, 48);
    if (attacked) std::printf("shared-address: the attack sent %d wrong 6662s from fresh addresses\n", sent.load());
    PrintShared(attacked ? "the minute of the attack" : "without an attack, the first minute", first);
    PrintShared(attacked ? "the minute after it" : "without an attack, the second minute", second);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::pair<const char*, void (*)()>> scenarios = {
      {"own-successes", OwnSuccesses}, {"reattach", Reattach}, {"burst", Burst},         {"starve", Starve},
      {"timing", Timing},              {"plain-store", PlainStore}, {"monitor", Monitor}, {"table", Table},
      {"addresses", Addresses},        {"full-table", FullTable},   {"binds", Binds},
      {"own-users", OwnUsers},         {"sid-guessing", SidGuessing}, {"returning-flood", ReturningFlood},
      {"shared-address", SharedAddress}, {"shares", Shares},
  };
  std::printf("server: %s\n", ServerBinaryPath().c_str());
  for (const auto& [name, run] : scenarios) {
    bool wanted = argc < 2;
    for (int i = 1; i < argc; ++i) wanted = wanted || std::strcmp(argv[i], name) == 0;
    if (wanted) {
      run();
      std::fflush(stdout);
    }
  }
  return 0;
}
