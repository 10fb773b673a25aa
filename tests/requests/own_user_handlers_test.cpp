// Tests of the own-user requests driven over a socketpair with real users
// files in a temporary home: the product table, the self-service rule on
// 6625, the guest rules, the legacy password change (and its refusal for
// users with a bcrypt text), defaults, details, the session ID lookups and
// the current environment.
#include "requests/own_user_handlers.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config_model.h"
#include "config/settings_api.h"
#include "directory/user_records.h"
#include "directory/user_settings.h"
#include "directory/users_files.h"
#include "foundation/crypto/password_hash.h"
#include "foundation/result_codes.h"
#include "foundation/wire/wire.h"
#include "sessions/connection_table.h"
#include "sessions/logon_slots.h"
#include "requests/request_fixture.h"
#include "requests/run_handler.h"
#include "support/slot_fixture.h"
#include "support/socket_pair.h"

namespace {

// Formats a value as eight uppercase hexadecimal digits, zero-padded, as the users files below
// hold legacy hashes; 0x1234 gives "00001234". The buffer has room for the eight digits and the
// NUL that snprintf always writes.
std::string Hex8(uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X", value);
  return text;
}

// A wire string as the client sends it and the handler replies it.
std::string Str(const std::string& text) { return SocketPair::Word(static_cast<uint32_t>(text.size() + 1)) + text + '\0'; }
// A length word of 0 and no text after it. This is the absent string, which differs from Str(""):
// that sends length 1 and a lone NUL. Several cases below expect different replies for the two.
const std::string kAbsent = SocketPair::Word(0);

using Handler = RequestHandler;

// A home with the default configuration (history depth 3) and these users:
//   alice  plain, legacy hash of "alice-old", "alice-older" in her history,
//          MustChange 1, subsections Live\Tessaly, Live\Invalid, Live\Brindle
//   bob    plain, a bcrypt text (legacy value 0), MustChange 1
//   boss   administrator, legacy hash
//   adam   an Active Directory user
//   carl   legacy hash, CannotChange 1
//   guest  the guest account, Live\Brindle
class OwnUserTest : public RequestFixture {
 protected:
  // SetUp makes the server end the handler's socket. Run writes arguments into the client end and
  // reads the replies back from it.
  SocketPair pair;
  // The record every handler is run with. LogOnCaller fills its logonUID and clientID, and tests
  // set logonUID to 0 to run a handler with no logon.
  ConnectionRecord conn;

  // Builds one user's XML file. It holds UID and USERNAME, then `main` as given (password, names,
  // ADUSER, LEVEL), then `userData` inside USERDATA, where the per-environment and per-subsection
  // settings live.
  static std::string UserFile(const std::string& uid, const std::string& name, const std::string& main,
                              const std::string& userData) {
    return "<USER>\n<UID>" + uid + "</UID>\n<USERNAME>" + name + "</USERNAME>\n" + main + "<USERDATA>\n" +
           userData + "</USERDATA>\n</USER>\n";
  }

