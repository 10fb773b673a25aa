// The real server's layers in this process, driven one pass at a time over
// socket pairs, for the orders of events that a test over TCP can only hope
// for: two requests served one after the other on the task of one pass, two
// requests woken in one pass, a close that must wait for a full socket, saves
// made while the writer thread is held. The loop's own lists and the
// connection table must keep no stale record or index across any of them
// (the sanitized build reports a read of a record given back), a
// reload must wait for a save stepping aside with its change, and a change
// finds its user again by name and UID after its wait.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "directory/groups.h"
#include "directory/user_records.h"
#include "directory/users_xml_exchange.h"
#include "foundation/crypto/password_hash.h"
#include "directory/user_settings.h"
#include "directory/users_files.h"
#include "foundation/crypto/password_hash.h"
#include "foundation/log/ring_log.h"
#include "foundation/result_codes.h"
#include "foundation/util/byte_order.h"
#include "foundation/settings/server_settings.h"
#include "foundation/uid/node_registry.h"
#include "foundation/uid/uid_alloc.h"
#include "host/layer_links.h"
#include "host/run_server.h"
#include "host/server_loop.h"
#include "platform/atomic_file.h"
#include "platform/clock.h"
#include "platform/fiber_tasks.h"
#include "platform/fs.h"
#include "platform/net_listener.h"
#include "platform/serving_clients.h"
#include "platform/write_order.h"
#include "sessions/connection_table.h"
#include "sessions/logon_backoff.h"
#include "sessions/logon_slots.h"
#include "support/inprocess_layers.h"
#include "support/stored_directory.h"
#include "support/temp_dir.h"
#include "support/test_client.h"

namespace {

constexpr const char kAdmin[] = "administrator";
constexpr const char kAdminPassword[] = "quernstoneway";
constexpr int64_t kStart = 1765000000;

// One connection: the server's end in the table, the client's end here.
struct Peer {
  int serverFd = -1;
  TestClient client;
};

class InProcessServer : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogTeeFileName(dir_.File("log").c_str());
    home_ = dir_.path + "home/";
    ASSERT_NO_FATAL_FAILURE(StartInProcessLayers(home_, kStart));
  }

  void TearDown() override {
    for (Peer& p : peers_) p.client.Close();
    EndInProcessLayers();
    SetLogTeeFileName(nullptr);
  }

  // A new connection; the index of its entry is its place in peers_.
  Peer& Connect() {
    int fds[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    AddConnection(kFamilyIPv4, "127.0.0.1", fds[0]);
    peers_.push_back(Peer{fds[0], TestClient(fds[1])});
    return peers_.back();
  }

  // Runs passes until `done` holds (at most about 5 s).
  bool ServeUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 500; ++i) {
      if (done()) return true;
      (void)RunOnePass(10);
    }
    return done();
  }

  static size_t Pending(const Peer& p) {
    int n = 0;
    return ioctl(p.client.Fd(), FIONREAD, &n) == 0 && n > 0 ? static_cast<size_t>(n) : 0;
  }

  // Serves until `count` reply bytes wait at the client, then reads them.
  bool Reply(Peer& p, size_t count, TestBytes* out) {
    if (!ServeUntil([&] { return Pending(p) >= count; })) return false;
    return p.client.RecvBytes(count, out);
  }

  std::vector<int32_t> Words(Peer& p, size_t count) {
    TestBytes bytes;
    if (!Reply(p, 4 * count, &bytes)) return {};
    std::vector<int32_t> words;
    for (size_t i = 0; i < count; ++i) words.push_back(static_cast<int32_t>(GetLE32(bytes.data() + 4 * i)));
    return words;
  }

  // Logs on through the request reader (the password checked on a worker).
  void LogOn(Peer& p, int32_t clientID) {
    ASSERT_TRUE(p.client.Send(TestRequest().LogonHeader(clientID, kTokInternal, CredentialToken(kAdmin, kAdminPassword))));
    const std::vector<int32_t> words = Words(p, 3);  // 0, SID version, 4, then the 4 SID bytes
    ASSERT_EQ(3u, words.size());
    ASSERT_EQ(0, words[0]);
    TestBytes sid;
    ASSERT_TRUE(p.client.RecvBytes(4, &sid));
  }

  // `count` new connections, logged on with client IDs 0x0101 and on.
  std::vector<Peer*> LoggedOnPeers(int count) {
    std::vector<Peer*> out;
    for (int i = 0; i < count; ++i) out.push_back(&Connect());
    for (int i = 0; i < count; ++i) LogOn(*out[static_cast<size_t>(i)], 0x0101 + i);
    return out;
  }

  // Adds the users of `names` through `p` (6504), each answered 0.
  void AddUsers(Peer& p, std::initializer_list<const char*> names) {
    for (const char* name : names) {
      ASSERT_TRUE(p.client.Send(TestRequest().Header(6504).String(name)));
      ASSERT_EQ((std::vector<int32_t>{0, 0}), Words(p, 2)) << name;
    }
  }

  static ConnectionRecord* RecordOf(const Peer& p) { return FindConnectionBySocket(p.serverFd); }
  static bool Waits(const Peer& p) {
    const ConnectionRecord* c = RecordOf(p);
    return c != nullptr && c->task != nullptr;
  }

  std::string Log() const { return ReadWholeFile(dir_.File("log")); }

  // The users file of the user userlist.xml names `name` ("" when the list
  // names no such user or its file is gone).
  std::string UsersFileOf(const std::string& name) const {
    const std::string path = UsersFilePathOf(name);
    return path.empty() ? "" : ReadWholeFile(path);
  }
  // Its path ("" when the list names no such user).
  std::string UsersFilePathOf(const std::string& name) const {
    const std::string list = ReadWholeFile(home_ + "userlist.xml");
    const size_t at = list.find("\" name=\"" + name + "\"");
    if (at == std::string::npos || at < 8) return "";
    return home_ + "users/" + list.substr(at - 8, 8) + ".xml";
  }

  TempDir dir_;
  std::string home_;
  std::vector<Peer> peers_ = [] {
    std::vector<Peer> v;
    v.reserve(16);  // references handed out stay valid
    return v;
  }();
};

