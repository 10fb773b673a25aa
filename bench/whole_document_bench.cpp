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
// Its second mode watches the other documents the same way, each at about
// `mib` MiB (the largest an administrator can give, within the wire's
// 256 MiB a string), asked by an administrator and by a plain user:
// 6681 of groups of 1 MiB descriptions (6682), 6645 of an environment's
// description (6657), 6646 of an application's settings (6647), 6660 of
// users that each hold settings of that application (6655), and 6649 and
// 6637 of one user whose settings are the whole store (6655), the plain
// caller asking for its own.
//   build/whole_document_bench others [mib=250]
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

// One document asked for `rounds` times with the monitor watching: the
// monitor's worst round trip of each round, and the document's size and time.
void WatchRequest(Monitor& monitor, TestClient& client, const char* what, const char* who, int32_t messageID,
                  const TestRequest& arguments, int rounds = 3) {
  for (int round = 0; round < rounds; ++round) {
    {
      const std::lock_guard<std::mutex> hold(monitor.lock);
      monitor.ms.clear();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    monitor.watching = true;
    const auto start = Clock::now();
    std::optional<int32_t> code;
    std::optional<std::string> text;
    if (client.Request(messageID, arguments) == std::optional<int32_t>(0)) code = client.RecvInt();
    const bool ok = code == std::optional<int32_t>(0) && client.RecvString(&text) && text.has_value();
    const double took = MsSince(start);
    monitor.watching = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<double> seen;
    {
      const std::lock_guard<std::mutex> hold(monitor.lock);
      seen = monitor.ms;
    }
    std::printf("  %-5s of %-8s %s(%d) %7.1f MiB in %8.1f ms; monitor: %5zu round trips, worst %8.1f ms, median %6.2f ms\n",
                what, who, ok ? "ok" : "FAILED", code.value_or(-1),
                text ? static_cast<double>(text->size()) / (1024.0 * 1024.0) : 0.0, took, seen.size(),
                seen.empty() ? 0.0 : *std::max_element(seen.begin(), seen.end()), Median(seen));
  }
}

// The users document read whole once with the monitor watching.
void WatchDocument(Monitor& monitor, TestClient& client, const char* who) {
  WatchRequest(monitor, client, "6648", who, 6648, TestRequest(), 1);
}

// A client logged on as `name`, with a time-out long enough for any
// document; *ok turns false when the logon fails.
TestClient LoggedOnClient(int port, const char* name, const char* password, int32_t clientID, bool* ok) {
  TestClient client = TestClient::ConnectLoopback(port);
  client.SetTimeoutMs(600000);
  if (client.Logon(name, password, clientID).code != 0) *ok = false;
  return client;
}

// A request whose reply is the status word alone: true when it is 0.
bool Answered0(TestClient& client, int32_t messageID, const TestRequest& arguments, const char* what) {
  const auto start = Clock::now();
  const bool ok = client.Request(messageID, arguments) == std::optional<int32_t>(0) &&
                  client.RecvInt() == std::optional<int32_t>(0);
  std::printf("%s: %s in %.1f s\n", what, ok ? "done" : "FAILED", MsSince(start) / 1000);
  return ok;
}

// The text of a reply 0 and a string; empty when it failed.
std::string TextOf(TestClient& client, int32_t messageID, const TestRequest& arguments) {
  std::optional<std::string> text;
  if (client.Request(messageID, arguments) != std::optional<int32_t>(0) ||
      client.RecvInt() != std::optional<int32_t>(0) || !client.RecvString(&text) || !text) {
    return std::string();
  }
  return *text;
}

// A users' text: the home's first users.xml, with the administrator's and
// "plain"'s cheap hashes, and `extra` users.
std::string UsersText(const std::string& base, const std::string& hash, const std::string& plainSettings,
                      const std::string& extra) {
  std::string text = base;
  ReplaceStoredPasswordHash(text, kHostileAdmin, CheapHashOf(kHostileAdminPassword));
  std::string plain = UsersXmlUser(0x2F000001u, "plain", 0, hash, "Plain");
  if (!plainSettings.empty()) {
    const size_t at = plain.find("</Live>");
    plain.insert(at, "<Bench><Big>" + plainSettings + "</Big></Bench>");
  }
  AddToUsersXml(text, plain + extra);
  return text;
}

// The second mode: the other whole documents beside the monitor.
int OtherDocuments(size_t mib) {
  const size_t bytes = mib * 1024 * 1024;
  ServerProcess server;
  if (server.Initialise() != 0) return std::printf("-i failed\n"), 1;
  const std::string base = ReadWholeFile(server.Home() + "users.xml");
  const std::string hash = CheapHashOf("pw");
  {
    std::string text = UsersText(base, hash, "", "");
    WriteWholeFile(server.Home() + "users.xml", text);
  }
  if (!server.StartOnFreePort("/dev/null")) return std::printf("the server did not start\n"), 1;
  Monitor monitor;
  monitor.Start(server.Port());
  bool loggedOn = true;
  TestClient admin = LoggedOnClient(server.Port(), kHostileAdmin, kHostileAdminPassword, 0x0101, &loggedOn);
  TestClient plain = LoggedOnClient(server.Port(), "plain", "pw", 0x0102, &loggedOn);
  if (!loggedOn) return std::printf("the logons failed\n"), 1;

  // 6681: groups of 1 MiB descriptions.
  {
    std::string text = TextOf(admin, 6681, TestRequest());
    std::string extra;
    for (size_t i = 0; i + 1 < mib; ++i) {
      extra += "<GROUP>\n<NAME>Big" + std::to_string(i) + "</NAME>\n<DESCRIPTION>" + std::string(1024 * 1024 - 64, 'd') +
               "</DESCRIPTION>\n</GROUP>\n";
    }
    text.insert(text.find("</GROUPS>"), extra);
    if (Answered0(admin, 6682, TestRequest().String(text), "6682 of the groups")) {
      WatchRequest(monitor, admin, "6681", "an admin", 6681, TestRequest());
      WatchRequest(monitor, plain, "6681", "a plain", 6681, TestRequest());
    }
  }
  // 6645: env.xml with Live's description.
  if (Answered0(admin, 6657, TestRequest().String("Live").String(std::string(bytes - 4096, 'd')), "6657 of Live")) {
    WatchRequest(monitor, admin, "6645", "an admin", 6645, TestRequest());
    WatchRequest(monitor, plain, "6645", "a plain", 6645, TestRequest());
  }
  // 6646: an application's settings file.
  {
    Answered0(admin, 6616, TestRequest().String("Live").String("Bench"), "6616 of Live/Bench");
    std::string text = TextOf(admin, 6646, TestRequest().String("Live").String("Bench"));
    const size_t at = text.find("</CONFIGURATION>");
    if (at == std::string::npos) {
      std::printf("6646 of Live/Bench gave no text\n");
    } else {
      text.insert(at, "<Big>" + std::string(bytes - 4096, 'b') + "</Big>");
      if (Answered0(admin, 6647, TestRequest().String("Live").String("Bench").String(text), "6647 of Live/Bench")) {
        WatchRequest(monitor, admin, "6646", "an admin", 6646, TestRequest().String("Live").String("Bench"));
        WatchRequest(monitor, plain, "6646", "a plain", 6646, TestRequest().String("Live").String("Bench"));
      }
    }
  }
  // 6660: every user holds settings of Live/Bench.
  {
    const size_t each = 4000;
    std::string extra;
    const size_t count = bytes / (each + 420);
    extra.reserve(count * (each + 420));
    for (size_t i = 0; i < count; ++i) {
      std::string user = UsersXmlUser(0x30000000u + static_cast<unsigned>(i), UserName(static_cast<int>(i)), 0, hash, "F");
      user.insert(user.find("</Live>"), "<Bench><Big>" + std::string(each, 's') + "</Big></Bench>");
      extra += user;
    }
    const std::string text = UsersText(base, hash, std::string(each, 's'), extra);
    std::printf("users text of %zu users: %.1f MiB\n", count, static_cast<double>(text.size()) / (1024.0 * 1024.0));
    if (Answered0(admin, 6655, TestRequest().String(text), "6655 of many users")) {
      WatchRequest(monitor, admin, "6660", "an admin", 6660, TestRequest().String("Live").String("Bench"));
      WatchRequest(monitor, plain, "6660", "a plain", 6660, TestRequest().String("Live").String("Bench"));
    }
  }
  // 6649 and 6637: one user whose settings are the whole store.
  {
    const std::string text = UsersText(base, hash, std::string(bytes - 64 * 1024, 's'), "");
    if (Answered0(admin, 6655, TestRequest().String(text), "6655 of one big user")) {
      WatchRequest(monitor, admin, "6649", "an admin", 6649, TestRequest().String("plain"));
      WatchRequest(monitor, plain, "6649", "a plain", 6649, TestRequest().String("plain"));
      WatchRequest(monitor, admin, "6637", "an admin", 6637, TestRequest().String("plain").String("Live").String("Bench"));
      WatchRequest(monitor, plain, "6637", "a plain", 6637, TestRequest().String("plain").String("Live").String("Bench"));
    }
  }
  monitor.Stop();
  if (monitor.failed) std::printf("  (the monitor failed)\n");
  server.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "others") {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    return OtherDocuments(argc > 2 ? static_cast<size_t>(std::atoll(argv[2])) : 250);
  }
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
    bool loggedOn = true;
    TestClient plain = LoggedOnClient(server.Port(), "du000000", "pw", 0x0102, &loggedOn);
    TestClient admin = LoggedOnClient(server.Port(), kHostileAdmin, kHostileAdminPassword, 0x0103, &loggedOn);
    if (!loggedOn) return 1;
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
