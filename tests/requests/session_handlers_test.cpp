// Tests of the logoff and session administration handlers driven over a
// socketpair: what each reads, what it replies (or that it replies nothing),
// the administration bit, and what is left of the slots and connections.
#include "requests/session_handlers.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/result_codes.h"
#include "requests/handler_conventions.h"
#include "requests/run_handler.h"
#include "support/slot_fixture.h"
#include "support/socket_pair.h"

namespace {

// Each test starts with the user "admin" registered and the pair's server end appended as the only
// connection, which conn points at.
class SessionHandlersTest : public SlotTest {
 protected:
  SocketPair pair;
  ConnectionRecord* conn = nullptr;  // the caller's entry; re-found after removals
  // Pairs made by OtherConnection; the fixture owns them and deletes them in TearDown, after the
  // base class's teardown has run.
  std::vector<SocketPair*> others;

  void SetUp() override {
    SlotTest::SetUp();
    AddTestUser("admin", 0x1002, kUserLevelAdministrator);
    // The caller must land at index 0, because conn is then taken by that index.
    ASSERT_EQ(AppendConnection(pair.server, "::1"), 0);
    conn = GetConnectionByIndex(0);
  }
  void TearDown() override {
    SlotTest::TearDown();
    for (SocketPair* p : others) delete p;
  }
  // Logs the caller on as `name` with client ID `cid` and makes its slot current.
  uint32_t LogOnCaller(const char* name, int32_t cid) {
    // Ties conn to the new slot in each way the handlers can look it up: the connection's logon
    // UID and client ID, and the current logon slot. lastUsed is set to the test clock's now.
    uint32_t uid = MakeTestSlot(name, cid);
    conn->logonUID = uid;
    conn->clientID = cid;
    conn->lastUsed = static_cast<uint32_t>(kSlotTestNow);
    SetCurrentLogonSlot(uid);
    return uid;
  }
  // After a handler closed connections: their server ends are no longer ours
  // to close (the numbers may be handed out again at once).
  void ForgetClosedConnections() {
    for (SocketPair* p : others) {
      // Only pairs whose socket has left the table are forgotten; a connection still listed keeps
      // its descriptor for TearDown to close.
      if (p->server >= 0 && !FindConnectionBySocket(p->server)) p->server = -1;
    }
  }
  // Another open connection in the table with `lastUsed`.
  SocketPair* OtherConnection(uint32_t lastUsed, uint32_t logonUID = 0) {
    SocketPair* p = new SocketPair();
    others.push_back(p);
    int index = AppendConnection(p->server, "::1");
    GetConnectionByIndex(index)->lastUsed = lastUsed;
    // A logonUID of 0, the default, leaves the connection without a logon.
    GetConnectionByIndex(index)->logonUID = logonUID;
    return p;
  }
};

// ---- Logoffs ----------------------------------------------------------------------------------

TEST_F(SessionHandlersTest, LogoffEndsTheCallersClientSession) {
  // The caller holds client 5, and the slot has a second session for client 7. IPLogoff must drop
  // only client 5, clear conn's logon UID and send nothing.
  uint32_t uid = LogOnCaller("bob", 5);
  AddTestSession(uid, 7);
  EXPECT_EQ(RunHandler(IPLogoff, conn), FR_OK);
  EXPECT_EQ(SessionCIDs(FindLUSByLogonUID(uid)), "7");
  EXPECT_EQ(conn->logonUID, 0u);
  EXPECT_EQ(pair.Pending(), "");
  EXPECT_EQ(RunHandler(IPLogoff, conn), FR_OK) << "no logon: nothing to do";
  EXPECT_EQ(SessionCIDs(FindLUSByLogonUID(uid)), "7");
}

// The sessions are 5 (the caller's), 7 and 9. In the table, match -5 leaves only 5, match 7 ends
// just that session and leaves "9,5", and match 0 ends all three.
TEST_F(SessionHandlersTest, LogoffClientByMatchValue) {
  struct Case {
    int32_t match;
    const char* left;
  } cases[] = {{-5, "5"}, {7, "9,5"}, {0, "(none)"}};
  for (const Case& c : cases) {
    // The slots are reset each round so every case starts from the same three sessions, since the
    // previous case removed some.
    ResetLogonSlots();
    uint32_t uid = LogOnCaller("bob", 5);
    AddTestSession(uid, 7);
    AddTestSession(uid, 9);
    // The signed match goes out as its 32-bit word, so -5 travels as 0xFFFFFFFB.
    pair.SendWord(static_cast<uint32_t>(c.match));
    RunHandler(IPLogoffClient, conn);
    EXPECT_EQ(SessionCIDs(FindLUSByLogonUID(uid)), c.left) << c.match;
    EXPECT_EQ(conn->logonUID, uid) << "the connection keeps its logon UID";
  }
  // Closing the client's sending side makes the handler's word read fail at once.
  pair.EndClientSends();
  RunHandler(IPLogoffClient, conn);  // a failed read: logged, nothing done
  EXPECT_EQ(pair.Pending(), "");
}

TEST_F(SessionHandlersTest, LogoffOtherBySessionIDNeedsNoLogon) {
  uint32_t victim = MakeTestSlot("bob", 5);
  AddTestSession(victim, 6);
  // The slot's SID as hex text, in the form 6662 reads.
  const std::string sidText = FormatHexID(FindLUSByLogonUID(victim)->SID);
  // Only the full SID text ends the slot; the seven-character prefix and the other two texts match
  // nothing. The matching case comes last so the earlier ones still have a slot to miss.
  struct Case {
    std::string text;
    bool freed;
  } cases[] = {
      {sidText.substr(0, 7), false},
      {"00000000", false},
      {"ZZZZZZZZ", false},
      {sidText, true},
  };
  for (const Case& c : cases) {
    pair.SendText(c.text);
    RunHandler(IPLogoffOther, conn);  // conn never logged on: client ID 0 ends the whole slot
    EXPECT_EQ(FindLUSByLogonUID(victim) == nullptr, c.freed) << c.text;
  }
  pair.SendWord(0);  // an absent text
  RunHandler(IPLogoffOther, conn);
  EXPECT_EQ(pair.Pending(), "") << "6662 never replies";
}

TEST_F(SessionHandlersTest, LogoffOtherRemovesOnlyTheCallersClientSessions) {
  // The caller is bob with client 6, and the other slot is bob with client 5 plus a session for
  // client 6. Ending it by SID therefore removes client 6 there and keeps 5.
  uint32_t caller = LogOnCaller("bob", 6);
  uint32_t other = MakeTestSlot("bob", 5);
  AddTestSession(other, 6);
  pair.SendText(FormatHexID(FindLUSByLogonUID(other)->SID));
  RunHandler(IPLogoffOther, conn);
  EXPECT_EQ(SessionCIDs(FindLUSByLogonUID(other)), "5");
  EXPECT_EQ(SessionCIDs(FindLUSByLogonUID(caller)), "6") << "the caller's own logon is not touched";
}

// ---- Kicks -------------------------------------------------------------------------------------

TEST_F(SessionHandlersTest, KickUsersNeedsTheAdministrationBit) {
  // The caller is not an administrator. The handler still reads the list text, leaving the
  // sentinel next, then replies 49, and "other" survives.
  uint32_t caller = LogOnCaller("bob", 1);
  uint32_t other = MakeTestSlot("admin", 2);
  pair.SendText("0:0");
  pair.SendSentinel();
  EXPECT_EQ(RunHandler(IPKickUsers, conn), FR_PERMISSION_DENIED);
  EXPECT_EQ(pair.Pending(), Words({49}));
  EXPECT_NE(FindLUSByLogonUID(other), nullptr);
  EXPECT_TRUE(pair.SentinelIsNext()) << "the list was read before the refusal";

  FindLUSByLogonUID(caller)->USERLEVEL = kUserLevelAdministrator;
  // After the promotion, word 0 is an absent list and is answered with 2. A length of 1 carries
  // just the NUL, an empty list. A length of 4 counts "0:0" and its NUL. After all three cases
  // "other" is gone while the caller's slot stays, leaving one slot.
  struct Case {
    std::string request;  // the wire string as sent
    uint32_t reply;
  } cases[] = {
      {Words({0}), 2},                                  // absent list
      {Words({1}) + std::string(1, '\0'), 0},           // empty list
      {Words({4}) + std::string("0:0\0", 4), 0},
  };
  for (const Case& c : cases) {
    pair.Send(c.request);
    RunHandler(IPKickUsers, conn);
    EXPECT_EQ(pair.Pending(), Words({c.reply}));
  }
  EXPECT_EQ(FindLUSByLogonUID(other), nullptr);
  EXPECT_NE(FindLUSByLogonUID(caller), nullptr);
  EXPECT_EQ(GetLUSCount(), 1);
}

TEST_F(SessionHandlersTest, FailedKickListReadEndsWithoutReply) {
  LogOnCaller("admin", 1);
  // The length word promises 20 bytes but only "0:0" arrives before the send side closes. The read
  // fails with WIRE_COMMS_FAILURE, no reply is sent, and the single slot stays.
  pair.Send(Words({20}) + "0:0");
  pair.EndClientSends();
  EXPECT_EQ(RunHandler(IPKickUsers, conn), WIRE_COMMS_FAILURE);
  EXPECT_EQ(pair.Pending(), "");
  EXPECT_EQ(GetLUSCount(), 1);
}

// ---- Sanity check --------------------------------------------------------------------------------

TEST_F(SessionHandlersTest, SanityCheckByAdminsOnly) {
  uint32_t caller = LogOnCaller("bob", 1);
  // No connection refers to this second slot, while conn holds the caller's. Only the
  // administrator's run frees it, replying 0.
  uint32_t orphan = MakeTestSlot("bob", 2);
  // Here the handler gets the server socket rather than the connection record; RunHandler is
  // called both ways in these tests.
  EXPECT_EQ(RunHandler(IPSanityCheckTokens, pair.server), FR_PERMISSION_DENIED);
  EXPECT_EQ(pair.Pending(), Words({49}));
  EXPECT_NE(FindLUSByLogonUID(orphan), nullptr);
  FindLUSByLogonUID(caller)->USERLEVEL = kUserLevelAdministrator;
  EXPECT_EQ(RunHandler(IPSanityCheckTokens, pair.server), FR_OK);
  EXPECT_EQ(pair.Pending(), Words({0}));
  EXPECT_EQ(FindLUSByLogonUID(orphan), nullptr);
  EXPECT_NE(FindLUSByLogonUID(caller), nullptr);
}

// ---- Idle connections ------------------------------------------------------------------------------

TEST_F(SessionHandlersTest, CloseIdleConnectionsByAge) {
  // Under "M5" the connections idle 301 and 5000 seconds are closed and the one idle exactly 300
  // is kept. The requester stays despite its age, so four connections become two.
  const uint32_t now = static_cast<uint32_t>(kSlotTestNow);
  uint32_t caller = LogOnCaller("bob", 1);
  OtherConnection(now - 301);
  SocketPair* atCutoff = OtherConnection(now - 300);
  OtherConnection(now - 5000);
  conn->lastUsed = now - 100000;  // the requester is never closed, however old

  // The refused call still reads its text: after the second call, the sentinel is the next unread
  // thing.
  pair.SendText("M5");
  EXPECT_EQ(RunHandler(IPCloseIdleConnections, pair.server), FR_PERMISSION_DENIED);
  EXPECT_EQ(pair.Pending(), Words({49}));
  EXPECT_EQ(GetConnectionCount(), 4) << "nothing closed for a refused caller";

  FindLUSByLogonUID(caller)->USERLEVEL = kUserLevelAdministrator;
  pair.SendText("M5");
  pair.SendSentinel();
  EXPECT_EQ(RunHandler(IPCloseIdleConnections, pair.server), FR_OK);
  ForgetClosedConnections();
  EXPECT_EQ(pair.Pending(), Words({0}));
  EXPECT_EQ(GetConnectionCount(), 2);
  EXPECT_NE(FindConnectionBySocket(pair.server), nullptr);
  EXPECT_NE(FindConnectionBySocket(atCutoff->server), nullptr);
  EXPECT_TRUE(pair.SentinelIsNext());

  // X1 and an absent text both mean one day.
  OtherConnection(now - 86401);
  // With "X1", a connection idle 86401 seconds is closed and one idle 86399 is kept, so four
  // become three. The absent text then closes a new 86401-second connection, and the count is back
  // to three.
  OtherConnection(now - 86399);
  pair.SendText("X1");
  RunHandler(IPCloseIdleConnections, pair.server);
  ForgetClosedConnections();
  EXPECT_EQ(GetConnectionCount(), 3);
  OtherConnection(now - 86401);
  pair.SendWord(0);
  RunHandler(IPCloseIdleConnections, pair.server);
  ForgetClosedConnections();
  // Each of the two one-day runs replied 0.
  EXPECT_EQ(pair.Pending(), Words({0, 0}));
  EXPECT_EQ(GetConnectionCount(), 3);
}

// ---- TOKENINFO -----------------------------------------------------------------------------------------

TEST_F(SessionHandlersTest, TokenInfoOfTheCallersSlotAlone) {
  uint32_t uid = LogOnCaller("bob", 5);
  // The ampersand shows that the user name is escaped in the document as "&#038;".
  FindLUSByLogonUID(uid)->USERNAME = "bob&co";
  EXPECT_EQ(RunHandler(IPGetLUSArrayXML, conn), FR_OK);
  const std::string doc =
      "<TOKENINFO>\n<MAXCON>500</MAXCON>\n<LUSCOUNT>1</LUSCOUNT>\n"
      "<LUS><UID>00000001</UID><CC>1</CC><ISAUTH>1</ISAUTH><AUTHTYPE>1</AUTHTYPE>"
      "<USERNAME>bob&#038;co</USERNAME><USERLEVEL>0</USERLEVEL><GUEST>0</GUEST><ENVNAME>Live</ENVNAME>"
      "<SLOTS><SLS>5</SLS></SLOTS><FOUND>1</FOUND><LASTUSED>2027-01-15T08:00:00</LASTUSED></LUS>\n"
      "</TOKENINFO>";
  // The reply is code 0, then the document's length counting its final NUL, the document, and that
  // NUL. Only the caller's slot appears, listing its single client 5.
  EXPECT_EQ(pair.Pending(), Words({0, static_cast<uint32_t>(doc.size() + 1)}) + doc + '\0');
}

}  // namespace