// The rest of a 6503 whose name announced 100 bytes and sent 10.
TestBytes RestOfNamedUserRequest() {
  TestBytes rest(90, 'x');
  for (int32_t word : {1, 0}) rest.insert(rest.end(), {static_cast<unsigned char>(word), 0, 0, 0});
  return rest;
}

// A request that waits after another connection's request was served on the
// same task in the same pass: its socket is its own to its end, so that the
// close of its connection (6679 from the other) reaches it and it ends.
TEST_F(InProcessServer, ARequestServedSecondOnItsTaskEndsWhenItsConnectionIsClosed) {
  Peer& first = Connect();
  Peer& victim = Connect();
  LogOn(first, 0x0101);
  LogOn(victim, 0x0102);
  ASSERT_TRUE(first.client.Send(TestRequest().Header(6628)));
  ASSERT_TRUE(victim.client.Send(TestRequest().Header(6503).StringWithLength(100, TestBytes(10, 'x'))));
  (void)RunOnePass(0);  // one pass: the first's request, then the victim's, on one task
  ASSERT_TRUE(Waits(victim));
  EXPECT_EQ((std::vector<int32_t>{0, 10}), Words(first, 2));
  // A minute later the first closes every other idle connection.
  SetClockOverride(kStart + 60);
  ASSERT_TRUE(first.client.Send(TestRequest().Header(6679).String("M0")));
  EXPECT_EQ((std::vector<int32_t>{0, 0}), Words(first, 2));
  EXPECT_TRUE(ServeUntil([] { return GetLiveFiberTaskCount() == 0; })) << "the waiting request never ended";
  EXPECT_EQ(nullptr, RecordOf(victim));
  EXPECT_NE(std::string::npos, Log().find("Finished processing message 6503"));
}

// Two requests woken in one pass, the first (6679) closing the second's
// connection: the second unwinds while the loop's list of woken requests
// still names it, and the list must not read its record once it is gone.
TEST_F(InProcessServer, TwoRequestsWokenInOnePassOneClosingTheOther) {
  Peer& closer = Connect();
  Peer& victim = Connect();
  LogOn(closer, 0x0101);
  LogOn(victim, 0x0102);
  ASSERT_TRUE(victim.client.Send(TestRequest().Header(6503).StringWithLength(100, TestBytes(10, 'x'))));
  ASSERT_TRUE(closer.client.Send(TestRequest().Header(6679).Raw(TestBytes{3, 0, 0, 0})));
  ASSERT_TRUE(ServeUntil([&] { return Waits(victim) && Waits(closer); }));
  EXPECT_EQ((std::vector<int32_t>{0}), Words(victim, 1)) << "the header's word";
  EXPECT_EQ((std::vector<int32_t>{0}), Words(closer, 1));
  SetClockOverride(kStart + 60);
  ASSERT_TRUE(closer.client.Send(TestBytes{'M', '0', 0}));
  ASSERT_TRUE(victim.client.Send(RestOfNamedUserRequest()));
  (void)RunOnePass(0);  // both woken in this pass, the closer first
  EXPECT_EQ(nullptr, RecordOf(victim));
  EXPECT_EQ((std::vector<int32_t>{0}), Words(closer, 1));
  EXPECT_TRUE(ServeUntil([] { return GetLiveFiberTaskCount() == 0; }));
  EXPECT_TRUE(victim.client.PeerClosed());
}

