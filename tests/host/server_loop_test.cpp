// The server loop over socket pairs with stand-ins for the request reader,
// the dispatcher and the logoff: making room at MAX_CONNECTIONS, the request
// reader's statuses, removal during the walk, and the time-out of a stalled
// or dribbling client.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log/ring_log.h"
#include "foundation/wire/wire.h"
#include "host/server_loop.h"
#include "platform/clock.h"
#include "platform/event_poll.h"
#include "platform/net_listener.h"
#include "sessions/logon_backoff.h"
#include "sessions/logon_slots.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace {

struct Calls {
  std::vector<int> getCommandSockets;
  std::vector<int32_t> dispatched;
  std::vector<uint32_t> loggedOff;
  int statusToGive = 0;
  int sanityChecks = 0;
};
Calls g_calls;

int FakeGetCommand(ConnectionRecord* c, int32_t* messageID) {
  g_calls.getCommandSockets.push_back(c->socket);
  *messageID = 6628;
  return g_calls.statusToGive;
}

void FakeProcessMessage(int32_t messageID, int, int) { g_calls.dispatched.push_back(messageID); }

int FakeLogoff(uint32_t logonUID, uint32_t, int32_t) {
  g_calls.loggedOff.push_back(logonUID);
  return 0;
}

void FakeSanity() { ++g_calls.sanityChecks; }

// A request reader that reads the 12-byte header with the wire primitives, as
// the real one does, so the transfer bound applies to its reads.
int WireHeaderGetCommand(ConnectionRecord* c, int32_t* messageID) {
  int32_t words[3];
  for (int32_t& w : words) {
    if (RecvInt(c->socket, &w) != 4) return 4;
  }
  *messageID = words[0];
  g_calls.getCommandSockets.push_back(c->socket);
  return 0;
}

class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls = Calls{};
    LoopServices s;
    s.getCommand = FakeGetCommand;
    s.processMessage = FakeProcessMessage;
    s.doLogoff = FakeLogoff;
    s.sanityCheckTokens = FakeSanity;
    SetLoopServices(s);
    ResetConnectionTable();
    ClearStopRequest();
    SetConnectionTimeOutMs(0);
    WriteWholeFile(dir_.File("log"), "");
    SetLogTeeFileName(dir_.File("log").c_str());
  }
  void TearDown() override {
    SetLogTeeFileName(nullptr);
    for (int i = 0; i < GetConnectionCount(); ++i) close(GetConnectionByIndex(i)->socket);
    ResetConnectionTable();
    for (int fd : peers_) close(fd);
    ClearClockOverride();
  }
  // A connection whose server end is in the table; its client end returned.
  int AddPair(uint32_t logonUID = 0, int keepLogon = 0) {
    int sv[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    int at = AppendConnection(sv[0], "peer");
    EXPECT_GE(at, 0);
    GetConnectionByIndex(at)->logonUID = logonUID;
    GetConnectionByIndex(at)->keepLogon = keepLogon;
    peers_.push_back(sv[1]);
    return sv[1];
  }
  std::string Log() { return ReadWholeFile(dir_.File("log")); }
  TempDir dir_;
  std::vector<int> peers_;
};

// ---- Making room at MAX_CONNECTIONS ----------------------------------------------------

// A logon of the slot table, as connections carry it: its logon UID.
uint32_t LiveLogon() {
  int failReason = 0;
  LUS* slot = GetNewLogonSlot(70000, "#loop", nullptr, &failReason);
  EXPECT_NE(slot, nullptr);
  return slot != nullptr ? slot->logonUID : 0;
}

constexpr char kNewcomer[] = "127.0.0.1";  // the address of the newcomer room is made for
constexpr char kOther[] = "127.0.0.2";     // another address

// One connection of a table in a case below.
struct TableEntry {
  const char* address = kOther;
  bool logon = false;     // carries a logon that a slot holds
  bool goneLogon = false; // carries a logon UID that no slot holds
  bool checked = false;   // a logon of it is being checked
  bool server = false;
  uint32_t age = 10;      // seconds since it was last used (0: this second)
};

struct RoomCase {
  const char* name;
  int count;                                     // entries in the table
  TableEntry every;                              // each entry, but for
  std::vector<std::pair<int, TableEntry>> some;  // these
  int expected;
  int firstCount = 0;                            // and the first n entries,
  TableEntry first = TableEntry{};               // which are this
};

