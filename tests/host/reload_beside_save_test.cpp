// A change whose users file is still being written, and beside it another
// administrator's change that fails and reads every user back from the
// files: the first change is answered 0 and must then be in memory and in
// its file (which the next start reads). The real server in a new home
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

class ReloadBesideSave : public ::testing::Test {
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
TEST_F(ReloadBesideSave, AChangeAnsweredZeroStaysInMemoryAndFileWhateverFailsAndReloadsBesideIt) {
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
  };
  TestClient changer = LoggedOn();
  TestClient failer = LoggedOn();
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
  }
}

}  // namespace
