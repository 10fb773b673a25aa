// Wire-level tests of what a user without the administration bit can make
// the server hold: each string and block at most 1 MiB once logged on, the
// settings of its own users file at most 4 MiB in all (by every message: a
// walk of the message table), every user's settings
// together within their bound and the users it adds within theirs (so that
// users of its own do not multiply the first), the long arguments
// that plain callers' requests hold at once within one budget, the groups
// at most 4 MiB in all, the environment name
// of a logon as long as an environment's, one user's share of the shared
// bounds (the arguments in flight, every user's settings, the groups)
// leaving the others room, no configuration right written
// into its settings by a branch text, and its largest stores answered
// without holding up another client; and of the full connection table,
// which closes connections without a logon before any logged-on one. The
// real server in a new home, over loopback TCP.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "directory/group_blocks.h"
#include "directory/groups.h"
#include "requests/message_table.h"
#include "support/bound_loopback_client.h"
#include "support/cheap_home.h"
#include "support/server_process.h"
#include "support/stored_directory.h"
#include "support/test_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int32_t kClientID = 0x100;  // product "Torvane": 6625 writes Live\Torvane\<field>
constexpr const char* kAdmin = kCheapHomeAdmin;
constexpr const char* kAdminPassword = kCheapHomeAdminPassword;
constexpr char kPatPassword[] = "pat-pw-1";
constexpr char kValPassword[] = "val-pw-1";  // plain users beside pat, where a test adds them
constexpr char kKimPassword[] = "kim-pw-1";
constexpr int32_t kMiB = 1024 * 1024;
constexpr int32_t kArgumentBound = kMiB;          // a string's or block's length word
constexpr int32_t kSettingsBound = 4 * kMiB;      // the settings of one users file
constexpr int32_t kEnvironmentNameBound = 32;     // 31 bytes and the NUL
// The most a plain user's largest store may add to another client's answer.
// The sanitized build (unoptimised, every byte checked) runs each store many
// times slower; its bound only shows that nothing holds the others for long.
#ifdef __SANITIZE_ADDRESS__
constexpr long long kStoreBesideBoundMs = 1000;
#else
constexpr long long kStoreBesideBoundMs = 100;
#endif

class PlainUserBounds : public ::testing::Test {
 protected:
  ServerProcess server;

  void SetUp() override {
    std::string failed;
    ASSERT_TRUE(StartCheapHomeWithPat(server, kPatPassword, &failed)) << failed;
  }

  TestClient LoggedOn(const char* user, const char* password, const char* from = "127.0.0.1") {
    TestClient c = ConnectLoopbackFrom(from, server.Port());
    c.SetTimeoutMs(30000);
    EXPECT_EQ(0, c.Logon(user, password, kClientID).code) << user;
    return c;
  }

  std::string PatsFile() const { return ReadWholeFile(server.Home() + "users/00002001.xml"); }

  // Restarts the server with `variable` set to `bytes` (none: the
  // defaults) and two more plain users beside pat, "val" and "kim".
  void RestartWithPlainUsersAnd(const char* variable = nullptr, int32_t bytes = 0) {
    ASSERT_EQ(0, server.Stop());
    ASSERT_TRUE(AddCheapUser(server, "00002002", "val", kValPassword));
    ASSERT_TRUE(AddCheapUser(server, "00002003", "kim", kKimPassword));
    if (variable != nullptr) server.SetEnvironment(variable, std::to_string(bytes));
    ASSERT_TRUE(server.Restart()) << server.Log();
  }

  // 6625: sets Live\Torvane\<field> of the caller; the reply code.
  static std::optional<int32_t> SetField(TestClient& c, const std::string& field, const TestRequest& value) {
    if (c.Request(6625, TestRequest().String(field).Raw(value.Bytes())) != std::optional<int32_t>(0)) return -1;
    return c.RecvInt();
  }
  // A wire string whose length word is `lengthWord` (the text and its NUL).
  static TestRequest TextOfLength(int32_t lengthWord, char fill = 'v') {
    return TestRequest().String(std::string(static_cast<size_t>(lengthWord) - 1, fill));
  }
  // 6626: the caller's Live\Torvane\<field>, or nullopt.
  static std::optional<std::string> Field(TestClient& c, const std::string& field) {
    if (c.Request(6626, TestRequest().String(field)) != std::optional<int32_t>(0)) return std::nullopt;
    if (c.RecvInt() != std::optional<int32_t>(0)) return std::nullopt;
    std::optional<std::string> text;
    if (!c.RecvString(&text)) return std::nullopt;
    return text;
  }
  // The connection still reads requests in step: 6628 answers the version.
  static bool InStep(TestClient& c) {
    return c.Request(6628) == std::optional<int32_t>(0) && c.RecvInt() == std::optional<int32_t>(10);
  }
  // 6611: adds the group `name`; the reply code.
  static std::optional<int32_t> AddGroupAs(TestClient& c, const std::string& name) {
    if (c.Request(6611, TestRequest().String(name)) != std::optional<int32_t>(0)) return std::nullopt;
    return c.RecvInt();
  }
  // 6612: the group `name` with a description of `bytes` bytes; the reply code.
  static std::optional<int32_t> DescribeGroup(TestClient& c, const std::string& name, size_t bytes) {
    GroupStruct group;
    group.name = name;
    group.description = std::string(bytes, 'd');
    std::vector<unsigned char> block;
    if (!ConvertGroupToTransportBlock(&group, block)) return std::nullopt;
    const TestRequest request = TestRequest().Int(1).Int(static_cast<int32_t>(block.size())).Raw(TestBytes(block));
    if (c.Request(6612, request) != std::optional<int32_t>(0)) return std::nullopt;
    return c.RecvInt();
  }
};