uint64_t NewcomerKey() { return BackoffKeyWord(BackoffKeyOfAddress(kNewcomer)); }

// The connection closed for a newcomer: its address's own connection
// without a logon first, then (the table full, the address below its share)
// anyone's without one, then its address's own logon used longest ago;
// never a server connection, never another address's logon or
// logon being checked; -1 (the newcomer refused) when there is none.
TEST_F(LoopTest, TheConnectionClosedForANewcomer) {
  const uint32_t now = 1700000000;
  const int kFull = MAX_CONNECTIONS;
  const int kShare = kMaxConnectionsPerAddress;
  TableEntry own;
  own.address = kNewcomer;
  TableEntry ownOld = own;
  ownOld.age = 100;
  TableEntry ownLogon = own;
  ownLogon.logon = true;
  TableEntry ownLogonNow = ownLogon;
  ownLogonNow.age = 0;
  TableEntry ownChecked = own;
  ownChecked.checked = true;
  TableEntry logon;
  logon.logon = true;
  TableEntry logonOld = logon;
  logonOld.age = 1000;
  TableEntry checked;
  checked.checked = true;
  TableEntry old;
  old.age = 100;
  TableEntry gone;
  gone.goneLogon = true;
  gone.age = 50;
  TableEntry server;
  server.server = true;
  TableEntry serverOwn = server;
  serverOwn.address = kNewcomer;
  TableEntry usedNow;
  usedNow.age = 0;
  const RoomCase cases[] = {
      {"others' connections without a logon: the oldest", kFull, TableEntry{}, {{7, old}}, 7},
      {"ties go to the lower index", kFull, TableEntry{}, {}, 0},
      {"without a logon, even one of this second", kFull, usedNow, {}, 0},
      {"the address's own before anyone's older one", kFull, TableEntry{}, {{7, old}, {300, own}}, 300},
      {"the oldest of the address's own", kFull, TableEntry{}, {{300, own}, {301, ownOld}}, 301},
      {"every connection another address's logon: refused", kFull, logon, {{7, logonOld}}, -1},
      {"every connection another address's logon check: refused", kFull, checked, {}, -1},
      {"500 server connections: refused", kFull, server, {}, -1},
      {"a logon whose slot is gone is none", kFull, logon, {{7, gone}}, 7},
      {"the one without a logon before an older logon", kFull, logon, {{7, logonOld}, {300, TableEntry{}}}, 300},
      {"the address's own logon, when nothing else may go", kFull, logon, {{7, logonOld}, {300, ownLogon}}, 300},
      {"the address's own logon check, as a logon", kFull, logon, {{300, ownChecked}}, 300},
      {"the address's own logon, even of this second", kFull, logon, {{300, ownLogonNow}}, 300},
      {"the address's own server connection: refused", kFull, logon, {{300, serverOwn}}, -1},
      {"at its share, below a full table: its own only", kShare + 10, old, {{7, ownOld}}, 7, kShare, own},
      {"at its share, a full table: its own logon before another's without one", kFull, old, {}, 0, kShare,
       ownLogonNow},
      {"below its share, a full table: another's without a logon", kFull, old, {{499, TableEntry{}}}, kShare - 1,
       kShare - 1, ownLogonNow},
  };
  for (const RoomCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    ResetConnectionTable();
    ResetLogonSlots();
    const uint32_t live = LiveLogon();
    for (int i = 0; i < tc.count; ++i) {
      TableEntry e = i < tc.firstCount ? tc.first : tc.every;
      for (const auto& [index, entry] : tc.some) {
        if (index == i) e = entry;
      }
      ASSERT_EQ(i, AppendConnection(1000 + i, e.address));
      ConnectionRecord& c = *GetConnectionByIndex(i);
      c.serverConnection = e.server ? 1 : 0;
      c.lastUsed = now - e.age;
      c.logonUID = e.logon ? live : e.goneLogon ? live + 1000 : 0;
      c.logonChecked = e.checked;
    }
    EXPECT_EQ(tc.expected, FindConnectionToCloseFor(NewcomerKey()));
  }
  ResetConnectionTable();
  ResetLogonSlots();
}

