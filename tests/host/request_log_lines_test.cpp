// The lines every request writes to the log, byte for byte, against golden
// files: the ring log file's records (every byte of every slot, the unused
// ones included) and the console lines, for requests served by the real
// layers in this process (the header line with its local time, the reader's
// status line, the dispatcher's closing line) and for the closing line's
// prefixes and figures. The ring is small and starts with slots full of
// bytes that are not the format's, so records land on foreign bytes, on
// longer records and on shorter ones.
//
// The golden files under tests/host/golden/ were written by this test
// (TORVANE_WRITE_LOG_GOLDEN=1) while every one of these lines was made by the
// general log call from its format. However the lines are made, they must
// stay these bytes: the files are not written again to make a change pass.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/log/ring_log.h"
#include "host/server_loop.h"
#include "platform/clock.h"
#include "platform/net_listener.h"
#include "platform/worker_pool.h"
#include "requests/dispatcher.h"
#include "sessions/connection_table.h"
#include "support/console_to_file.h"
#include "support/inprocess_layers.h"
#include "support/pinned_time_zone.h"
#include "support/source_tree.h"
#include "support/temp_dir.h"
#include "support/test_client.h"

namespace {

constexpr char kAdmin[] = "administrator";
constexpr char kAdminPassword[] = "quernstoneway";
constexpr int64_t kLogonTime = 1765000000;
constexpr uint32_t kRingSlots = 5;  // the header and four records: the ring wraps within a case or two
// A DST zone written out, so that it needs no tzdata: summer is UTC-4.
constexpr char kZoneWithSummerTime[] = "EST5EDT,M3.2.0,M11.1.0";

// ---- Golden files ----------------------------------------------------------------------

std::string GoldenPath(const std::string& name) { return TestsSourceDir() + "host/golden/" + name; }

bool WritingGolden() {
  const char* w = std::getenv("TORVANE_WRITE_LOG_GOLDEN");
  return w != nullptr && std::strcmp(w, "1") == 0;
}

// What the cases wrote: after each case, a line naming it and what the
// console got; and the whole ring log file as it then stands.
struct Capture {
  std::string console;
  std::vector<std::string> caseIds;
  std::vector<std::string> rings;
};

// Compares `got` with the golden files `<name>.console` and `<name>.ring`
// (or writes them): the ring per case and slot, so a failure names both and
// the first byte that differs.
void CompareWithGolden(const std::string& name, const Capture& got) {
  const std::string consolePath = GoldenPath(name + ".console");
  const std::string ringPath = GoldenPath(name + ".ring");
  std::string rings;
  for (const std::string& r : got.rings) rings += r;
  if (WritingGolden()) {
    WriteWholeFile(consolePath, got.console);
    WriteWholeFile(ringPath, rings);
    GTEST_SKIP() << "golden files written: " << consolePath << ", " << ringPath;
  }
  EXPECT_EQ(ReadWholeFile(consolePath), got.console);
  const std::string golden = ReadWholeFile(ringPath);
  const size_t fileBytes = kRingSlots * kLogBlockSize;
  ASSERT_EQ(golden.size(), got.rings.size() * fileBytes) << ringPath;
  for (size_t c = 0; c < got.rings.size(); ++c) {
    ASSERT_EQ(got.rings[c].size(), fileBytes) << got.caseIds[c];
    for (uint32_t slot = 0; slot < kRingSlots; ++slot) {
      const std::string want = golden.substr(c * fileBytes + slot * kLogBlockSize, kLogBlockSize);
      const std::string have = got.rings[c].substr(slot * kLogBlockSize, kLogBlockSize);
      if (want == have) continue;
      size_t at = 0;
      while (want[at] == have[at]) ++at;
      ADD_FAILURE() << "case " << got.caseIds[c] << ", slot " << slot << ": byte " << at << " is "
                    << static_cast<int>(static_cast<unsigned char>(have[at])) << ", not "
                    << static_cast<int>(static_cast<unsigned char>(want[at])) << "; record text now \""
                    << have.c_str() + 68 << "\", was \"" << want.c_str() + 68 << "\"";
    }
  }
}

// A ring log file whose header is sound for kRingSlots slots (the start-up
// keeps it) and whose slots hold bytes the format never writes: a text with
// bytes after its NUL, and slots of one byte throughout.
std::string ForeignRingFile() {
  std::string file(kRingSlots * kLogBlockSize, '\0');
  auto put = [&](size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) file[off + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  put(0, 1);
  put(12, kRingSlots);
  put(16, 1);
  put(20, 1);
  for (uint32_t slot = 1; slot < kRingSlots; ++slot)
    file.replace(slot * kLogBlockSize, kLogBlockSize, kLogBlockSize, static_cast<char>(0xA0 + slot));
  const std::string text = std::string("an old record") + '\0' + "left behind";
  file.replace(2 * kLogBlockSize + 68, text.size(), text);
  return file;
}

class RequestLogLines : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartInProcessLayers(dir_.path + "home/", kLogonTime)); }

  void TearDown() override {
    SetLogConsoleDeferred(false);
    SetLogFileName(nullptr);
    for (int fd : clients_) close(fd);
    EndInProcessLayers();
    ClearClockOverride();
  }

  // The ring log file, from a file of foreign bytes the start-up keeps.
  void NameRingFile() {
    ring_ = dir_.File("torvane.32000.lg");
    WriteWholeFile(ring_, ForeignRingFile());
    SetLogFileName(ring_.c_str());
    ASSERT_EQ(0, PrepareLogFile(kRingSlots));
    ASSERT_EQ(ForeignRingFile(), ReadWholeFile(ring_)) << "the start-up kept the file";
  }

  // A connection whose server end is descriptor `fd` (free until now), so
  // that the lines name the same socket on any machine. The client's end.
  int Connect(int fd) {
    EXPECT_EQ(-1, fcntl(fd, F_GETFD)) << "descriptor " << fd << " is taken";
    int sv[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    EXPECT_EQ(fd, dup2(sv[0], fd));
    close(sv[0]);
    AddConnection(kFamilyIPv4, "127.0.0.1", fd);
    clients_.push_back(sv[1]);
    return sv[1];
  }

  // Passes until the server holds nothing of the connection on `fd`: no
  // request in progress, nothing unread (or the entry removed); then the
  // client's end is emptied.
  void Serve(int fd, int client) {
    for (int i = 0; i < 500; ++i) {
      (void)RunOnePass(GetWorkerJobsInFlight() > 0 ? 5 : 0);
      const ConnectionRecord* c = FindConnectionBySocket(fd);
      int unread = 0;
      if (c == nullptr || (c->task == nullptr && c->inputCarry.length == 0 &&
                           ioctl(fd, FIONREAD, &unread) == 0 && unread == 0))
        break;
    }
    char buf[65536];
    while (recv(client, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
  }

  // Logs the connection on as the administrator; the reply is read.
  void LogOn(int fd, int client, int32_t clientID) {
    const TestBytes logon = TestRequest().LogonHeader(clientID, kTokInternal, CredentialToken(kAdmin, kAdminPassword)).Bytes();
    ASSERT_EQ(static_cast<ssize_t>(logon.size()), send(client, logon.data(), logon.size(), 0));
    for (int i = 0; i < 500 && FindConnectionBySocket(fd) != nullptr && FindConnectionBySocket(fd)->logonUID == 0; ++i)
      (void)RunOnePass(5);
    ASSERT_NE(nullptr, FindConnectionBySocket(fd));
    ASSERT_NE(0u, FindConnectionBySocket(fd)->logonUID);
    Serve(fd, client);
  }

  // Snapshots the case: the console since the last case and the ring.
  void Snapshot(const char* id) {
    FlushLogOutput();
    capture_.console += std::string("== ") + id + "\n" + console_->Take();
    capture_.caseIds.push_back(id);
    capture_.rings.push_back(ReadWholeFile(ring_));
  }

  TempDir dir_;
  std::string ring_;
  std::vector<int> clients_;
  std::unique_ptr<ConsoleToFile> console_;
  Capture capture_;
};

// ---- Requests served by the real layers -------------------------------------------------

// What a case sends on its connection.
enum class Send {
  kNamedUser,      // 6503 with the name, version 1 and stamp 0
  kHeaderOnly,     // the header of messageID and nothing after it
  kClose,          // the client closes its end
  kHalfAHeader,    // the message ID alone, then the close
};

struct ServedCase {
  const char* id;
  const char* zone;
  int64_t clock;
  int conn;  // index into kConnections
  Send send;
  int32_t messageID;
  std::string name;
};

// The connections: the descriptor of the server's end, and whether it is
// logged on (each with a client ID of its own).
struct ConnectionSpec {
  int fd;
  bool logOn;
};
constexpr ConnectionSpec kConnections[] = {
    {1000, true}, {512, true}, {77, false}, {600, true}, {601, true}, {90, false}, {91, false},
};

TEST_F(RequestLogLines, ServedRequestsWriteTheirLinesByteForByte) {
  std::vector<int> clients;
  int32_t clientID = 0x0101;
  for (const ConnectionSpec& spec : kConnections) {
    clients.push_back(Connect(spec.fd));
    if (spec.logOn) LogOn(spec.fd, clients.back(), clientID++);
  }
  NameRingFile();
  console_ = std::make_unique<ConsoleToFile>(dir_.File("console.txt"));
  SetLogConsoleDeferred(true);  // as the server loop has it

  const std::string longName(250, 'n');
  const ServedCase cases[] = {
      {"found", "UTC0", kLogonTime, 0, Send::kNamedUser, 6503, kAdmin},
      {"not found, zone ahead of UTC", kZoneAheadOfUtc, kLogonTime + 1, 1, Send::kNamedUser, 6503, "nobody"},
      {"non-ASCII name, summer time", kZoneWithSummerTime, 1783000000, 0, Send::kNamedUser, 6503,
       "Zo\xc3\xab \xc3\x85ngstr\xc3\xb6m"},
      {"long name, winter time", kZoneWithSummerTime, 1798000000, 1, Send::kNamedUser, 6503, longName},
      {"empty name, 1970", "UTC0", 0, 0, Send::kNamedUser, 6503, ""},
      {"found, before 1970", "UTC0", -1, 1, Send::kNamedUser, 6503, kAdmin},
      {"no logon needed, the last second of 9999", "UTC0", 253402300799, 2, Send::kHeaderOnly, 6628, ""},
      {"refused without a logon, time beyond reach", "UTC0", int64_t{1} << 60, 2, Send::kHeaderOnly, 6503, ""},
      {"unknown message, lowest ID", kZoneAheadOfUtc, kLogonTime, 3, Send::kHeaderOnly, INT32_MIN, ""},
      {"unknown message, highest ID", "UTC0", kLogonTime, 4, Send::kHeaderOnly, INT32_MAX, ""},
      {"client closes", "UTC0", kLogonTime, 5, Send::kClose, 0, ""},
      {"half a header", "UTC0", kLogonTime, 6, Send::kHalfAHeader, 6503, ""},
  };
  for (const ServedCase& c : cases) {
    PinnedTimeZone zone(c.zone);
    SetClockOverride(c.clock);
    const int fd = kConnections[c.conn].fd;
    const int client = clients[static_cast<size_t>(c.conn)];
    TestBytes bytes;
    switch (c.send) {
      case Send::kNamedUser:
        bytes = TestRequest().Header(c.messageID).String(c.name).Int(1).Int(0).Bytes();
        break;
      case Send::kHeaderOnly:
        bytes = TestRequest().Header(c.messageID).Bytes();
        break;
      case Send::kHalfAHeader:
        bytes = TestRequest().Int(c.messageID).Bytes();
        break;
      case Send::kClose:
        break;
    }
    if (!bytes.empty()) {
      ASSERT_EQ(static_cast<ssize_t>(bytes.size()), send(client, bytes.data(), bytes.size(), 0)) << c.id;
    }
    if (c.send == Send::kClose || c.send == Send::kHalfAHeader) shutdown(client, SHUT_WR);
    Serve(fd, client);
    Snapshot(c.id);
  }
  SetLogConsoleDeferred(false);
  console_.reset();
  CompareWithGolden("request_log_lines", capture_);
}

// ---- The closing line's prefixes and figures ---------------------------------------------

TEST_F(RequestLogLines, DurationLinesByteForByte) {
  NameRingFile();
  console_ = std::make_unique<ConsoleToFile>(dir_.File("console.txt"));
  SetLogConsoleDeferred(true);
  const struct {
    const char* id;
    int32_t messageID;
    int32_t elapsed;
    int errnoAtCall;  // the record's errno field
  } cases[] = {
      {"quick", 6503, 0, 0},
      {"just below slow", 6627, 9, 11},
      {"slow", 6627, 10, 4},
      {"just below very slow", 0, 59, 104},
      {"very slow", -1, 60, 2},
      {"an hour", 12, 3600, 0},
      {"clock went back", 6503, -5, 0},
      {"lowest figures", INT32_MIN, INT32_MIN, 0},
      {"highest figures", INT32_MAX, INT32_MAX, 0},
  };
  int64_t clock = 1600000000;
  for (const auto& c : cases) {
    SetClockOverride(clock++);
    errno = c.errnoAtCall;
    LogMessageDuration(c.messageID, c.elapsed);
    EXPECT_EQ(c.errnoAtCall, errno) << c.id << ": the log call leaves errno as it was";
    Snapshot(c.id);
  }
  SetLogConsoleDeferred(false);
  console_.reset();
  CompareWithGolden("duration_lines", capture_);
}

}  // namespace