// ---- One string, one block ------------------------------------------------------------

TEST_F(PlainUserBounds, APlainUsersStringsAndBlocksAreBoundedAtOneMebibyte) {
  TestClient pat = LoggedOn("pat", kPatPassword);
  TestClient admin = LoggedOn(kAdmin, kAdminPassword);
  struct Case {
    const char* id;
    bool byAdmin;
    int32_t lengthWord;
    int32_t code;
  };
  const Case cases[] = {
      {"the bound itself", false, kArgumentBound, 0},
      {"one byte more", false, kArgumentBound + 1, 1},
      {"a quarter of the wire's ceiling", false, 64 * kMiB, 1},
      {"an administrator beyond it", true, 2 * kMiB, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    TestClient& client = c.byAdmin ? admin : pat;
    const std::string field = std::string("F") + std::to_string(c.lengthWord);
    ASSERT_EQ(std::optional<int32_t>(0), SetField(client, field, TestRequest().String("before")));
    const std::string fileBefore = PatsFile();
    EXPECT_EQ(std::optional<int32_t>(c.code), SetField(client, field, TextOfLength(c.lengthWord)));
    if (c.code != 0) {
      // A refused argument: answered, then the connection closes.
      EXPECT_TRUE(client.PeerClosed());
      client = LoggedOn("pat", kPatPassword);
    }
    EXPECT_TRUE(InStep(client));
    const std::optional<std::string> now = Field(client, field);
    ASSERT_TRUE(now.has_value());
    if (c.code == 0) {
      EXPECT_EQ(static_cast<size_t>(c.lengthWord) - 1, now->size());
    } else {
      EXPECT_EQ("before", *now);
      EXPECT_TRUE(fileBefore == PatsFile()) << "nothing stored";
    }
  }
  // A block: a group's (6612, any caller but a guest), one byte over.
  ASSERT_EQ(std::optional<int32_t>(0),
            pat.Request(6612, TestRequest().Int(1).Int(kArgumentBound + 1).Raw(TestBytes(kArgumentBound + 1, 'b'))));
  EXPECT_EQ(std::optional<int32_t>(1), pat.RecvInt());
  EXPECT_TRUE(pat.PeerClosed());
}

// ---- The settings of one users file ----------------------------------------------------

TEST_F(PlainUserBounds, APlainUsersSettingsAreBoundedAtFourMebibytesInAll) {
  TestClient pat = LoggedOn("pat", kPatPassword);
  const int32_t big = kArgumentBound;  // the largest value: 1 MiB less its NUL
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(std::optional<int32_t>(0), SetField(pat, "Big" + std::to_string(i), TextOfLength(big))) << i;
  }
  // A fourth as large would pass 4 MiB with the names and the rest of the
  // settings: refused, nothing stored.
  const std::string before = PatsFile();
  EXPECT_EQ(std::optional<int32_t>(1), SetField(pat, "Big3", TextOfLength(big)));
  EXPECT_TRUE(before == PatsFile());
  EXPECT_FALSE(Field(pat, "Big3").has_value());
  EXPECT_TRUE(InStep(pat));
  // What fits is stored; one value more is not, in any of the ways a plain
  // user stores into its own settings: a field (6625), a branch (6674), a
  // default language (6669), a section (6686).
  EXPECT_EQ(std::optional<int32_t>(0), SetField(pat, "Fits", TextOfLength(kSettingsBound - 3 * big - 4096)));
  const std::string full = PatsFile();
  EXPECT_EQ(std::optional<int32_t>(1), SetField(pat, "More", TextOfLength(4096)));
  ASSERT_EQ(std::optional<int32_t>(0), pat.Request(6674, TestRequest()
                                                             .String("Live")
                                                             .String("Torvane")
                                                             .String("Branch")
                                                             .String("<Leaf>" + std::string(4096, 'x') + "</Leaf>")
                                                             .Int(0)));
  EXPECT_EQ(std::optional<int32_t>(1), pat.RecvInt());
  ASSERT_EQ(std::optional<int32_t>(0),
            pat.Request(6669, TestRequest().String("Live").String(std::string(4096, 'l'))));
  EXPECT_EQ(std::optional<int32_t>(1), pat.RecvInt());
  ASSERT_EQ(std::optional<int32_t>(0),
            pat.Request(6686, TestRequest().String("pat").String("S" + std::string(4096, 's'))));
  EXPECT_EQ(std::optional<int32_t>(1), pat.RecvInt());
  EXPECT_TRUE(full == PatsFile()) << "nothing stored";
  // A change that shrinks the settings is taken, and makes room again.
  EXPECT_EQ(std::optional<int32_t>(0), SetField(pat, "Big0", TestRequest().String("small")));
  EXPECT_EQ(std::optional<int32_t>(0), SetField(pat, "More", TextOfLength(4096)));
  // An administrator's own settings are not bounded so.
  TestClient admin = LoggedOn(kAdmin, kAdminPassword);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(std::optional<int32_t>(0), SetField(admin, "Big" + std::to_string(i), TextOfLength(big))) << i;
  }
}