  void SetUp() override {
    RequestFixture::SetUp();
    FreeUsersData();  // the fixture's records have no settings: these users come from their files
    // Every test runs with Live\Torvane's Settings\PWRules at r3. SetUp stops at this ASSERT if
    // the write fails.
    ASSERT_EQ(0, SetSettingString("Live", "Torvane", "Settings\\PWRules", "r3"));
    // The users directory must exist before each user's file is written into it.
    std::filesystem::create_directories(home.File("users"));
    struct Entry {
      const char* uid;
      const char* name;
      std::string main;
      std::string userData;
    };
    // The main part shared by alice, bob, carl and guest: not a directory user, level 0.
    const std::string plain = "<ADUSER>0</ADUSER>\n<LEVEL>0</LEVEL>\n";
    const Entry users[] = {
        {"00001001", "alice",
         "<PASSWORD>" + Hex8(GetPasswordCRC("alice-old")) + "</PASSWORD>\n<FORENAME>Alice</FORENAME>\n"
             "<SURNAME>Archer</SURNAME>\n" + plain,
         "<Live>\n<Torvane>\n<Passwords>\n<MustChange>1</MustChange>\n<Old>\n<PW1>" +
             Hex8(GetPasswordCRC("alice-older")) + "</PW1>\n</Old>\n</Passwords>\n"
             "<DefaultLanguage>en</DefaultLanguage>\n</Torvane>\n<Tessaly></Tessaly>\n<Invalid></Invalid>\n"
             "<Brindle></Brindle>\n</Live>\n<Test>\n<Torvane>\n<DefaultLanguage>fr</DefaultLanguage>\n"
             "</Torvane>\n<App>\n<Deep>\n<Leaf>v</Leaf>\n</Deep>\n</App>\n</Test>\n<Bare>\n<Torvane></Torvane>\n"
             "</Bare>\n"},
        {"00001002", "bob", "<PASSWORDV2>$2a$04$abcdefghijklmnopqrstuu5MDWd1g8S3hVVk6C9dcZ8.QXPSkq0iK</PASSWORDV2>\n" + plain,
         "<Live>\n<Torvane>\n<Passwords>\n<MustChange>1</MustChange>\n</Passwords>\n</Torvane>\n</Live>\n"},
        {"00001003", "boss",
         "<PASSWORD>" + Hex8(GetPasswordCRC("boss-pw")) + "</PASSWORD>\n<ADUSER>0</ADUSER>\n<LEVEL>32768</LEVEL>\n",
         "<Live>\n<Torvane>\n<Passwords>\n<MustChange>1</MustChange>\n</Passwords>\n</Torvane>\n<Brindle></Brindle>\n"
         "</Live>\n"},
        {"00001004", "adam", "<ADUSER>1</ADUSER>\n<LEVEL>0</LEVEL>\n", "<Live>\n<Torvane></Torvane>\n</Live>\n"},
        {"00001005", "carl", "<PASSWORD>" + Hex8(GetPasswordCRC("carl-pw")) + "</PASSWORD>\n" + plain,
         "<Live>\n<Torvane>\n<Passwords>\n<CannotChange>1</CannotChange>\n</Passwords>\n</Torvane>\n</Live>\n"},
        {"EE6B2806", "guest", plain, "<Live>\n<Torvane></Torvane>\n<Brindle></Brindle>\n</Live>\n"},
    };
    // userlist.xml names each user by UID and name, and each user's own file is users/<uid>.xml.
    // The list and the files therefore agree on every UID.
    std::string list = "<?xml version=\"1.0\"?>\n<USERLIST>\n";
    for (const Entry& u : users) {
      list += std::string("<USER uid=\"") + u.uid + "\" name=\"" + u.name + "\"/>\n";
      WriteWholeFile(home.File(std::string("users/") + u.uid + ".xml"), UserFile(u.uid, u.name, u.main, u.userData));
    }
    WriteWholeFile(home.File("userlist.xml"), list + "</USERLIST>");
    // Loads the list and the six files from the home. The count confirms every entry became a
    // record before any test runs.
    ASSERT_EQ(ReadUsersV2(home.path.c_str()), 0);
    ASSERT_EQ(GetUserCount(), 6);
    // Handlers read their arguments from, and reply on, the server end of the pair.
    conn.socket = pair.server;
  }
  void TearDown() override {
    // Clears the current logon slot that LogOnCaller set, before the fixture's own teardown runs.
    SetCurrentLogonSlot(0);
    RequestFixture::TearDown();
  }

  // Logs `name` on with `clientID` (its record's level and UID in the slot)
  // as the connection's logon and the current logon slot; gives the slot.
  LUS* LogOnCaller(const char* name, int32_t clientID = 0x0100) {
    // MakeTestSlot gives 0 when no slot was made. The EXPECT records that, and the null check
    // below stops before a missing slot is used.
    uint32_t logonUID = MakeTestSlot(name, clientID);
    EXPECT_NE(logonUID, 0u) << name;
    LUS* slot = FindLUSByLogonUID(logonUID);
    if (slot == nullptr) return nullptr;
    // Copies the record's LEVEL into the slot, so a handler that checks the slot sees boss as an
    // administrator and everyone else at level 0.
    slot->USERLEVEL = FindUser(name)->LEVEL;
    conn.logonUID = logonUID;
    conn.clientID = clientID;
    // The logon is made both the connection's and the current slot. Some handlers go by conn, and
    // IPSetCurEnv below goes by the current slot.
    SetCurrentLogonSlot(logonUID);
    return slot;
  }

