// Tests of the per-user settings and the record accessors over them: the
// read/write table of single settings, sections, subtrees as XML text, the
// XML replacements, the saves landing in the user's own file (also by the
// domain\user name), and the refusals of names and values that would make a
// users file unreadable.
#include "directory/user_settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "directory/user_accessors.h"
#include "directory/user_records.h"
#include "directory/users_files.h"
#include "directory/users_tree.h"
#include "directory/users_xml_exchange.h"
#include "foundation/result_codes.h"
#include "foundation/settings/server_settings.h"
#include "foundation/uid/node_registry.h"
#include "foundation/uid/uid_alloc.h"
#include "foundation/xml/xml_tree.h"
#include "platform/atomic_file.h"
#include "support/directory_reset.h"
#include "support/temp_dir.h"

namespace {

// Three users written by hand in the version-2 format: bob with settings in
// Live\Torvane and in Test, the Active Directory user adbob, and carol with
// the login section alone.
const char kUserList[] =
    "<?xml version=\"1.0\"?>\n<USERLIST>\n"
    "<USER uid=\"00001001\" name=\"bob\"/>\n"
    "<USER uid=\"00001002\" name=\"adbob\"/>\n"
    "<USER uid=\"00001003\" name=\"carol\"/>\n"
    "</USERLIST>";

// Bob's file carries each shape the read tests need: Old has its own text "old" ahead of the child
// PW1, Empty has no text, and DefaultEnvironment names Test. The Test section's three subsections
// hold the AllowConfiguration texts "1", "yes" and " -1x" for the integer reading. PASSWORDV2
// "old-hash" is what a subsection replacement must not bring back over the record's newer hash.
const char kBobFile[] =
    "<USER>\n<UID>00001001</UID>\n<USERNAME>bob</USERNAME>\n"
    "<PASSWORDV2>old-hash</PASSWORDV2>\n<ADUSER>0</ADUSER>\n<LEVEL>0</LEVEL>\n"
    "<USERDATA>\n"
    "<Live>\n<Torvane>\n"
    "<Passwords>\n<Old>old\n<PW1>p1</PW1>\n</Old>\n<MustChange>1</MustChange>\n"
    "<CannotChange>0</CannotChange>\n</Passwords>\n"
    "<Empty></Empty>\n"
    "<DefaultEnvironment>Test</DefaultEnvironment>\n"
    "</Torvane>\n</Live>\n"
    "<Test>\n"
    "<App>\n<AllowConfiguration>1</AllowConfiguration>\n</App>\n"
    "<Yes>\n<AllowConfiguration>yes</AllowConfiguration>\n</Yes>\n"
    "<Neg>\n<AllowConfiguration> -1x</AllowConfiguration>\n</Neg>\n"
    "</Test>\n"
    "</USERDATA>\n</USER>\n";

const char kAdBobFile[] =
    "<USER>\n<UID>00001002</UID>\n<USERNAME>adbob</USERNAME>\n<ADUSER>1</ADUSER>\n<LEVEL>0</LEVEL>\n"
    "<USERDATA>\n<Live>\n<Torvane>\n<DefaultEnvironment></DefaultEnvironment>\n</Torvane>\n</Live>\n"
    "</USERDATA>\n</USER>\n";

// Carol has only the Live section with an empty Torvane. This makes Live her last section, which
// cannot be deleted, and leaves her with no DefaultEnvironment. Saves for other users must leave
// this file byte for byte as written.
const char kCarolFile[] =
    "<USER>\n<UID>00001003</UID>\n<USERNAME>carol</USERNAME>\n<ADUSER>0</ADUSER>\n<LEVEL>0</LEVEL>\n"
    "<USERDATA>\n<Live>\n<Torvane>\n</Torvane>\n</Live>\n</USERDATA>\n</USER>\n";

// Every test gets a fresh home directory holding the three users, loaded as
// at start-up, with the computer domain CORP.
class UserSettingsTest : public ::testing::Test {
 protected:
  // Every file the fixture writes goes under this directory through File, so no test sees
  // another's users.
  TempDir home;

  // The order matters. State is reset before the home directory is set. The users directory must
  // exist before the per-user files are written. The list and all three files must be on disk
  // before ReadUsersV2 loads them, and the count of 3 confirms every one loaded. The domain is set
  // last, and its value CORP is the one the domain-form cases use.
  void SetUp() override {
    ResetAll();
    ASSERT_EQ(SetHomeDirectory(home.path.c_str()), 0);
    std::filesystem::create_directories(home.File("users"));
    WriteWholeFile(home.File("userlist.xml"), kUserList);
    WriteWholeFile(BobPath(), kBobFile);
    WriteWholeFile(AdBobPath(), kAdBobFile);
    WriteWholeFile(CarolPath(), kCarolFile);
    ASSERT_EQ(ReadUsersV2(home.path.c_str()), 0);
    ASSERT_EQ(GetUserCount(), 3);
    SetComputerDomain("CORP");
  }
  void TearDown() override {
    // This check runs after every test, including those that add a bare USER node, delete a user
    // or reload. It catches any change that updates the tree without updating the table of USER
    // nodes by name.
    EXPECT_EQ(CountUserNodeNameFaults(), 0u) << "the table of USER nodes by name is out of step with the tree";
    ResetAll();
  }

  // SetUp and TearDown share this so a test starts and ends with no users, domain or tree left
  // over.
  static void ResetAll() {
    ResetDirectoryState();
  }

  // Each user's file is named by the uid given in userlist.xml, not by the user name.
  std::string BobPath() const { return home.File("users/00001001.xml"); }
  std::string AdBobPath() const { return home.File("users/00001002.xml"); }
  std::string CarolPath() const { return home.File("users/00001003.xml"); }

  // The setting's value, or "<code N>" when the read fails.
  static std::string Read(const char* user, const char* section, const char* sub, const char* path) {
    // The code is preset to -1 so the check notices a call that never sets it.
    int rc = -1;
    const std::optional<std::string> value = GetUserSetting(user, section, sub, path, &rc);
    // The code and the optional must agree: a failure yields no value, and a success yields one.
    // Turning a failure into "<code N>" lets value rows and failure rows share one expected
    // column.
    if (rc != FR_OK) {
      EXPECT_FALSE(value.has_value());
      return "<code " + std::to_string(rc) + ">";
    }
    EXPECT_TRUE(value.has_value());
    return value.value_or("<none>");
  }

  // A subsection as the clients get it, "" when it cannot be had.
  static std::string SubsectionXML(const char* user, const char* section, const char* sub) {
    int rc = -1;
    // The code is dropped. Callers compare the text alone, so an empty result stands for every
    // kind of failure.
    return GetUserSettingsXML(user, section, sub, &rc).value_or("");
  }

