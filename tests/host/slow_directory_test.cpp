// Wire-level tests of directory logons beside a directory that answers
// binds late: the real server in a new home, its plain LDAP pointed at a
// loopback stand-in that answers every bind with success after 300 ms. One
// directory user's own logons from many addresses fill every bind place;
// another directory user's binds wait their turn, address by address,
// within the deadline, and it logs on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/bound_loopback_client.h"
#include "support/cheap_home.h"
#include "support/late_directory.h"
#include "support/server_process.h"
#include "support/test_client.h"

namespace {

using std::chrono::milliseconds;

constexpr int32_t kClientID = 0x100;

// Puts `text` before the end of the Authentication settings of the home's
// live settings; false when they are not there.
bool AddAuthenticationSetting(const std::string& home, const std::string& text) {
  const std::string path = home + "envs/live_torvane.xml";
  std::string settings = ReadWholeFile(path);
  const size_t end = settings.find("</Authentication>");
  if (end == std::string::npos) return false;
  settings.insert(end, text);
  WriteWholeFile(path, settings);
  return true;
}

// 16 addresses, each with 2 connections that log dirk on again and again
// (each logon a connect and a 300 ms bind), hold every bind place; dana's
// logon from another address is tried 10 times, one after another, and
// succeeds at least 9 times: its binds wait for a place in their turn.
TEST(SlowDirectory, ADirectoryUserLogsOnBesideAnotherThatHoldsEveryBindPlace) {
  LateDirectory directory(milliseconds(300));
  ASSERT_GT(directory.Port(), 0);
  ServerProcess server;
  std::string failed;
  ASSERT_TRUE(PrepareCheapHome(server, &failed)) << failed;
  ASSERT_TRUE(server.AddStoredUser("00002002", "dirk", StoredDirectoryUserFile("00002002", "dirk")));
  ASSERT_TRUE(server.AddStoredUser("00002003", "dana", StoredDirectoryUserFile("00002003", "dana")));
  ASSERT_TRUE(AddAuthenticationSetting(
      server.Home(), "<InsecureADAuthentication uid=\"0000F001\" type=\"STRING\">1\n</InsecureADAuthentication>\n"));
  server.SetEnvironment("TORVANE_LDAP_URI", directory.PlainURI());
  ASSERT_TRUE(server.Restart()) << server.Log();

  constexpr int kHogAddresses = 16;
  std::atomic<bool> stop{false};
  std::atomic<int> hogLogons{0};
  std::vector<std::thread> hog;
  for (int a = 0; a < kHogAddresses; ++a) {
    for (int j = 0; j < 2; ++j) {
      hog.emplace_back([&, a] {
        const std::string address = "127.0.1." + std::to_string(a + 1);
        TestClient c = ConnectLoopbackFrom(address.c_str(), server.Port());
        c.SetTimeoutMs(20000);
        while (!stop && c.Connected()) {
          const TestClient::LogonReply r = c.Logon("dirk", "dirk-pw", kClientID, kTokADUserPassword);
          if (!r.received) break;
          if (r.code == 0) ++hogLogons;
        }
      });
    }
  }
  // The hog holds the places once it has logged on as often as it has connections.
  for (int i = 0; i < 500 && hogLogons < 2 * kHogAddresses; ++i) std::this_thread::sleep_for(milliseconds(10));
  constexpr int kTries = 10;
  int loggedOn = 0;
  const auto before = std::chrono::steady_clock::now();
  for (int i = 0; i < kTries; ++i) {
    TestClient dana = ConnectLoopbackFrom("127.0.2.1", server.Port());
    dana.SetTimeoutMs(20000);
    if (dana.Logon("dana", "dana-pw", kClientID, kTokADUserPassword).code == 0) ++loggedOn;
  }
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
  stop = true;
  for (std::thread& t : hog) t.join();
  std::printf("a directory user beside one holding 32 binds of 300 ms: %d of %d logons, %.2f s each; "
              "the hog's logons meanwhile: %d\n",
              loggedOn, kTries, took / kTries, hogLogons.load());
  EXPECT_LE(2 * kHogAddresses, hogLogons.load()) << "the hog held its places";
  EXPECT_GE(loggedOn, 9);
}

}  // namespace
