// Tests of the VozozUdade counters with the settable clock: initialisation
// and increments read back as the 140-byte block (bytes written by hand), the
// period table of the increment (a passed Year or Month opens a new period),
// the argument and missing-setting failures that must change nothing, the
// "Live" fallback of the increment, and the initialisation's name checks.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "config/config_model.h"
#include "config/counters.h"
#include "config/param_tree.h"
#include "config/settings_api.h"
#include "config/store_file_state.h"
#include "foundation/result_codes.h"
#include "platform/atomic_file.h"
#include "platform/clock.h"
#include "settings_reader_fixture.h"
#include "support/pinned_time_zone.h"

namespace {

// Seconds of a UTC calendar time.
int64_t Utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  struct tm t = {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return static_cast<int64_t>(timegm(&t));
}

// The periods are UTC calendar periods: the tests run 13 hours ahead of UTC
// (the fixture's Start of the month below is already September there), so a
// local-time conversion would show.
class Counters : public SettingsReaderFixture {
 protected:
  // 2020-09-13 12:26:40 UTC, the fixture's clock.
  static constexpr uint32_t kNow = static_cast<uint32_t>(kFixedTime);
  PinnedTimeZone zone{kZoneAheadOfUtc};

  void SetUp() override {
    ASSERT_EQ(13 * 3600, PinnedTimeZone::OffsetAt(kFixedTime));
    SettingsReaderFixture::SetUp();
    Env("Live");
    ASSERT_EQ(0, InitEnvironmentGreenData("Live"));
  }
  static std::string Setting(const char* env, const char* path) {
    std::optional<std::string> text;
    int rc = GetSettingString(env, kGreenDataAppName, path, 0, 0, text);
    if (rc != 0) return "code " + std::to_string(rc);
    return text.value_or("<none>");
  }
  static GreenDataBlock Block(const char* env) {
    GreenDataBlock b;
    EXPECT_EQ(0, GetGreenDataValues(env, &b));
    return b;
  }
  std::string File() const { return SettingsFile("live_vozozudade"); }
};

TEST_F(Counters, InitWritesEverySettingAndEnvXml) {
  EXPECT_NE(nullptr, FindApplication(FindEnvironment("Live"), kGreenDataAppName));
  EXPECT_NE(std::string::npos, EnvXml().find("<VozozUdade/>"));
  for (const char* period : {"All", "Year", "Month", "AdHoc"}) {
    std::string prefix = std::string("DataStore\\") + period + "\\";
    EXPECT_EQ("5F5E1000", Setting("Live", (prefix + "Start").c_str()));
    for (const char* kind : {"Mailed", "Faxed", "Stored", "Routed"}) {
      EXPECT_EQ("0", Setting("Live", (prefix + "Pages" + kind).c_str()));
      EXPECT_EQ("0", Setting("Live", (prefix + "Docs" + kind).c_str()));
    }
  }
  EXPECT_EQ(FR_ENV_NOT_FOUND, InitEnvironmentGreenData("Nowhere"));
  EXPECT_EQ(FR_ENV_NOT_FOUND, InitEnvironmentGreenData(nullptr));
}

TEST_F(Counters, InitPlusTwoIncrementsInTheBlock) {
  ASSERT_EQ(0, IncrementGreenDataValues(nullptr, GREEN_DOC_MAILED, 2, 1));
  SetClockOverride(kFixedTime + 3600);
  ASSERT_EQ(0, IncrementGreenDataValues("", GREEN_DOC_MAILED, 2, 1));
  GreenDataBlock b = Block("live");
  for (size_t word : {1u, 9u, 18u, 27u}) EXPECT_EQ(4, b.words[word]) << word;
  for (size_t word : {0u, 8u, 17u, 26u}) EXPECT_EQ(2, b.words[word]) << word;
  for (size_t word : {16u, 25u, 34u}) EXPECT_EQ(0, b.words[word]) << word;

  unsigned char bytes[kGreenDataBlockSize];
  EncodeGreenDataBlock(b, bytes);
  std::vector<unsigned char> expected(kGreenDataBlockSize, 0);
  // Word w at bytes 4w..4w+3, little-endian: DocsMailed 2, PagesMailed 4 of
  // All (words 0, 1), Year (8, 9), Month (17, 18) and AdHoc (26, 27).
  expected[0] = 0x02;
  expected[4] = 0x04;
  expected[32] = 0x02;
  expected[36] = 0x04;
  expected[68] = 0x02;
  expected[72] = 0x04;
  expected[104] = 0x02;
  expected[108] = 0x04;
  EXPECT_EQ(expected, std::vector<unsigned char>(bytes, bytes + kGreenDataBlockSize));
}

TEST(GreenBlock, EncodesEachWordLittleEndian) {
  GreenDataBlock b;
  b.words[0] = 0x01020304;
  b.words[33] = -2;
  b.words[34] = 0x7F;
  unsigned char bytes[kGreenDataBlockSize];
  EncodeGreenDataBlock(b, bytes);
  const unsigned char head[4] = {0x04, 0x03, 0x02, 0x01};
  const unsigned char tail[8] = {0xFE, 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x00};
  EXPECT_EQ(0, memcmp(head, bytes, 4));
  EXPECT_EQ(0, memcmp(tail, bytes + 132, 8));
}

TEST_F(Counters, KindsSitDocsBeforePages) {
  ASSERT_EQ(0, SetGreenDataValues("Live", GREEN_PERIOD_ADHOC, GREEN_DOC_ROUTED, 70, 7));
  ASSERT_EQ(0, SetGreenDataValues("Live", GREEN_PERIOD_ALL, GREEN_DOC_FAXED, 30, 3));
  GreenDataBlock b = Block("Live");
  EXPECT_EQ(3, b.words[2]);    // All DocsFaxed
  EXPECT_EQ(30, b.words[3]);   // All PagesFaxed
  EXPECT_EQ(7, b.words[32]);   // AdHoc DocsRouted
  EXPECT_EQ(70, b.words[33]);  // AdHoc PagesRouted
}

// Year\Start and Month\Start set to the case's text, then one increment of
// Mailed (2 pages, 1 document) on top of Mailed 10/5 and Faxed 3/3 in both
// periods.
TEST_F(Counters, PeriodTable) {
  struct Case {
    const char* name;
    std::string start;  // "-" for the fixture's own Start (now)
    bool current;
  };
  auto hex = [](int64_t t) {
    char text[16];
    snprintf(text, sizeof text, "%08X", static_cast<uint32_t>(t));
    return std::string(text);
  };
  const std::vector<Case> cases = {
      {"now", "-", true},
      {"earlier this month", hex(Utc(2020, 9, 1)), true},
      {"previous year", hex(Utc(2019, 12, 31, 23, 59, 59)), false},
      {"same month last year", hex(Utc(2019, 9, 20)), false},
      {"zero", "00000000", false},
      {"empty", "", false},
      {"not hex", "XYZ", false},
      {"hex then junk", "5F5E1000Z", false},
      {"future", hex(Utc(2021, 3, 1)), true},
      {"lower case hex", "5f5e1000", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetClockOverride(kFixedTime);
    ASSERT_EQ(0, InitEnvironmentGreenData("Live"));
    for (int32_t period : {GREEN_PERIOD_YEAR, GREEN_PERIOD_MONTH}) {
      ASSERT_EQ(0, SetGreenDataValues("Live", period, GREEN_DOC_MAILED, 10, 5));
      ASSERT_EQ(0, SetGreenDataValues("Live", period, GREEN_DOC_FAXED, 3, 3));
    }
    if (c.start != "-") {
      ASSERT_EQ(0, SetSettingString("Live", kGreenDataAppName, "DataStore\\Year\\Start", c.start.c_str()));
      ASSERT_EQ(0, SetSettingString("Live", kGreenDataAppName, "DataStore\\Month\\Start", c.start.c_str()));
    }
    SetClockOverride(kFixedTime + 60);
    ASSERT_EQ(0, IncrementGreenDataValues("Live", GREEN_DOC_MAILED, 2, 1));
    for (const char* period : {"Year", "Month"}) {
      std::string prefix = std::string("DataStore\\") + period + "\\";
      EXPECT_EQ(c.current ? "12" : "2", Setting("Live", (prefix + "PagesMailed").c_str())) << period;
      EXPECT_EQ(c.current ? "6" : "1", Setting("Live", (prefix + "DocsMailed").c_str())) << period;
      // A new period zeroes every kind and starts now.
      EXPECT_EQ(c.current ? "3" : "0", Setting("Live", (prefix + "PagesFaxed").c_str())) << period;
      if (!c.current) {
        EXPECT_EQ(hex(kFixedTime + 60), Setting("Live", (prefix + "Start").c_str()));
      }
    }
    GreenDataBlock b = Block("Live");
    EXPECT_EQ(c.current ? 12 : 2, b.words[9]);
    EXPECT_EQ(c.current ? 12 : 2, b.words[18]);
    EXPECT_EQ(c.current ? 3 : 0, b.words[11]);
  }
}

TEST_F(Counters, MonthTestedInUtcAndOnlyMonthOpened) {
  // Start in the last half hour of August, UTC; now is September.
  const int64_t start = Utc(2020, 8, 31, 23, 30);
  char text[16];
  snprintf(text, sizeof text, "%08X", static_cast<uint32_t>(start));
  EXPECT_FALSE(IsGreenPeriodCurrent(GREEN_PERIOD_MONTH, text, kNow));
  EXPECT_TRUE(IsGreenPeriodCurrent(GREEN_PERIOD_YEAR, text, kNow));
  EXPECT_TRUE(IsGreenPeriodCurrent(GREEN_PERIOD_ADHOC, nullptr, kNow));
  EXPECT_FALSE(IsGreenPeriodCurrent(GREEN_PERIOD_YEAR, nullptr, kNow));

  ASSERT_EQ(0, SetGreenDataValues("Live", GREEN_PERIOD_YEAR, GREEN_DOC_STORED, 8, 4));
  ASSERT_EQ(0, SetGreenDataValues("Live", GREEN_PERIOD_MONTH, GREEN_DOC_STORED, 8, 4));
  ASSERT_EQ(0, SetSettingString("Live", kGreenDataAppName, "DataStore\\Month\\Start", text));
  GreenDataBlock before = Block("Live");
  EXPECT_EQ(8, before.words[13]);  // Year PagesStored
  EXPECT_EQ(0, before.words[22]);  // Month not current: reported 0
  ASSERT_EQ(0, IncrementGreenDataValues("Live", GREEN_DOC_STORED, 1, 1));
  GreenDataBlock after = Block("Live");
  EXPECT_EQ(9, after.words[13]);
  EXPECT_EQ(1, after.words[22]);
}

TEST_F(Counters, FailuresThatChangeNothing) {
  ASSERT_EQ(0, IncrementGreenDataValues("Live", GREEN_DOC_FAXED, 1, 1));
  const std::string before = File();
  for (int32_t docType : {-1, 4}) {
    EXPECT_EQ(FR_INVALID_PARAMETER, IncrementGreenDataValues("Live", docType, 1, 1));
    EXPECT_EQ(FR_INVALID_PARAMETER, SetGreenDataValues("Live", GREEN_PERIOD_ALL, docType, 1, 1));
    EXPECT_EQ(FR_INVALID_PARAMETER, SetGreenDataValues("Live", docType, GREEN_DOC_MAILED, 1, 1));
  }
  EXPECT_EQ(FR_INVALID_PARAMETER, GetGreenDataValues("Live", nullptr));
  EXPECT_EQ(before, File());

  // A missing Start: 19 before any counter moves (a retry must not count twice).
  for (const char* path : {"DataStore\\Year\\Start", "DataStore\\Month\\Start"}) {
    SCOPED_TRACE(path);
    ASSERT_EQ(0, InitEnvironmentGreenData("Live"));
    ParamTreeNode* start =
        FindParamNode(FindApplication(FindEnvironment("Live"), kGreenDataAppName)->configRoot, path);
    ASSERT_NE(nullptr, start);
    ASSERT_EQ(0, DeleteSetting(start->header.uid, "Live", kGreenDataAppName, true));
    const std::string saved = File();
    EXPECT_EQ(FR_NODE_NOT_FOUND, IncrementGreenDataValues("Live", GREEN_DOC_MAILED, 2, 1));
    EXPECT_EQ(saved, File());
    EXPECT_EQ("0", Setting("Live", "DataStore\\All\\PagesMailed"));
    GreenDataBlock b;
    EXPECT_EQ(FR_NODE_NOT_FOUND, GetGreenDataValues("Live", &b));
  }
}

// A change of several counters is made whole in memory before the settings
// file is written once: a write that fails leaves every counter of the
// change moved, not those before the first write only.
TEST_F(Counters, AFailedWriteLeavesTheWholeChange) {
  struct Case {
    const char* id;
    std::function<int()> change;
    std::vector<std::pair<const char*, const char*>> after;  // settings as the change leaves them
  } cases[] = {
      {"an increment of every period", [] { return IncrementGreenDataValues("Live", GREEN_DOC_STORED, 3, 1); },
       {{"DataStore\\All\\PagesStored", "3"}, {"DataStore\\Year\\PagesStored", "3"},
        {"DataStore\\Month\\PagesStored", "3"}, {"DataStore\\AdHoc\\PagesStored", "3"},
        {"DataStore\\AdHoc\\DocsStored", "1"}}},
      {"a value set", [] { return SetGreenDataValues("Live", GREEN_PERIOD_YEAR, GREEN_DOC_FAXED, 7, 2); },
       {{"DataStore\\Year\\PagesFaxed", "7"}, {"DataStore\\Year\\DocsFaxed", "2"}}},
      {"the AdHoc reset", [] { return ResetGreenAdHocCounts("Live"); },
       {{"DataStore\\AdHoc\\PagesStored", "0"}, {"DataStore\\AdHoc\\DocsStored", "0"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string before = File();
    SetAtomicWriteFailAfter(0);
    EXPECT_EQ(FR_WRITE_FAILED, c.change());
    SetAtomicWriteFailAfter(-1);
    EXPECT_EQ(before, File());
    for (const auto& [path, value] : c.after) EXPECT_EQ(value, Setting("Live", path)) << path;
  }
}

TEST_F(Counters, MissingEnvironmentOrApplication) {
  Env("Test");
  GreenDataBlock b;
  EXPECT_EQ(FR_APP_NOT_FOUND, GetGreenDataValues("Test", &b));
  EXPECT_EQ(FR_APP_NOT_FOUND, IncrementGreenDataValues("Test", GREEN_DOC_MAILED, 1, 1));
  EXPECT_EQ(FR_APP_NOT_FOUND, SetGreenDataValues("Test", GREEN_PERIOD_ALL, GREEN_DOC_MAILED, 1, 1));
  EXPECT_EQ(FR_APP_NOT_FOUND, ResetGreenAdHocCounts("Test"));
  EXPECT_EQ(FR_ENV_NOT_FOUND, GetGreenDataValues("Nowhere", &b));
  EXPECT_EQ(FR_ENV_NOT_FOUND, IncrementGreenDataValues("Nowhere", GREEN_DOC_MAILED, 1, 1));
}

TEST_F(Counters, IncrementStartsFromLiveWhereTheEnvironmentHasNoCounter) {
  ASSERT_EQ(0, IncrementGreenDataValues("Live", GREEN_DOC_MAILED, 10, 1));
  Env("Test");
  App("Test", kGreenDataAppName);
  // Only the two Start settings the increment needs.
  ASSERT_EQ(0, SetGreenDataValues("Test", GREEN_PERIOD_YEAR, GREEN_DOC_FAXED, 0, 0));
  ASSERT_EQ(0, SetGreenDataValues("Test", GREEN_PERIOD_MONTH, GREEN_DOC_FAXED, 0, 0));
  ASSERT_EQ(0, IncrementGreenDataValues("Test", GREEN_DOC_MAILED, 1, 1));
  EXPECT_EQ("11", Setting("Test", "DataStore\\All\\PagesMailed"));
  EXPECT_EQ("10", Setting("Live", "DataStore\\All\\PagesMailed"));
}

TEST_F(Counters, AdHocResetAndWrapping) {
  ASSERT_EQ(0, SetGreenDataValues("Live", GREEN_PERIOD_ADHOC, GREEN_DOC_MAILED, INT32_MAX, 1));
  ASSERT_EQ(0, IncrementGreenDataValues("Live", GREEN_DOC_MAILED, 1, 0));
  EXPECT_EQ(std::to_string(INT32_MIN), Setting("Live", "DataStore\\AdHoc\\PagesMailed"));
  SetClockOverride(kFixedTime + 16);
  ASSERT_EQ(0, ResetGreenAdHocCounts(nullptr));
  EXPECT_EQ("5F5E1010", Setting("Live", "DataStore\\AdHoc\\Start"));
  GreenDataBlock b = Block("Live");
  for (size_t w = 26; w < 34; ++w) EXPECT_EQ(0, b.words[w]) << w;
  EXPECT_EQ(1, b.words[1]);  // All kept
}

TEST_F(Counters, InitCreatesApplicationWithTheSharedFileNameCheck) {
  // Environment x holds y_VozozUdade: envs/x_y_vozozudade.xml, the file that
  // VozozUdade of environment x_y would get.
  Env("x");
  App("x", "y_VozozUdade");
  Env("x_y");
  EXPECT_EQ(FR_ALREADY_EXISTS, InitEnvironmentGreenData("x_y"));
  EXPECT_EQ(nullptr, FindApplication(FindEnvironment("x_y"), kGreenDataAppName));

  Env("Other");
  ASSERT_EQ(0, InitEnvironmentGreenData("Other"));
  EXPECT_NE(std::string::npos, EnvXml().find("<Other>\n<APPLICATIONS>\n<VozozUdade/>"));
  EXPECT_EQ(FR_ALREADY_EXISTS, InitGreenData());  // stops at x_y, after Live, x and before
}

// A counters file that env.xml no longer names (lost at a failed load) is
// kept as <file>.bad before the new counters replace it; with no file there,
// nothing is kept.
TEST_F(Counters, InitKeepsACountersFileThatEnvXmlLost) {
  const std::string orphan =
      "<?xml version=\"1.0\"?>\n<VozozUdade>\n<PERMISSIONS>\n</PERMISSIONS>\n<CONFIGURATION>\n"
      "<DataStore><All><PagesMailed>777</PagesMailed></All></DataStore>\n</CONFIGURATION>\n</VozozUdade>";
  Env("Other");
  WriteWholeFile(home.File("envs/other_vozozudade.xml"), orphan);
  ASSERT_EQ(0, InitEnvironmentGreenData("Other"));
  EXPECT_EQ(orphan, ReadWholeFile(home.File("envs/other_vozozudade.xml.bad")));
  EXPECT_EQ("0", Setting("Other", "DataStore\\All\\PagesMailed"));
  EXPECT_EQ(0u, GetFailedStoreFileCount());
  EXPECT_NE(std::string::npos, EnvXml().find("<Other>\n<APPLICATIONS>\n<VozozUdade/>"));
  // The fixture's Live had no file before its counters: nothing kept.
  EXPECT_FALSE(std::ifstream(home.File("envs/live_vozozudade.xml.bad")).good());
}

TEST_F(Counters, InitGreenDataWalksEveryEnvironment) {
  Env("A");
  Env("B");
  ASSERT_EQ(0, InitGreenData());
  for (const char* env : {"Live", "A", "B"}) {
    EXPECT_EQ("5F5E1000", Setting(env, "DataStore\\Month\\Start")) << env;
  }
  ResetConfigRoot();
  EXPECT_EQ(FR_ENV_NOT_FOUND, InitGreenData());
}

// The files a change replaces, counted through the crash seam: a child
// process makes the change and is stopped dead at its nth rename over a
// file; the first n at which it ends by itself is one more than the files
// it replaced. -1 when it does not end by itself within 40.
int FilesReplacedBy(int (*change)()) {
  for (int nth = 1; nth <= 40; ++nth) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
      SetAtomicStopAfterStep(ATOMIC_STEP_RENAMED, nth);
      (void)change();
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) return nth - 1;
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) return -1;
  }
  return -1;
}

// Each counter change writes its settings file once, however many settings
// it changes (a kill between two writes of one change would leave some
// periods counted and others not); the initialisation then rewrites env.xml.
// A refused change writes nothing.
TEST_F(Counters, EachChangeReplacesItsFilesOnce) {
  ASSERT_EQ(0, IncrementGreenDataValues("Live", GREEN_DOC_MAILED, 4, 2));
  Env("Bare");
  App("Bare", kGreenDataAppName);
  struct Case {
    const char* name;
    int64_t clock;
    int (*change)();
    int files;
  } cases[] = {
      {"6631 in the current periods", kFixedTime + 60, [] { return IncrementGreenDataValues("Live", GREEN_DOC_MAILED, 3, 1); }, 1},
      {"6631 opening a new year and month", Utc(2021, 1, 4), [] { return IncrementGreenDataValues("Live", GREEN_DOC_FAXED, 5, 2); }, 1},
      {"6632", kFixedTime + 60, [] { return SetGreenDataValues("Live", GREEN_PERIOD_MONTH, GREEN_DOC_ROUTED, 9, 4); }, 1},
      {"6635", kFixedTime + 60, [] { return ResetGreenAdHocCounts("Live"); }, 1},
      {"6634", kFixedTime + 60, [] { return InitEnvironmentGreenData("Live"); }, 2},
      {"6631 of an unknown kind", kFixedTime + 60, [] { return IncrementGreenDataValues("Live", 4, 1, 1); }, 0},
      {"6631 without a Start", kFixedTime + 60, [] { return IncrementGreenDataValues("Bare", GREEN_DOC_MAILED, 1, 1); }, 0},
      {"6635 without the application", kFixedTime + 60, [] { return ResetGreenAdHocCounts("Nowhere"); }, 0},
  };
  for (const Case& c : cases) {
    SetClockOverride(c.clock);
    EXPECT_EQ(c.files, FilesReplacedBy(c.change)) << c.name;
  }
}

// The settings file a run of changes leaves, byte for byte, where the
// changes make the settings they set: each node is made where and when the
// change first names its path (its UID in that order), a Start before its
// period's counters, a new period's counters in the order PagesMailed,
// DocsMailed, ... DocsRouted, a new counter from the "Live" value.
TEST_F(Counters, ChangesThatMakeTheirSettingsWriteTheFileInTheirOrder) {
  ASSERT_EQ(0, IncrementGreenDataValues("Live", GREEN_DOC_MAILED, 10, 1));
  Env("Test");
  App("Test", kGreenDataAppName);
  ASSERT_EQ(0, SetGreenDataValues("Test", GREEN_PERIOD_YEAR, GREEN_DOC_FAXED, 3, 1));
  ASSERT_EQ(0, SetGreenDataValues("Test", GREEN_PERIOD_MONTH, GREEN_DOC_FAXED, 0, 0));
  ASSERT_EQ(0, IncrementGreenDataValues("Test", GREEN_DOC_MAILED, 2, 1));
  SetClockOverride(Utc(2020, 10, 2));
  ASSERT_EQ(0, IncrementGreenDataValues("Test", GREEN_DOC_FAXED, 1, 1));
  ASSERT_EQ(0, ResetGreenAdHocCounts("Test"));
  const char* kExpected = R"(<?xml version="1.0"?>
<VozozUdade>
<PERMISSIONS>
</PERMISSIONS>
<CONFIGURATION>
<DataStore uid="0000002A" type="STRING"><Year uid="0000002B" type="STRING"><Start uid="0000002C" type="STRING">5F5E1000
</Start>
<PagesFaxed uid="0000002D" type="STRING">4
</PagesFaxed>
<DocsFaxed uid="0000002E" type="STRING">2
</DocsFaxed>
<PagesMailed uid="00000036" type="STRING">12
</PagesMailed>
<DocsMailed uid="00000037" type="STRING">2
</DocsMailed>
</Year>
<Month uid="0000002F" type="STRING"><Start uid="00000030" type="STRING">5F766D80
</Start>
<PagesFaxed uid="00000031" type="STRING">1
</PagesFaxed>
<DocsFaxed uid="00000032" type="STRING">1
</DocsFaxed>
<PagesMailed uid="00000038" type="STRING">0
</PagesMailed>
<DocsMailed uid="00000039" type="STRING">0
</DocsMailed>
<PagesStored uid="0000003F" type="STRING">0
</PagesStored>
<DocsStored uid="00000040" type="STRING">0
</DocsStored>
<PagesRouted uid="00000041" type="STRING">0
</PagesRouted>
<DocsRouted uid="00000042" type="STRING">0
</DocsRouted>
</Month>
<All uid="00000033" type="STRING"><PagesMailed uid="00000034" type="STRING">12
</PagesMailed>
<DocsMailed uid="00000035" type="STRING">2
</DocsMailed>
<PagesFaxed uid="0000003D" type="STRING">1
</PagesFaxed>
<DocsFaxed uid="0000003E" type="STRING">1
</DocsFaxed>
</All>
<AdHoc uid="0000003A" type="STRING"><PagesMailed uid="0000003B" type="STRING">0
</PagesMailed>
<DocsMailed uid="0000003C" type="STRING">0
</DocsMailed>
<PagesFaxed uid="00000043" type="STRING">0
</PagesFaxed>
<DocsFaxed uid="00000044" type="STRING">0
</DocsFaxed>
<Start uid="00000045" type="STRING">5F766D80
</Start>
<PagesStored uid="00000046" type="STRING">0
</PagesStored>
<DocsStored uid="00000047" type="STRING">0
</DocsStored>
<PagesRouted uid="00000048" type="STRING">0
</PagesRouted>
<DocsRouted uid="00000049" type="STRING">0
</DocsRouted>
</AdHoc>
</DataStore>
</CONFIGURATION>
</VozozUdade>)";
  EXPECT_EQ(kExpected, SettingsFile("test_vozozudade"));
}

TEST(GreenStart, ParseTable) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t value;
  } cases[] = {
      {"5F5E1000", true, 0x5F5E1000}, {"0x1F", true, 0x1F},    {" ab ", true, 0xAB},
      {"FFFFFFFF", true, 0xFFFFFFFF}, {"100000000", false, 0}, {"", false, 0},
      {"G1", false, 0},               {"1 2", false, 0},       {nullptr, false, 0},
      {"0x", false, 0},
  };
  for (const Case& c : cases) {
    uint32_t v = 7;
    EXPECT_EQ(c.ok, ParseGreenStart(c.text, v)) << (c.text ? c.text : "null");
    EXPECT_EQ(c.value, v);
  }
}

}  // namespace