  // Frees everything and loads the users from the files again.
  void Reload() {
    // The tree is freed first, so whatever reads back afterwards came from the files and not from
    // memory.
    FreeUsersData();
    ASSERT_EQ(ReadUsersV2(home.path.c_str()), 0);
  }
};

// ---- Reading ------------------------------------------------------------------------------

TEST_F(UserSettingsTest, ReadTable) {
  struct Case {
    const char* id;
    const char* user;
    const char* section;
    const char* sub;
    const char* path;
    std::string expected;
  };
  // The rows show that user, section, subsection and path elements all match in any case. A node
  // with children reads as its own text: empty when it has none, and "old" for Old, whose text
  // comes before PW1. One trailing backslash is dropped, but a leading one, two in a row, or two
  // at the end all fail. The domain form reaches only the Active Directory user, and only under
  // CORP. Failing rows expect the bare code number.
  const Case cases[] = {
      {"value", "bob", "Live", "Torvane", "Passwords\\MustChange", "1"},
      {"node without text", "bob", "Live", "Torvane", "Empty", ""},
      {"node with children only", "bob", "Live", "Torvane", "Passwords", ""},
      {"text beside children", "bob", "Live", "Torvane", "Passwords\\Old", "old"},
      {"trailing backslash", "bob", "Live", "Torvane", "Passwords\\Old\\", "old"},
      {"deep", "bob", "Live", "Torvane", "Passwords\\Old\\PW1", "p1"},
      {"any case", "BOB", "live", "TORVANE", "passwords\\old\\pw1", "p1"},
      {"missing node", "bob", "Live", "Torvane", "Nothing", "<code 19>"},
      {"missing below", "bob", "Live", "Torvane", "Passwords\\Old\\PW2", "<code 19>"},
      {"leading backslash", "bob", "Live", "Torvane", "\\Passwords", "<code 19>"},
      {"two in a row", "bob", "Live", "Torvane", "Passwords\\\\Old", "<code 19>"},
      {"two trailing", "bob", "Live", "Torvane", "Passwords\\\\", "<code 19>"},
      {"no user", "nobody", "Live", "Torvane", "Empty", "<code 6>"},
      {"no section", "bob", "Dev", "Torvane", "Empty", "<code 17>"},
      {"no subsection", "bob", "Live", "Other", "Empty", "<code 18>"},
      {"empty user", "", "Live", "Torvane", "Empty", "<code 2>"},
      {"null path", "bob", "Live", "Torvane", nullptr, "<code 2>"},
      {"empty path", "bob", "Live", "Torvane", "", "<code 2>"},
      {"empty section", "bob", "", "Torvane", "Empty", "<code 2>"},
      {"domain form of an AD user", "CORP\\adbob", "Live", "Torvane", "DefaultEnvironment", ""},
      {"domain form of an internal user", "CORP\\bob", "Live", "Torvane", "Empty", "<code 6>"},
      {"other domain", "OTHER\\adbob", "Live", "Torvane", "Empty", "<code 6>"},
  };
  // The row's id is printed with any mismatch, so a failing case can be found in the table.
  for (const Case& c : cases) {
    EXPECT_EQ(Read(c.user, c.section, c.sub, c.path), c.expected) << c.id;
  }
  // Without a place for the code nothing comes back.
  EXPECT_FALSE(GetUserSetting("bob", "Live", "Torvane", "Empty", nullptr).has_value());
}

// The text is read the way atoi reads it, so "yes" gives 0 and " -1x" gives -1. A missing node, an
// empty section and a null user also give 0, so this result alone cannot tell a refusal from a
// setting of 0.
TEST_F(UserSettingsTest, AllowConfigurationAndAppSettings) {
  EXPECT_EQ(GetUserAllowConfiguration("bob", "Test", "App"), 1);
  EXPECT_EQ(GetUserAllowConfiguration("bob", "Test", "Yes"), 0);  // "yes"
  EXPECT_EQ(GetUserAllowConfiguration("bob", "Test", "Neg"), -1);  // " -1x": atoi's reading
  EXPECT_EQ(GetUserAllowConfiguration("bob", "Live", "Torvane"), 0);  // missing
  EXPECT_EQ(GetUserAllowConfiguration("bob", "", "App"), 0);
  EXPECT_EQ(GetUserAllowConfiguration(nullptr, "Test", "App"), 0);

  // The check answers 1 or 0 and ignores case. An empty section searches every section, which is
  // why Torvane is found through Live. A null section, an empty subsection, an empty user or an
  // unknown user all answer 0. A maintainer must keep empty and null apart here.
  EXPECT_EQ(UserHasAppSetting("bob", "Test", "App"), 1);
  EXPECT_EQ(UserHasAppSetting("bob", "test", "APP"), 1);
  EXPECT_EQ(UserHasAppSetting("bob", "Live", "App"), 0);
  EXPECT_EQ(UserHasAppSetting("bob", "", "App"), 1);  // any section
  EXPECT_EQ(UserHasAppSetting("bob", "", "Torvane"), 1);
  EXPECT_EQ(UserHasAppSetting("bob", "", "Nope"), 0);
  EXPECT_EQ(UserHasAppSetting("bob", "Test", ""), 0);
  EXPECT_EQ(UserHasAppSetting("", "Test", "App"), 0);
  EXPECT_EQ(UserHasAppSetting("bob", nullptr, "App"), 0);
  EXPECT_EQ(UserHasAppSetting("nobody", "", "App"), 0);
}

// The table pins the conversion down. Leading whitespace is skipped and trailing junk ignored. A
// sign counts only when a digit follows it directly, so "- 3" reads 0. There is no hex, so "0x10"
// stops at the x and reads 0. Out-of-range text clamps to 2147483647 or -2147483648 instead of
// wrapping.
TEST(SettingTextToIntTest, ReadsAsAtoi) {
  struct Case {
    const char* text;
    int value;
  };
  const Case cases[] = {{"1", 1},         {"yes", 0},     {"", 0},          {" \t\n42x", 42}, {"-7", -7},
                        {"+3", 3},        {"- 3", 0},     {"0x10", 0},      {"2147483647", 2147483647},
                        {"99999999999", 2147483647},      {"-99999999999", -2147483647 - 1}};
  for (const Case& c : cases) EXPECT_EQ(SettingTextToInt(c.text), c.value) << c.text;
}

// ---- Writing single settings --------------------------------------------------------------

TEST_F(UserSettingsTest, SetThenReadTable) {
  // A null readPath marks rows whose refusal leaves nothing worth reading back.
  struct Case {
    const char* id;
    const char* path;
    const char* value;
    int code;
    const char* readPath;   // read back after the set (null: not read)
    std::string expected;
  };
  // The rows run in order on one tree, so later rows rely on earlier ones. "new node has no text"
  // reads the New\Deeper level made by the row before it. "name with a space" checks that a
  // refused set leaves New\Deeper\Leaf at "v". A refused path makes none of its levels; A1 is
  // absent even though it is a valid name. Values must be valid UTF-8 with no control bytes except
  // tab and line feed, and no U+FFFE. The characters &, < and > are accepted and escaped.
  const Case cases[] = {
      {"existing node", "Passwords\\MustChange", "0", FR_OK, "Passwords\\MustChange", "0"},
      {"new nodes on the path", "New\\Deeper\\Leaf", "v", FR_OK, "New\\Deeper\\Leaf", "v"},
      {"new node has no text", "New\\Deeper\\Leaf", "v", FR_OK, "New\\Deeper", ""},
      {"trailing backslash", "Trail\\", "t", FR_OK, "Trail", "t"},
      {"absent value", "Passwords\\Old", nullptr, FR_OK, "Passwords\\Old", ""},
      {"escaped on the way", "Amp", "a&b<c>", FR_OK, "Amp", "a&b<c>"},
      {"utf-8 value", "Utf", "Zo\xC3\xAB", FR_OK, "Utf", "Zo\xC3\xAB"},
      {"leading backslash", "\\Lead", "x", FR_INVALID_PARAMETER, "Lead", "<code 19>"},
      {"two in a row", "A1\\\\B1", "x", FR_INVALID_PARAMETER, "A1", "<code 19>"},
      {"not an XML name", "1abc", "x", FR_INVALID_PARAMETER, nullptr, ""},
      {"name with a space", "New\\a b", "x", FR_INVALID_PARAMETER, "New\\Deeper\\Leaf", "v"},
      {"name with '<'", "a<b", "x", FR_INVALID_PARAMETER, nullptr, ""},
      {"control byte", "Ctl", "a\x01" "b", FR_INVALID_PARAMETER, "Ctl", "<code 19>"},
      {"invalid utf-8", "Bad", "\xC3", FR_INVALID_PARAMETER, "Bad", "<code 19>"},
      {"U+FFFE", "Bad", "\xEF\xBF\xBE", FR_INVALID_PARAMETER, "Bad", "<code 19>"},
      {"tab and line feed pass", "Ws", "a\tb\nc", FR_OK, "Ws", "a\tb\nc"},
  };
  for (const Case& c : cases) {
    // kUnboundedSettings puts no size limit on the change, so every refusal here comes from the
    // path or the value.
    EXPECT_EQ(SetUserSetting(kUnboundedSettings, "bob", "Live", "Torvane", c.path, c.value), c.code) << c.id;
    if (c.readPath != nullptr) {
      EXPECT_EQ(Read("bob", "Live", "Torvane", c.readPath), c.expected) << c.id;
    }
  }
  // Every accepted value was saved and reads back from the user's own file.
  const std::string before = SubsectionXML("bob", "Live", "Torvane");
  // The whole subsection text must match after the reload. This shows the file holds exactly what
  // memory held, escapes and new levels included.
  Reload();
  EXPECT_EQ(SubsectionXML("bob", "Live", "Torvane"), before);
  EXPECT_EQ(Read("bob", "Live", "Torvane", "New\\Deeper\\Leaf"), "v");
  EXPECT_EQ(Read("bob", "Live", "Torvane", "Amp"), "a&b<c>");
}

TEST_F(UserSettingsTest, SetRefusalsAndMissingLevels) {
  struct Case {
    const char* id;
    const char* user;
    const char* section;
    const char* sub;
    const char* path;
    int code;
  };
  // SetUserSetting creates neither a section nor a subsection: each missing level gives its own
  // code. The domain form of an internal user is treated as an unknown user.
  const Case cases[] = {
      {"no section", "bob", "Dev", "Torvane", "X", FR_ENV_NOT_FOUND},
      {"no subsection", "bob", "Live", "Other", "X", FR_APP_NOT_FOUND},
      {"no user", "nobody", "Live", "Torvane", "X", FR_USER_NOT_FOUND},
      {"internal user by domain form", "CORP\\bob", "Live", "Torvane", "X", FR_USER_NOT_FOUND},
      {"null user", nullptr, "Live", "Torvane", "X", FR_INVALID_PARAMETER},
      {"empty subsection", "bob", "Live", "", "X", FR_INVALID_PARAMETER},
      {"empty path", "bob", "Live", "Torvane", "", FR_INVALID_PARAMETER},
  };
  // The file is copied before the refusals so the test can show that none of them saved.
  const std::string file = ReadWholeFile(BobPath());
  for (const Case& c : cases) {
    EXPECT_EQ(SetUserSetting(kUnboundedSettings, c.user, c.section, c.sub, c.path, "v"), c.code) << c.id;
  }
  // No section or subsection was made, and nothing was saved.
  EXPECT_EQ(Read("bob", "Dev", "Torvane", "X"), "<code 17>");
  EXPECT_EQ(Read("bob", "Live", "Other", "X"), "<code 18>");
  // The file is unchanged byte for byte, so no refused call wrote it.
  EXPECT_EQ(ReadWholeFile(BobPath()), file);

  // The variant that makes the levels.
  EXPECT_EQ(SetUserSettingCreate(kUnboundedSettings, "bob", "Dev", "Tool", "X\\Y", "v"), FR_OK);
  EXPECT_EQ(SetUserSettingCreate(kUnboundedSettings, "bob", "Live", "Other", "X", "w"), FR_OK);
  EXPECT_EQ(SetUserSettingCreate(kUnboundedSettings, "bob", "1Dev", "Tool", "X", "v"), FR_INVALID_PARAMETER);
  EXPECT_EQ(SetUserSettingCreate(kUnboundedSettings, "bob", "Dev", "Tool 2", "X", "v"), FR_INVALID_PARAMETER);
  // The empty section searches every section, which shows the refused "Tool 2" was not made
  // anywhere.
  EXPECT_EQ(UserHasAppSetting("bob", "", "Tool 2"), 0);
  Reload();
  EXPECT_EQ(Read("bob", "Dev", "Tool", "X\\Y"), "v");
  EXPECT_EQ(Read("bob", "Live", "Other", "X"), "w");
}

TEST_F(UserSettingsTest, SaveWritesTheUsersOwnFile) {
  // The value contains "&" so the file shows how it is escaped on disk.
  ASSERT_EQ(SetUserSetting(kUnboundedSettings, "bob", "Live", "Torvane", "New\\Leaf", "v&w"), FR_OK);
  const std::string bob = ReadWholeFile(BobPath());
  // The saved form writes each text followed by a line feed before the closing tag, and escapes &
  // as the numeric reference &#038;. The reload below reads "v&w" back without that line feed.
  EXPECT_NE(bob.find("<New>\n<Leaf>v&#038;w\n</Leaf>\n</New>\n</Torvane>\n</Live>\n"), std::string::npos) << bob;
  // Carol's file still equals the text written in SetUp, so a save touches only the changed user's
  // file.
  EXPECT_EQ(ReadWholeFile(CarolPath()), kCarolFile);  // only the changed user's file

  // The domain form reaches the Active Directory user's node and its file.
  ASSERT_EQ(SetUserSetting(kUnboundedSettings, "CORP\\adbob", "Live", "Torvane", "DefaultEnvironment", "Test"), FR_OK);
  // The save went to adbob's own uid-named file even though the user was named in domain form.
  EXPECT_NE(ReadWholeFile(AdBobPath()).find("<DefaultEnvironment>Test\n</DefaultEnvironment>"),
            std::string::npos);
  Reload();
  EXPECT_EQ(Read("adbob", "Live", "Torvane", "DefaultEnvironment"), "Test");
  EXPECT_EQ(Read("bob", "Live", "Torvane", "New\\Leaf"), "v&w");
}

TEST_F(UserSettingsTest, FailedSaveKeepsTheFileAndTheChangeInMemory) {
  // Set to 0, the atomic writer fails the save below. Setting it back to -1 right after keeps
  // later saves working.
  SetAtomicWriteFailAfter(0);
  EXPECT_EQ(SetUserSetting(kUnboundedSettings, "bob", "Live", "Torvane", "Passwords\\MustChange", "0"), FR_WRITE_FAILED);
  SetAtomicWriteFailAfter(-1);
  // The change stays in memory after the failed write, while the file keeps its original bytes.
  // There is no rollback of the tree.
  EXPECT_EQ(Read("bob", "Live", "Torvane", "Passwords\\MustChange"), "0");
  EXPECT_EQ(ReadWholeFile(BobPath()), kBobFile);
}

// kMaxUserDataDepth counts levels below USERDATA, and the section and subsection take two of them.
// The path here starts with one L and the loop adds kMaxUserDataDepth-3 more, for
// kMaxUserDataDepth-2 in all. With a depth of 10, for example, that is 8 L's, ending exactly at
// level 10.
TEST_F(UserSettingsTest, DepthTheFilesCanHold) {
  // The subsection is two levels below USERDATA: a path may add the rest.
  std::string path = "L";
  for (int i = 1; i < kMaxUserDataDepth - 2; ++i) path += "\\L";
  ASSERT_EQ(SetUserSetting(kUnboundedSettings, "bob", "Live", "Torvane", path.c_str(), "deep"), FR_OK);
  const std::string deeper = path + "\\L";
  // One element more would sit below the deepest level the files can hold, so the set is refused.
  EXPECT_EQ(SetUserSetting(kUnboundedSettings, "bob", "Live", "Torvane", deeper.c_str(), "x"), FR_INVALID_PARAMETER);
  Reload();
  EXPECT_EQ(Read("bob", "Live", "Torvane", path.c_str()), "deep");

  // XML elements are held to the same depth, and a refusal changes nothing.
  std::string branch = "B";
  for (int i = 1; i < kMaxUserDataDepth - 2; ++i) branch += "\\B";
  // The text's element goes beside the branch's last element, not under it. X therefore sits at
  // the deepest allowed level, and its child Y would go one past it. The whole change is refused.
  EXPECT_EQ(SetUserAppBranchXML(kUnboundedSettings, "bob", "Test", "App", branch.c_str(), 0, "<X><Y/></X>"), FR_INVALID_PARAMETER);
  // The refusal made no branch level either: not even the first B exists.
  EXPECT_EQ(Read("bob", "Test", "App", "B"), "<code 19>");
  // A bare <X/> adds no level below the last B, so it fits.
  EXPECT_EQ(SetUserAppBranchXML(kUnboundedSettings, "bob", "Test", "App", branch.c_str(), 0, "<X/>"), FR_OK);
  std::string nested;
  // This builds kMaxUserDataDepth nested A elements. The replaced subsection's element already
  // sits at level 2, so the innermost A would land at kMaxUserDataDepth+1.
  for (int i = 0; i < kMaxUserDataDepth; ++i) nested += "<A>";
  for (int i = 0; i < kMaxUserDataDepth; ++i) nested += "</A>";
  const std::string app = SubsectionXML("bob", "Test", "Yes");
  EXPECT_EQ(SetUserSettingsXML("bob", "Test", "Yes", nested.c_str()), FR_INVALID_PARAMETER);
  EXPECT_EQ(SubsectionXML("bob", "Test", "Yes"), app);
  // substr(3, size-7) drops the outer "<A>" (3 bytes) and "</A>" (4 bytes). That leaves one level
  // fewer, so the innermost A reaches exactly the limit and is accepted.
  EXPECT_EQ(SetUserSettingsXML("bob", "Test", "Yes", nested.substr(3, nested.size() - 7).c_str()), FR_OK);
  Reload();
  // X was placed beside the last B, so no path goes through that B to reach it.
  EXPECT_EQ(Read("bob", "Test", "App", (branch + "\\X").c_str()), "<code 19>");  // X is beside the last B
  // Dropping the last "\B" (2 bytes) names X's parent, and X has no text, so the read gives "".
  EXPECT_EQ(Read("bob", "Test", "App", (branch.substr(0, branch.size() - 2) + "\\X").c_str()), "");
  // The replacement's root element A took the place of Yes under Test, so the subsection is now
  // found by the name A.
  EXPECT_TRUE(SubsectionXML("bob", "Test", "A").size() > 0);
}

// A client path of millions of backslashes (the wire carries 64 MB) reaches
// no node and changes nothing (it is cut after as many elements as a tree can
// be deep rather than split whole, which would cost seconds and hundreds of
// megabytes).
TEST_F(UserSettingsTest, AHugePathIsNotSplitWhole) {
  std::string path;
  // 64u << 20 is 67,108,864 bytes, about 6.7 million ten-byte "Passwords\" elements. Reserving
  // avoids regrowing the string during the loop.
  path.reserve(64u << 20);
  while (path.size() < (64u << 20)) path += "Passwords\\";
  EXPECT_EQ(Read("bob", "Live", "Torvane", path.c_str()), "<code 19>");
  EXPECT_EQ(SetUserSetting(kUnboundedSettings, "bob", "Live", "Torvane", path.c_str(), "x"), FR_INVALID_PARAMETER);
  EXPECT_EQ(SetUserAppBranchXML(kUnboundedSettings, "bob", "Live", "Torvane", path.c_str(), 0, "<X/>"), FR_INVALID_PARAMETER);
  // None of the three calls saved anything: the file still equals kBobFile.
  EXPECT_EQ(ReadWholeFile(BobPath()), kBobFile);
}

TEST_F(UserSettingsTest, NodeWithoutRecordIsNotChanged) {
  // A USER node that no record owns (left over in the tree) is not a user a
  // change could be saved for.
  XMLNode* ghost = AddXMLChildNode(GetUsersTreeRoot());
  // The ghost gets only a USERNAME child. It has no USERDATA and no record.
  ghost->name = "USER";
  XMLNode* name = AddXMLChildNode(ghost);
  name->name = "USERNAME";
  name->value = "ghost";
  // The node is entered in the table of USER nodes by name. This lets name lookups reach it and
  // keeps the TearDown check satisfied.
  NoteUserNodeNames(ghost);
  // The ghost is found by name but owns no record, so both writers refuse it as an unknown user,
  // even the one that makes levels.
  ASSERT_EQ(SetUserSettingCreate(kUnboundedSettings, "ghost", "Live", "Torvane", "X", "v"), FR_USER_NOT_FOUND);
  EXPECT_EQ(AddUserEnvSection(kUnboundedSettings, "ghost", "Dev"), FR_USER_NOT_FOUND);
  // The read does find the node, and then fails with the same code a missing section gives in the
  // read table, because there is no USERDATA below it.
  EXPECT_EQ(Read("ghost", "Live", "Torvane", "X"), "<code 17>");
  // No login section at all: no default environment either.
  EXPECT_FALSE(GetUserDefaultEnvironment("ghost").has_value());
}

// ---- Sections -----------------------------------------------------------------------------

TEST_F(UserSettingsTest, AddAndDeleteSections) {
  // An existing section: 0 and no save (the removed file is not written again).
  std::filesystem::remove(BobPath());
  // "test" matches the existing Test section in any case. The call answers OK, and the file stays
  // absent, showing nothing was saved.
  EXPECT_EQ(AddUserEnvSection(kUnboundedSettings, "bob", "test"), FR_OK);
  EXPECT_FALSE(std::filesystem::exists(BobPath()));

  // A new section is appended after the last one, with an empty Torvane subsection already inside,
  // and it is saved at once.
  EXPECT_EQ(AddUserEnvSection(kUnboundedSettings, "bob", "Dev"), FR_OK);
  EXPECT_NE(ReadWholeFile(BobPath()).find("</Test>\n<Dev>\n<Torvane>\n</Torvane>\n</Dev>\n</USERDATA>\n"),
            std::string::npos);
  EXPECT_EQ(AddUserEnvSection(kUnboundedSettings, "bob", "1Dev"), FR_INVALID_PARAMETER);
  EXPECT_EQ(AddUserEnvSection(kUnboundedSettings, "bob", "a b"), FR_INVALID_PARAMETER);
  EXPECT_EQ(AddUserEnvSection(kUnboundedSettings, "bob", ""), FR_INVALID_PARAMETER);
  EXPECT_EQ(AddUserEnvSection(kUnboundedSettings, "nobody", "Dev"), FR_USER_NOT_FOUND);
  EXPECT_EQ(UserHasAppSetting("bob", "Dev", "Torvane"), 1);

  // Carol's only section cannot be deleted, and it stays: the read below fails on the missing
  // node, not on a missing section.
  EXPECT_EQ(DeleteUserEnvSection("carol", "Live"), FR_LAST_SECTION);
  EXPECT_EQ(Read("carol", "Live", "Torvane", "X"), "<code 19>");
  EXPECT_EQ(DeleteUserEnvSection("bob", "Missing"), FR_ENV_NOT_FOUND);
  EXPECT_EQ(DeleteUserEnvSection("nobody", "Live"), FR_USER_NOT_FOUND);
  EXPECT_EQ(DeleteUserEnvSection("bob", nullptr), FR_INVALID_PARAMETER);
  // The name matches in any case. The deletion is saved, as the file check and the reload show.
  EXPECT_EQ(DeleteUserEnvSection("bob", "TEST"), FR_OK);
  EXPECT_EQ(ReadWholeFile(BobPath()).find("<Test>"), std::string::npos);
  Reload();
  EXPECT_EQ(UserHasAppSetting("bob", "Test", "App"), 0);
  EXPECT_EQ(UserHasAppSetting("bob", "Dev", "Torvane"), 1);
}

TEST_F(UserSettingsTest, AddTorvaneNode) {
  // A null section is refused rather than dereferenced.
  EXPECT_EQ(AddTorvaneNode(nullptr), FR_INVALID_PARAMETER);
  // XMLNodeListPtr owns the parsed tree, so it is freed when the test ends.
  XMLNodeListPtr section(ParseXMLStringToNodeTree("<Dev/>"));
  ASSERT_TRUE(section);
  EXPECT_EQ(AddTorvaneNode(section.get()), FR_OK);
  ASSERT_NE(section->firstChild, nullptr);
  EXPECT_EQ(section->firstChild->name, "Torvane");
  // The new Torvane node has no value at all, which is distinct from an empty text.
  EXPECT_FALSE(section->firstChild->value.has_value());
}

// ---- Every user's settings together ---------------------------------------------------------

// The running tally of every user's settings stays what a walk of every
// user finds, through each kind of change: the setters' saves, an added
// user given settings, a deleted user, a whole users document replaced, a
// reload from the files, and a ceiling's check of its own user.
TEST_F(UserSettingsTest, TheTallyOfEveryUsersSettingsFollowsEachChange) {
  // The walk sums each user's bytes by index through the user's name. AllUsersSettingsBytes is the
  // running total kept alongside, and the two must agree after every step.
  const auto walked = [] {
    size_t bytes = 0;
    for (int i = 0; i < GetUserCount(); ++i) bytes += UserSettingsBytes(GetUserByIndex(i)->USERNAME->c_str());
    return bytes;
  };
  struct Step {
    const char* id;
    std::function<int()> change;
  };
  // A 5000-byte value makes each step move the total by far more than the name sizes.
  const std::string big(5000, 'v');
  // The steps depend on their order. Dave must be added before it gets a section and a setting.
  // Bob's deletion must drop his bytes. Carol's USERDATA is replaced whole. The last step changes
  // adbob and then rebuilds everything from the files.
  const Step steps[] = {
      {"a setting", [&] { return SetUserSetting(kUnboundedSettings, "bob", "Live", "Torvane", "New\\Deep", big.c_str()); }},
      {"a shorter value", [] { return SetUserSetting(kUnboundedSettings, "bob", "Live", "Torvane", "New\\Deep", "x"); }},
      {"an added user", [] { return AddUserFromClient("dave", 0) >= 0 ? FR_OK : FR_NO_MEMORY; }},
      {"its section", [] { return AddUserEnvSection(kUnboundedSettings, "dave", "Work"); }},
      {"its setting", [&] { return SetUserSettingCreate(kUnboundedSettings, "dave", "Work", "Tool", "Long", big.c_str()); }},
      {"a deleted user", [] { return DeleteUserAndNode("bob", false); }},
      {"a users document", [&] {
         return SetUserDataXML("carol", ("<USERDATA><Live><Torvane><Note>" + big + "</Note></Torvane></Live></USERDATA>").c_str());
       }},
      {"a section deleted", [] { return DeleteUserEnvSection("dave", "Work"); }},
      {"a reload", [&] {
         EXPECT_EQ(SetUserSettingCreate(kUnboundedSettings, "adbob", "Work", "Tool", "Long", big.c_str()), FR_OK);
         FreeUsersData();
         return ReadUsersV2(home.path.c_str());
       }},
  };
  EXPECT_EQ(walked(), AllUsersSettingsBytes());
  for (const Step& step : steps) {
    SCOPED_TRACE(step.id);
    // ASSERT stops at the first failing step, so later steps never run on a state they were not
    // built for.
    ASSERT_EQ(FR_OK, step.change());
    EXPECT_EQ(walked(), AllUsersSettingsBytes());
  }
  // Under a ceiling of every user's settings: a change that passes it is
  // refused with 1, one within it taken.
  const size_t now = AllUsersSettingsBytes();
  {
    // The second field is the ceiling on every user's settings together, set 100 bytes above the
    // current total. "Over" (4) plus 5000 bytes passes it. "Within" (6) plus "small" (5) is 11
    // bytes and fits.
    const SettingsLimits limits{kNoSettingsBound, now + 100};
    EXPECT_EQ(FR_NO_MEMORY, SetUserSetting(limits, "carol", "Live", "Torvane", "Over", big.c_str()));
    EXPECT_EQ(FR_OK, SetUserSetting(limits, "carol", "Live", "Torvane", "Within", "small"));
  }
  EXPECT_EQ(walked(), AllUsersSettingsBytes());
  // The accepted setting grows the total by its name and value lengths only, 11 bytes, and the
  // refused one adds nothing.
  EXPECT_EQ(now + std::strlen("Within") + std::strlen("small"), AllUsersSettingsBytes());
}

// ---- Subtrees as XML text -------------------------------------------------------------------

TEST_F(UserSettingsTest, GetSubsectionAsText) {
  int rc = -1;
  // The generic tree writer: CR LF line ends, texts escaped.
  EXPECT_EQ(GetUserSettingsXML("bob", "Test", "App", &rc).value_or("<none>"),
            "<App>\r\n<AllowConfiguration>1</AllowConfiguration>\r\n</App>\r\n");
  EXPECT_EQ(rc, FR_OK);
  ASSERT_EQ(SetUserSetting(kUnboundedSettings, "bob", "Test", "App", "Name", "a<b"), FR_OK);
  // "<" in a text is escaped as the numeric reference &#060;.
  EXPECT_EQ(SubsectionXML("bob", "Test", "App"),
            "<App>\r\n<AllowConfiguration>1</AllowConfiguration>\r\n<Name>a&#060;b</Name>\r\n</App>\r\n");

  struct Case {
    const char* user;
    const char* section;
    const char* sub;
    int code;
  };
  const Case cases[] = {{"nobody", "Test", "App", FR_USER_NOT_FOUND}, {"bob", "Dev", "App", FR_ENV_NOT_FOUND},
                        {"bob", "Test", "Nope", FR_APP_NOT_FOUND},    {"", "Test", "App", FR_INVALID_PARAMETER},
                        {"bob", nullptr, "App", FR_INVALID_PARAMETER}};
  for (const Case& c : cases) {
    rc = -1;
    // Every refusal gives an empty optional, and the code names which level was missing or which
    // argument was bad.
    EXPECT_FALSE(GetUserSettingsXML(c.user, c.section, c.sub, &rc).has_value());
    EXPECT_EQ(rc, c.code) << (c.user ? c.user : "null") << " " << (c.section ? c.section : "null");
  }
  // Without a place for the code, nothing is returned even for a subsection that exists.
  EXPECT_FALSE(GetUserSettingsXML("bob", "Test", "App", nullptr).has_value());
}

TEST_F(UserSettingsTest, ReplaceSubsection) {
  // The attribute's &quot; must parse for the replacement to be accepted.
  ASSERT_EQ(SetUserSettingsXML("bob", "Test", "App", "<App><AllowConfiguration>0</AllowConfiguration>"
                                                     "<Tags kind=\"a&quot;b\">x</Tags></App>"),
            FR_OK);
  EXPECT_EQ(GetUserAllowConfiguration("bob", "Test", "App"), 0);
  EXPECT_EQ(Read("bob", "Test", "App", "Tags"), "x");
  // After the replacement, the record's USERDATA link still points at the node a lookup by name
  // finds.
  EXPECT_EQ(FindUser("bob")->USERDATA, GetUserDataNode("bob"));
  // A missing section is made; the text's element is taken whatever its name.
  ASSERT_EQ(SetUserSettingsXML("bob", "Dev", "Tool", "<Tool><A>1</A></Tool>"), FR_OK);
  // The missing section is created here only when its name is a valid XML name.
  EXPECT_EQ(SetUserSettingsXML("bob", "1Dev", "Tool", "<Tool/>"), FR_INVALID_PARAMETER);
  EXPECT_EQ(SetUserSettingsXML("nobody", "Dev", "Tool", "<Tool/>"), FR_USER_NOT_FOUND);
  EXPECT_EQ(SetUserSettingsXML("bob", "Dev", "Tool", nullptr), FR_INVALID_PARAMETER);
  Reload();
  EXPECT_EQ(Read("bob", "Test", "App", "Tags"), "x");
  EXPECT_EQ(Read("bob", "Dev", "Tool", "A"), "1");
  // Test\Yes came through the reload untouched, so a replacement changes only its own subsection.
  EXPECT_EQ(Read("bob", "Test", "Yes", "AllowConfiguration"), "yes");
}

TEST_F(UserSettingsTest, ReplaceSubsectionKeepsTheRecordsMainFields) {
  // The record changed directly (as a password change does) while the USER
  // node still holds the old hash: the replacement must not bring it back.
  UserStruct* bob = FindUser("bob");
  // LEVEL 0x8000 is 32768, which is how the file below writes it in decimal.
  bob->PASSWORDV2 = "new-hash";
  bob->LEVEL = 0x8000;
  // The save rebuilds the user's file from the record's main fields, so the record's values win
  // over the hash and level still in the USER node.
  ASSERT_EQ(SetUserSettingsXML("bob", "Test", "App", "<App/>"), FR_OK);
  bob = FindUser("bob");
  EXPECT_EQ(bob->PASSWORDV2.value_or(""), "new-hash");
  EXPECT_EQ(bob->LEVEL, 0x8000u);
  const std::string file = ReadWholeFile(BobPath());
  EXPECT_NE(file.find("<PASSWORDV2>new-hash</PASSWORDV2>"), std::string::npos);
  EXPECT_NE(file.find("<LEVEL>32768</LEVEL>"), std::string::npos);
}

TEST_F(UserSettingsTest, BadXmlChangesNothingAndReadsNoFile) {
  // A text that does not parse is refused before the settings change, and
  // nothing is read back from the files: a value in memory that no file
  // holds yet stays, and so does the rest of the subsection.
  int rc = 0;
  // The first child of App in kBobFile is AllowConfiguration. Its text is changed in memory only,
  // so any read back from the file would lose "unsaved".
  XMLNode* node = GetUserSubsectionNode("bob", "Test", "App", &rc);
  ASSERT_NE(node, nullptr);
  node->firstChild->value = "unsaved";
  const std::string before = SubsectionXML("bob", "Test", "App");
  const struct {
    const char* id;
    std::function<int()> change;
  } cases[] = {
      {"6639 replacing the subsection", [] { return SetUserSettingsXML("bob", "Test", "App", "<App><Open></App>"); }},
      {"6639 into a new section", [] { return SetUserSettingsXML("bob", "Fresh", "App", "<App><Open></App>"); }},
      {"6664 clearing the subsection", [] { return SetUserAppBranchXML(kUnboundedSettings, "bob", "Test", "App", "", 1, "not xml"); }},
      {"6664 under a new branch", [] { return SetUserAppBranchXML(kUnboundedSettings, "bob", "Test", "App", "A\\B", 0, "<x>"); }},
  };
  // Each call must fail on the text before anything changes. No section Fresh is made, no branch
  // level is added, the subsection text keeps its "unsaved" value, and the user count stays at
  // three.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(c.change(), FR_XML_ERROR);
    EXPECT_EQ(Read("bob", "Test", "App", "AllowConfiguration"), "unsaved");
    EXPECT_EQ(SubsectionXML("bob", "Test", "App"), before);
    EXPECT_EQ(GetUserSectionNode("bob", "Fresh", &rc), nullptr);
    EXPECT_EQ(GetUserCount(), 3);
  }
}