// A request whose close must wait (its socket full: the unknown message ID
// closes the connection after the word 0) while another connection goes and
// the entries move: when the close is done, the entry removed is its own,
// found by its record, not the one at the index it had.
TEST_F(InProcessServer, AConnectionWhoseCloseWaitsIsRemovedByItsRecord) {
  Peer& other = Connect();
  Peer& stays = Connect();
  Peer& closing = Connect();
  LogOn(closing, 0x0101);
  // The closing connection's socket is filled to the brim from the server's
  // end, so that the word 0 of its next request cannot go out.
  const int small = 4096;
  ASSERT_EQ(0, setsockopt(closing.serverFd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
  const TestBytes fill(small, 0xEE);
  size_t filled = 0;
  for (size_t piece : {fill.size(), size_t{1}}) {  // the last room byte by byte
    for (;;) {
      const ssize_t n = send(closing.serverFd, fill.data(), piece, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n <= 0) break;
      filled += static_cast<size_t>(n);
    }
  }
  ASSERT_GT(filled, 0u);
  ASSERT_TRUE(closing.client.Send(TestRequest().Header(9999)));
  ASSERT_TRUE(ServeUntil([&] { return Waits(closing); }));
  // Meanwhile the first connection goes: the last entry moves into its place.
  other.client.Close();
  ASSERT_TRUE(ServeUntil([&] { return RecordOf(other) == nullptr; }));
  // The client reads what filled its socket; the close goes on and ends.
  TestBytes drained;
  ASSERT_TRUE(closing.client.RecvBytes(filled, &drained));
  ASSERT_TRUE(ServeUntil([] { return GetLiveFiberTaskCount() == 0; }));
  EXPECT_EQ(nullptr, RecordOf(closing));
  EXPECT_EQ(1, GetConnectionCount()) << "one entry stays: the one that did nothing";
  ASSERT_NE(nullptr, RecordOf(stays));
  ASSERT_TRUE(stays.client.Send(TestRequest().Header(6628)));
  EXPECT_EQ((std::vector<int32_t>{0, 10}), Words(stays, 2));
}

// Holds the writer thread until Release, or a few seconds at most: should a
// save wait for it on the server thread, the writer goes on after a while
// and `released` tells that an answer came only then.
struct HeldWriter {
  std::atomic<bool> released{false};
  std::thread watchdog;
  HeldWriter() {
    HoldWriterForTests(true);
    watchdog = std::thread([this] {
      for (int i = 0; i < 300 && !released; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      Release();
    });
  }
  ~HeldWriter() {
    Release();
    watchdog.join();
  }
  void Release() {
    released = true;
    HoldWriterForTests(false);
  }
};

// While the writer thread is held with one user's file queued, a save of
// another user never holds the server thread: one that writes its user's
// file (a password, whose file is written after the hash; a section added
// to its settings) steps aside as its request; so does a delete, whose list
// goes to the writer in order (the removal of the file after it). A third
// client is answered meanwhile, and once the writer goes on every save
// lands, in order.
TEST_F(InProcessServer, ASaveBehindAHeldWriterNeverHoldsTheServerThread) {
  struct Case {
    const char* id;
    TestRequest second;  // the save of "second", answered once the writer went on
    const char* after;   // what the file of "second" holds then ("": no file)
  };
  const Case cases[] = {
      {"6506 deletes it", TestRequest().Header(6506).String("second"), ""},
      {"6654 sets its password", TestRequest().Header(6654).String("second").String("new-pw"), "<USER"},
      {"6640 adds a section", TestRequest().Header(6640).String("second").String("Extra"), "<Extra"},
  };
  const std::vector<Peer*> peers = LoggedOnPeers(3);
  Peer& first = *peers[0];
  Peer& other = *peers[1];
  Peer& meanwhile = *peers[2];
  const int threadWaits = ThreadWaitsForWritesWhileServing();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    AddUsers(first, {"first", "second"});
    const std::string secondPath = UsersFilePathOf("second");
    const std::string secondFile = UsersFileOf("second");
    ASSERT_FALSE(secondFile.empty());
    HeldWriter held;
    ASSERT_TRUE(first.client.Send(TestRequest().Header(6664).String("first").String("Test").String("App").String("")
                                      .String("<Mark>1</Mark>").Int(0)));
    ASSERT_TRUE(ServeUntil([&] { return Waits(first); }));
    ASSERT_TRUE(other.client.Send(c.second));
    ASSERT_TRUE(ServeUntil([&] { return Waits(other); }));
    EXPECT_EQ(secondFile, ReadWholeFile(secondPath)) << "its file work waits its turn";
    ASSERT_TRUE(meanwhile.client.Send(TestRequest().Header(6628)));
    EXPECT_EQ((std::vector<int32_t>{0, 10}), Words(meanwhile, 2));
    EXPECT_FALSE(held.released) << "answered only once the writer went on";
    EXPECT_TRUE(Waits(first));
    EXPECT_TRUE(Waits(other));
    held.Release();
    EXPECT_EQ((std::vector<int32_t>{0, 0}), Words(first, 2));
    EXPECT_EQ((std::vector<int32_t>{0, 0}), Words(other, 2));
    ASSERT_TRUE(ServeUntil([] { return GetLiveFiberTaskCount() == 0 && !WritesInOrderPending(); }));
    // Every change is in the files.
    EXPECT_NE(std::string::npos, UsersFileOf("first").find("<Mark>1"));
    const std::string secondNow = UsersFileOf("second");
    if (c.after[0] == '\0') {
      EXPECT_EQ("", secondNow) << "unlisted, its file removed";
    } else {
      EXPECT_NE(std::string::npos, secondNow.find(c.after));
      EXPECT_NE(secondFile, secondNow);
    }
    // The next case starts from no such users.
    for (const char* name : {"first", "second"}) {
      ASSERT_TRUE(first.client.Send(TestRequest().Header(6506).String(name)));
      (void)Words(first, 2);
    }
  }
  EXPECT_EQ(threadWaits, ThreadWaitsForWritesWhileServing()) << "the server thread waited for the writer";
}

// Adds whose saves find the list's write queued and not started share it:
// one write of the list for all of them. When that write fails, every
// request of the group is answered with the failure (none is told its change
// is on disk), and the next save writes the list again, naming them all.
TEST_F(InProcessServer, AddsSharingAFailedWriteOfTheListAreAllAnsweredWithIt) {
  const std::vector<Peer*> peers = LoggedOnPeers(2);
  Peer& a = *peers[0];
  Peer& b = *peers[1];
  {
    HeldWriter held;
    ASSERT_TRUE(a.client.Send(TestRequest().Header(6504).String("ann")));
    ASSERT_TRUE(b.client.Send(TestRequest().Header(6504).String("bob")));
    ASSERT_TRUE(ServeUntil([&] { return Waits(a) && Waits(b); }));
    // Their two files are written; the list then waits behind the held writer.
    LetHeldWriterRunForTests(2);
    ASSERT_TRUE(ServeUntil([] { return WritesInOrderPending(); }));
    int passes = 0;
    (void)ServeUntil([&] { return ++passes > 20; });  // both go on to the list
    EXPECT_TRUE(Waits(a));
    EXPECT_TRUE(Waits(b));
    SetAtomicModeFailure(EACCES);  // the new list cannot be made
    held.Release();
    EXPECT_EQ((std::vector<int32_t>{0, 14}), Words(a, 2));
    EXPECT_EQ((std::vector<int32_t>{0, 14}), Words(b, 2));
    ASSERT_TRUE(ServeUntil([] { return GetLiveFiberTaskCount() == 0 && !WritesInOrderPending(); }));
    SetAtomicModeFailure(0);
  }
  const std::string log = Log();
  const std::string failure = "Unable to open user list file";
  const size_t first = log.find(failure);
  ASSERT_NE(std::string::npos, first);
  EXPECT_EQ(std::string::npos, log.find(failure, first + 1)) << "one write for both";
  EXPECT_EQ("", UsersFilePathOf("ann"));
  // The next save writes the list with every user memory holds.
  AddUsers(a, {"cy"});
  for (const char* name : {"ann", "bob", "cy"}) EXPECT_NE("", UsersFileOf(name)) << name;
}

// Every user in memory as its client document shows it (name, then text).
std::vector<std::pair<std::string, std::string>> UsersInMemory() {
  std::vector<std::pair<std::string, std::string>> users;
  for (int i = 0; i < GetUserCount(); ++i) {
    const std::string name = *GetUserByIndex(i)->USERNAME;
    int code = -1;
    users.emplace_back(name, GetUserXML(name.c_str(), &code).value_or("code " + std::to_string(code)));
  }
  return users;
}

// A change that fails is refused before the store changes, and answered at
// once: it reads nothing back from the files and waits for no write. Each is
// sent while the writer is held with another user's change queued (the
// changer waits for its file), and a user is added beside it. Every store
// stays as it was, in memory and, once the writer goes on, on disk: a new
// load of the files finds exactly the users memory holds.
TEST_F(InProcessServer, AFailedChangeIsAnsweredAtOnceAndLeavesEveryStoreAsItWas) {
  struct Case {
    const char* id;
    TestRequest failing;
    int32_t code;
  };
  const std::string fieldWithoutName = "<USER><USERNAME>first</USERNAME><FIELD>x</FIELD></USER>";
  const std::string fieldTwice =
      "<USER><USERNAME>first</USERNAME><FIELD NAME=\"a\">1</FIELD><FIELD NAME=\"A\">2</FIELD></USER>";
  const Case cases[] = {
      {"6655 whose document does not parse", TestRequest().Header(6655).String("<USERS><USER>"), -1},
      {"6655 with a user the conversion refuses", TestRequest().Header(6655).String("<USERS>" + fieldWithoutName +
                                                                                    "</USERS>"), 2},
      {"6650 with a field without a name", TestRequest().Header(6650).String("first").String(fieldWithoutName), 2},
      {"6650 with a field given twice", TestRequest().Header(6650).String("first").String(fieldTwice), 2},
      {"6652 with a field given twice", TestRequest().Header(6652).String("first").String(fieldTwice), 2},
      {"6639 whose text does not parse",
       TestRequest().Header(6639).String("first").String("Test").String("Other").String("<Broken"), 20},
      {"6664 whose text does not parse",
       TestRequest().Header(6664).String("first").String("Test").String("Other").String("").String("<Broken").Int(0),
       20},
  };
  const std::vector<Peer*> peers = LoggedOnPeers(3);
  Peer& changer = *peers[0];
  Peer& failer = *peers[1];
  Peer& adder = *peers[2];
  AddUsers(changer, {"first", "second"});
  // A first store of "first" writes the list too, on this thread.
  ASSERT_TRUE(changer.client.Send(TestRequest().Header(6664).String("first").String("Test").String("App").String("")
                                      .String("<Before/>").Int(0)));
  ASSERT_EQ((std::vector<int32_t>{0, 0}), Words(changer, 2));
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string mark = "<Mark" + std::to_string(++n) + ">";
    const std::string added = "added" + std::to_string(n);
    HeldWriter held;
    ASSERT_TRUE(changer.client.Send(TestRequest().Header(6664).String("second").String("Test").String("App")
                                        .String("").String(mark.substr(0, mark.size() - 1) + "/>").Int(0)));
    ASSERT_TRUE(ServeUntil([&] { return Waits(changer); }));
    const auto before = UsersInMemory();
    ASSERT_TRUE(failer.client.Send(c.failing));
    EXPECT_EQ((std::vector<int32_t>{0, c.code}), Words(failer, 2));
    EXPECT_FALSE(held.released) << "answered at once, without a wait for the writer";
    EXPECT_FALSE(Waits(failer));
    EXPECT_EQ(before, UsersInMemory()) << "memory as it was";
    ASSERT_TRUE(adder.client.Send(TestRequest().Header(6504).String(added)));
    ASSERT_TRUE(ServeUntil([&] { return Waits(adder) || Pending(adder) >= 8; }));
    held.Release();
    EXPECT_EQ((std::vector<int32_t>{0, 0}), Words(changer, 2));
    EXPECT_EQ((std::vector<int32_t>{0, 0}), Words(adder, 2));
    ASSERT_TRUE(ServeUntil([] { return GetLiveFiberTaskCount() == 0 && !WritesInOrderPending(); }));
    for (const auto& [name, text] : UsersInMemory()) {
      EXPECT_NE("", UsersFileOf(name)) << name << " listed, with its file";
    }
    EXPECT_NE(std::string::npos, UsersFileOf("second").find(mark));
  }
  // What the files hold is what memory holds.
  const auto inMemory = UsersInMemory();
  ReleaseServerData();
  LoadServerData();
  EXPECT_EQ(inMemory, UsersInMemory());
}

// A clear password in a client's user text is hashed on a worker while the
// request steps aside: others are served meanwhile, and the user then holds
// a hash of it.
TEST_F(InProcessServer, AClearPasswordInAUserTextIsHashedOnAWorker) {
  struct Case {
    const char* id;
    int32_t message;
  };
  const Case cases[] = {{"6650 updates its main fields", 6650}, {"6652 replaces the user", 6652}};
  const std::vector<Peer*> peers = LoggedOnPeers(2);
  Peer& changer = *peers[0];
  Peer& meanwhile = *peers[1];
  AddUsers(changer, {"hashed"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string clear = std::string("clear-") + std::to_string(c.message);
    // No write is queued: the only wait the request may have is the hash's.
    ASSERT_TRUE(ServeUntil([] { return GetLiveFiberTaskCount() == 0 && !WritesInOrderPending(); }));
    ASSERT_TRUE(changer.client.Send(TestRequest().Header(c.message).String("hashed").String(
        "<USER><USERNAME>hashed</USERNAME><PASSWORDV2>" + clear + "</PASSWORDV2></USER>")));
    ASSERT_TRUE(ServeUntil([&] { return Waits(changer) || Pending(changer) >= 8; }));
    const ConnectionRecord* waiting = RecordOf(changer);
    ASSERT_TRUE(waiting != nullptr && waiting->task != nullptr) << "the request steps aside for the hash";
    EXPECT_EQ(FiberWaitKind::kWorker, GetFiberTaskWait(waiting->task).kind);
    const UserStruct* before = FindUser("hashed");
    ASSERT_NE(nullptr, before);
    EXPECT_FALSE(before->PASSWORDV2 && CheckPasswordHash(clear.c_str(), before->PASSWORDV2->c_str()) == 0)
        << "the user changes only once the hash is made";
    ASSERT_TRUE(meanwhile.client.Send(TestRequest().Header(6628)));
    EXPECT_EQ((std::vector<int32_t>{0, 10}), Words(meanwhile, 2));
    EXPECT_EQ((std::vector<int32_t>{0, 0}), Words(changer, 2));
    const UserStruct* user = FindUser("hashed");
    ASSERT_NE(nullptr, user);
    ASSERT_TRUE(user->PASSWORDV2.has_value());
    EXPECT_EQ(0, CheckPasswordHash(clear.c_str(), user->PASSWORDV2->c_str()));
  }
}

// A request whose save steps aside for its user's file while the user is
// deleted: the name it saved by (the record's own, longer than a string
// holds in place) is freed meanwhile and must not be read after the wait
// (the sanitized build reports such a read).
TEST_F(InProcessServer, ANameFreedDuringTheSaveIsNotReadAfterIt) {
  struct Case {
    const char* id;
    TestRequest request;
  };
  const Case cases[] = {
      {"6667 sets the default environment", TestRequest().Header(6667).String("Env")},
      {"6669 sets the default language", TestRequest().Header(6669).String("").String("en")},
  };
  const std::string name = "a-user-of-a-rather-long-name";  // beyond a string's room in place
  const std::vector<Peer*> peers = LoggedOnPeers(1);
  Peer& admin = *peers[0];
  AddUsers(admin, {"first"});
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(admin.client.Send(TestRequest().Header(6652).String(name).String(
        "<USER><USERNAME>" + name + "</USERNAME><LEVEL>0</LEVEL><PASSWORDV2>" + CheapHash("pw") +
        "</PASSWORDV2></USER>")));
    ASSERT_EQ((std::vector<int32_t>{0, 0}), Words(admin, 2));
    Peer& user = Connect();
    ASSERT_TRUE(user.client.Send(TestRequest().LogonHeader(0x0301 + n++, kTokInternal, CredentialToken(name, "pw"))));
    const std::vector<int32_t> logon = Words(user, 3);
    ASSERT_EQ(3u, logon.size());
    ASSERT_EQ(0, logon[0]);
    TestBytes sid;
    ASSERT_TRUE(user.client.RecvBytes(4, &sid));
    {
      HeldWriter held;
      // A file queued first, so that the user's save waits its turn.
      ASSERT_TRUE(admin.client.Send(TestRequest().Header(6664).String("first").String("Test").String("App")
                                        .String("").String("<M/>").Int(0)));
      ASSERT_TRUE(ServeUntil([&] { return Waits(admin); }));
      ASSERT_TRUE(user.client.Send(c.request));
      ASSERT_TRUE(ServeUntil([&] { return Waits(user) || Pending(user) >= 8; }));
      Peer& deleter = Connect();
      LogOn(deleter, 0x0401 + n);
      ASSERT_TRUE(deleter.client.Send(TestRequest().Header(6506).String(name)));
      EXPECT_EQ((std::vector<int32_t>{0, 0}), Words(deleter, 2));
      held.Release();
      EXPECT_EQ((std::vector<int32_t>{0, 0}), Words(admin, 2));
      (void)Words(user, 2);  // its change was made; its user is gone since
    }
    ASSERT_TRUE(ServeUntil([] { return GetLiveFiberTaskCount() == 0 && !WritesInOrderPending(); }));
    EXPECT_EQ(nullptr, FindUser(name.c_str()));
  }
}

// A settings text of a megabyte or more is parsed on a worker: a wait after
// which the user is found again by name and UID (another user of the same
// name made meanwhile is not the one the request named). Its last word and a meddler's whole
// request arrive together, so that the meddler is served in the very pass in
// which the text went to the worker, before the request goes on.
TEST_F(InProcessServer, ALongSettingsTextFindsItsUserAgainAfterItsParse) {
  struct Case {
    const char* id;
    std::vector<TestRequest> meddler;  // each on a connection of its own, answered 0, 0
    int32_t code;                      // what the change answers
    bool stored;                       // bob has the value afterwards
  } cases[] = {
      {"another user deleted", {TestRequest().Header(6506).String("carol")}, 0, true},
      {"bob deleted", {TestRequest().Header(6506).String("bob")}, 6, false},
      {"bob deleted and another bob made",
       {TestRequest().Header(6506).String("bob"),
        TestRequest().Header(6652).String("bob").String("<USER><USERNAME>bob</USERNAME></USER>")},
       6, false},
  };
  const std::string value(kSettingsTextParsedAsideBytes, 'v');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    Peer& changer = Connect();
    LogOn(changer, 0x0201);
    std::vector<Peer*> meddlers;
    for (size_t i = 0; i < c.meddler.size(); ++i) {
      meddlers.push_back(&Connect());
      LogOn(*meddlers.back(), static_cast<int32_t>(0x0202 + i));
    }
    Peer& meddler = *meddlers[0];
    for (const char* name : {"bob", "carol"}) {
      ASSERT_TRUE(meddler.client.Send(TestRequest().Header(6504).String(name)));
      ASSERT_EQ((std::vector<int32_t>{0, 0}), Words(meddler, 2)) << name;
    }
    // The change all but its last word, taken in as the socket has room.
    const TestBytes change = TestRequest()
                                 .Header(6664)
                                 .String("bob")
                                 .String("Live")
                                 .String("Long")
                                 .String("Blob")
                                 .String("<Blob>" + value + "</Blob>")
                                 .Bytes();
    size_t at = 0;
    while (at < change.size()) {
      const ssize_t n = send(changer.client.Fd(), change.data() + at, change.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) at += static_cast<size_t>(n);
      (void)RunOnePass(0);
    }
    ASSERT_TRUE(ServeUntil([&] {
      int unread = 0;
      return Waits(changer) && ioctl(changer.serverFd, FIONREAD, &unread) == 0 && unread == 0;
    }));
    // Each meddler's request is served in the pass that hands the text over.
    for (size_t i = 0; i < c.meddler.size(); ++i) ASSERT_TRUE(meddlers[i]->client.Send(c.meddler[i]));
    ASSERT_TRUE(changer.client.Send(TestRequest().Int(1)));  // clearExisting
    (void)RunOnePass(10);
    const ConnectionRecord* waiting = RecordOf(changer);
    ASSERT_TRUE(waiting != nullptr && waiting->task != nullptr);
    EXPECT_EQ(FiberWaitKind::kWorker, GetFiberTaskWait(waiting->task).kind) << "the text is parsed on a worker";
    for (Peer* m : meddlers) EXPECT_EQ((std::vector<int32_t>{0, 0}), Words(*m, 2));
    EXPECT_EQ((std::vector<int32_t>{0, c.code}), Words(changer, 2));
    int code = FR_OK;
    const std::optional<std::string> stored = GetUserSettingsXML("bob", "Live", "Long", &code);
    EXPECT_EQ(c.stored, stored.has_value() && stored->find(value) != std::string::npos) << code;
    // The next case starts without either.
    for (const char* name : {"bob", "carol"}) {
      ASSERT_TRUE(meddler.client.Send(TestRequest().Header(6506).String(name)));
      (void)Words(meddler, 2);
    }
  }
}