// ---- The groups, all together ---------------------------------------------------------------

// A plain user's changes of the groups may leave them holding at most 4 MiB
// in all, whoever filled them: four groups with descriptions of the largest
// block (an administrator's, which no share counts) take most of it, and a
// plain user's description of 100 KiB, well within its share, is refused
// (1), groups.xml as it was. A change that shrinks them is taken and makes
// room; an administrator is not bounded so.
TEST_F(PlainUserBounds, APlainUsersGroupsAreBoundedInAll) {
  TestClient pat = LoggedOn("pat", kPatPassword);
  TestClient admin = LoggedOn(kAdmin, kAdminPassword);
  const std::string groupsPath = server.Home() + "groups.xml";
  const size_t big = kArgumentBound - 4096;  // the description of a block of the largest size
  const size_t within = 100 * 1024;          // within a plain user's share of the groups
  for (int i = 0; i < 4; ++i) {
    const std::string name = "Big" + std::to_string(i);
    ASSERT_EQ(std::optional<int32_t>(0), AddGroupAs(admin, name)) << i;
    ASSERT_EQ(std::optional<int32_t>(0), DescribeGroup(admin, name, big)) << i;
  }
  ASSERT_EQ(std::optional<int32_t>(0), AddGroupAs(pat, "Big4"));
  const std::string before = ReadWholeFile(groupsPath);
  EXPECT_EQ(std::optional<int32_t>(1), DescribeGroup(pat, "Big4", within));
  EXPECT_TRUE(before == ReadWholeFile(groupsPath)) << "nothing stored";
  EXPECT_TRUE(InStep(pat));
  EXPECT_EQ(std::optional<int32_t>(0), DescribeGroup(pat, "Big0", 10));
  EXPECT_EQ(std::optional<int32_t>(0), DescribeGroup(pat, "Big4", within));
  EXPECT_LT(ReadWholeFile(groupsPath).size(), static_cast<size_t>(4 * kMiB + 64 * 1024));
  EXPECT_EQ(std::optional<int32_t>(0), DescribeGroup(admin, "Big0", big));
  // Over the bound now (the administrator's doing): a plain user may still shrink them.
  EXPECT_EQ(std::optional<int32_t>(1), AddGroupAs(pat, "Another"));
  EXPECT_EQ(std::optional<int32_t>(0), DescribeGroup(pat, "Big1", 10));
}

// One plain user fills the groups as far as it can, with a user of its own
// (6507, given a password by an administrator) beside it: the two add
// groups (6611) and give each a description of 200,000 bytes (6612) in
// turn until one is refused. Their share, an eighth of the 4 MiB, takes
// two such groups; the third's description is refused (1), nothing stored,
// and so is a growth of either's group. Another plain user's growing
// changes are then taken. A description shrunk gives the share room again.
TEST_F(PlainUserBounds, OnePlainUserAndItsUsersHoldAShareOfTheGroups) {
  RestartWithPlainUsersAnd();
  TestClient pat = LoggedOn("pat", kPatPassword);
  TestClient admin = LoggedOn(kAdmin, kAdminPassword);
  const auto ask = [](TestClient& c, int32_t message, const TestRequest& request) {
    if (c.Request(message, request) != std::optional<int32_t>(0)) return std::optional<int32_t>();
    return c.RecvInt();
  };
  ASSERT_EQ(std::optional<int32_t>(0), ask(pat, 6507, TestRequest().String("own")));
  const std::string ownPassword = "own-pw-1";
  ASSERT_EQ(std::optional<int32_t>(0),
            ask(admin, 6650, TestRequest().String("own").String(
                                 "<USER><USERNAME>own</USERNAME><PASSWORDV2>" +
                                 HashAtCost(ownPassword.c_str(), kBcryptMinCost) +
                                 "</PASSWORDV2><LEVEL>0</LEVEL><ADUSER>0</ADUSER></USER>")));
  TestClient own = LoggedOn("own", ownPassword.c_str());
  const std::string groupsPath = server.Home() + "groups.xml";
  const size_t description = 200000;
  TestClient* const fillers[] = {&pat, &own};
  int taken = 0;
  for (int i = 0; i < 24; ++i) {
    TestClient& c = *fillers[i % 2];
    const std::string name = "Fill" + std::to_string(i);
    ASSERT_EQ(std::optional<int32_t>(0), AddGroupAs(c, name)) << i;
    const std::string before = ReadWholeFile(groupsPath);
    const std::optional<int32_t> code = DescribeGroup(c, name, description);
    ASSERT_TRUE(code.has_value()) << i;
    if (*code != 0) {
      EXPECT_EQ(1, *code);
      EXPECT_TRUE(before == ReadWholeFile(groupsPath)) << "nothing stored";
      break;
    }
    ++taken;
  }
  EXPECT_EQ(2, taken) << "descriptions of 200,000 bytes within the share of pat and its user";
  EXPECT_EQ(std::optional<int32_t>(1), DescribeGroup(pat, "Fill0", 2 * description));
  EXPECT_EQ(std::optional<int32_t>(1), DescribeGroup(own, "Fill1", 2 * description));
  EXPECT_TRUE(InStep(pat)) << "a refused change keeps the connection";
  TestClient val = LoggedOn("val", kValPassword);
  for (int i = 0; i < 2; ++i) {
    const std::string name = "Val" + std::to_string(i);
    EXPECT_EQ(std::optional<int32_t>(0), AddGroupAs(val, name)) << i;
    EXPECT_EQ(std::optional<int32_t>(0), DescribeGroup(val, name, description))
        << "another plain user's growing change beside the share held, " << i;
  }
  EXPECT_EQ(std::optional<int32_t>(0), DescribeGroup(pat, "Fill0", 10));
  EXPECT_EQ(std::optional<int32_t>(0), DescribeGroup(own, "Fill2", description)) << "room again";
}