TEST_F(UserSettingsTest, BranchTable) {
  struct Case {
    const char* id;
    const char* branch;
    int clearExisting;
    const char* text;
    int code;
    std::string subsection;  // Test\App as text afterwards (unchanged: "")
  };
  const std::string original = SubsectionXML("bob", "Test", "App");
  // With clearExisting 0, the branch's levels are made, the last one empty, and the text's element
  // goes beside the last one. With clearExisting 1, the branch's last node, newly made or
  // existing, is replaced by the text. An empty branch with 1 clears the whole subsection first.
  // Branch elements follow the same rules as setting paths.
  const Case cases[] = {
      {"beside a new empty B", "A\\B", 0, "<C>1</C>", FR_OK,
       "<App>\r\n<AllowConfiguration>1</AllowConfiguration>\r\n<A>\r\n<B></B>\r\n<C>1</C>\r\n</A>\r\n</App>\r\n"},
      {"added to the subsection", "", 0, "<C>2</C>", FR_OK,
       "<App>\r\n<AllowConfiguration>1</AllowConfiguration>\r\n<C>2</C>\r\n</App>\r\n"},
      {"replacing the last node", "AllowConfiguration", 1, "<D>3</D>", FR_OK, "<App>\r\n<D>3</D>\r\n</App>\r\n"},
      {"clearing the subsection", "", 1, "<E>4</E>", FR_OK, "<App>\r\n<E>4</E>\r\n</App>\r\n"},
      {"trailing backslash", "A\\", 1, "<F/>", FR_OK, "<App>\r\n<AllowConfiguration>1</AllowConfiguration>\r\n<F></F>\r\n</App>\r\n"},
      {"leading backslash", "\\A", 0, "<F/>", FR_INVALID_PARAMETER, ""},
      {"two in a row", "A\\\\B", 0, "<F/>", FR_INVALID_PARAMETER, ""},
      {"not an XML name", "A\\9", 0, "<F/>", FR_INVALID_PARAMETER, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Each case starts from the file's App.
    ASSERT_EQ(SetUserSettingsXML("bob", "Test", "App", "<App><AllowConfiguration>1</AllowConfiguration></App>"),
              FR_OK);
    // The reset must give back exactly the original text, so each row compares against a known
    // start.
    ASSERT_EQ(SubsectionXML("bob", "Test", "App"), original);
    EXPECT_EQ(SetUserAppBranchXML(kUnboundedSettings, "bob", "Test", "App", c.branch, c.clearExisting, c.text), c.code);
    // A refused row must leave the subsection as it was.
    const std::string expected = c.code == FR_OK ? c.subsection : original;
    EXPECT_EQ(SubsectionXML("bob", "Test", "App"), expected);
    if (c.code == FR_OK) {
      // Accepted rows are reloaded to show the change was saved in exactly this form.
      Reload();
      EXPECT_EQ(SubsectionXML("bob", "Test", "App"), expected);
    }
  }
  // Missing levels are made; the argument checks.
  EXPECT_EQ(SetUserAppBranchXML(kUnboundedSettings, "bob", "Dev", "Tool", "X", 0, "<Y>5</Y>"), FR_OK);
  EXPECT_EQ(Read("bob", "Dev", "Tool", "Y"), "5");
  EXPECT_EQ(Read("bob", "Dev", "Tool", "X"), "");
  // A null branch is refused, while an empty one means the subsection itself.
  EXPECT_EQ(SetUserAppBranchXML(kUnboundedSettings, "bob", "Dev", "Tool", nullptr, 0, "<Y/>"), FR_INVALID_PARAMETER);
  EXPECT_EQ(SetUserAppBranchXML(kUnboundedSettings, "bob", "", "Tool", "", 0, "<Y/>"), FR_INVALID_PARAMETER);
  EXPECT_EQ(SetUserAppBranchXML(kUnboundedSettings, "nobody", "Dev", "Tool", "", 0, "<Y/>"), FR_USER_NOT_FOUND);
}

TEST_F(UserSettingsTest, ParseIntoNode) {
  int rc = 0;
  XMLNode* app = GetUserSubsectionNode("bob", "Test", "App", &rc);
  ASSERT_NE(app, nullptr);
  XMLNode* last = LastXMLChild(app);
  // An unclosed element and a null text both fail with FR_XML_ERROR.
  EXPECT_EQ(ParseXMLStringIntoNode("<X><Y>1</Y>", app), FR_XML_ERROR);
  EXPECT_EQ(ParseXMLStringIntoNode(nullptr, app), FR_XML_ERROR);
  // The last child is still the one from before, so a failed parse leaves no partial nodes under
  // App.
  EXPECT_EQ(LastXMLChild(app), last);  // nothing of a failed parse stays
  // The parsed element is appended as App's last child with its attribute. Y's text "1\n" reads
  // back below as "1".
  EXPECT_EQ(ParseXMLStringIntoNode("<X a=\"1\"><Y>1\n</Y>\n</X>", app), FR_OK);
  ASSERT_NE(LastXMLChild(app), last);
  EXPECT_EQ(LastXMLChild(app)->name, "X");
  ASSERT_EQ(LastXMLChild(app)->attributes.size(), 1u);
  EXPECT_EQ(Read("bob", "Test", "App", "X\\Y"), "1");
}

// ---- Record accessors ------------------------------------------------------------------------

TEST_F(UserSettingsTest, PasswordStateAndDefaultEnvironment) {
  int rc = -1;
  // The text is converted to an integer and FR_OK is reported through the code.
  EXPECT_EQ(GetUserSettingInt("bob", "Live", "Torvane", "Passwords\\MustChange", &rc), 1);
  EXPECT_EQ(rc, FR_OK);
  // A missing node reads as 0, and the code FR_NODE_NOT_FOUND is what tells it apart from a stored
  // 0.
  EXPECT_EQ(GetUserSettingInt("bob", "Live", "Torvane", "Nothing", &rc), 0);
  EXPECT_EQ(rc, FR_NODE_NOT_FOUND);
  EXPECT_EQ(GetUserSettingInt("bob", "Live", "Torvane", "Passwords\\MustChange", nullptr), 1);

  struct Case {
    const char* must;
    const char* cannot;
    int mustValue;
    int cannotValue;
    bool both;
  };
  // Values come back unchanged, such as 2 and -1, and are not turned into flags. "x" reads as 0.
  // The combined check is true only in the rows where both values are nonzero.
  const Case cases[] = {{"1", "1", 1, 1, true}, {"0", "1", 0, 1, false}, {"2", "0", 2, 0, false},
                        {"1", "-1", 1, -1, true}, {"x", "1", 0, 1, false}};
  for (const Case& c : cases) {
    ASSERT_EQ(SetUserSetting(kUnboundedSettings, "carol", "Live", "Torvane", kMustChangePasswordSetting, c.must), FR_OK);
    ASSERT_EQ(SetUserSetting(kUnboundedSettings, "carol", "Live", "Torvane", kCannotChangePasswordSetting, c.cannot), FR_OK);
    EXPECT_EQ(UserMustChangePassword("carol"), c.mustValue) << c.must;
    EXPECT_EQ(UserCannotChangePassword("carol"), c.cannotValue) << c.cannot;
    EXPECT_EQ(UserMustAndCannotChangePassword("carol"), c.both) << c.must << "/" << c.cannot;
  }
  EXPECT_EQ(UserMustChangePassword("nobody"), 0);
  // Adbob has no Passwords nodes, so the combined check is false.
  EXPECT_FALSE(UserMustAndCannotChangePassword("adbob"));

  EXPECT_EQ(GetUserDefaultEnvironment("bob").value_or("<none>"), "Test");
  // An empty DefaultEnvironment text is returned as "". Only a missing node falls back to "Live".
  EXPECT_EQ(GetUserDefaultEnvironment("adbob").value_or("<none>"), "");    // present and empty
  EXPECT_EQ(GetUserDefaultEnvironment("carol").value_or("<none>"), "Live");  // missing
  EXPECT_FALSE(GetUserDefaultEnvironment("nobody").has_value());
  // Every save gives the user its login section again, empty.
  ASSERT_EQ(DeleteUserEnvSection("bob", "Live"), FR_OK);
  // Bob's DefaultEnvironment lived in Live\Torvane, so deleting Live lost it and the fallback name
  // is read.
  EXPECT_EQ(GetUserDefaultEnvironment("bob").value_or("<none>"), "Live");
}

TEST_F(UserSettingsTest, LiveSettingsThroughARecord) {
  int rc = -1;
  const UserStruct* bob = FindUser("bob");
  // The record's Live section is read directly, with the same path rules as GetUserSetting.
  EXPECT_EQ(GetUserLiveSetting(bob, "Torvane", "Passwords\\Old\\PW1", &rc).value_or("<none>"), "p1");
  EXPECT_EQ(rc, FR_OK);
  EXPECT_FALSE(GetUserLiveSetting(bob, "Torvane", "Nothing", &rc).has_value());
  EXPECT_EQ(rc, FR_NODE_NOT_FOUND);
  EXPECT_FALSE(GetUserLiveSetting(bob, "Torvane", "", &rc).has_value());
  EXPECT_EQ(rc, FR_INVALID_PARAMETER);
  EXPECT_FALSE(GetUserLiveSetting(nullptr, "Torvane", "X", &rc).has_value());
  EXPECT_EQ(rc, FR_INVALID_PARAMETER);
  EXPECT_FALSE(GetUserLiveSetting(bob, "Torvane", "X", nullptr).has_value());

  // A record without a settings link reads the empty text.
  UserStruct unlinked;
  unlinked.USERNAME = "bob";
  rc = -1;
  // A record with no USERDATA link reads "" with FR_OK, even though its name is bob. The record is
  // not looked up again by name.
  EXPECT_EQ(GetUserLiveSetting(&unlinked, "Torvane", "Passwords\\Old\\PW1", &rc).value_or("<none>"), "");
  EXPECT_EQ(rc, FR_OK);

  // PW2 is made under the existing Old node and saved, as the reload below shows.
  EXPECT_EQ(SetUserLiveSetting(kUnboundedSettings, bob, "Torvane", "Passwords\\Old\\PW2", "p2"), FR_OK);
  EXPECT_EQ(SetUserLiveSetting(kUnboundedSettings, FindUser("bob"), "", "X", "v"), FR_INVALID_PARAMETER);
  EXPECT_EQ(SetUserLiveSetting(kUnboundedSettings, FindUser("bob"), "Torvane", nullptr, "v"), FR_INVALID_PARAMETER);
  EXPECT_EQ(SetUserLiveSetting(kUnboundedSettings, nullptr, "Torvane", "X", "v"), FR_INVALID_PARAMETER);
  Reload();
  EXPECT_EQ(Read("bob", "Live", "Torvane", "Passwords\\Old\\PW2"), "p2");
}

// ---- The settings path buffer --------------------------------------------------------------

TEST(SettingsPathBuffer, AppendAndStrip) {
  // The buffer is shared across calls. Each append adds a backslash and the element, and each
  // strip removes the last element. Stripping an empty path leaves it empty.
  EXPECT_STREQ(ResetSettingsPath(), "");
  EXPECT_STREQ(AppendSettingsPath("Passwords"), "\\Passwords");
  EXPECT_STREQ(AppendSettingsPath("Old"), "\\Passwords\\Old");
  EXPECT_STREQ(StripSettingsPath(), "\\Passwords");
  EXPECT_STREQ(StripSettingsPath(), "");
  EXPECT_STREQ(StripSettingsPath(), "");
  const std::string fits(2046, 'a');  // backslash + 2046 + NUL = 2048
  // The buffer holds 2048 bytes with its NUL: one backslash plus 2046 bytes plus the NUL fills it
  // exactly.
  EXPECT_NE(AppendSettingsPath(fits.c_str()), nullptr);
  // Adding "\b" would need 2 more bytes, so the append fails.
  EXPECT_EQ(AppendSettingsPath("b"), nullptr);
  // The failed append left the full element in place: one strip removes it and brings the buffer
  // back to "".
  EXPECT_EQ(std::string(StripSettingsPath()), "");
  const std::string tooLong(2047, 'a');
  // On an empty buffer, 1 + 2047 + 1 = 2049 bytes would exceed the 2048, so this append fails too.
  EXPECT_EQ(AppendSettingsPath(tooLong.c_str()), nullptr);
  EXPECT_EQ(AppendSettingsPath(nullptr), nullptr);
  // The buffer is emptied so later users of the shared buffer start from "".
  ResetSettingsPath();
}

}  // namespace