// An administrator's new password for a user (6654) is hashed on a worker:
// a wait. Meanwhile the user is deleted and another of the same name added,
// under a new UID, the two requests arriving together. After the hash the
// change finds its user by name and UID: it answers as for a user gone (6),
// and the new user keeps what it was given, in memory and in its file. The
// hash is made costlier until the other requests were served while it ran.
TEST_F(InProcessServer, APasswordSetAfterItsHashFindsItsUserByNameAndUID) {
  Peer& setter = Connect();
  Peer& meddler = Connect();
  LogOn(setter, 0x0201);
  LogOn(meddler, 0x0202);
  const auto hashing = [&] {
    const ConnectionRecord* c = RecordOf(setter);
    return c != nullptr && c->task != nullptr && GetFiberTaskWait(c->task).kind == FiberWaitKind::kWorker;
  };
  const auto textOf = [](const char* name) {
    std::string text;
    const UserStruct* user = FindUser(name);
    if (user == nullptr || AppendUserXML(user, text) != FR_OK) text = "(none)";
    return text;
  };
  bool servedWhileHashing = false;
  for (int cost = 10; cost <= 14 && !servedWhileHashing; cost += 2) {
    SCOPED_TRACE("cost " + std::to_string(cost));
    SetNewHashCostForTest(cost);
    AddUsers(meddler, {"bob"});
    const UID oldUID = FindUser("bob")->header.uid;
    ASSERT_TRUE(setter.client.Send(TestRequest().Header(6654).String("bob").String("new-pw")));
    ASSERT_TRUE(ServeUntil(hashing));
    TestBytes together = TestRequest().Header(6506).String("bob").Bytes();
    const TestBytes add = TestRequest().Header(6504).String("bob").Bytes();
    together.insert(together.end(), add.begin(), add.end());
    ASSERT_TRUE(meddler.client.Send(together));
    EXPECT_EQ((std::vector<int32_t>{0, 0, 0, 0}), Words(meddler, 4));
    servedWhileHashing = hashing();
    ASSERT_NE(nullptr, FindUser("bob"));
    const UID newUID = FindUser("bob")->header.uid;
    const std::string added = textOf("bob");
    const std::vector<int32_t> answer = Words(setter, 2);
    ASSERT_TRUE(ServeUntil([] { return GetLiveFiberTaskCount() == 0 && !WritesInOrderPending(); }));
    if (servedWhileHashing) {
      EXPECT_NE(oldUID, newUID);
      EXPECT_EQ((std::vector<int32_t>{0, 6}), answer) << "the user it hashed for is gone";
      EXPECT_EQ(added, textOf("bob")) << "the new user of that name keeps its password";
      EXPECT_EQ(added, UsersFileOf("bob")) << "in its file too";
    }
    ASSERT_TRUE(meddler.client.Send(TestRequest().Header(6506).String("bob")));
    EXPECT_EQ((std::vector<int32_t>{0, 0}), Words(meddler, 2));
  }
  SetNewHashCostForTest(kBcryptDefaultCost);
  EXPECT_TRUE(servedWhileHashing) << "the hash ended before the other requests were served, at every cost";
}

