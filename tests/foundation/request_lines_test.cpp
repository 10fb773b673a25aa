// The log lines of every request against the general log call given their
// formats: for each case the same console line, the same log line, the same
// record (every byte but the sequence number) and errno given back, over
// values no served request reaches: the ends of the integer range, a
// prefix that cuts the line where the general call cuts a text or a record,
// non-ASCII text, times no zone can give.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

#include "foundation/log/request_lines.h"
#include "foundation/log/ring_log.h"
#include "support/named_ring_log.h"
#include "support/pinned_time_zone.h"

namespace {

// What one line left behind.
struct Written {
  std::string console;
  std::string line;
  std::string record;  // the slot less its sequence word
  int errnoAfter = 0;
};

class RequestLines : public NamedRingLog {
 protected:
  void SetUp() override {
    NamedRingLog::SetUp();
    ASSERT_EQ(0, CreateLogFile(0, 2));  // one record slot: each line lands on the one before
  }
  // Runs `log` with errno at `errnoAtCall`.
  Written Write(int errnoAtCall, const std::function<void()>& log) {
    testing::internal::CaptureStderr();
    errno = errnoAtCall;
    log();
    Written w;
    w.errnoAfter = errno;
    w.console = testing::internal::GetCapturedStderr();
    w.line = GetLogLine();
    w.record = Slot(1).substr(4);
    return w;
  }
  void ExpectSame(const Written& general, const Written& own, const std::string& what) {
    EXPECT_EQ(general.console, own.console) << what;
    EXPECT_EQ(general.line, own.line) << what;
    EXPECT_EQ(general.record, own.record) << what;
    EXPECT_EQ(general.errnoAfter, own.errnoAfter) << what;
  }
};

TEST_F(RequestLines, TheClosingLineAsItsFormatGivesIt) {
  const std::string longest = std::string(kLogTextMax - 1, 'p');
  const struct {
    const char* what;
    std::string prefix;
    int32_t messageID;
    int32_t seconds;
  } cases[] = {
      {"plain", "", 6503, 0},
      {"slow, range ends", "<< ", INT32_MIN, INT32_MAX},
      {"very slow, range ends", "<-<- ", INT32_MAX, INT32_MIN},
      {"non-ASCII prefix", "\xc3\xa9t\xc3\xa9 \xe2\x80\x94 ", -1, -1},
      {"cut in the record's text", std::string(kLogMessageMax - 40, 'r'), 6503, 12},
      {"cut inside the first figure", std::string(kLogTextMax - 35, 'q'), -2147483647, 5},
      {"cut inside the second figure", std::string(kLogTextMax - 52, 's'), 6503, -2000000000},
      {"the longest text: nothing after the prefix", longest, 6503, 0},
      {"past the longest text", longest + "more", 6503, 0},
  };
  for (const auto& c : cases) {
    const Written general = Write(7, [&] {
      WriteLog(0, "%sFinished processing message %d, took approx %d seconds", c.prefix.c_str(), c.messageID,
               c.seconds);
    });
    const Written own = Write(7, [&] { LogRequestFinished(c.prefix, c.messageID, c.seconds); });
    ExpectSame(general, own, c.what);
  }
}

TEST_F(RequestLines, TheReaderStatusLineAsItsFormatGivesIt) {
  const struct {
    int status;
    int sock;
  } cases[] = {{0, 3}, {27, 1000}, {-1, INT_MIN}, {INT_MAX, -1}, {INT_MIN, INT_MAX}};
  for (const auto& c : cases) {
    const std::string what = std::to_string(c.status) + " on " + std::to_string(c.sock);
    const Written general =
        Write(c.status & 0x7F, [&] { WriteLog(0, "GetCommand:Returned status %d (sock=%d)", c.status, c.sock); });
    const Written own = Write(c.status & 0x7F, [&] { LogRequestReadStatus(c.status, c.sock); });
    ExpectSame(general, own, what);
  }
}

// The header line's time is asctime's text of the local time, its line feed
// included, or nothing where asctime gives none (years past 9999) or no
// local time can be had; the record's errno is errno after the time was made.
TEST_F(RequestLines, TheHeaderLineAsItsFormatGivesIt) {
  const struct {
    const char* zone;
    int64_t when;
    int32_t messageID;
    int sock;
  } cases[] = {
      {"UTC0", 1765000000, 6503, 5},
      {kZoneAheadOfUtc, 0, INT32_MIN, INT_MAX},
      {"EST5EDT,M3.2.0,M11.1.0", 1783000000, INT32_MAX, -1},
      {"UTC0", -1, 0, 0},
      {"UTC0", 253402300799, 6628, 1023},
      {"UTC0", 253402300800, 6628, 1023},
      {"UTC0", int64_t{1} << 60, 6003, 7},
  };
  for (const auto& c : cases) {
    PinnedTimeZone zone(c.zone);
    const std::string what = std::string(c.zone) + " " + std::to_string(c.when);
    const Written general = Write(3, [&] {
      const time_t t = static_cast<time_t>(c.when);
      struct tm local = {};
      char text[64] = "";
      if (localtime_r(&t, &local) == nullptr || asctime_r(&local, text) == nullptr) text[0] = '\0';
      WriteLog(0, "Got message ID:%d on socket %d - %s", c.messageID, c.sock, text);
    });
    const Written own = Write(3, [&] { LogRequestReceived(c.messageID, c.sock, c.when); });
    ExpectSame(general, own, what);
  }
}

}  // namespace