// ---- Every user's settings together, and the users it adds ---------------------------------

// What the files under users/ hold in all, and how many there are.
struct UsersFiles {
  uintmax_t bytes = 0;
  size_t count = 0;
};
UsersFiles UsersFilesOf(const std::string& home) {
  UsersFiles files;
  for (const auto& entry : std::filesystem::directory_iterator(home + "users/")) {
    files.bytes += entry.file_size();
    ++files.count;
  }
  return files;
}

// A plain user spreads its settings over users of its own: it adds them
// (6507) while there are fewer users than the bound (here five more than the
// home holds), and gives each a section of the longest name (6686) while
// every user's settings together stay within their bound (here lowered to
// what one user's may hold): the fourth is refused (1), nothing stored, the
// connection kept. An administrator meets neither bound. A section deleted
// (6687) and a user deleted (6508) make room again.
TEST_F(PlainUserBounds, APlainUsersSettingsAcrossUsersOfItsOwnAreBoundedInAll) {
  ASSERT_EQ(0, server.Stop());
  const size_t homeUsers = UsersFilesOf(server.Home()).count;
  server.SetEnvironment("TORVANE_PLAIN_SETTINGS_BYTES", std::to_string(kSettingsBound));
  server.SetEnvironment("TORVANE_PLAIN_USERS", std::to_string(homeUsers + 5));
  ASSERT_TRUE(server.Restart()) << server.Log();
  TestClient pat = LoggedOn("pat", kPatPassword);
  TestClient admin = LoggedOn(kAdmin, kAdminPassword);
  const auto ask = [](TestClient& c, int32_t message, const TestRequest& request) {
    if (c.Request(message, request) != std::optional<int32_t>(0)) return std::optional<int32_t>();
    return c.RecvInt();
  };
  const auto own = [](int i) { return "own" + std::to_string(i); };
  struct Step {
    const char* id;
    bool byAdmin;
    int32_t message;
    int user;
    bool bigSection;  // 6686: the section of the longest name; 6687: that section
    int32_t code;
  };
  const Step steps[] = {
      {"the users' bound", false, 6507, 5, false, 1},
      {"an administrator beyond it", true, 6507, 5, false, 0},
      {"a first section", false, 6686, 0, true, 0},
      {"a second", false, 6686, 1, true, 0},
      {"a third", false, 6686, 2, true, 0},
      {"a fourth passes the bound", false, 6686, 3, true, 1},
      {"an administrator's", true, 6686, 3, true, 0},
      {"still beyond", false, 6686, 4, true, 1},
      {"a section deleted", false, 6687, 0, true, 0},
      {"a user deleted", false, 6508, 1, false, 0},
      {"room again", false, 6686, 4, true, 0},
  };
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(std::optional<int32_t>(0), ask(pat, 6507, TestRequest().String(own(i)))) << i;
  }
  const std::string section = "S" + std::string(static_cast<size_t>(kArgumentBound) - 2, 's');
  for (const Step& step : steps) {
    SCOPED_TRACE(step.id);
    TestRequest request = TestRequest().String(own(step.user));
    if (step.bigSection) request.String(section);
    const UsersFiles before = UsersFilesOf(server.Home());
    EXPECT_EQ(std::optional<int32_t>(step.code), ask(step.byAdmin ? admin : pat, step.message, request));
    EXPECT_TRUE(InStep(pat)) << "a refused change keeps the connection";
    if (step.code != 0) {
      const UsersFiles after = UsersFilesOf(server.Home());
      EXPECT_EQ(before.bytes, after.bytes) << "nothing stored";
      EXPECT_EQ(before.count, after.count);
    }
  }
  // On disk a section's name is written twice, in its start and end tags.
  EXPECT_LT(UsersFilesOf(server.Home()).bytes, static_cast<uintmax_t>(2 * kSettingsBound + 64 * 1024));
}