TEST_F(LoopTest, TheKickEndsTheLogonEvenWhenKeptAndTheNewEntryTakesTheLastIndex) {
  SetClockOverride(1700000000);
  std::vector<int> clients;
  for (int i = 0; i < MAX_CONNECTIONS; ++i) clients.push_back(AddPair(100 + i, 1));
  for (int i = 0; i < MAX_CONNECTIONS; ++i) GetConnectionByIndex(i)->lastUsed = 1700000000;
  GetConnectionByIndex(3)->lastUsed = 1600000000;
  const int kicked = GetConnectionByIndex(3)->socket;
  EXPECT_TRUE(MakeRoomForConnection(GetConnectionByIndex(0)->shareKey, "peer"));
  ASSERT_EQ(MAX_CONNECTIONS - 1, GetConnectionCount());
  EXPECT_EQ(std::vector<uint32_t>{103}, g_calls.loggedOff);
  EXPECT_EQ(-1, FindConnectionIndexBySocket(kicked));
  char b;
  EXPECT_EQ(0, read(clients[3], &b, 1)) << "the kicked socket is closed";
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  peers_.push_back(sv[1]);
  AddConnection(kFamilyIPv4, "127.0.0.1", sv[0]);
  EXPECT_EQ(MAX_CONNECTIONS - 1, FindConnectionIndexBySocket(sv[0]));
  EXPECT_STREQ("127.0.0.1", GetConnectionByIndex(MAX_CONNECTIONS - 1)->peerAddress);
  std::string log = Log();
  EXPECT_NE(std::string::npos, log.find("At MAX_CONNECTIONS: Will try to kick oldest"));
  EXPECT_NE(std::string::npos, log.find("MAX_CONNECTIONS:Kicking connection last used 100000000 seconds ago, for client 0 that has no logonUID or matched user"));
  EXPECT_NE(std::string::npos, log.find("IPv4 connection received on 127.0.0.1"));
}

// Nothing the newcomer may close: it is refused, and no connection goes.
TEST_F(LoopTest, NothingToCloseRefusesTheNewcomer) {
  SetClockOverride(1700000000);
  ResetLogonSlots();
  const uint32_t live = LiveLogon();
  for (int i = 0; i < MAX_CONNECTIONS; ++i) AddPair(live);
  for (int i = 0; i < MAX_CONNECTIONS; ++i) GetConnectionByIndex(i)->lastUsed = 1699999000;
  EXPECT_FALSE(MakeRoomForConnection(NewcomerKey(), kNewcomer));
  EXPECT_EQ(MAX_CONNECTIONS, GetConnectionCount());
  EXPECT_TRUE(g_calls.loggedOff.empty());
  EXPECT_NE(std::string::npos, Log().find("MAX_CONNECTIONS:Refusing a connection from 127.0.0.1"));
  ResetLogonSlots();
}

// ---- The request reader's statuses -------------------------------------------------------

struct StatusCase {
  int status;
  bool keepLogon;
  bool stays;
  bool dispatched;
  bool loggedOff;
  bool banner;
  const char* line;  // expected in the log, or null
};

TEST_F(LoopTest, RequestReaderStatusesTable) {
  const StatusCase cases[] = {
      {0, false, true, true, false, false, "GetCommand:Returned status 0"},
      {27, false, true, false, false, false, nullptr},
      {4, false, false, false, true, true, "Comm failure on socket"},
      {4, true, false, false, false, true, "Comm failure on socket"},
      {55, false, false, false, true, false, nullptr},
      {32, false, true, false, false, false, "GetCommand returned status 32 : "},
      {2, false, true, false, false, false, "GetCommand returned status 2 : "},
  };
  for (const auto& tc : cases) {
    SetUp();
    const int client = AddPair(77, tc.keepLogon ? 1 : 0);
    g_calls.statusToGive = tc.status;
    ASSERT_EQ(1, write(client, "x", 1));
    ASSERT_TRUE(RunOnePass(1000));
    std::string what = "status " + std::to_string(tc.status) + (tc.keepLogon ? " kept" : "");
    EXPECT_EQ(1u, g_calls.getCommandSockets.size()) << what;
    EXPECT_EQ(tc.stays ? 1 : 0, GetConnectionCount()) << what;
    EXPECT_EQ(tc.dispatched ? 1u : 0u, g_calls.dispatched.size()) << what;
    EXPECT_EQ(tc.loggedOff ? 1u : 0u, g_calls.loggedOff.size()) << what;
    std::string log = Log();
    EXPECT_EQ(tc.banner, log.find("**************************") != std::string::npos) << what;
    if (tc.line != nullptr) {
      EXPECT_NE(std::string::npos, log.find(tc.line)) << what << "\n" << log;
    }
    TearDown();
    peers_.clear();
  }
}

