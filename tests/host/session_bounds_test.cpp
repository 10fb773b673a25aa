// Wire-level tests of what a caller can do to others' logons through session
// IDs and the connection table, the real server in a new home driven over
// loopback TCP from many local addresses: guesses of session IDs from ever
// new addresses are bounded by one budget of the server while a logon's own
// addresses are still served; a plain user cannot close another address's
// logged-on connections by crowding the table, nor hold more connections or
// client sessions of one logon, nor more of the table from one address, than
// the bounds; a connection whose logon ended is not taken for the logon that
// came to lie in its slot's place; a request without a logon costs the same
// whatever the slots hold.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sessions/connection_table.h"
#include "sessions/logon_slots.h"
#include "support/bound_loopback_client.h"
#include "support/cheap_home.h"
#include "support/log_count.h"
#include "support/server_process.h"
#include "support/stored_directory.h"
#include "support/test_client.h"

namespace {

using std::chrono::milliseconds;

constexpr int32_t kClientID = 0x100;
constexpr char kPatPassword[] = "pat-pw-1";
constexpr char kMalloryPassword[] = "mal-pw-1";

// The n-th address of a block of loopback addresses, "127.<block>.x.y".
std::string Address(int block, int n) {
  char text[32];
  std::snprintf(text, sizeof text, "127.%d.%d.%d", block, n / 250, n % 250 + 1);
  return text;
}

class SessionBounds : public ::testing::Test {
 protected:
  ServerProcess server;

  // A new home with pat and mallory (cheap hashes); the server stopped.
  void SetUp() override {
    std::string failed;
    ASSERT_TRUE(PrepareCheapHome(server, &failed)) << failed;
    ASSERT_TRUE(AddCheapUser(server, "00002001", "pat", kPatPassword));
    ASSERT_TRUE(AddCheapUser(server, "00002002", "mallory", kMalloryPassword));
  }
  void TearDown() override { unsetenv("TORVANE_SID_GUESSES_PER_HOUR"); }

  bool Start() {
    const bool started = server.Restart();
    EXPECT_TRUE(started) << server.Log();
    return started;
  }

  TestClient From(const std::string& address) {
    TestClient c = ConnectLoopbackFrom(address.c_str(), server.Port());
    EXPECT_TRUE(c.Connected()) << address;
    return c;
  }

  // A connection from `address` logged on as `user`; its reply in *reply.
  TestClient LoggedOnFrom(const std::string& address, const char* user, const char* password,
                          TestClient::LogonReply* reply, int32_t tokType = kTokInternal) {
    TestClient c = From(address);
    *reply = c.Logon(user, password, kClientID, tokType);
    EXPECT_EQ(0, reply->code) << user << " from " << address;
    return c;
  }