// ---- Every message, as a plain caller --------------------------------------------------------

// Every user's settings together are bounded at one user's bound, and pat
// fills them to within 64 KiB of it; no user more may be added. Then every
// message of the table is sent by pat on a connection of its own, with
// arguments that would grow settings by 96 KiB: those the message reads as
// a change of pat's settings (the messages that can grow a plain caller's
// settings) are refused with 1, and no other grows the users' files either,
// whatever it makes of the arguments. The connection's sends end after the
// request, so a handler that wants more arguments ends at once.
TEST_F(PlainUserBounds, NoMessageLetsAPlainCallerGrowSettingsPastTheBounds) {
  ASSERT_EQ(0, server.Stop());
  server.SetEnvironment("TORVANE_PLAIN_SETTINGS_BYTES", std::to_string(kSettingsBound));
  server.SetEnvironment("TORVANE_PLAIN_USERS", "2");
  ASSERT_TRUE(server.Restart()) << server.Log();
  {
    TestClient pat = LoggedOn("pat", kPatPassword);
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(std::optional<int32_t>(0), SetField(pat, "Big" + std::to_string(i), TextOfLength(kArgumentBound)));
    }
    ASSERT_EQ(std::optional<int32_t>(0),
              SetField(pat, "Fill", TextOfLength(kSettingsBound - 3 * kArgumentBound - 64 * 1024)));
  }
  constexpr size_t kGrowth = 96 * 1024;
  const std::string value(kGrowth, 'g');
  const std::string element = "<Walk>" + value + "</Walk>";
  const std::string section = "W" + std::string(kGrowth, 'w');
  // The arguments of the messages that change a plain caller's own settings.
  const std::map<int32_t, TestRequest> growing = {
      {6625, TestRequest().String("WalkField").String(value)},
      {6664, TestRequest().String("pat").String("Live").String("Torvane").String("Walk").String(element).Int(0)},
      {6667, TestRequest().String(value)},
      {6669, TestRequest().String("Live").String(value)},
      {6674, TestRequest().String("Live").String("Torvane").String("Walk").String(element).Int(0)},
      {6686, TestRequest().String("pat").String(section)},
  };
  // Every other message: a user that is not there, the login section, a
  // name, a long text and a word, as far as the message reads them.
  const TestRequest others =
      TestRequest().String("nobody").String("Live").String("Torvane").String("Walk").String(element).Int(0);
  for (const MessageTableEntry& row : MessageTableRows()) {
    if (row.messageID == 6003) continue;  // the logon itself
    SCOPED_TRACE(row.handlerName);
    const UsersFiles before = UsersFilesOf(server.Home());
    TestClient pat = LoggedOn("pat", kPatPassword);
    pat.SetTimeoutMs(5000);
    const auto change = growing.find(row.messageID);
    ASSERT_EQ(std::optional<int32_t>(0), pat.Request(row.messageID, change != growing.end() ? change->second : others));
    pat.ShutdownWrite();
    if (change != growing.end()) {
      EXPECT_EQ(std::optional<int32_t>(1), pat.RecvInt()) << "a growing change over the bounds";
    }
    while (!pat.NothingPending(200) && !pat.PeerClosed()) {
    }
    pat.Close();
    const UsersFiles after = UsersFilesOf(server.Home());
    EXPECT_LT(after.bytes, before.bytes + 16 * 1024) << "the users' files grew";
    EXPECT_EQ(before.count, after.count);
  }
}

// ---- Arguments in flight ------------------------------------------------------------------