TEST_F(LoopTest, ASocketNotReportedReadyIsNotRead) {
  AddPair();
  ASSERT_TRUE(RunOnePass(0));
  EXPECT_EQ(1, GetConnectionCount());
  EXPECT_TRUE(g_calls.getCommandSockets.empty());
}

// ---- The walk ---------------------------------------------------------------------------------

// An unknown message on entry 0: the dispatcher closes and removes it; the
// entry moved into its place is served in the same pass.
void RemovingProcessMessage(int32_t messageID, int sock, int index) {
  g_calls.dispatched.push_back(messageID);
  if (g_calls.dispatched.size() == 1) {
    close(sock);
    RemoveConnection(index);
  }
}

TEST_F(LoopTest, AnEntryRemovedByTheDispatcherIsReplacedAndTheMovedEntryServedInTheSamePass) {
  LoopServices s = GetLoopServices();
  s.processMessage = RemovingProcessMessage;
  SetLoopServices(s);
  std::vector<int> clients = {AddPair(5), AddPair(6), AddPair(7)};
  const int last = GetConnectionByIndex(2)->socket;
  for (int c : clients) ASSERT_EQ(1, write(c, "x", 1));
  ASSERT_TRUE(RunOnePass(1000));
  EXPECT_EQ(3u, g_calls.getCommandSockets.size());
  EXPECT_EQ(last, g_calls.getCommandSockets[1]) << "the last entry moved into index 0 and was served next";
  EXPECT_EQ(2, GetConnectionCount());
  EXPECT_TRUE(g_calls.loggedOff.empty()) << "the dispatcher's removal keeps the logon";
}

TEST_F(LoopTest, BusyPassesCountTowardsTheSanityCheckAndIdleOnesDoNot) {
  int client = AddPair();
  const int32_t before = GetPassCount();
  ASSERT_TRUE(RunOnePass(0));
  EXPECT_EQ(before, GetPassCount()) << "nothing ready";
  g_calls.statusToGive = 27;
  ASSERT_EQ(1, write(client, "x", 1));
  ASSERT_TRUE(RunOnePass(1000));
  EXPECT_EQ(before + 1, GetPassCount());
}

TEST_F(LoopTest, AStopWakesTheWaitAndEndsThePass) {
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ServiceStop();
  });
  // One wait of the full 10 seconds: the stop event must end it at once.
  auto start = std::chrono::steady_clock::now();
  RunOnePass(kPollTimeoutMs);
  stopper.join();
  EXPECT_FALSE(RunOnePass(0));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// ---- Accepted sockets ------------------------------------------------------------------------

// A connected loopback TCP pair through the platform's listener steps: the
// accepted end is added as the loop adds it; the client end is returned.
int AcceptLoopbackPair(int* acceptedOut) {
  int lfd = CreateStreamSocket(kFamilyIPv4);
  EXPECT_GE(lfd, 0);
  EXPECT_EQ(0, BindAnyAddress(lfd, kFamilyIPv4, 0));
  EXPECT_EQ(0, ListenSocket(lfd, 5));
  int port = GetBoundPort(lfd);
  int cfd = ConnectLoopback(port);
  EXPECT_GE(cfd, 0);
  AcceptedPeer peer;
  EXPECT_TRUE(AcceptConnectionSocket(lfd, peer));
  CloseSocket(lfd);
  *acceptedOut = peer.fd;
  return cfd;
}

int IntOption(int fd, int level, int name) {
  int v = 0;
  socklen_t len = sizeof v;
  getsockopt(fd, level, name, &v, &len);
  return v;
}