  int LogCount(const std::string& line) const { return CountInLog(server.Log(), line); }
};

// The caller's logon is still there: 6666 (its environment) is served.
::testing::AssertionResult StillLoggedOn(TestClient& c) {
  if (c.Request(6666) != std::optional<int32_t>(0)) return ::testing::AssertionFailure() << "6666 not accepted";
  if (c.RecvInt() != std::optional<int32_t>(0)) return ::testing::AssertionFailure() << "6666 not answered 0";
  std::optional<std::string> environment;
  if (!c.RecvString(&environment)) return ::testing::AssertionFailure() << "no environment";
  return ::testing::AssertionSuccess();
}

// The user name of the caller's logon (6629, the name alone), or a text
// in <> telling what came instead.
std::string OwnUserName(TestClient& c) {
  const std::optional<int32_t> word = c.Request(6629, TestRequest().Int(1));
  if (word != std::optional<int32_t>(0)) return "<refused " + std::to_string(word.value_or(-1)) + ">";
  if (c.RecvInt() != std::optional<int32_t>(0)) return "<not answered 0>";
  std::optional<std::string> name;
  if (!c.RecvString(&name)) return "<no name>";
  return name.value_or("<absent>");
}

// ---- Session IDs ------------------------------------------------------------------------------

// With a budget of 2 failed lookups (12 an hour), two wrong SIDs from fresh
// addresses spend it; then a fresh address finds no logon by the right SID
// either: its re-attach is answered 29, its 6662 ends nothing, a logged-on
// stranger's 6636 is answered 6. The logon's own address, and an address
// that re-attached to it while the budget lasted, still re-attach; and no
// further wrong SID is looked up against the others' logons.
TEST_F(SessionBounds, GuessesOfSessionIDsShareOneBudgetOfTheServer) {
  setenv("TORVANE_SID_GUESSES_PER_HOUR", "12", 1);
  ASSERT_TRUE(Start());
  TestClient::LogonReply victim;
  TestClient pat = LoggedOnFrom("127.0.0.11", "pat", kPatPassword, &victim);
  TestClient::LogonReply own;
  TestClient mallory = LoggedOnFrom("127.0.0.12", "mallory", kMalloryPassword, &own);
  // Another address of pat's re-attaches while the budget lasts.
  TestClient second = From("127.0.0.13");
  ASSERT_EQ(std::optional<int32_t>(0), second.AttachBySID(victim.sid, kClientID + 1));
  TestSID wrong = victim.sid;
  int address = 0;
  for (int i = 0; i < 40; ++i) {
    wrong[3] = static_cast<unsigned char>(victim.sid[3] ^ (i + 1));
    TestClient guesser = From(Address(20, address++));
    EXPECT_EQ(std::optional<int32_t>(29), guesser.AttachBySID(wrong, kClientID)) << i;
  }
  EXPECT_EQ(2, LogCount("Session-ID lookup from ")) << "the budget's two failed lookups, no more";

  TestClient stranger = From(Address(20, address++));
  EXPECT_EQ(std::optional<int32_t>(29), stranger.AttachBySID(victim.sid, kClientID + 2));
  TestClient ender = From(Address(20, address++));
  ASSERT_EQ(std::optional<int32_t>(0), ender.Request(6662, TestRequest().String(SIDText(victim.sid))));
  EXPECT_TRUE(ender.NothingPending(50));
  ASSERT_EQ(std::optional<int32_t>(0), mallory.Request(6636, TestRequest().String(SIDText(victim.sid))));
  EXPECT_EQ(std::optional<int32_t>(6), mallory.RecvInt());
  EXPECT_TRUE(StillLoggedOn(pat));
  EXPECT_EQ(1, LogCount("SIDLogon:Found sid logon for user >pat<")) << "only the re-attach while the budget lasted";

  TestClient again = From("127.0.0.11");
  EXPECT_EQ(std::optional<int32_t>(0), again.AttachBySID(victim.sid, kClientID + 3));
  EXPECT_TRUE(StillLoggedOn(again));
  TestClient secondAgain = From("127.0.0.13");
  EXPECT_EQ(std::optional<int32_t>(0), secondAgain.AttachBySID(victim.sid, kClientID + 4));
  // Mallory's own logon is hers to find from her address.
  TestClient hers = From("127.0.0.12");
  EXPECT_EQ(std::optional<int32_t>(0), hers.AttachBySID(own.sid, kClientID + 5));
}

// ---- The connection table ----------------------------------------------------------------------

// Twenty honest logons, idle (one of them the administrator's, of token type
// 9), from addresses of their own. A plain user re-attaches 100 connections
// to her logon: 63 more than her own are taken, the rest refused 37. She
// then holds the rest of the table with connections of further logons of
// hers, each re-attached to its bound, from addresses of her own; new
// connections from fresh addresses are refused, and every honest logon is
// still served.
TEST_F(SessionBounds, NoCallerClosesAnotherAddresssLogon) {
  ASSERT_TRUE(Start());
  std::vector<TestClient> honest;
  for (int i = 0; i < 19; ++i) {
    TestClient::LogonReply reply;
    honest.push_back(LoggedOnFrom(Address(21, i), "pat", kPatPassword, &reply));
  }
  TestClient::LogonReply adminReply;
  honest.push_back(LoggedOnFrom("127.0.0.1", kCheapHomeAdmin, kCheapHomeAdminPassword, &adminReply, kTokAutoKeepLogon));
  std::this_thread::sleep_for(milliseconds(1100));  // idle: used before the second of the crowd

  std::vector<TestClient> crowd;
  int taken = 0, refused = 0, address = 0;
  for (int logon = 0; crowd.size() + honest.size() < static_cast<size_t>(MAX_CONNECTIONS); ++logon) {
    TestClient::LogonReply hers;
    crowd.push_back(LoggedOnFrom(Address(22, address++), "mallory", kMalloryPassword, &hers));
    const int tries = logon == 0 ? 100 : kMaxConnectionsPerLogon - 1;
    for (int i = 0; i < tries && crowd.size() + honest.size() < static_cast<size_t>(MAX_CONNECTIONS); ++i) {
      TestClient c = From(Address(22, address++));
      const std::optional<int32_t> code = c.AttachBySID(hers.sid, 0x200 + i);
      if (logon == 0) {
        taken += code == std::optional<int32_t>(0) ? 1 : 0;
        refused += code == std::optional<int32_t>(37) ? 1 : 0;
      }
      if (code == std::optional<int32_t>(0)) crowd.push_back(std::move(c));
    }
  }
  EXPECT_EQ(kMaxConnectionsPerLogon - 1, taken);
  EXPECT_EQ(100 - taken, refused);

  int newcomersServed = 0;
  for (int i = 0; i < 30; ++i) {
    TestClient c = From(Address(23, i));
    c.SetTimeoutMs(2000);
    if (c.Request(6628) == std::optional<int32_t>(0)) ++newcomersServed;
  }
  EXPECT_EQ(0, newcomersServed) << "a table full of others' logons refuses newcomers";
  int kept = 0;
  for (TestClient& c : honest) kept += StillLoggedOn(c) ? 1 : 0;
  EXPECT_EQ(20, kept);
  std::printf("honest idle logons served beside a crowding plain user: %d of 20\n", kept);
}

// One address opens its share of connections and one more: the newcomer
// takes the place of its own address's connection used longest ago; another
// address is not touched.
TEST_F(SessionBounds, OneAddressHoldsAtMostItsShareOfTheTable) {
  ASSERT_TRUE(Start());
  TestClient::LogonReply reply;
  TestClient other = LoggedOnFrom("127.0.0.3", "pat", kPatPassword, &reply);
  std::vector<TestClient> mine;
  for (int i = 0; i <= kMaxConnectionsPerAddress; ++i) {
    mine.push_back(From("127.0.0.2"));
    ASSERT_EQ(std::optional<int32_t>(0), mine.back().Request(6628)) << i;
    ASSERT_EQ(std::optional<int32_t>(10), mine.back().RecvInt()) << i;
  }
  EXPECT_TRUE(mine.front().PeerClosed()) << "the address's oldest connection made room";
  EXPECT_EQ(std::optional<int32_t>(0), mine.back().Request(6628));
  EXPECT_TRUE(StillLoggedOn(other));
}

// ---- A logon that ended under its connection -------------------------------------------------------

// pat's connection remembers where its logon's slot lies in the table. Her
// logon ends while the connection stays open, and mallory's logon comes to
// lie in that place: moved there from the end of the table when pat's slot
// is freed by a logoff of her session ID from her address, or made there
// anew after the administrator kicked every logon but his own. pat's next
// request is refused 27 as one without a logon, never served as mallory's;
// mallory's logon still serves, and pat's connection, logged on again, is hers.
TEST_F(SessionBounds, AConnectionWhoseLogonEndedIsNotTakenForTheLogonNowInItsPlace) {
  enum class Ender { kSIDLoggedOff, kEveryLogonKicked };
  struct Case {
    const char* id;
    Ender ender;
  };
  const Case cases[] = {
      {"pat's slot freed, mallory's moved into its place", Ender::kSIDLoggedOff},
      {"pat's slot freed, mallory's made in its place", Ender::kEveryLogonKicked},
  };
  ASSERT_TRUE(Start());
  int block = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string patAddress = Address(++block, 0);
    TestClient::LogonReply reply;
    // The administrator's logon, when there is one, comes first: pat's slot
    // is then the last, and mallory's new one takes its place.
    TestClient admin;
    if (c.ender == Ender::kEveryLogonKicked) {
      admin = LoggedOnFrom(Address(block, 1), kCheapHomeAdmin, kCheapHomeAdminPassword, &reply);
    }
    TestClient::LogonReply hers;
    TestClient pat = LoggedOnFrom(patAddress, "pat", kPatPassword, &hers);
    ASSERT_TRUE(StillLoggedOn(pat));  // her connection has found its slot
    TestClient mallory;
    switch (c.ender) {
      case Ender::kSIDLoggedOff: {
        mallory = LoggedOnFrom(Address(block, 2), "mallory", kMalloryPassword, &reply);
        TestClient ender = From(patAddress);
        ASSERT_EQ(std::optional<int32_t>(0), ender.Request(6662, TestRequest().String(SIDText(hers.sid))));
        EXPECT_TRUE(ender.NothingPending(50));
        break;
      }
      case Ender::kEveryLogonKicked:
        ASSERT_EQ(std::optional<int32_t>(0), admin.Request(6680, TestRequest().String("0:0\n")));
        ASSERT_EQ(std::optional<int32_t>(0), admin.RecvInt());
        mallory = LoggedOnFrom(Address(block, 2), "mallory", kMalloryPassword, &reply);
        break;
    }
    // A request without arguments: a refusal leaves the stream in step.
    EXPECT_EQ(std::optional<int32_t>(27), pat.Request(6666)) << "served as the logon now in her slot's place";
    EXPECT_EQ("mallory", OwnUserName(mallory));
    // Her connection logs on again, and is hers.
    ASSERT_EQ(0, pat.Logon("pat", kPatPassword, kClientID).code);
    EXPECT_EQ("pat", OwnUserName(pat));
  }
}