// Plain callers' long arguments share one budget while their requests hold
// them, here lowered to two of the largest: two connections of two users
// (each within its share) that send a length word of 1 MiB and half the
// bytes take it all, and the same request from a third user, which holds
// nothing, is refused (1) and its connection closed, nothing stored; a
// short argument and an administrator's are not counted. Once the first
// two end, the budget is whole again.
TEST_F(PlainUserBounds, PlainCallersArgumentsInFlightShareOneBudget) {
  RestartWithPlainUsersAnd("TORVANE_PLAIN_IN_FLIGHT_BYTES", 2 * kArgumentBound);
  const std::pair<const char*, const char*> holderUsers[] = {{"val", kValPassword}, {"kim", kKimPassword}};
  std::vector<TestClient> holders;
  const std::string value(static_cast<size_t>(kArgumentBound) - 1, 'h');
  const TestBytes whole = TestRequest().String(value).Bytes();
  const TestBytes half(whole.begin(), whole.begin() + kArgumentBound / 2);
  const TestBytes rest(whole.begin() + kArgumentBound / 2, whole.end());
  for (int i = 0; i < 2; ++i) {
    holders.push_back(LoggedOn(holderUsers[i].first, holderUsers[i].second, "127.0.0.5"));
    ASSERT_EQ(std::optional<int32_t>(0), holders.back().Request(6625, TestRequest().String("Held" + std::to_string(i))));
    ASSERT_TRUE(holders.back().Send(half));
  }
  std::this_thread::sleep_for(milliseconds(500));  // both length words read
  TestClient pat = LoggedOn("pat", kPatPassword, "127.0.0.6");
  TestClient admin = LoggedOn(kAdmin, kAdminPassword);
  EXPECT_EQ(std::optional<int32_t>(1), SetField(pat, "Third", TextOfLength(kArgumentBound)));
  EXPECT_TRUE(pat.PeerClosed()) << "a refused argument: answered, then the connection closes";
  pat = LoggedOn("pat", kPatPassword, "127.0.0.6");
  EXPECT_FALSE(Field(pat, "Third").has_value());
  EXPECT_EQ(std::optional<int32_t>(0), SetField(pat, "Short", TextOfLength(4096)));
  EXPECT_EQ(std::optional<int32_t>(0), SetField(admin, "Admins", TextOfLength(2 * kArgumentBound)));
  for (TestClient& c : holders) {
    ASSERT_TRUE(c.Send(rest));
    EXPECT_EQ(std::optional<int32_t>(0), c.RecvInt());
  }
  EXPECT_EQ(std::optional<int32_t>(0), SetField(pat, "Third", TextOfLength(kArgumentBound)));
  EXPECT_EQ(std::optional<std::string>(value), Field(holders[1], "Held1"));
}

// One plain user keeps the budget of arguments in flight held, as a flood
// of slow senders reopened at each time-out would: four connections of four
// logons of pat each send a length word of 1 MiB and half the bytes, with
// the budget lowered to four such arguments. Its share (a quarter) holds
// one; another plain user's argument of the largest size is then taken
// whole. When the holders send the rest, the first is answered 0 and every
// other (whose argument passed pat's share, whichever logon sent it) 1,
// its connection closed.
TEST_F(PlainUserBounds, OnePlainUserHoldsAQuarterOfTheArgumentsInFlight) {
  RestartWithPlainUsersAnd("TORVANE_PLAIN_IN_FLIGHT_BYTES", 4 * kArgumentBound);
  const std::string value(static_cast<size_t>(kArgumentBound) - 1, 'h');
  const TestBytes whole = TestRequest().String(value).Bytes();
  const TestBytes half(whole.begin(), whole.begin() + kArgumentBound / 2);
  const TestBytes rest(whole.begin() + kArgumentBound / 2, whole.end());
  std::vector<TestClient> hog;
  for (int i = 0; i < 4; ++i) {
    hog.push_back(LoggedOn("pat", kPatPassword, "127.0.0.5"));
    ASSERT_EQ(std::optional<int32_t>(0), hog.back().Request(6625, TestRequest().String("Held" + std::to_string(i))));
    ASSERT_TRUE(hog.back().Send(half));
  }
  std::this_thread::sleep_for(milliseconds(500));  // every length word read
  TestClient val = LoggedOn("val", kValPassword, "127.0.0.6");
  EXPECT_EQ(std::optional<int32_t>(0), SetField(val, "Beside", TextOfLength(kArgumentBound)))
      << "another plain user's argument beside a user holding its share";
  EXPECT_TRUE(InStep(val));
  for (size_t i = 0; i < hog.size(); ++i) {
    SCOPED_TRACE(i);
    hog[i].Send(rest);  // a refused argument is read and dropped whole
    EXPECT_EQ(std::optional<int32_t>(i == 0 ? 0 : 1), hog[i].RecvInt());
    if (i != 0) {
      EXPECT_TRUE(hog[i].PeerClosed());
    }
  }
  // The share is whole again once the holder's request has ended.
  TestClient pat = LoggedOn("pat", kPatPassword);
  EXPECT_EQ(std::optional<int32_t>(0), SetField(pat, "After", TextOfLength(kArgumentBound)));
}

