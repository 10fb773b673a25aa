// Tests of the handler conventions: argument reads, the reader of a declared
// message's arguments (the echo rule, the reads that go on after a failure,
// raw blocks) keeping the stream in step, the reply shapes byte for byte,
// the rights checks of the current logon slot, the time-stamp rule and the
// formatted text reply.
#include "requests/handler_conventions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "directory/users_files.h"
#include "requests/caller_fixture.h"
#include "support/slot_fixture.h"
#include "support/socket_pair.h"

namespace {

// Declarations of the reader's cases: a versioned block, one string, and two
// strings of which a failure of the first is acted on after the second.
constexpr MessageArguments kBlockArguments = Arguments("IPTest", {IntArg(), IntArg(), VersionedBlockArg()});
// A single string argument: read alone, an absent string is no failure, while a refused one gets a
// reply word of 1 and a broken read gets no reply.
constexpr MessageArguments kEchoArguments = Arguments("IPTest", {StringArg()});
// Two strings where a refusal of the first is reported only after the second has been read, and an
// absent first string (length word 0) ends the request with no reply; either way the second string
// is taken off the stream.
constexpr MessageArguments kReadsOnArguments =
    Arguments("IPTest", {StringArg().AbsentEnds().AfterTheRest(), StringArg().AbsentEnds()});

// Reads a versioned block through the reader: its code, the bytes in `block`.
int ReadBlock(int sock, std::vector<unsigned char>& block) {
  ArgumentValues a;
  const int rc = ReadArguments(sock, kBlockArguments, a);
  // The block is the third declared argument. It is copied out whatever rc is, so every refused or
  // broken read must leave it empty; the tests check this against a block that started non-empty.
  block = a.Block(2);
  return rc;
}

// Each test gets a session state rooted in its own temporary home and one socket pair: the test
// writes on pair.client and the code under test reads pair.server.
class HandlerConventionsTest : public ::testing::Test {
 protected:
  TempDir home;
  SocketPair pair;
  void SetUp() override {
    ResetSessionState(home);
    ASSERT_GE(pair.server, 0);
  }
  void TearDown() override {
    // The connection table and logon slots are cleared after each test, because MakeCurrentCaller
    // and MakeTestSlot fill them and the next test must not start with a current caller already
    // set.
    ResetConnectionTable();
    ResetLogonSlots();
  }
};

// ---- Reading arguments -----------------------------------------------------------------

TEST_F(HandlerConventionsTest, AbsentStringIsNoFailureAndTheNextArgumentFollows) {
  // Both 0 and 0xFFFFFFFF mean an absent string. The same pair is reused for the two cases, so
  // each one is checked by finding the sentinel straight after the length word.
  for (uint32_t lengthWord : {0u, 0xFFFFFFFFu}) {
    pair.SendWord(lengthWord);
    pair.SendSentinel();
    ArgumentValues a;
    // Absence yields FR_OK, no text and WIRE_OK, because kEchoArguments does not mark the string
    // AbsentEnds.
    EXPECT_EQ(ReadArguments(pair.server, kEchoArguments, a), FR_OK);
    EXPECT_FALSE(a.Text(0).has_value());
    EXPECT_EQ(a.Status(0), WIRE_OK);
    EXPECT_TRUE(pair.SentinelIsNext()) << "stream out of step";
  }
  EXPECT_EQ(pair.Pending(), "") << "an absent string is not answered";
}

TEST_F(HandlerConventionsTest, FailedStringReadUnderTheEchoRule) {
  // Makes bob a current plain caller at level 0, so the plain caller's length limit applies to
  // what is read next.
  ASSERT_NE(AddTestUser("bob", 0x20000001), nullptr);
  MakeCurrentCaller(CALLER_PLAIN, 0x20000001, "bob", 0);
  const uint32_t over = static_cast<uint32_t>(kMaxPlainCallerArgumentLength) + 1;
  // The writer runs on its own thread because a megabyte cannot be sent into the socket before
  // anything reads it; the send would block until ReadArguments drains the refused bytes.
  std::thread writer([&] {
    pair.Send(SocketPair::Word(over) + std::string(over, 'r'));
    pair.SendSentinel();
  });
  ArgumentValues a;
  EXPECT_EQ(ReadArguments(pair.server, kEchoArguments, a), FR_NO_MEMORY);
  writer.join();
  EXPECT_EQ(pair.Pending(), Words({1})) << "a refused string is answered 1";
  EXPECT_TRUE(pair.SentinelIsNext()) << "the refused string's bytes are dropped";

  // The second half announces 10 bytes, sends 3 and shuts the client's side, so the read meets end
  // of stream: FR_COMMS_ERROR with WIRE_COMMS_FAILURE, and no reply word.
  pair.Send(SocketPair::Word(10) + "abc");  // 10 bytes announced, 3 sent
  pair.EndClientSends();
  ArgumentValues broken;
  EXPECT_EQ(ReadArguments(pair.server, kEchoArguments, broken), FR_COMMS_ERROR);
  EXPECT_EQ(broken.Status(0), WIRE_COMMS_FAILURE);
  EXPECT_EQ(pair.Pending(), "") << "a broken read is not answered";
}

// A refused first argument whose failure waits for the rest: the second is
// read before the answer, and an absent first one ends the request unanswered
// once the second is read.
TEST_F(HandlerConventionsTest, AFailureActedOnAfterTheRestReadsTheRestFirst) {
  ASSERT_NE(AddTestUser("bob", 0x20000001), nullptr);
  MakeCurrentCaller(CALLER_PLAIN, 0x20000001, "bob", 0);
  const uint32_t over = static_cast<uint32_t>(kMaxPlainCallerArgumentLength) + 1;
  std::thread writer([&] {
    pair.Send(SocketPair::Word(over) + std::string(over, 'r'));
    pair.SendText("App");
    pair.SendSentinel();
  });
  ArgumentValues a;
  // The call fails with FR_NO_MEMORY, yet the next check finds Text(1) filled: the second string
  // was read before the refusal was acted on.
  EXPECT_EQ(ReadArguments(pair.server, kReadsOnArguments, a), FR_NO_MEMORY);
  writer.join();
  EXPECT_EQ(a.Text(1), std::optional<std::string>("App"));
  EXPECT_EQ(pair.Pending(), Words({1}));
  EXPECT_TRUE(pair.SentinelIsNext()) << "the second argument was left unread";

  SocketPair fresh;  // a stream of its own, whatever the first case left
  fresh.SendWord(0);
  fresh.SendText("App");
  fresh.SendSentinel();
  ArgumentValues absent;
  // A length word of 0 makes the first string absent, which AbsentEnds turns into
  // FR_INVALID_PARAMETER; AfterTheRest still consumes "App" first, so the sentinel comes next.
  EXPECT_EQ(ReadArguments(fresh.server, kReadsOnArguments, absent), FR_INVALID_PARAMETER);
  EXPECT_EQ(fresh.Pending(), "") << "an absent argument is not answered";
  EXPECT_TRUE(fresh.SentinelIsNext()) << "the second argument was left unread";
}

TEST_F(HandlerConventionsTest, IntegerRuleNeedsAllFourBytes) {
  // 0xFFFFFFFE read as a signed word is -2. Only two of the next word's four bytes arrive before
  // end of stream, so the unsigned read fails.
  pair.Send(SocketPair::Word(0xFFFFFFFE) + std::string("\x01\x02", 2));
  pair.EndClientSends();
  int32_t value = 0;
  EXPECT_TRUE(RecvArgInt(pair.server, &value));
  EXPECT_EQ(value, -2);
  uint32_t unsignedValue = 7;
  EXPECT_FALSE(RecvArgUInt(pair.server, &unsignedValue));
  // A failed unsigned read sets its output to 0 and does not leave the caller's 7 in place.
  EXPECT_EQ(unsignedValue, 0u);
}

TEST_F(HandlerConventionsTest, RawBlockTable) {
  constexpr int32_t kPlain = kMaxPlainCallerArgumentLength;
  struct Case {
    const char* id;
    CallerKind caller;
    int32_t version;
    int32_t size;
    int rc;
    bool kept;  // the block holds the bytes sent
  } cases[] = {
      {"whole block", CALLER_PLAIN, 1, 5, FR_OK, true},
      {"empty block", CALLER_PLAIN, 1, 0, FR_OK, true},
      {"wrong version drains", CALLER_PLAIN, 2, 5, FR_INVALID_VERSION, false},
      {"wrong version, negative size", CALLER_PLAIN, 2, -4, FR_INVALID_VERSION, false},
      {"negative size reads nothing", CALLER_PLAIN, 1, -1, FR_NO_MEMORY, false},
      // A caller without the administration bit sends at most 1 MiB; one
      // byte more is drained and refused, and the stream stays in step.
      {"a plain caller's largest block", CALLER_PLAIN, 1, kPlain, FR_OK, true},
      {"a plain caller's block one byte over", CALLER_PLAIN, 1, kPlain + 1, FR_NO_MEMORY, false},
      {"a guest's block one byte over", CALLER_GUEST, 1, kPlain + 1, FR_NO_MEMORY, false},
      {"an administrator's large block in pieces", CALLER_ADMIN, 1, 3 * kPlain / 2, FR_OK, true},
  };
  ASSERT_NE(AddTestUser("bob", 0x20000001), nullptr);
  for (const Case& c : cases) {
    MakeCurrentCaller(c.caller, 0x20000001, "bob", c.caller == CALLER_ADMIN ? 0x8000 : 0);
    if (c.caller == CALLER_GUEST) GetCurrentLogonSlot()->userUID = kGuestSlotUserUID;
    // A negative size sends no bytes, so a reader that tried to read them would hang or go out of
    // step. With version 1, -1 is refused as FR_NO_MEMORY; with version 2 the version check wins
    // and the result is FR_INVALID_VERSION.
    const std::string bytes(c.size > 0 ? static_cast<size_t>(c.size) : 0, 'x');
    std::thread writer([&] {
      // The size goes out as an unsigned word, so -1 travels as 0xFFFFFFFF and -4 as 0xFFFFFFFC.
      pair.Send(Words({static_cast<uint32_t>(c.version), static_cast<uint32_t>(c.size)}) + bytes);
      pair.SendSentinel();
    });
    // The block starts as "?" so that a reader which left it untouched fails both the kept and the
    // empty expectations.
    std::vector<unsigned char> block = {'?'};
    EXPECT_EQ(ReadBlock(pair.server, block), c.rc) << c.id;
    EXPECT_TRUE(std::string(block.begin(), block.end()) == (c.kept ? bytes : std::string())) << c.id;
    writer.join();  // every byte is queued before the sentinel is looked for
    EXPECT_TRUE(pair.SentinelIsNext()) << "stream out of step: " << c.id;
  }
}

// The same bound on string arguments, and an argument's own lower bound.
TEST_F(HandlerConventionsTest, StringArgumentsAreBoundedByTheCaller) {
  constexpr int32_t kPlain = kMaxPlainCallerArgumentLength;
  struct Case {
    const char* id;
    CallerKind caller;
    int32_t lengthWord;  // the text and its NUL
    int32_t ownBound;    // RecvArgStringWithin's bound; 0: RecvArgString
    WireStatus status;
  } cases[] = {
      {"a plain caller's largest string", CALLER_PLAIN, kPlain, 0, WIRE_OK},
      {"a plain caller's string one byte over", CALLER_PLAIN, kPlain + 1, 0, WIRE_NO_MEMORY},
      {"an administrator's string beyond it", CALLER_ADMIN, 2 * kPlain, 0, WIRE_OK},
      {"an own bound, met", CALLER_ADMIN, 32, 32, WIRE_OK},
      {"an own bound, one byte over, for an administrator too", CALLER_ADMIN, 33, 32, WIRE_NO_MEMORY},
      {"an own bound above the caller's", CALLER_PLAIN, kPlain + 1, 2 * kPlain, WIRE_NO_MEMORY},
  };
  ASSERT_NE(AddTestUser("bob", 0x20000001), nullptr);
  for (const Case& c : cases) {
    MakeCurrentCaller(c.caller, 0x20000001, "bob", c.caller == CALLER_ADMIN ? 0x8000 : 0);
    // The length word counts the closing NUL, so a word of kPlain carries kPlain - 1 letters and
    // then the NUL.
    const std::string text(static_cast<size_t>(c.lengthWord) - 1, 's');
    std::thread writer([&] {
      pair.Send(SocketPair::Word(static_cast<uint32_t>(c.lengthWord)) + text + std::string(1, '\0'));
      pair.SendSentinel();
    });
    // status starts as WIRE_COMMS_FAILURE so that a reader which never set it cannot pass a
    // WIRE_OK case.
    WireStatus status = WIRE_COMMS_FAILURE;
    const std::optional<std::string> got = c.ownBound == 0 ? RecvArgString(pair.server, &status)
                                                           : RecvArgStringWithin(pair.server, c.ownBound, &status);
    EXPECT_EQ(status, c.status) << c.id;
    EXPECT_EQ(got.has_value(), c.status == WIRE_OK) << c.id;
    if (got) {
      EXPECT_TRUE(*got == text) << c.id;
    }
    writer.join();
    EXPECT_TRUE(pair.SentinelIsNext()) << "stream out of step: " << c.id;
  }
}

TEST_F(HandlerConventionsTest, RawBlockAboveTheCeilingIsDrainedAndRefused) {
  // One byte above the wire ceiling, with no caller made current, is sent in 1 MiB pieces. The
  // last piece is the remainder (1 byte when the ceiling is a whole number of MiB), and every byte
  // must be drained before the sentinel.
  const int32_t size = kMaxWireStringLength + 1;
  std::thread writer([&] {
    pair.SendWord(1);
    pair.SendWord(static_cast<uint32_t>(size));
    std::string piece(1 << 20, 'z');
    int32_t left = size;
    while (left > 0) {
      size_t n = std::min<size_t>(piece.size(), static_cast<size_t>(left));
      pair.Send(piece.substr(0, n));
      left -= static_cast<int32_t>(n);
    }
    pair.SendSentinel();
  });
  std::vector<unsigned char> block;
  EXPECT_EQ(ReadBlock(pair.server, block), FR_NO_MEMORY);
  EXPECT_TRUE(block.empty());
  writer.join();
  EXPECT_TRUE(pair.SentinelIsNext()) << "stream out of step";
}

TEST_F(HandlerConventionsTest, ShortRawBlockIsACommunicationFailure) {
  // A version word of 1 and a size of 8, followed by only three bytes and end of stream: the block
  // read breaks, so nothing is kept and no reply is written.
  pair.Send(Words({1, 8}) + "abc");
  pair.EndClientSends();
  std::vector<unsigned char> block;
  EXPECT_EQ(ReadBlock(pair.server, block), FR_COMMS_ERROR);
  EXPECT_TRUE(block.empty());
  EXPECT_EQ(pair.Pending(), "") << "no reply after a short read";
}

// ---- Reply shapes ------------------------------------------------------------------------

TEST_F(HandlerConventionsTest, ReplyShapesByteForByte) {
  const std::vector<unsigned char> block = {'A', 'B', 'C'};
  // A status reply is one word. A text reply is 0, the length with its NUL, then the bytes with
  // the NUL; a null text is just 0, 0. A block reply is 0, the size, the bytes, and a versioned
  // block adds a word 1 before the size.
  EXPECT_TRUE(SendReplyStatus(pair.server, 49));
  EXPECT_EQ(pair.Pending(), Words({49}));
  EXPECT_TRUE(SendReplyText(pair.server, "hi"));
  EXPECT_EQ(pair.Pending(), Words({0, 3}) + std::string("hi\0", 3));
  EXPECT_TRUE(SendReplyText(pair.server, nullptr));
  EXPECT_EQ(pair.Pending(), Words({0, 0}));
  EXPECT_TRUE(SendReplyBlock(pair.server, block));
  EXPECT_EQ(pair.Pending(), Words({0, 3}) + "ABC");
  EXPECT_TRUE(SendReplyVersionedBlock(pair.server, block));
  EXPECT_EQ(pair.Pending(), Words({0, 1, 3}) + "ABC");
  // A list reply is 0, the slot clock's time, a word 1 and the count 3, then each block as its
  // size and bytes, so the empty block is a lone 0.
  EXPECT_TRUE(SendReplyBlockList(pair.server, {block, {}, {'Z'}}));
  EXPECT_EQ(pair.Pending(),
            Words({0, static_cast<uint32_t>(kSlotTestNow), 1, 3, 3}) + "ABC" + Words({0, 1}) + "Z");
  EXPECT_TRUE(SendReplyCount(pair.server, 12));
  EXPECT_EQ(pair.Pending(), Words({12}));
}

TEST_F(HandlerConventionsTest, LargeBlockReplyArrivesWhole) {
  // The pattern i*7 (wrapping at 256) makes reordered or repeated chunks show up as a mismatch,
  // where a block of one repeated byte would not.
  std::vector<unsigned char> block(200000);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<unsigned char>(i * 7);
  std::string got;
  // The reader drains the socket while the send runs, because 200000 bytes can exceed the socket
  // buffer. It stops after the 12 header bytes plus the block, or at end of stream or an error.
  std::thread reader([&] {
    const size_t want = 12 + block.size();
    char buf[65536];
    while (got.size() < want) {
      ssize_t n = recv(pair.client, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  });
  EXPECT_TRUE(SendReplyVersionedBlock(pair.server, block));
  reader.join();
  EXPECT_EQ(got, Words({0, 1, 200000}) + std::string(block.begin(), block.end()));
}

TEST_F(HandlerConventionsTest, FailedSendIsReported) {
  // With the peer closed, both reply senders must report failure rather than claim the words went
  // out.
  close(pair.client);
  pair.client = -1;
  EXPECT_FALSE(SendReplyStatus(pair.server, 0));
  EXPECT_FALSE(SendReplyText(pair.server, "x"));
}

// ---- Time stamps and formatted text ---------------------------------------------------------

TEST_F(HandlerConventionsTest, ClientCopyIsCurrentWhenNotOlder) {
  // The client copy is current when the stamp is at least the data time, compared as signed 32-bit
  // values: 0x80000000 reads as INT32_MIN, so -1 is current, and 0xFFFFFFFF reads as -1, so
  // 0x7FFFFFFF is current.
  struct Case {
    int32_t stamp;
    uint32_t dataTime;
    bool current;
  } cases[] = {
      {100, 100, true}, {101, 100, true}, {99, 100, false}, {0, 0, true},
      {-1, 0x80000000u, true},  // signed: the data time reads as a negative second
      {0x7FFFFFFF, 0xFFFFFFFFu, true}, {-5, 0, false},
  };
  for (const Case& c : cases) EXPECT_EQ(ClientCopyIsCurrent(c.stamp, c.dataTime), c.current) << c.stamp;
}

// ---- Rights of the caller ------------------------------------------------------------------

// bob holds an AllowConfiguration value per application of section Test;
// carol (bit 0x200) holds hers under Live; the guest account grants App.
const char kUserList[] =
    "<?xml version=\"1.0\"?>\n<USERLIST>\n"
    "<USER uid=\"00001001\" name=\"bob\"/>\n"
    "<USER uid=\"00001002\" name=\"carol\"/>\n"
    "<USER uid=\"EE6B2806\" name=\"guest\"/>\n"
    "</USERLIST>";

// The record opens Live and an empty Torvane but leaves Live open, so each caller's data must
// close </Live> itself; carol's data puts App inside Live before closing it.
std::string UserFile(const char* uid, const char* name, const std::string& data) {
  return std::string("<USER>\n<UID>") + uid + "</UID>\n<USERNAME>" + name +
         "</USERNAME>\n<ADUSER>0</ADUSER>\n<LEVEL>0</LEVEL>\n<USERDATA>\n"
         "<Live>\n<Torvane>\n</Torvane>\n" +
         data + "</USERDATA>\n</USER>\n";
}

// Writes a user list and three user files into the home and loads them, so the rights checks read
// real settings. Each test then makes one caller's slot current through Caller.
class RightsTest : public HandlerConventionsTest {
 protected:
  void SetUp() override {
    HandlerConventionsTest::SetUp();
    std::filesystem::create_directories(home.File("users"));
    WriteWholeFile(home.File("userlist.xml"), kUserList);
    WriteWholeFile(home.File("users/00001001.xml"),
                   UserFile("00001001", "bob",
                            "</Live>\n<Test>\n"
                            "<One><AllowConfiguration>1</AllowConfiguration></One>\n"
                            "<MinusOne><AllowConfiguration>-1</AllowConfiguration></MinusOne>\n"
                            "<PlusTwo><AllowConfiguration> +2</AllowConfiguration></PlusTwo>\n"
                            "<Zero><AllowConfiguration>0</AllowConfiguration></Zero>\n"
                            "<Word><AllowConfiguration>abc</AllowConfiguration></Word>\n"
                            "<Empty><AllowConfiguration></AllowConfiguration></Empty>\n"
                            "<Unset></Unset>\n"
                            "</Test>\n"));
    WriteWholeFile(home.File("users/00001002.xml"),
                   UserFile("00001002", "carol",
                            "<App><AllowConfiguration>1</AllowConfiguration></App>\n</Live>\n"
                            "<Test>\n<App><AllowConfiguration>0</AllowConfiguration></App>\n</Test>\n"));
    WriteWholeFile(home.File("users/EE6B2806.xml"),
                   UserFile("EE6B2806", "guest",
                            "</Live>\n<Test>\n<App><AllowConfiguration>1</AllowConfiguration></App>\n</Test>\n"));
    // A load returns 0 on success, and all three files must be read for the guest and carol cases
    // to mean anything.
    ASSERT_EQ(ReadUsersV2(home.path.c_str()), 0);
    ASSERT_EQ(GetUserCount(), 3);
  }
  // Makes the caller's slot for `name` with `level` and makes it current.
  LUS* Caller(const char* name, uint32_t level) {
    uint32_t uid = MakeTestSlot(name, 5);
    LUS* slot = FindLUSByLogonUID(uid);
    slot->USERLEVEL = level;
    SetCurrentLogonSlot(uid);
    return slot;
  }
};

// Bob's Test values show the rule: 1, -1 and " +2" grant, while 0, "abc", an empty value, no value
// or no application grant nothing. An empty or null name, or a section where bob has no setting
// such as Live\One, also grants nothing.
TEST_F(RightsTest, AllowConfigurationValues) {
  Caller("bob", 0);
  struct Case {
    const char* env;
    const char* app;
    int granted;
  } cases[] = {
      {"Test", "One", 1},  {"Test", "MinusOne", 1}, {"Test", "PlusTwo", 1}, {"Test", "Zero", 0},
      {"Test", "Word", 0}, {"Test", "Empty", 0},    {"Test", "Unset", 0},   {"Test", "Missing", 0},
      {"Live", "One", 0},  {"Test", "", 0},         {"", "One", 0},         {nullptr, "One", 0},
      {"Test", nullptr, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CurrentUserMayConfigure(c.env, c.app), c.granted)
        << (c.env ? c.env : "(null)") << "\\" << (c.app ? c.app : "(null)");
  }
  // Level 0 is not an administrator.
  EXPECT_EQ(IsCurrentUserAdmin(), 0);
}

TEST_F(RightsTest, LiveBitReadsLiveAndAdminNeedsNoSetting) {
  // With the Live bit, carol's rights come from her Live section whatever section is named:
  // Test\App and Other\App both grant through Live\App, and Test\Nope does not, because Live has
  // no Nope.
  Caller("carol", kUserLevelLiveConfig);
  EXPECT_EQ(CurrentUserMayConfigure("Test", "App"), 1) << "Test\\App says 0 but is not consulted";
  EXPECT_EQ(CurrentUserMayConfigure("Other", "App"), 1);
  EXPECT_EQ(CurrentUserMayConfigure("Test", "Nope"), 0);
  EXPECT_EQ(IsCurrentUserAdmin(), 0);

  // At administrator level, any section and application grant with no setting at all.
  Caller("carol", kUserLevelAdministrator);
  EXPECT_EQ(IsCurrentUserAdmin(), 1);
  EXPECT_EQ(CurrentUserMayConfigure("Anything", "Nope"), 1);
}

TEST_F(RightsTest, GuestSlotReadsTheGuestAccount) {
  // A slot marked GUEST with userUID kUIDGuest counts as a guest slot, and its rights are read
  // from the guest account's file rather than from the slot's name.
  LUS* slot = Caller("bob", 0);
  slot->USERNAME = "CORP\\visitor";
  slot->GUEST = 1;
  slot->userUID = kUIDGuest;
  EXPECT_TRUE(IsGuestSlot(slot));
  EXPECT_EQ(CurrentUserMayConfigure("Test", "App"), 1);
  EXPECT_EQ(CurrentUserMayConfigure("Test", "One"), 0) << "bob's own settings are not the guest's";
  // A plain slot for carol is not a guest slot, and a null slot is refused rather than
  // dereferenced.
  EXPECT_FALSE(IsGuestSlot(FindLUSByLogonUID(MakeTestSlot("carol", 6))));
  EXPECT_FALSE(IsGuestSlot(nullptr));
}

TEST_F(RightsTest, NoCurrentSlotRefusesEverything) {
  uint32_t uid = MakeTestSlot("bob", 5);
  FindLUSByLogonUID(uid)->USERLEVEL = kUserLevelAdministrator;
  SetCurrentLogonSlot(uid);
  EXPECT_EQ(IsCurrentUserAdmin(), 1);
  // Freeing the slot the current caller points at takes every right away, including administrator;
  // with no current slot at all (0), every check refuses as well.
  LogoffLUSSlot(0);  // the caller's slot is freed while the request runs
  EXPECT_EQ(IsCurrentUserAdmin(), 0);
  EXPECT_EQ(CurrentUserMayConfigure("Test", "One"), 0);
  SetCurrentLogonSlot(0);
  EXPECT_EQ(CurrentUserMayConfigure("Test", "One"), 0);
}

}  // namespace