// A wrong logon whose check is in flight on the oldest connection, when a
// new connection comes to a table full of logged-on ones: it is closed for
// the room, and its logon counts as a failure of its address (here the
// fourth, so that one more starts the back-off), not as a cancellation that
// counts nothing.
TEST_F(InProcessServer, ALogonClosedForRoomCountsAsAFailure) {
  for (int i = 0; i < kBackoffFailureLimit - 2; ++i) NoteLogonFailure("127.0.0.1");
  Peer& guesser = Connect();
  ASSERT_TRUE(guesser.client.Send(
      TestRequest().LogonHeader(0x0101, kTokInternal, CredentialToken(kAdmin, "not-the-password"))));
  ASSERT_TRUE(ServeUntil([&] { return Waits(guesser); }));
  ASSERT_FALSE(LogonBackoffRefuses("127.0.0.1"));
  // The rest of the table: connections logged on, used in the same second.
  int failReason = 0;
  const LUS* slot = GetNewLogonSlot(70000, "#filler", nullptr, &failReason);
  ASSERT_NE(nullptr, slot);
  const uint32_t logonUID = slot->logonUID;
  std::vector<int> clientEnds;
  while (GetConnectionCount() < MAX_CONNECTIONS) {
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    AddConnection(kFamilyIPv4, "127.0.0.2", fds[0]);
    FindConnectionBySocket(fds[0])->logonUID = logonUID;
    clientEnds.push_back(fds[1]);
  }
  // Room for a newcomer of the guesser's own address: its connection is the
  // one that may go (the others are another address's logons).
  ASSERT_TRUE(MakeRoomForConnection(RecordOf(guesser)->shareKey, "127.0.0.1"));
  EXPECT_EQ(nullptr, RecordOf(guesser));
  EXPECT_TRUE(ServeUntil([] { return GetLiveFiberTaskCount() == 0; }));
  EXPECT_EQ(0, LogonAttemptsInFlight("127.0.0.1"));
  NoteLogonFailure("127.0.0.1");
  EXPECT_TRUE(LogonBackoffRefuses("127.0.0.1"));
  for (int fd : clientEnds) close(fd);
}

