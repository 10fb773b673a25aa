// The whole users document (6648) of a store of some megabytes and the
// documents that are a store file of tens of megabytes (6681 groups.xml,
// 6645 env.xml, 6646 an application's settings file) against the real
// server: another client is answered again and again while a caller's
// document is made or read, and the documents that clients ask for and do
// not read hold no more than the bounds of unread replies, per logon and in
// all (set low through the environment), the others answered 1 until a
// reader takes its reply. And the documents made from the users in memory
// (6649, 6637, 6660), made in pieces while another client is answered.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "support/hostile_clients.h"
#include "support/log_count.h"
#include "support/sanitizer_report.h"
#include "support/server_process.h"
#include "support/stored_directory.h"
#include "support/test_client.h"

namespace {

constexpr const char* kAdmin = kHostileAdmin;
constexpr const char* kAdminPassword = kHostileAdminPassword;
// Users with a forename of kFillerBytes letters: a document of about 10 MiB,
// more than the kernel holds for a client that does not read (4 MB at most),
// so that such a reply stays in the server's memory.
constexpr int kUsers = 2500;
constexpr size_t kFillerBytes = 4000;
constexpr size_t kMiB = 1024 * 1024;
// The bounds the server is given: a document fits one logon's bound once,
// and all logons' twice.
constexpr size_t kPerLogonBound = 14 * kMiB;
constexpr size_t kBound = 24 * kMiB;

// A new home with a cost-4 hash for the administrator, the plain users
// "alice" and "bob" (password "pw") and kUsers more, each with a PASSWORDV2.
void PrepareHome(ServerProcess& server) {
  ASSERT_EQ(0, server.Initialise()) << server.LastRun();
  const std::string usersPath = server.Home() + "users.xml";
  std::string users = ReadWholeFile(usersPath);
  ASSERT_TRUE(ReplaceStoredPasswordHash(users, kAdmin, CheapHash(kAdminPassword)));
  const std::string hash = CheapHash("pw");
  std::string extra = UsersXmlUser(0x20000001, "alice", 0, hash, "Alice") + UsersXmlUser(0x20000002, "bob", 0, hash, "Bob");
  for (int i = 0; i < kUsers; ++i) {
    char n[16];
    std::snprintf(n, sizeof n, "du%05d", i);
    extra += UsersXmlUser(0x23000000u + static_cast<unsigned>(i), n, 0, hash, std::string(kFillerBytes, 'f'));
  }
  ASSERT_TRUE(AddToUsersXml(users, extra));
  WriteWholeFile(usersPath, users);
}

// Starts the server on a new home with a cost-4 hash for the administrator
// and the USER elements `users`.
void StartWithUsers(ServerProcess& server, const std::string& users) {
  ASSERT_EQ(0, server.Initialise()) << server.LastRun();
  const std::string usersPath = server.Home() + "users.xml";
  std::string text = ReadWholeFile(usersPath);
  ASSERT_TRUE(ReplaceStoredPasswordHash(text, kAdmin, CheapHash(kAdminPassword)));
  ASSERT_TRUE(AddToUsersXml(text, users));
  WriteWholeFile(usersPath, text);
  ASSERT_TRUE(server.Start()) << server.Log().substr(0, 3000);
}

// How often `part` occurs in `text`.
size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Asks for the users document and takes its status word: 0 (the string
// follows) or the refusal's code.
std::optional<int32_t> AskForDocument(TestClient& client) {
  if (client.Request(6648) != std::optional<int32_t>(0)) return std::nullopt;
  return client.RecvInt();
}

// The document after its status word 0.
std::optional<std::string> TakeDocument(TestClient& client) {
  std::optional<std::string> text;
  if (!client.RecvString(&text)) return std::nullopt;
  return text;
}

// What a document request of one client met while another asked for the
// version again and again: its status word and document, and how many times
// the other was answered before the status word came (inStep false when one
// answer was wrong).
struct AskedBeside {
  std::optional<int32_t> status;
  std::optional<std::string> document;
  int answered = 0;
  bool inStep = true;
};

// `asker` asks for the document `messageID` (with `arguments`) on a thread of its
// own while `other` asks for the version in a closed loop. A server thread
// that makes the document itself holds every other client until it is done:
// a few answers at most.
AskedBeside AskBesideAnother(TestClient& asker, int32_t messageID, TestClient& other,
                             const TestRequest& arguments = TestRequest()) {
  AskedBeside seen;
  std::atomic<bool> begun{false};
  std::thread thread([&] {
    begun = true;
    if (asker.Request(messageID, arguments) == std::optional<int32_t>(0)) seen.status = asker.RecvInt();
    begun = false;  // the status word is here: the document is made
    if (seen.status == std::optional<int32_t>(0)) seen.document = TakeDocument(asker);
  });
  while (!begun) std::this_thread::yield();
  int answered = 0;
  bool inStep = true;
  while (begun && inStep) {
    inStep = other.Request(6628) == std::optional<int32_t>(0) && other.RecvInt() == std::optional<int32_t>(10);
    if (begun && inStep) ++answered;
  }
  thread.join();
  seen.answered = answered;
  seen.inStep = inStep;
  return seen;
}

// The connection answers its next request as it should: in step.
void ExpectInStep(TestClient& client) {
  ASSERT_EQ(std::optional<int32_t>(0), client.Request(6628));
  EXPECT_EQ(std::optional<int32_t>(10), client.RecvInt());
}

// A plain caller's document is made (read, and others' hashes cut) while
// another client asks for the version again and again: that client is
// answered many times before the document's first word arrives, and the
// document holds the caller's own hash alone.
TEST(WholeUsersDocument, AnotherClientIsAnsweredWhileItIsMade) {
  ServerProcess server;
  PrepareHome(server);
  ASSERT_TRUE(server.Start()) << server.Log().substr(0, 3000);
  TestClient other = HostileLoggedOn(server.Port(), "bob", "pw", 0x0102);
  TestClient alice = HostileLoggedOn(server.Port(), "alice", "pw", 0x0103);
  ASSERT_TRUE(other.Connected() && alice.Connected());
  alice.SetTimeoutMs(60000);

  const AskedBeside seen = AskBesideAnother(alice, 6648, other);
  EXPECT_TRUE(seen.inStep);
  ASSERT_EQ(std::optional<int32_t>(0), seen.status);
  ASSERT_TRUE(seen.document.has_value());
  EXPECT_GE(seen.answered, 50) << "the other client was held while the document was made";
  EXPECT_EQ(static_cast<size_t>(kUsers), Occurrences(*seen.document, "<USERNAME>du"));
  EXPECT_EQ(1u, Occurrences(*seen.document, "<PASSWORDV2>")) << "alice's own hash alone";
  ExpectInStep(alice);
  EXPECT_EQ(0, server.Stop());
  EXPECT_TRUE(NoSanitizerReport(server));
}

// Whole documents that are a store file's bytes, each made large (64 MiB,
// which takes the server tens of milliseconds to read) by the administrator's
// requests: kBigRuns runs of kMiB letters.
constexpr int kBigRuns = 64;

// Sends `arguments` as `messageID` and expects 0.
void ExpectAnswered0(TestClient& admin, int32_t messageID, const TestRequest& arguments) {
  ASSERT_EQ(std::optional<int32_t>(0), admin.Request(messageID, arguments)) << messageID;
  ASSERT_EQ(std::optional<int32_t>(0), admin.RecvInt()) << messageID;
}

// groups.xml: kBigRuns groups of 1 MiB descriptions of 'd' (6682).
void EnlargeGroups(TestClient& admin) {
  ASSERT_EQ(std::optional<int32_t>(0), admin.Request(6681));
  ASSERT_EQ(std::optional<int32_t>(0), admin.RecvInt());
  std::optional<std::string> groups;
  ASSERT_TRUE(admin.RecvString(&groups) && groups.has_value());
  std::string extra;
  for (int i = 0; i < kBigRuns; ++i) {
    extra += "<GROUP>\n<NAME>Big" + std::to_string(i) + "</NAME>\n<DESCRIPTION>" + std::string(kMiB, 'd') +
             "</DESCRIPTION>\n</GROUP>\n";
  }
  std::string big = *groups;
  const size_t end = big.find("</GROUPS>");
  ASSERT_NE(std::string::npos, end);
  big.insert(end, extra);
  ExpectAnswered0(admin, 6682, TestRequest().String(big));
}

// env.xml: Live's description of kBigRuns MiB of 'e' (6657).
void EnlargeEnvironments(TestClient& admin) {
  ExpectAnswered0(admin, 6657, TestRequest().String("Live").String(std::string(kBigRuns * kMiB, 'e')));
}

// Live/Big's settings file, as a new application has it, with a setting
// "Big" of kBigRuns MiB of 'a' (6616, 6647).
void EnlargeApplication(TestClient& admin) {
  ExpectAnswered0(admin, 6616, TestRequest().String("Live").String("Big"));
  ASSERT_EQ(std::optional<int32_t>(0), admin.Request(6646, TestRequest().String("Live").String("Big")));
  ASSERT_EQ(std::optional<int32_t>(0), admin.RecvInt());
  std::optional<std::string> settings;
  ASSERT_TRUE(admin.RecvString(&settings) && settings.has_value());
  std::string big = *settings;
  const size_t end = big.find("</CONFIGURATION>");
  ASSERT_NE(std::string::npos, end);
  big.insert(end, "<Big>" + std::string(kBigRuns * kMiB, 'a') + "</Big>");
  ExpectAnswered0(admin, 6647, TestRequest().String("Live").String("Big").String(big));
}

struct WholeFileCase {
  const char* name;
  int32_t messageID;
  void (*enlarge)(TestClient& admin);
  TestRequest arguments;  // of the document request
  char letter;            // of the runs the document holds
};

void PrintTo(const WholeFileCase& c, std::ostream* out) { *out << c.name << " (" << c.messageID << ")"; }

class WholeStoreFileDocument : public ::testing::TestWithParam<WholeFileCase> {};

// The document of a large store file is read while another client asks for
// the version again and again: that client is answered many times before the
// document's status word arrives (a server thread that reads the file holds
// every other client until it is done: a few at most), and the document is
// what the administrator gave, whole.
TEST_P(WholeStoreFileDocument, AnotherClientIsAnsweredWhileItIsRead) {
  const WholeFileCase& c = GetParam();
  ServerProcess server;
  StartWithUsers(server, UsersXmlUser(0x20000002, "bob", 0, CheapHash("pw"), "Bob"));
  if (HasFatalFailure()) return;

  TestClient admin = HostileLoggedOn(server.Port(), kAdmin, kAdminPassword, 0x0101);
  TestClient other = HostileLoggedOn(server.Port(), "bob", "pw", 0x0102);
  ASSERT_TRUE(admin.Connected() && other.Connected());
  admin.SetTimeoutMs(120000);
  c.enlarge(admin);
  if (HasFatalFailure()) return;

  const AskedBeside seen = AskBesideAnother(admin, c.messageID, other, c.arguments);
  EXPECT_TRUE(seen.inStep);
  ASSERT_EQ(std::optional<int32_t>(0), seen.status);
  ASSERT_TRUE(seen.document.has_value());
  EXPECT_GE(seen.answered, 50) << "the other client was held while the file was read";
  EXPECT_EQ(static_cast<size_t>(kBigRuns), Occurrences(*seen.document, std::string(kMiB, c.letter)));
  ExpectInStep(admin);
  ExpectInStep(other);
  EXPECT_EQ(0, server.Stop());
  EXPECT_TRUE(NoSanitizerReport(server));
}

INSTANTIATE_TEST_SUITE_P(
    Files, WholeStoreFileDocument,
    ::testing::Values(WholeFileCase{"Groups", 6681, EnlargeGroups, TestRequest(), 'd'},
                      WholeFileCase{"Environments", 6645, EnlargeEnvironments, TestRequest(), 'e'},
                      WholeFileCase{"Application", 6646, EnlargeApplication,
                                    TestRequest().String("Live").String("Big"), 'a'}),
    [](const ::testing::TestParamInfo<WholeFileCase>& info) { return std::string(info.param.name); });

// Clients that ask for the document and do not read it: one logon's
// second, on a connection re-attached to it, passes that logon's bound, and
// a third document passes the bound of all logons: both are answered 1 at
// once, the connections kept. Once a reader takes its document, the bytes it
// held are free for the next.
TEST(WholeUsersDocument, UnreadOnesAreBoundedPerLogonAndInAll) {
  ServerProcess server;
  PrepareHome(server);
  server.SetEnvironment("TORVANE_UNREAD_REPLY_BYTES", std::to_string(kBound));
  server.SetEnvironment("TORVANE_UNREAD_REPLY_BYTES_PER_LOGON", std::to_string(kPerLogonBound));
  ASSERT_TRUE(server.Start()) << server.Log().substr(0, 3000);

  // The document's size, as a quick reader gets it: each bound holds the
  // number of documents this test counts on.
  TestClient admin = HostileLoggedOn(server.Port(), kAdmin, kAdminPassword, 0x0101);
  admin.SetTimeoutMs(30000);
  ASSERT_EQ(std::optional<int32_t>(0), AskForDocument(admin));
  const std::optional<std::string> whole = TakeDocument(admin);
  ASSERT_TRUE(whole.has_value());
  const size_t size = whole->size();
  ASSERT_TRUE(size + 64 * 1024 <= kPerLogonBound && 2 * size > kPerLogonBound && 3 * size > kBound &&
              2 * (size + 64 * 1024) <= kBound)
      << size;

  // alice asks and does not read; her logon asks again on a second connection.
  TestClient alice = ConnectWithSmallReceiveBuffer(server.Port());
  const TestClient::LogonReply logon = alice.Logon("alice", "pw", 0x0102);
  ASSERT_EQ(0, logon.code);
  alice.SetTimeoutMs(30000);
  ASSERT_EQ(std::optional<int32_t>(0), AskForDocument(alice));
  TestClient aliceAgain = ConnectWithSmallReceiveBuffer(server.Port());
  ASSERT_EQ(std::optional<int32_t>(0), aliceAgain.AttachBySID(logon.sid, 0x0103));
  aliceAgain.SetTimeoutMs(30000);
  EXPECT_EQ(std::optional<int32_t>(1), AskForDocument(aliceAgain)) << "one logon held two documents";
  ExpectInStep(aliceAgain);

  // bob's fits beside it; the administrator's third does not.
  TestClient bob = ConnectWithSmallReceiveBuffer(server.Port());
  ASSERT_EQ(0, bob.Logon("bob", "pw", 0x0104).code);
  bob.SetTimeoutMs(30000);
  ASSERT_EQ(std::optional<int32_t>(0), AskForDocument(bob));
  EXPECT_EQ(std::optional<int32_t>(1), AskForDocument(admin)) << "three documents held in all";
  ExpectInStep(admin);

  // alice reads hers, whole: its bytes are free again.
  const std::optional<std::string> hers = TakeDocument(alice);
  ASSERT_TRUE(hers.has_value());
  EXPECT_EQ(1u, Occurrences(*hers, "<PASSWORDV2>"));
  ExpectInStep(alice);
  ASSERT_EQ(std::optional<int32_t>(0), AskForDocument(admin));
  const std::optional<std::string> again = TakeDocument(admin);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*whole, *again);
  ExpectInStep(admin);
  const std::optional<std::string> bobs = TakeDocument(bob);
  ASSERT_TRUE(bobs.has_value());
  ExpectInStep(bob);

  EXPECT_EQ(0, server.Stop());
  EXPECT_EQ(2, CountInLog(server.Log(), "IPGetUsersXML:A reply of ")) << server.Log().substr(0, 3000);
  EXPECT_TRUE(NoSanitizerReport(server));
}

}  // namespace