TEST_F(LoopTest, EveryAcceptedSocketGetsItsOptionsExplicitly) {
  SetConnectionTimeOutMs(30000);
  int accepted = -1;
  int client = AcceptLoopbackPair(&accepted);
  peers_.push_back(client);
  AddConnection(kFamilyIPv4, "127.0.0.1", accepted);
  EXPECT_NE(0, IntOption(accepted, IPPROTO_TCP, TCP_NODELAY));
  EXPECT_NE(0, IntOption(accepted, SOL_SOCKET, SO_OOBINLINE));
  timeval tv{};
  socklen_t len = sizeof tv;
  ASSERT_EQ(0, getsockopt(accepted, SOL_SOCKET, SO_RCVTIMEO, &tv, &len));
  EXPECT_EQ(30, tv.tv_sec);
  ASSERT_EQ(0, getsockopt(accepted, SOL_SOCKET, SO_SNDTIMEO, &tv, &len));
  EXPECT_EQ(30, tv.tv_sec);
}

int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(LoopTest, UrgentDataIsLoggedOncePerConnection) {
  g_calls.statusToGive = 27;  // the request reader reads nothing: the byte stays pending
  int accepted = -1;
  int client = AcceptLoopbackPair(&accepted);
  peers_.push_back(client);
  AddConnection(kFamilyIPv4, "127.0.0.1", accepted);
  ASSERT_EQ(1, send(client, "!", 1, MSG_OOB));
  for (int pass = 0; pass < 5; ++pass) ASSERT_TRUE(RunOnePass(1000));
  EXPECT_EQ(5u, g_calls.getCommandSockets.size()) << "the urgent byte reads as a stream byte";
  EXPECT_EQ(1, CountOf(Log(), "appeared in errset")) << Log();
}

// Out of descriptors: accept fails with EMFILE once, is logged once, and the
// listener leaves the wait (no spinning) until a connection closes.
TEST_F(LoopTest, OutOfDescriptorsPausesTheListenerUntilAConnectionCloses) {
  g_calls.statusToGive = 4;  // a request from the table's connection closes it
  ASSERT_EQ(0, OpenListenerSocket(0));
  const int port = GetListenerPort();
  int tableClient = AddPair();
  std::vector<int> waiting;
  for (int i = 0; i < 3; ++i) {
    int fd = ConnectLoopback(port);
    ASSERT_GE(fd, 0);
    waiting.push_back(fd);
  }
  // The log file cannot be opened without a descriptor either: read the
  // lines of the passes from standard error, sent to a file opened now.
  fflush(stderr);
  int savedErr = dup(2);
  int errFile = open(dir_.File("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(errFile, 0);
  dup2(errFile, 2);
  close(errFile);
  // The next descriptor number is the lowest free one: allow none beyond it.
  int probe = dup(0);
  ASSERT_GE(probe, 0);
  close(probe);
  rlimit old{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &old));
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(probe);
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
  for (int pass = 0; pass < 3; ++pass) ASSERT_TRUE(RunOnePass(100));
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &old));
  fflush(stderr);
  dup2(savedErr, 2);
  close(savedErr);
  std::string err = ReadWholeFile(dir_.File("stderr"));
  EXPECT_EQ(1, CountOf(err, "Failed to accept incoming connection.  Errno=24")) << err;
  EXPECT_EQ(1, GetConnectionCount());
  // The table's connection sends a request and is closed: accepting resumes.
  ASSERT_EQ(1, write(tableClient, "x", 1));
  ASSERT_TRUE(RunOnePass(1000));
  EXPECT_EQ(0, GetConnectionCount());
  for (int pass = 0; pass < 3 && GetConnectionCount() < 3; ++pass) ASSERT_TRUE(RunOnePass(1000));
  EXPECT_NE(std::string::npos, Log().find("Accepting connections again"));
  EXPECT_EQ(3, GetConnectionCount());
  StopServer();
  for (int fd : waiting) close(fd);
}

// ---- Time-out ------------------------------------------------------------------------------------

TEST(TimeOutRule, SecondsToMilliseconds) {
  const struct {
    uint32_t seconds, ms;
  } cases[] = {{0, 0}, {1, 10000}, {5, 10000}, {9, 10000}, {10, 10000}, {30, 30000}, {4294968, 704}};
  for (const auto& c : cases) EXPECT_EQ(c.ms, TimeOutSecondsToMs(c.seconds)) << c.seconds;
}