  // Sends the arguments, runs the handler, gives what it replied; checks
  // that the handler read exactly its arguments.
  std::string Run(Handler handler, const std::string& args) {
    // A sentinel word follows the arguments. If the handler reads fewer or more bytes than its
    // arguments, the next word is not the sentinel and the check fails. Pending gives every byte
    // the handler wrote back.
    pair.Send(args);
    pair.SendSentinel();
    RunHandler(handler, &conn);
    EXPECT_TRUE(pair.SentinelIsNext()) << "the handler left the stream out of step";
    return pair.Pending();
  }

  static std::string Setting(const char* user, const char* section, const char* sub, const char* path) {
    int rc = -1;
    std::optional<std::string> value = GetUserSetting(user, section, sub, path, &rc);
    return rc == FR_OK ? value.value_or("<none>") : "<code " + std::to_string(rc) + ">";
  }
};

// ---- Per-product fields ----

TEST_F(OwnUserTest, ProductTableSelectsTheSubsection) {
  // Only bits 8-15 choose the product. 0 and 0x00FF both have byte 0 there and give Invalid, and
  // 0x12340601 has byte 6 like 0x0600. 0x0700 and -1 have no name at all.
  EXPECT_STREQ(GetClientProductName(0), "Invalid");
  EXPECT_STREQ(GetClientProductName(0x00FF), "Invalid");
  EXPECT_STREQ(GetClientProductName(0x0300), "Quillet");
  EXPECT_STREQ(GetClientProductName(0x12340601), "Tessaly");  // bits 8-15 only
  EXPECT_EQ(GetClientProductName(0x0700), nullptr);
  EXPECT_EQ(GetClientProductName(-1), nullptr);
  struct Case {
    int32_t clientID;
    int32_t code;
    const char* subsection;
  };
  // 0x0042 also has byte 0 in bits 8-15, so it writes to Invalid. 0x0300 has a name (Quillet), yet
  // its set is expected to be refused with 18 just like 0x0700, so neither is read back.
  const Case cases[] = {{0x0100, 0, "Torvane"}, {0x0600, 0, "Tessaly"}, {0x0042, 0, "Invalid"}, {0x0700, 18, nullptr},
                        {0x0300, 18, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clientID);
    // alice is logged on again for each case with that case's client ID, because the subsection
    // comes from the connection's client ID.
    LogOnCaller("alice", c.clientID);
    EXPECT_EQ(Run(IPSetCurUserField, Str("Colour") + Str("red")), Words({static_cast<uint32_t>(c.code)}));
    if (c.subsection) {
      // Reading alice's own Live setting under the case's subsection shows where the set wrote.
      // The get then replies it through the same product.
      EXPECT_EQ(Setting("alice", "Live", c.subsection, "Colour"), "red");
      EXPECT_EQ(Run(IPGetCurUserField, Str("Colour")), Words({0}) + Str("red"));
    }
  }
}

TEST_F(OwnUserTest, SetCurUserFieldRules) {
  // The hash text alice's Passwords\Old\PW1 holds. The "history" case expects it unchanged after
  // its refused overwrite.
  const std::string history = Hex8(GetPasswordCRC("alice-older"));
  struct Case {
    const char* id;
    const char* caller;
    int32_t clientID;
    std::string args;
    uint32_t reply;
    const char* section;  // the setting then read back from the caller
    const char* sub;
    const char* path;
    const char* value;
  };
  // Cases: guest is refused whatever the product and field. Fields that are the user's own rights
  // or password state (AllowConfiguration in any letter case, Passwords\...) are refused for alice
  // but written for boss, the administrator. A refused write leaves the setting missing (code 19)
  // or at its old value. An empty, absent or digit-led field name gives 2. An absent value stores
  // an empty text.
  const Case cases[] = {
      {"guest refused for any product", "guest", 0x0200, Str("Colour") + Str("blue"), 49, "Live", "Brindle", "Colour",
       "<code 19>"},
      {"guest refused its default environment", "guest", 0x0100, Str("DefaultEnvironment") + Str("Test"), 49, "Live",
       "Torvane", "DefaultEnvironment", "<code 19>"},
      {"absent value leaves no text", "alice", 0x0200, Str("Colour") + kAbsent, 0, "Live", "Brindle", "Colour", ""},
      {"empty field", "alice", 0x0100, Str("") + Str("x"), 2, nullptr, nullptr, nullptr, nullptr},
      {"absent field", "alice", 0x0100, kAbsent + Str("x"), 2, nullptr, nullptr, nullptr, nullptr},
      {"own right", "alice", 0x0200, Str("AllowConfiguration") + Str("1"), 49, "Live", "Brindle",
       "AllowConfiguration", "<code 19>"},
      {"own right any case", "alice", 0x0200, Str("allowCONFIGURATION") + Str("1"), 49, "Live", "Brindle",
       "allowconfiguration", "<code 19>"},
      {"must change", "alice", 0x0100, Str("Passwords\\MustChange") + Str("0"), 49, "Live", "Torvane",
       "Passwords\\MustChange", "1"},
      {"history", "alice", 0x0100, Str("passwords\\Old\\PW1") + Str("0"), 49, "Live", "Torvane",
       "Passwords\\Old\\PW1", history.c_str()},
      {"guest's right", "guest", 0x0200, Str("AllowConfiguration") + Str("1"), 49, "Live", "Brindle",
       "AllowConfiguration", "<code 19>"},
      {"administrator's right", "boss", 0x0200, Str("AllowConfiguration") + Str("1"), 0, "Live", "Brindle",
       "AllowConfiguration", "1"},
      {"administrator's password state", "boss", 0x0100, Str("Passwords\\MustChange") + Str("0"), 0, "Live",
       "Torvane", "Passwords\\MustChange", "0"},
      {"name that is no XML name", "alice", 0x0100, Str("1bad") + Str("x"), 2, nullptr, nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    LUS* slot = LogOnCaller(c.caller, c.clientID);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(Run(IPSetCurUserField, c.args), Words({c.reply}));
    if (c.section) {
      // The read-back goes to the guest record when the slot holds the guest UID, else to the
      // caller's own record.
      const char* owner = slot->userUID == kUIDGuest ? "guest" : c.caller;
      EXPECT_EQ(Setting(owner, c.section, c.sub, c.path), c.value);
    }
  }
}

TEST_F(OwnUserTest, SetCurUserFieldWithoutRecordOrReads) {
  LUS* slot = LogOnCaller("alice", 0x0100);
  // The slot's USERNAME names no record. Both set and get then reply 6, which shows the handlers
  // find the record by the slot's name.
  slot->USERNAME = "nobody";
  EXPECT_EQ(Run(IPSetCurUserField, Str("Colour") + Str("red")), Words({6}));
  EXPECT_EQ(Run(IPGetCurUserField, Str("Colour")), Words({6}));
  // A broken read of either string: no reply.
  LogOnCaller("alice", 0x0100);
  // The value's length word says 10 but only three bytes follow, and closing the client's sending
  // side makes the read come up short. The handler then replies nothing and the setting stays
  // missing.
  pair.Send(Str("Colour") + SocketPair::Word(10) + "abc");
  pair.EndClientSends();
  RunHandler(IPSetCurUserField, &conn);
  EXPECT_EQ(pair.Pending(), "");
  EXPECT_EQ(Setting("alice", "Live", "Torvane", "Colour"), "<code 19>");
}

TEST_F(OwnUserTest, SetCurUserFieldValueTooLargeChangesNothing) {
  LogOnCaller("alice", 0x0100);
  // Gives Colour a known value, so the test can show the oversized set leaves it as it was.
  ASSERT_EQ(Run(IPSetCurUserField, Str("Colour") + Str("red")), Words({0}));
  // One byte past kMaxWireStringLength is announced and then actually sent, followed by the
  // sentinel. The sentinel check shows the handler consumes the whole announced text, even though
  // it replies 1.
  const int32_t over = kMaxWireStringLength + 1;
  std::string bytes = Str("Colour") + SocketPair::Word(static_cast<uint32_t>(over));
  bytes.resize(bytes.size() + static_cast<size_t>(over), 'z');
  bytes += SocketPair::Word(SocketPair::kSentinel);
  // The bytes are written from another thread because the announced text can be more than the
  // socket holds while nothing reads it. The handler reads it on this thread, and join waits for
  // the writer.
  std::thread writer([&] { SendAll(pair.client, bytes.data(), static_cast<int>(bytes.size()), 0); });
  RunHandler(IPSetCurUserField, &conn);
  writer.join();
  EXPECT_TRUE(pair.SentinelIsNext());
  EXPECT_EQ(pair.Pending(), Words({1}));
  EXPECT_EQ(Setting("alice", "Live", "Torvane", "Colour"), "red");
}

TEST_F(OwnUserTest, GetCurUserFieldAndFieldEx) {
  LogOnCaller("alice", 0x0100);
  // With client ID 0x0100 the lookup is in Live\Torvane. A missing field gives 19, an empty name
  // 2, and DefaultLanguage gives 0 and "en" from alice's file.
  EXPECT_EQ(Run(IPGetCurUserField, Str("Missing")), Words({19}));
  EXPECT_EQ(Run(IPGetCurUserField, Str("")), Words({2}));
  EXPECT_EQ(Run(IPGetCurUserField, Str("DefaultLanguage")), Words({0}) + Str("en"));
  // Client ID 0x0700 has no product, so even a field that exists gives 18.
  LogOnCaller("alice", 0x0700);
  EXPECT_EQ(Run(IPGetCurUserField, Str("DefaultLanguage")), Words({18}));
  // With logonUID 0 on the connection the reply is 29, although a slot is still current.
  conn.logonUID = 0;
  EXPECT_EQ(Run(IPGetCurUserField, Str("DefaultLanguage")), Words({29}));

  LogOnCaller("alice", 0x0100);
  struct Case {
    std::string args;
    std::string reply;
  };
  // The Ex form takes environment, subsection and path instead of using the caller's product.
  // Expected replies: an unknown subsection 18, an unknown environment 17, an absent environment
  // or an empty path 2, a missing leaf 19.
  const Case cases[] = {
      {Str("Test") + Str("App") + Str("Deep\\Leaf"), Words({0}) + Str("v")},
      {Str("Test") + Str("App") + Str("Deep\\None"), Words({19})},
      {Str("Test") + Str("Nope") + Str("Deep"), Words({18})},
      {Str("Nope") + Str("App") + Str("Deep"), Words({17})},
      {kAbsent + Str("App") + Str("Deep"), Words({2})},
      {Str("Test") + Str("App") + Str(""), Words({2})},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(IPGetCurUserFieldEx, c.args), c.reply);
}

// ---- Details ----

TEST_F(OwnUserTest, Details) {
  // The slot is edited, not the record: SURNAME is removed and GUEST is set. The replies show
  // details come from the slot.
  LUS* slot = LogOnCaller("alice");
  slot->SURNAME.reset();
  slot->GUEST = 1;
  struct Case {
    int32_t wanted;
    std::string reply;
  };
  // wanted is a bit mask, and the reply holds the selected items in order: bit 0 USERNAME, bit 1
  // FORENAME, bit 2 SURNAME, bit 3 the GUEST word. So 5 gives name and an absent surname, and 0
  // gives only the code. 16 has a bit above the four and is refused with 2, but -14 is accepted:
  // its low four bits are 0010, giving FORENAME only.
  const Case cases[] = {
      {5, Words({0}) + Str("alice") + kAbsent},
      {15, Words({0}) + Str("alice") + Str("Alice") + kAbsent + Words({1})},
      {0, Words({0})},
      {16, Words({2})},
      {-14, Words({0}) + Str("Alice")},  // the four low bits of a negative mask
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wanted);
    EXPECT_EQ(Run(IPGetCurUserDetails, SocketPair::Word(static_cast<uint32_t>(c.wanted))), c.reply);
  }
  // No logon on the connection gives 29.
  conn.logonUID = 0;
  EXPECT_EQ(Run(IPGetCurUserDetails, SocketPair::Word(1)), Words({29}));
}

// ---- The legacy password ----

TEST_F(OwnUserTest, SetCurUserPassword) {
  const uint32_t aliceOld = GetPasswordCRC("alice-old");
  const uint32_t aliceNew = GetPasswordCRC("alice-new");
  struct Case {
    const char* id;
    const char* caller;
    uint32_t oldPW;
    uint32_t newPW;
    uint32_t reply;
  };
  // Old and new are legacy hash words. The cases share state and run in order, so "changed" comes
  // last and every refusal before it sees alice's old hash. bob's legacy value is 0 beside his
  // bcrypt text, yet sending 0 as the old value is still expected to give 32.
  const Case cases[] = {
      {"guest", "guest", 0, 1, 2},
      {"wrong old", "alice", aliceOld + 1, aliceNew, 32},
      {"directory user", "adam", 0, aliceNew, 36},
      {"cannot change", "carl", GetPasswordCRC("carl-pw"), aliceNew, 49},
      {"in the history", "alice", aliceOld, GetPasswordCRC("alice-older"), 52},
      {"bcrypt user with old value 0", "bob", 0, aliceNew, 32},
      {"changed", "alice", aliceOld, aliceNew, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    LogOnCaller(c.caller);
    EXPECT_EQ(Run(IPSetCurUserPassword, Words({c.oldPW, c.newPW})), Words({c.reply}));
  }
  // bob's refused change left everything as it was: MustChange still 1, no Date written, and the
  // legacy word still 0.
  EXPECT_EQ(Setting("bob", "Live", "Torvane", "Passwords\\MustChange"), "1");
  EXPECT_EQ(Setting("bob", "Live", "Torvane", "Passwords\\Date"), "<code 19>");
  EXPECT_EQ(FindUser("bob")->PASSWORD, 0u);
  // alice's accepted change set the record's hash, cleared MustChange to 0, and put the new hash
  // in PW1 of her history.
  EXPECT_EQ(FindUser("alice")->PASSWORD, aliceNew);
  EXPECT_EQ(Setting("alice", "Live", "Torvane", "Passwords\\MustChange"), "0");
  EXPECT_EQ(Setting("alice", "Live", "Torvane", "Passwords\\Old\\PW1"), Hex8(aliceNew));
  // Saved: the user's file holds the new hash.
  EXPECT_NE(ReadWholeFile(home.File("users/00001001.xml")).find(Hex8(aliceNew)), std::string::npos);
}

// ---- Defaults ----

TEST_F(OwnUserTest, DefaultEnvironment) {
  LogOnCaller("alice");
  // Before any set, and after setting an empty name, the get replies Live.
  EXPECT_EQ(Run(IPGetCurUserDefaultEnv, ""), Words({0}) + Str("Live"));
  EXPECT_EQ(Run(IPSetCurUserDefaultEnv, Str("")), Words({0}));
  EXPECT_EQ(Run(IPGetCurUserDefaultEnv, ""), Words({0}) + Str("Live"));
  EXPECT_EQ(Run(IPSetCurUserDefaultEnv, Str("Nowhere")), Words({0}));  // not looked up
  EXPECT_EQ(Run(IPGetCurUserDefaultEnv, ""), Words({0}) + Str("Nowhere"));
  // guest's set is expected to give 49, and its get still replies Live.
  LogOnCaller("guest");
  EXPECT_EQ(Run(IPSetCurUserDefaultEnv, Str("Test")), Words({49}));
  EXPECT_EQ(Run(IPGetCurUserDefaultEnv, ""), Words({0}) + Str("Live"));
  // No logon on the connection gives 29.
  conn.logonUID = 0;
  EXPECT_EQ(Run(IPGetCurUserDefaultEnv, ""), Words({29}));
}

TEST_F(OwnUserTest, DefaultLanguage) {
  LogOnCaller("alice");
  struct Case {
    std::string env;
    std::string reply;
  };
  // Test's Torvane has "fr". Bare's Torvane exists, and an environment that doesn't exist or an
  // absent one falls back to Live's "en".
  const Case reads[] = {
      {Str("Test"), Words({0}) + Str("fr")},
      {Str("Bare"), Words({0}) + Str("en")},     // no DefaultLanguage there: Live's
      {Str("Nowhere"), Words({0}) + Str("en")},  // the second code replaces the first
      {kAbsent, Words({0}) + Str("en")},
  };
  for (const Case& c : reads) EXPECT_EQ(Run(IPGetCurUserDefaultLang, c.env), c.reply);
  // bob has no DefaultLanguage in any environment. The reply is 0 with an empty text, not an error
  // code.
  LogOnCaller("bob");
  EXPECT_EQ(Run(IPGetCurUserDefaultLang, Str("Test")), Words({0}) + Str(""));

  LogOnCaller("alice");
  // The set writes under the named environment's Torvane, and an empty name writes under Live.
  // Unlike IPSetCurUserDefaultEnv, an unknown environment is refused with 17. guest is refused
  // with 49 and nothing is written.
  EXPECT_EQ(Run(IPSetCurUserDefaultLang, Str("Bare") + Str("de")), Words({0}));
  EXPECT_EQ(Setting("alice", "Bare", "Torvane", "DefaultLanguage"), "de");
  EXPECT_EQ(Run(IPSetCurUserDefaultLang, Str("") + Str("it")), Words({0}));
  EXPECT_EQ(Setting("alice", "Live", "Torvane", "DefaultLanguage"), "it");
  EXPECT_EQ(Run(IPSetCurUserDefaultLang, Str("Nowhere") + Str("it")), Words({17}));
  LogOnCaller("guest");
  EXPECT_EQ(Run(IPSetCurUserDefaultLang, kAbsent + Str("it")), Words({49}));
  EXPECT_EQ(Setting("guest", "Live", "Torvane", "DefaultLanguage"), "<code 19>");
}

// ---- Session IDs and the current environment ----

TEST_F(OwnUserTest, SessionIDLookups) {
  LUS* slot = LogOnCaller("alice");
  slot->SID = 0x0D0C0B0A;  // wire bytes 0A 0B 0C 0D
  slot->ENVNAME = "Test";
  struct Case {
    std::optional<std::string> text;
    std::string nameReply;
    std::string envReply;
  };
  // The SID text is eight hexadecimal digits in any letter case, in wire byte order. A wrong ID,
  // or 00000000, gives 6 from both lookups. Seven digits, a non-hex digit or an absent text give 2
  // from the name lookup but 6 from the environment lookup.
  const Case cases[] = {
      {"0a0B0c0D", Words({0}) + Str("alice"), Words({0}) + Str("Test")},
      {"0A0B0C0E", Words({6}), Words({6})},
      {"0A0B0C0", Words({2}), Words({6})},
      {"0A0B0C0G", Words({2}), Words({6})},
      {"00000000", Words({6}), Words({6})},
      {std::nullopt, Words({2}), Words({6})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.value_or("(absent)"));
    const std::string arg = c.text ? Str(*c.text) : kAbsent;
    pair.Send(arg);
    pair.SendSentinel();
    // These two handlers get only the socket, with no connection record, so the lookup goes by the
    // SID alone.
    RunHandler(IPGetUserNameForSID, pair.server);
    EXPECT_TRUE(pair.SentinelIsNext());
    EXPECT_EQ(pair.Pending(), c.nameReply);
    pair.Send(arg);
    pair.SendSentinel();
    RunHandler(IPGetSIDEnv, pair.server);
    EXPECT_TRUE(pair.SentinelIsNext());
    EXPECT_EQ(pair.Pending(), c.envReply);
  }
  // With ENVNAME cleared, the environment lookup replies 0 and a zero word, the absent string. No
  // sentinel is sent here, so the stream position isn't checked.
  slot->ENVNAME.reset();
  pair.Send(Str("0A0B0C0D"));
  RunHandler(IPGetSIDEnv, pair.server);
  EXPECT_EQ(pair.Pending(), Words({0, 0}));
}

TEST_F(OwnUserTest, SetCurEnv) {
  LUS* slot = LogOnCaller("alice");
  // The name isn't checked against the configuration. Any name is stored on the slot as given.
  EXPECT_EQ(Run(IPSetCurEnv, Str("NoSuchEnvironment")), Words({0}));
  EXPECT_EQ(slot->ENVNAME, "NoSuchEnvironment");
  // Valid UTF-8 is accepted. A truncated UTF-8 sequence, a tab, a newline or DEL gives 2 and
  // leaves the stored name as it was.
  EXPECT_EQ(Run(IPSetCurEnv, Str("Caf\xC3\xA9")), Words({0}));
  EXPECT_EQ(slot->ENVNAME, "Caf\xC3\xA9");
  for (const char* bad : {"Bad\xC3", "tab\there", "line\nfeed", "del\x7F"}) {
    EXPECT_EQ(Run(IPSetCurEnv, Str(bad)), Words({2})) << bad;
    EXPECT_EQ(slot->ENVNAME, "Caf\xC3\xA9");
  }
  // An absent string clears ENVNAME.
  EXPECT_EQ(Run(IPSetCurEnv, kAbsent), Words({0}));
  EXPECT_EQ(slot->ENVNAME, std::nullopt);
  // conn still holds the logon, but with no current slot the handler replies 6, so it goes by the
  // current logon slot.
  SetCurrentLogonSlot(0);
  EXPECT_EQ(Run(IPSetCurEnv, Str("Live")), Words({6}));
}

}  // namespace