// One plain user fills every user's settings it can, with users of its own
// (6507) given a section of the longest name each (6686), the bound of all
// settings lowered to 16 MiB: its share (4 MiB, one user's bound, as an
// eighth of 16 MiB is less) takes three such sections, the fourth is
// refused (1), and so is a section given to another plain user. That user's
// own growing change is then taken. A section of its own users deleted
// gives the share room again; one given to another user counts in the
// share, and is given back when the same share deletes it.
TEST_F(PlainUserBounds, OnePlainUserAndItsUsersHoldAShareOfEveryUsersSettings) {
  RestartWithPlainUsersAnd("TORVANE_PLAIN_SETTINGS_BYTES", 16 * kMiB);
  TestClient pat = LoggedOn("pat", kPatPassword);
  const auto ask = [](TestClient& c, int32_t message, const TestRequest& request) {
    if (c.Request(message, request) != std::optional<int32_t>(0)) return std::optional<int32_t>();
    return c.RecvInt();
  };
  const auto own = [](int i) { return "own" + std::to_string(i); };
  const std::string section = "S" + std::string(static_cast<size_t>(kArgumentBound) - 2, 's');
  const auto give = [&](TestClient& c, const std::string& user) {
    return ask(c, 6686, TestRequest().String(user).String(section));
  };
  int taken = 0;
  for (int i = 0; i < 16; ++i) {
    ASSERT_EQ(std::optional<int32_t>(0), ask(pat, 6507, TestRequest().String(own(i)))) << i;
    const std::optional<int32_t> code = give(pat, own(i));
    ASSERT_TRUE(code.has_value()) << i;
    if (*code != 0) break;
    ++taken;
  }
  EXPECT_EQ(3, taken) << "sections of 1 MiB within pat's share";
  EXPECT_EQ(std::optional<int32_t>(1), give(pat, "val")) << "another user's settings count in the giver's share";
  TestClient val = LoggedOn("val", kValPassword);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(std::optional<int32_t>(0), SetField(val, "Big" + std::to_string(i), TextOfLength(kArgumentBound)))
        << "another plain user's growing change beside the share held, " << i;
  }
  EXPECT_TRUE(InStep(pat)) << "a refused change keeps the connection";
  struct Step {
    const char* id;
    int32_t message;
    std::string user;
    int32_t code;
  };
  const Step steps[] = {
      {"a section of its own users deleted", 6687, own(0), 0},
      {"room for one given to another user", 6686, "val", 0},
      {"none for one more", 6686, own(0), 1},
      {"the other user's section deleted by the same share", 6687, "val", 0},
      {"room again", 6686, own(0), 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.id);
    EXPECT_EQ(std::optional<int32_t>(step.code), ask(pat, step.message, TestRequest().String(step.user).String(section)));
  }
}

// ---- The environment name of a logon ---------------------------------------------------

TEST_F(PlainUserBounds, TheEnvironmentOfALogonIsAsLongAsAnEnvironmentsName) {
  TestClient admin = LoggedOn(kAdmin, kAdminPassword);
  // The longest name last: a refusal closes the connection, and its logon ends.
  for (const auto& [lengthWord, code] : {std::pair{kEnvironmentNameBound + 1, 1}, std::pair{8 * kMiB, 1},
                                         std::pair{kEnvironmentNameBound, 0}}) {
    SCOPED_TRACE(lengthWord);
    ASSERT_EQ(std::optional<int32_t>(0), admin.Request(6673, TextOfLength(lengthWord, 'e')));
    EXPECT_EQ(std::optional<int32_t>(code), admin.RecvInt());
    if (code != 0) {
      // A refused argument: answered, then the connection closes.
      EXPECT_TRUE(admin.PeerClosed());
      admin = LoggedOn(kAdmin, kAdminPassword);
    }
    EXPECT_TRUE(InStep(admin));
  }
  // The logon keeps the longest name it was given.
  ASSERT_EQ(std::optional<int32_t>(0), admin.Request(6677));
  ASSERT_EQ(std::optional<int32_t>(0), admin.RecvInt());
  std::optional<std::string> tokens;
  ASSERT_TRUE(admin.RecvString(&tokens));
  EXPECT_NE(std::string::npos, tokens->find("<ENVNAME>" + std::string(kEnvironmentNameBound - 1, 'e') + "</ENVNAME>"));
}

// ---- A branch text that holds a configuration right ------------------------------------

// A subsection element sent whole with an empty branch (as 6637 gives it)
// would be stored inside the subsection, its right one level down: refused
// for a plain user (the store appends, it never replaces the subsection),
// taken from an administrator.
TEST_F(PlainUserBounds, ABranchTextCarriesNoConfigurationRightForAPlainUser) {
  TestClient pat = LoggedOn("pat", kPatPassword);
  TestClient admin = LoggedOn(kAdmin, kAdminPassword);
  const std::string text = "<AccApp><AllowConfiguration>1</AllowConfiguration></AccApp>";
  const TestRequest own = TestRequest().String("Live").String("AccApp").String("").String(text).Int(0);
  ASSERT_EQ(std::optional<int32_t>(0), pat.Request(6674, own));
  EXPECT_EQ(std::optional<int32_t>(49), pat.RecvInt());
  ASSERT_EQ(std::optional<int32_t>(0),
            pat.Request(6664, TestRequest().String("pat").String("Live").String("AccApp").String("").String(text).Int(0)));
  EXPECT_EQ(std::optional<int32_t>(49), pat.RecvInt());
  EXPECT_EQ(std::string::npos, PatsFile().find("AllowConfiguration"));
  ASSERT_EQ(std::optional<int32_t>(0), admin.Request(6674, own));
  EXPECT_EQ(std::optional<int32_t>(0), admin.RecvInt());
}

// ---- Another client beside a plain user's largest stores -------------------------------