namespace {

// Documents made from the users in memory (6649 one user, 6637 a settings
// subtree, 6660 the users of an application), each large through one user,
// "carol", whose settings Live\Big hold kPieceRuns settings of kMiB letters,
// or one setting of kPieceRuns MiB.
constexpr int kPieceRuns = 48;

struct InPiecesCase {
  const char* name;
  int32_t messageID;
  TestRequest arguments;
  bool usersDocument;  // a document of USER elements (others' hashes cut for a plain caller)
  bool oneText;        // Live\Big holds one long text
};

void PrintTo(const InPiecesCase& c, std::ostream* out) { *out << c.name << " (" << c.messageID << ")"; }

class DocumentInPieces : public ::testing::TestWithParam<InPiecesCase> {};

// A plain caller's document of carol's large settings is made while another
// client asks for the version again and again: that client is answered many
// times before the document's status word arrives (a server thread that made
// the document in one step held every other client until it was done: a
// few answers at most), and the document is whole, without carol's hash.
TEST_P(DocumentInPieces, AnotherClientIsAnsweredWhileItIsMade) {
  const InPiecesCase& c = GetParam();
  ServerProcess server;
  const std::string hash = CheapHash("pw");
  std::string carol = UsersXmlUser(0x20000003, "carol", 0, hash, "Carol");
  std::string big = "<Big>";
  if (c.oneText) {
    big += "<K0>" + std::string(kPieceRuns * kMiB, 'u') + "</K0>";
  } else {
    for (int i = 0; i < kPieceRuns; ++i) {
      big += "<K" + std::to_string(i) + ">" + std::string(kMiB, 'u') + "</K" + std::to_string(i) + ">";
    }
  }
  big += "</Big>";
  const size_t live = carol.find("</Live>");
  ASSERT_NE(std::string::npos, live);
  carol.insert(live, big);
  StartWithUsers(server, UsersXmlUser(0x20000001, "alice", 0, hash, "Alice") +
                             UsersXmlUser(0x20000002, "bob", 0, hash, "Bob") + carol);
  if (HasFatalFailure()) return;
  TestClient other = HostileLoggedOn(server.Port(), "bob", "pw", 0x0102);
  TestClient alice = HostileLoggedOn(server.Port(), "alice", "pw", 0x0103);
  ASSERT_TRUE(other.Connected() && alice.Connected());
  alice.SetTimeoutMs(120000);

  const AskedBeside seen = AskBesideAnother(alice, c.messageID, other, c.arguments);
  EXPECT_TRUE(seen.inStep);
  ASSERT_EQ(std::optional<int32_t>(0), seen.status);
  ASSERT_TRUE(seen.document.has_value());
  EXPECT_GE(seen.answered, 20) << "the other client was held while the document was made";
  EXPECT_EQ(static_cast<size_t>(kPieceRuns), Occurrences(*seen.document, std::string(kMiB, 'u')));
  EXPECT_NE(std::string::npos, seen.document->find("<K" + std::to_string(c.oneText ? 0 : kPieceRuns - 1) + ">"));
  if (c.usersDocument) {
    EXPECT_EQ(1u, Occurrences(*seen.document, "<USERNAME>carol</USERNAME>"));
    EXPECT_EQ(0u, Occurrences(*seen.document, "<PASSWORDV2>")) << "carol's hash went to another plain user";
  }
  ExpectInStep(alice);
  ExpectInStep(other);
  EXPECT_EQ(0, server.Stop());
  EXPECT_TRUE(NoSanitizerReport(server));
}

INSTANTIATE_TEST_SUITE_P(
    Users, DocumentInPieces,
    ::testing::Values(
        InPiecesCase{"OneUser", 6649, TestRequest().String("carol"), true, false},
        InPiecesCase{"OneUserOfOneLongText", 6649, TestRequest().String("carol"), true, true},
        InPiecesCase{"SettingsSubtree", 6637, TestRequest().String("carol").String("Live").String("Big"), false, false},
        InPiecesCase{"SettingsSubtreeOfOneLongText", 6637, TestRequest().String("carol").String("Live").String("Big"),
                     false, true},
        InPiecesCase{"ApplicationUsers", 6660, TestRequest().String("Live").String("Big"), true, false},
        InPiecesCase{"ApplicationUsersOfOneLongText", 6660, TestRequest().String("Live").String("Big"), true, true}),
    [](const ::testing::TestParamInfo<InPiecesCase>& info) { return std::string(info.param.name); });

}  // namespace
