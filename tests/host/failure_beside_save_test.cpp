// A change whose users file is still being written, and beside it another
// administrator's change that fails: the first change is answered 0 and must
// then be in memory and in its file (which the next start reads), and the
// failed one leaves every user as it was, in memory and on disk. The real server in a new home
// over loopback TCP, with a user whose file holds 12 MB of settings, so that
// its write (on the writer thread, synced) is still going on when the
// failing request is served.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/cheap_home.h"
#include "support/server_process.h"
#include "support/stored_directory.h"
#include "support/test_client.h"

namespace {

constexpr int32_t kClientID = 0x100;
constexpr const char* kAdmin = kCheapHomeAdmin;
constexpr const char* kAdminPassword = kCheapHomeAdminPassword;
constexpr size_t kBulkBytes = 12 * 1024 * 1024;

class FailureBesideSave : public ::testing::Test {
 protected:
  ServerProcess server;

  void SetUp() override {
    std::string failed;
    ASSERT_TRUE(PrepareCheapHome(server, &failed)) << failed;
    const std::string settings =
        "<Live>\n<Torvane>\n<Passwords>\n<NeverExpires>1\n</NeverExpires>\n</Passwords>\n</Torvane>\n</Live>\n"
        "<Bulk>\n<Data>\n<Blob>" + std::string(kBulkBytes, 'b') + "\n</Blob>\n</Data>\n</Bulk>\n";
    ASSERT_TRUE(server.AddStoredUser("00002001", "big", StoredUserFile("00002001", "big", 0, CheapHash("pw"), settings)));
    ASSERT_TRUE(server.Restart()) << server.Log();
  }

  TestClient LoggedOn() {
    TestClient c = TestClient::ConnectLoopback(server.Port());
    c.SetTimeoutMs(60000);
    EXPECT_EQ(0, c.Logon(kAdmin, kAdminPassword, kClientID).code);
    return c;
  }

  std::string BigsFile() const { return ReadWholeFile(server.Home() + "users/00002001.xml"); }

  // The user count and the XML of every user but big (whose settings the
  // changes grow), as the server holds them.
  static std::vector<std::string> OthersAsHeld(TestClient& c) {
    std::vector<std::string> out;
    const std::optional<int32_t> count = c.Request(6500);
    if (count != std::optional<int32_t>(0)) return out;
    out.push_back("count " + std::to_string(c.RecvInt().value_or(-1)));
    for (const char* name : {kCheapHomeAdmin, "target"}) {
      if (c.Request(6649, TestRequest().String(name)) != std::optional<int32_t>(0)) return {};
      std::optional<std::string> text;
      if (c.RecvInt() != std::optional<int32_t>(0) || !c.RecvString(&text)) {
        out.push_back(std::string(name) + " gone");
        continue;
      }
      out.push_back(text.value_or(""));
    }
    return out;
  }

  // 6637: big's Test\App as XML text, or nullopt.
  static std::optional<std::string> BigsApp(TestClient& c) {
    if (c.Request(6637, TestRequest().String("big").String("Test").String("App")) != std::optional<int32_t>(0))
      return std::nullopt;
    if (c.RecvInt() != std::optional<int32_t>(0)) return std::nullopt;
    std::optional<std::string> text;
    if (!c.RecvString(&text)) return std::nullopt;
    return text;
  }
};

// The failing request is sent right behind the change, on another
// connection, before the change's answer: both are served in one pass or
// the next, the change's file write still queued or running.
TEST_F(FailureBesideSave, AChangeAnsweredZeroStaysAndAFailedOneChangesNothingBesideIt) {
  struct Case {
    const char* id;
    TestRequest failing;
    int32_t code;
  };
  const Case cases[] = {
      {"6664 whose XML does not parse",
       TestRequest().Header(6664).String("big").String("Test").String("Other").String("").String("<Broken").Int(0), 20},
      {"6639 whose XML does not parse",
       TestRequest().Header(6639).String("big").String("Test").String("Other").String("<Broken"), 20},
      {"6655 whose users document does not parse", TestRequest().Header(6655).String("<USERS><USER>"), -1},
      {"6655 with a user the store refuses",
       TestRequest().Header(6655).String("<USERS><USER><USERNAME>x</USERNAME><FIELD>f</FIELD></USER></USERS>"), 2},
      {"6650 with a field without a name",
       TestRequest().Header(6650).String("target").String(
           "<USER><USERNAME>target</USERNAME><USERDATA><Failed>1</Failed></USERDATA><FIELD>f</FIELD></USER>"),
       2},
      {"6652 with a field given twice",
       TestRequest().Header(6652).String("target").String(
           "<USER><USERNAME>target</USERNAME><FIELD NAME=\"a\">1</FIELD><FIELD NAME=\"A\">2</FIELD></USER>"),
       2},
  };
  TestClient changer = LoggedOn();
  TestClient failer = LoggedOn();
  ASSERT_EQ(std::optional<int32_t>(0),
            changer.Request(6652, TestRequest().String("target").String("<USER><USERNAME>target</USERNAME></USER>")));
  ASSERT_EQ(std::optional<int32_t>(0), changer.RecvInt());
  const std::vector<std::string> others = OthersAsHeld(changer);
  ASSERT_EQ(3u, others.size());
  // The first save after the start writes the user list too, on this
  // thread; the later ones write big's file alone, on the writer thread.
  ASSERT_EQ(std::optional<int32_t>(0), changer.Request(6664, TestRequest().String("big").String("Test").String("App")
                                                                 .String("").String("<First/>").Int(0)));
  ASSERT_EQ(std::optional<int32_t>(0), changer.RecvInt());
  std::vector<std::string> marks;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string mark = "<Mark" + std::to_string(marks.size()) + ">";
    marks.push_back(mark);
    const std::string element = mark + "set" + "</" + mark.substr(1);
    ASSERT_TRUE(changer.Send(
        TestRequest().Header(6664).String("big").String("Test").String("App").String("").String(element).Int(0)));
    ASSERT_TRUE(failer.Send(c.failing));
    EXPECT_EQ((std::vector<int32_t>{0, 0}), changer.RecvInts(2)) << "the change";
    EXPECT_EQ((std::vector<int32_t>{0, c.code}), failer.RecvInts(2)) << "the failing request";
    // Every change answered so far, in memory and in the file.
    const std::optional<std::string> app = BigsApp(changer);
    ASSERT_TRUE(app.has_value());
    const std::string file = BigsFile();
    for (const std::string& m : marks) {
      EXPECT_NE(std::string::npos, app->find(m)) << m << " in memory";
      EXPECT_NE(std::string::npos, file.find(m)) << m << " in the file";
    }
    EXPECT_EQ(others, OthersAsHeld(failer)) << "every other user as it was";
  }
  // And as the files hold them.
  changer.Close();
  failer.Close();
  server.Stop();
  ASSERT_TRUE(server.Restart()) << server.Log();
  TestClient after = LoggedOn();
  EXPECT_EQ(others, OthersAsHeld(after));
}

}  // namespace