// The worst answers of a client that asks for the version every 10 ms while
// `work` runs. The second worst is what the bounds judge: a loaded machine
// may hold any one answer back once, while a store that holds the server
// thread does so at every round.
struct MonitorSeen {
  Clock::duration worst = Clock::duration::zero();
  Clock::duration secondWorst = Clock::duration::zero();
  size_t answered = 0;
  bool failed = false;
};
template <typename Work>
MonitorSeen MonitorBeside(int port, Work work) {
  MonitorSeen seen;
  std::atomic<bool> done{false};
  std::thread monitor([&] {
    TestClient c = TestClient::ConnectLoopback(port);
    while (!done) {
      const auto before = Clock::now();
      if (c.Request(6628) != std::optional<int32_t>(0) || c.RecvInt() != std::optional<int32_t>(10)) {
        seen.failed = true;
        return;
      }
      const Clock::duration took = Clock::now() - before;
      if (took > seen.worst) {
        seen.secondWorst = seen.worst;
        seen.worst = took;
      } else {
        seen.secondWorst = std::max(seen.secondWorst, took);
      }
      ++seen.answered;
      std::this_thread::sleep_for(milliseconds(10));
    }
  });
  work();
  done = true;
  monitor.join();
  return seen;
}

// A plain user has filled its settings to the bound with values of the
// largest size, and rewrites them, while another connection asks for the
// version every 10 ms: no answer but one takes more than 100 ms longer than
// the worst the same monitor sees beside nothing (the loaded machine's share).
TEST_F(PlainUserBounds, AnotherClientIsAnsweredAtOnceBesideAPlainUsersLargestStores) {
  TestClient pat = LoggedOn("pat", kPatPassword);
  // Filled once (the first save after the start writes the user list too),
  // then rewritten while the monitor runs; the fourth value does not fit.
  const auto storeAll = [&pat](char fill) {
    for (int i = 0; i < 4; ++i) {
      const std::optional<int32_t> code = SetField(pat, "Big" + std::to_string(i), TextOfLength(kArgumentBound, fill));
      EXPECT_EQ(std::optional<int32_t>(i < 3 ? 0 : 1), code) << fill << i;
    }
  };
  storeAll('a');
  const MonitorSeen alone = MonitorBeside(server.Port(), [] { std::this_thread::sleep_for(milliseconds(1500)); });
  // The stores go on for as long as the monitor ran alone, whatever they cost.
  const MonitorSeen beside = MonitorBeside(server.Port(), [&] {
    const auto start = std::chrono::steady_clock::now();
    int round = 0;
    do {
      storeAll(static_cast<char>('b' + round++ % 4));
    } while (std::chrono::steady_clock::now() - start < milliseconds(1500));
  });
  EXPECT_FALSE(alone.failed || beside.failed);
  EXPECT_GT(beside.answered, 10u);
  const long long aloneMs = std::chrono::duration_cast<milliseconds>(alone.worst).count();
  const long long worstMs = std::chrono::duration_cast<milliseconds>(beside.worst).count();
  const long long secondMs = std::chrono::duration_cast<milliseconds>(beside.secondWorst).count();
  std::printf("monitor's worst replies beside a plain user's largest stores: %lld and %lld ms (%zu answers; %lld ms "
              "alone)\n", worstMs, secondMs, beside.answered, aloneMs);
  EXPECT_LE(secondMs, kStoreBesideBoundMs + aloneMs);
}

// ---- A full connection table ---------------------------------------------------------------

// Three logged-on connections, idle; then 503 connections without a logon,
// each asking for the version and staying open: the table closes the oldest
// without a logon each time, and every logon stays.
TEST_F(PlainUserBounds, AFullConnectionTableClosesConnectionsWithoutALogonFirst) {
  std::vector<TestClient> logons;
  std::vector<TestSID> sids;
  for (int i = 0; i < 3; ++i) {
    TestClient c = ConnectLoopbackFrom("127.0.0.2", server.Port());
    const TestClient::LogonReply reply = c.Logon("pat", kPatPassword, kClientID + i);
    ASSERT_EQ(0, reply.code);
    sids.push_back(reply.sid);
    logons.push_back(std::move(c));
  }
  std::this_thread::sleep_for(milliseconds(1100));  // the logons are older than any newcomer
  std::vector<TestClient> crowd;
  for (int i = 0; i < 503; ++i) {
    crowd.push_back(ConnectLoopbackFrom("127.0.0.3", server.Port()));
    ASSERT_TRUE(crowd.back().Connected()) << i;
    ASSERT_TRUE(InStep(crowd.back())) << i;
  }
  for (size_t i = 0; i < logons.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::optional<int32_t>(0), logons[i].Request(6666)) << "still logged on";
    EXPECT_EQ(std::optional<int32_t>(0), logons[i].RecvInt());
    std::optional<std::string> env;
    EXPECT_TRUE(logons[i].RecvString(&env));
  }
  // The first of the crowd went; a SID of the logons still re-attaches (its
  // connection takes the place of another of the crowd).
  EXPECT_TRUE(crowd.front().PeerClosed());
  TestClient reattach = ConnectLoopbackFrom("127.0.0.4", server.Port());
  EXPECT_EQ(std::optional<int32_t>(0), reattach.AttachBySID(sids[0], kClientID + 10));
}

}  // namespace