// ---- Whole replacements of a store -----------------------------------------------------

// A client's groups text is swapped in whole before groups.xml is written,
// and the request steps aside behind the held writer. Meanwhile the groups
// are the text's, and uid.val is already past the text's UIDs: a user added
// then does not take the UID of the text's permission. A write that fails
// after the swap is answered with its code and leaves the groups as the
// text made them, as others saw them; groups.xml stays the old file.
TEST_F(InProcessServer, AGroupsTextIsSwappedInBeforeItsFileWaits) {
  struct Case {
    const char* id;
    bool failWrite;
    int32_t code;
  } cases[] = {{"the write lands", false, 0}, {"the write fails", true, FR_WRITE_FAILED}};
  const std::vector<Peer*> peers = LoggedOnPeers(2);
  Peer& replacer = *peers[0];
  Peer& adder = *peers[1];
  const std::string groupsPath = home_ + "groups.xml";
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string user = "zed" + std::to_string(n);
    const std::string group = "Staff" + std::to_string(n++);
    const UID permUID = GetNewUID() + 1;  // what the counter issues next
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08X", permUID);
    const std::string text = "<GROUPS><GROUP><NAME>" + group + "</NAME></GROUP><PERM><UID>" + hex +
                             "</UID><READ>EE6B2800</READ></PERM></GROUPS>";
    const std::string fileBefore = ReadWholeFile(groupsPath);
    {
      HeldWriter held;
      ASSERT_TRUE(replacer.client.Send(TestRequest().Header(6682).String(text)));
      ASSERT_TRUE(ServeUntil([&] { return Waits(replacer); }));
      EXPECT_NE(nullptr, FindGroupByName(group.c_str())) << "the text is the groups while its file waits";
      EXPECT_EQ(nullptr, FindGroupByName("Administrators"));
      ASSERT_TRUE(adder.client.Send(TestRequest().Header(6504).String(user)));
      ASSERT_TRUE(ServeUntil([&] { return FindUser(user.c_str()) != nullptr; }));
      EXPECT_NE(permUID, FindUser(user.c_str())->header.uid) << "a UID of the text was issued again";
      if (c.failWrite) SetAtomicWriteFailAfter(0);
      LetHeldWriterRunForTests(1);  // the groups file
      EXPECT_EQ((std::vector<int32_t>{0, c.code}), Words(replacer, 2));
      SetAtomicWriteFailAfter(-1);
      held.Release();
      EXPECT_EQ((std::vector<int32_t>{0, 0}), Words(adder, 2));
    }
    ASSERT_TRUE(ServeUntil([] { return GetLiveFiberTaskCount() == 0 && !WritesInOrderPending(); }));
    EXPECT_NE(nullptr, FindGroupByName(group.c_str())) << "the change stays whatever its file became";
    const PermissionStruct* perm = FindPermission(permUID);
    ASSERT_NE(nullptr, perm);
    EXPECT_EQ(GetNodeByUID(permUID), &perm->header);
    const UserStruct* added = FindUser(user.c_str());
    ASSERT_NE(nullptr, added);
    EXPECT_EQ(GetNodeByUID(added->header.uid), &added->header);
    if (c.failWrite) {
      EXPECT_EQ(fileBefore, ReadWholeFile(groupsPath));
    } else {
      EXPECT_NE(std::string::npos, ReadWholeFile(groupsPath).find(group));
    }
  }
}

}  // namespace
