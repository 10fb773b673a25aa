// Wire-level tests of the returning users: the real server in a new home,
// driven over loopback TCP from many local addresses. A user that logged on
// from its address before gets in on its first try beside a flood of wrong
// logons from fresh addresses that keeps the workers' queues full; and the
// two clients behind one address that logged on from it before, one
// mistyping now and then, are refused no more during an attack that keeps
// the address table evicting (and in the strict time after it) than
// without one, while a fresh address is still counted strictly.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sessions/logon_backoff.h"
#include "support/bound_loopback_client.h"
#include "support/cheap_home.h"
#include "support/hostile_clients.h"
#include "support/log_count.h"
#include "support/server_process.h"
#include "support/stored_directory.h"
#include "support/test_client.h"

namespace {

using std::chrono::milliseconds;

constexpr int32_t kClientID = 0x100;  // product "Torvane"
constexpr char kCostlyUser[] = "ZentakUser";  // its hash stays the cost-12 hash of a new home
constexpr char kPatPassword[] = "pat-pw-1";
constexpr char kMalloryPassword[] = "mal-pw-1";
constexpr int32_t kChecksBusy = 2;  // a logon whose check the full queues turned away

class ReturningUsers : public ::testing::Test {
 protected:
  ServerProcess server;

  // A new home whose administrator has a cheap hash, with pat and mallory
  // (cheap) and the built-in ZentakUser (cost 12); the server stopped.
  void SetUp() override {
    std::string failed;
    ASSERT_TRUE(PrepareCheapHome(server, &failed)) << failed;
    ASSERT_TRUE(AddCheapUser(server, "00002001", "pat", kPatPassword));
    ASSERT_TRUE(AddCheapUser(server, "00002002", "mallory", kMalloryPassword));
  }

  TestClient From(const std::string& address) {
    TestClient c = ConnectLoopbackFrom(address.c_str(), server.Port());
    c.SetTimeoutMs(60000);
    return c;
  }

  // One logon on a connection of its own from `address`: its code (-1 when
  // no reply came).
  int32_t LogonFrom(const std::string& address, const char* user, const char* password) {
    TestClient c = From(address);
    const TestClient::LogonReply reply = c.Logon(user, password, kClientID);
    return reply.received ? reply.code : -1;
  }

  int LogCount(const std::string& line) const { return CountInLog(server.Log(), line); }
};

// A flood of wrong logons against a cost-12 hash, from 2,000 fresh addresses
// at up to 800 a second, keeps the workers' queues full (most of it is
// turned away, answered 2). A user that logged on from its address before
// the flood gets in on each of ten first tries, a mistyped password among
// them checked and refused as such; newcomers' right passwords fare as the
// odds of the flood allow (printed, not checked).
TEST_F(ReturningUsers, AReturningUserGetsInBesideAFloodOfWrongLogons) {
  ASSERT_TRUE(server.Restart()) << server.Log();
  const std::string home = "127.0.0.2";
  ASSERT_EQ(0, LogonFrom(home, "pat", kPatPassword));
  const int port = server.Port();
  std::atomic<int> sent{0};  // declared first: the run's threads count into it until it stops
  HostileRun flood;
  StartAddressFlood(flood, sent, 64, 800, 20, 2000, [port](const std::string& address) {
    TestClient c = ConnectLoopbackFrom(address.c_str(), port);
    c.SetTimeoutMs(60000);
    (void)c.Logon(kCostlyUser, "guess", kClientID);
  });
  for (int waited = 0; waited < 30000 && LogCount("Logon not checked: ") < 20; waited += 50) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_LE(20, LogCount("Logon not checked: ")) << "the flood keeps the queues full";

  int returning = 0;
  for (int i = 0; i < 10; ++i) {
    const int32_t code = LogonFrom(home, "pat", kPatPassword);
    EXPECT_NE(kChecksBusy, code) << i;
    returning += code == 0 ? 1 : 0;
  }
  EXPECT_EQ(32, LogonFrom(home, "pat", "mistyped")) << "checked, not turned away";
  int newcomers = 0;
  for (int i = 0; i < 10; ++i) newcomers += LogonFrom(LoopbackAddress(21, i), "pat", kPatPassword) == 0 ? 1 : 0;
  flood.Stop();
  std::printf("beside a flood of %d wrong logons: the returning user got in %d of 10 first tries, newcomers %d of 10\n",
              sent.load(), returning, newcomers);
  EXPECT_EQ(10, returning);
}

// Two clients behind one address, pat and mallory, that logged on from it
// before: twenty logons in turn, one of them mistyped, without an attack;
// then during one (one wrong 6662 from each fresh address, an address table
// of 600 kept evicting, so that every new entry counts strictly); then
// after it, while the strict time lasts. Each time every right password
// gets in. A fresh address in the strict time is still refused after one
// failure, its right password included.
TEST_F(ReturningUsers, TheClientsBehindOneAddressFareAsWellDuringAndAfterAnAttack) {
  server.SetEnvironment("TORVANE_LOGON_BACKOFF_ADDRESSES", std::to_string(kBackoffFewestTracked));
  ASSERT_TRUE(server.Restart()) << server.Log();
  const std::string office = "127.0.0.3";
  ASSERT_EQ(0, LogonFrom(office, "pat", kPatPassword));
  ASSERT_EQ(0, LogonFrom(office, "mallory", kMalloryPassword));
  // Twenty logons in turn, the seventh mistyped: the right ones refused.
  const auto refusedOfTwenty = [&] {
    int refused = 0;
    for (int i = 0; i < 20; ++i) {
      const bool pat = i % 2 == 0;
      const bool typo = i == 6;
      const int32_t code = LogonFrom(office, pat ? "pat" : "mallory",
                                     typo ? "mistyped" : pat ? kPatPassword : kMalloryPassword);
      if (typo) {
        EXPECT_EQ(32, code);
      } else if (code != 0) {
        ++refused;
      }
    }
    return refused;
  };
  const int without = refusedOfTwenty();

  const int port = server.Port();
  const auto wrongLogoff = [port](const std::string& address) {
    TestClient c = ConnectLoopbackFrom(address.c_str(), port);
    (void)c.Request(6662, TestRequest().String("0badc0de"));
  };
  int during = 0;
  {
    std::atomic<int> sent{0};
    HostileRun attack;
    StartAddressFlood(attack, sent, 4, 4000, 30, 60000, wrongLogoff);
    for (int waited = 0; waited < 30000 && sent < kBackoffFewestTracked + 100; waited += 20) {
      std::this_thread::sleep_for(milliseconds(20));
    }
    ASSERT_LE(1, LogCount("Logon back-off: the table of 600 addresses is full")) << "the table evicts";
    during = refusedOfTwenty();
    // A fresh address is still counted strictly: one failure, and its right
    // password is refused unchecked.
    const std::string fresh = LoopbackAddress(31, 0);
    EXPECT_EQ(32, LogonFrom(fresh, "pat", "guess"));
    EXPECT_EQ(32, LogonFrom(fresh, "pat", kPatPassword));
  }
  const int after = refusedOfTwenty();
  std::printf("right passwords refused of 19 from one address: %d without an attack, %d during, %d after\n", without,
              during, after);
  EXPECT_LE(during, without);
  EXPECT_LE(after, without);
}

}  // namespace