// A stalled and a dribbling client each hold a request in progress; neither
// holds up the good client, whose request is served in the very pass that
// finds it, while they are closed once their bound runs out.
TEST_F(LoopTest, StalledAndDribblingClientsAreClosedWhileAnotherIsServed) {
  LoopServices s = GetLoopServices();
  s.getCommand = WireHeaderGetCommand;
  SetLoopServices(s);
  SetConnectionTimeOutMs(300);
  int stalled = AddPair(1);
  int dribbler = AddPair(2);
  int good = AddPair(3);
  const int goodSock = GetConnectionByIndex(2)->socket;
  ASSERT_EQ(5, write(stalled, "\x5c\x19\0\0\0", 5));
  std::atomic<bool> done{false};
  std::thread drip([&] {
    for (int i = 0; i < 40 && !done; ++i) {
      // The server closes its end once the bound runs out.
      if (send(dribbler, "\0", 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  unsigned char header[12] = {0xA4, 0x19, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const auto start = std::chrono::steady_clock::now();
  auto slowest = std::chrono::steady_clock::duration::zero();
  size_t served = 0;
  while (GetConnectionCount() > 1 && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
    ASSERT_EQ(12, write(good, header, 12));
    const auto before = std::chrono::steady_clock::now();
    // Passes until the good request is served: it is ready now, so the
    // first pass that serves it comes without waiting on the others.
    while (g_calls.dispatched.size() == served) ASSERT_TRUE(RunOnePass(1000));
    served = g_calls.dispatched.size();
    slowest = std::max(slowest, std::chrono::steady_clock::now() - before);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  done = true;
  drip.join();
  ASSERT_EQ(1, GetConnectionCount());
  EXPECT_EQ(goodSock, GetConnectionByIndex(0)->socket);
  EXPECT_GT(served, 10u);
  EXPECT_LT(slowest, std::chrono::milliseconds(250)) << "a good request waited on a stalled one";
  for (int32_t id : g_calls.dispatched) EXPECT_EQ(6564, id);
  EXPECT_EQ(2u, g_calls.loggedOff.size());
}

// A dispatcher that reads a 4-byte argument and answers it back after a 0.
void EchoArgumentMessage(int32_t messageID, int sock, int) {
  g_calls.dispatched.push_back(messageID);
  int32_t argument = 0;
  if (RecvInt(sock, &argument) == 4) {
    SendInt(sock, int32_t{0});
    SendInt(sock, argument);
  }
}

// The loop over the wire header reader and `dispatch`, with a time-out.
void UseWireHeaderWith(void (*dispatch)(int32_t messageID, int sock, int index)) {
  LoopServices s = GetLoopServices();
  s.getCommand = WireHeaderGetCommand;
  s.processMessage = dispatch;
  SetLoopServices(s);
  SetConnectionTimeOutMs(2000);
}

// A client that sends its next request before the reply to the last one
// (two requests in one segment) gets both answered: the second request,
// already received with the first, is served in the next pass without the
// socket becoming readable again.
TEST_F(LoopTest, TwoRequestsInOneSegmentAreBothServed) {
  UseWireHeaderWith(EchoArgumentMessage);
  int client = AddPair(1);
  const unsigned char two[] = {0xA4, 0x19, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x11, 0, 0, 0,
                               0xA5, 0x19, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x22, 0, 0, 0};
  ASSERT_EQ(static_cast<ssize_t>(sizeof two), write(client, two, sizeof two));
  for (int pass = 0; pass < 2; ++pass) ASSERT_TRUE(RunOnePass(2000));
  EXPECT_EQ((std::vector<int32_t>{6564, 6565}), g_calls.dispatched);
  unsigned char replies[16] = {};
  timeval wait{3, 0};  // a missing reply fails the test rather than hanging it
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ASSERT_EQ(16, recv(client, replies, sizeof replies, MSG_WAITALL));
  const unsigned char expected[16] = {0, 0, 0, 0, 0x11, 0, 0, 0, 0, 0, 0, 0, 0x22, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(expected, replies, sizeof replies));
  EXPECT_EQ(0u, GetConnectionByIndex(0)->inputCarry.length);
}

// A dispatcher that reads a 4-byte argument and answers nothing (as 6662 does).
void SilentArgumentMessage(int32_t messageID, int sock, int) {
  g_calls.dispatched.push_back(messageID);
  int32_t argument = 0;
  (void)RecvInt(sock, &argument);
}

// A request that waits for its argument and ends without a reply when the
// pass finds its socket readable: the readiness it took is not taken again
// for a new request, so the connection is polled for its next header with no
// request waiting on it (one would hold a task, and fall to the time-out of a
// request if the client said nothing more for a while).
TEST_F(LoopTest, ARequestResumedByItsSocketLeavesNoRequestBehind) {
  UseWireHeaderWith(SilentArgumentMessage);
  int client = AddPair(1);
  const unsigned char header[12] = {0x06, 0x1A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(12, write(client, header, sizeof header));
  ASSERT_TRUE(RunOnePass(2000));
  ASSERT_NE(nullptr, GetConnectionByIndex(0)->task) << "the request waits for its argument";
  ASSERT_EQ(4, write(client, "\x11\0\0\0", 4));
  ASSERT_TRUE(RunOnePass(2000));
  EXPECT_EQ(std::vector<int32_t>{6662}, g_calls.dispatched);
  EXPECT_EQ(nullptr, GetConnectionByIndex(0)->task) << "a new request waits for a header nobody sent";
  EXPECT_EQ(1u, g_calls.getCommandSockets.size());
}

}  // namespace

namespace {

// ---- Idle connections cost nothing per pass -----------------------------------------------

// What the loop's passes cost beyond their requests: the records of the
// table they look at, and the changes they make to what the kernel watches.
struct PassCosts {
  uint64_t tableVisits = 0;
  uint64_t watchChanges = 0;
};

// The costs of `passes` passes, in each of which `busy` sends one request and
// reads its reply while every other connection says nothing.
PassCosts CostsOfBusyPasses(int busy, int passes) {
  const unsigned char request[16] = {0xA4, 0x19, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x33, 0, 0, 0};
  timeval wait{3, 0};  // a missing reply fails the test rather than hanging it
  setsockopt(busy, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  const size_t servedBefore = g_calls.dispatched.size();
  const uint64_t before = GetConnectionVisitCount();
  const uint64_t changesBefore = GetWatchChangeCount();
  for (int pass = 0; pass < passes; ++pass) {
    EXPECT_EQ(static_cast<ssize_t>(sizeof request), write(busy, request, sizeof request));
    EXPECT_TRUE(RunOnePass(2000));
    unsigned char reply[8] = {};
    EXPECT_EQ(8, recv(busy, reply, sizeof reply, MSG_WAITALL));
  }
  const PassCosts costs{GetConnectionVisitCount() - before, GetWatchChangeCount() - changesBefore};
  EXPECT_EQ(servedBefore + static_cast<size_t>(passes), g_calls.dispatched.size()) << "one request served per pass";
  return costs;
}

// A pass looks at the connections with something to do, not at every
// connection of the table, and hands the kernel no list of every connection
// to watch: with hundreds of idle connections beside one busy one, its passes
// look at no more records, and change no more watches, than with none.
// (Counts, not times.)
TEST_F(LoopTest, IdleConnectionsAreNotVisitedPerPass) {
  UseWireHeaderWith(EchoArgumentMessage);
  const int busy = AddPair(1);
  constexpr int kPasses = 5;
  (void)CostsOfBusyPasses(busy, 1);  // the connection's first pass
  const PassCosts alone = CostsOfBusyPasses(busy, kPasses);
  constexpr int kIdle = 300;
  for (int i = 0; i < kIdle; ++i) (void)AddPair(static_cast<uint32_t>(100 + i));
  (void)CostsOfBusyPasses(busy, 1);  // the idle connections' first pass: each is watched once
  const PassCosts besideIdle = CostsOfBusyPasses(busy, kPasses);
  EXPECT_EQ(alone.tableVisits, besideIdle.tableVisits)
      << "per pass: " << alone.tableVisits / kPasses << " records alone, " << besideIdle.tableVisits / kPasses
      << " beside " << kIdle << " idle connections";
  EXPECT_EQ(alone.watchChanges, besideIdle.watchChanges);
}

}  // namespace