// ---- Sessions of a logon and requests without one ------------------------------------------------

// A plain user re-attaches her one connection 300 times under new client
// IDs: the logon takes kMaxSessionsPerLogon sessions and refuses the rest
// (37). Requests without a logon (answered 27) then add to the log what they
// added beside a table of one session.
TEST_F(SessionBounds, ARequestWithoutALogonCostsTheSameWhateverTheSlotsHold) {
  ASSERT_TRUE(Start());
  TestClient stranger = From("127.0.0.5");
  const auto logGrowthOf27s = [&] {
    const size_t before = server.Log().size();
    for (int i = 0; i < 10; ++i) EXPECT_EQ(std::optional<int32_t>(27), stranger.Request(6500)) << i;
    return server.Log().size() - before;
  };
  TestClient::LogonReply hers;
  TestClient mallory = LoggedOnFrom("127.0.0.4", "mallory", kMalloryPassword, &hers);
  const size_t alone = logGrowthOf27s();
  int taken = 0, refused = 0;
  for (int i = 0; i < 300; ++i) {
    const std::optional<int32_t> code = mallory.AttachBySID(hers.sid, 0x1000 + i);
    taken += code == std::optional<int32_t>(0) ? 1 : 0;
    refused += code == std::optional<int32_t>(37) ? 1 : 0;
  }
  EXPECT_EQ(kMaxSessionsPerLogon - 1, taken);
  EXPECT_EQ(300 - taken, refused);
  EXPECT_TRUE(StillLoggedOn(mallory));
  const size_t beside = logGrowthOf27s();
  std::printf("the log added by 10 requests without a logon: %zu bytes beside one session, %zu beside %d\n", alone,
              beside, 1 + taken);
  EXPECT_LT(beside, alone + 400) << "a line or two each, whatever the slots hold";
}

}  // namespace
