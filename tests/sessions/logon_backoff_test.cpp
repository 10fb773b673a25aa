// Tests of the logon back-off: which addresses count as one, the window of
// failures that starts a back-off, its doubling and its ceiling, the quiet
// time that forgets an address, attempts counted from their arrival, a
// success that clears nothing but its own attempt, a cancelled attempt that
// counts nothing, and the table's bound under many addresses: what a full
// table evicts, the newcomers it never refuses, and the returning logons
// that never count strictly after an eviction. The tick count is set by the
// tests.
#include "sessions/logon_backoff.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "platform/clock.h"

namespace {

constexpr uint32_t kStart = 0xFFFFF000u;  // close below the wrap of the tick count
constexpr const char kAddress[] = "::ffff:198.51.100.7";

class LogonBackoffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetLogonBackoff();
    now_ = kStart;
    SetTickCountOverride(now_);
  }
  void TearDown() override {
    ClearTickCountOverride();
    SetLogonBackoffTableSize(kBackoffTrackedAddresses);
  }
  void Advance(uint32_t ms) {
    now_ += ms;
    SetTickCountOverride(now_);
  }
  void Fail(const char* address, int times = 1) {
    for (int i = 0; i < times; ++i) NoteLogonFailure(address);
  }
  // True when the address is refused from now for exactly `span` ms: still
  // at the last millisecond, no longer at the end. The clock is put back.
  bool RefusedFor(const char* address, uint32_t span) {
    const uint32_t from = now_;
    const bool first = LogonBackoffRefuses(address);
    SetTickCountOverride(from + span - 1);
    const bool last = LogonBackoffRefuses(address);
    SetTickCountOverride(from + span);
    const bool after = LogonBackoffRefuses(address);
    SetTickCountOverride(from);
    return first && last && !after;
  }
  uint32_t now_ = 0;
};

TEST_F(LogonBackoffTest, AddressesCountByTheirNetwork) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"127.0.0.2", "127.0.0.2", true},
      {"127.0.0.2", "127.0.0.3", false},                // IPv4: the whole address
      {"::ffff:127.0.0.2", "127.0.0.2", true},          // mapped: its IPv4 address
      {"::FFFF:7f00:2", "127.0.0.2", true},             // the same written another way
      {"::ffff:127.0.0.2", "::ffff:127.0.0.3", false},
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff::9", true},  // IPv6: the first 56 bits
      {"2001:db8:1:2::1", "2001:db8:1:ff::1", true},      // the /64s of one /56 count as one
      {"2001:db8:1:2::1", "2001:db8:1:100::1", false},    // the next /56
      {"2001:db8:1::1", "2001:db8:2::1", false},
      {"fe80::1%eth0", "fe80::2", true},                // the scope is passed over
      {"::1", "::2", true},
      {"::1", "0.0.0.1", false},                        // not a mapped address
      {"<<unknown>>", "", true},                        // no address: one entry for all
      {"<<unknown>>", "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SameBackoffKey(BackoffKeyOfAddress(c.a), BackoffKeyOfAddress(c.b)), c.same) << c.a << " / " << c.b;
  }
}

TEST_F(LogonBackoffTest, FiveFailuresWithinTheWindowStartASecond) {
  Fail(kAddress, 4);
  EXPECT_FALSE(LogonBackoffRefuses(kAddress));
  Advance(kBackoffWindowMs - 1);
  Fail(kAddress);
  EXPECT_TRUE(RefusedFor(kAddress, kBackoffFirstMs));
  // The neighbour of the same network is refused; the next network is not.
  EXPECT_TRUE(LogonBackoffRefuses("198.51.100.7"));
  EXPECT_FALSE(LogonBackoffRefuses("198.51.100.8"));
}

TEST_F(LogonBackoffTest, FailuresSpreadBeyondTheWindowStartNothing) {
  Fail(kAddress, 4);
  Advance(kBackoffWindowMs);
  Fail(kAddress, 4);  // a new window: four again
  EXPECT_FALSE(LogonBackoffRefuses(kAddress));
  Fail(kAddress);
  EXPECT_TRUE(LogonBackoffRefuses(kAddress));
}

TEST_F(LogonBackoffTest, EachFurtherFailureDoublesUpToTheCeiling) {
  Fail(kAddress, kBackoffFailureLimit);
  uint32_t expected = kBackoffFirstMs;
  for (int step = 0; step < 12; ++step) {
    SCOPED_TRACE(step);
    ASSERT_TRUE(RefusedFor(kAddress, expected));
    // The failure of the next check, once the back-off has passed.
    Advance(expected);
    EXPECT_FALSE(LogonBackoffRefuses(kAddress));
    Fail(kAddress);
    expected = expected * 2 > kBackoffLongestMs ? kBackoffLongestMs : expected * 2;
  }
  EXPECT_EQ(expected, kBackoffLongestMs);
  EXPECT_TRUE(RefusedFor(kAddress, kBackoffLongestMs));
}

TEST_F(LogonBackoffTest, QuietTimeAfterABackoffForgetsTheAddress) {
  Fail(kAddress, kBackoffFailureLimit + 2);  // 4 s
  Advance(4 * kBackoffFirstMs + kBackoffWindowMs - 1);
  Fail(kAddress);
  EXPECT_TRUE(RefusedFor(kAddress, 8 * kBackoffFirstMs));  // still remembered: doubled
  Advance(8 * kBackoffFirstMs + kBackoffWindowMs);
  Fail(kAddress);  // forgotten: the first failure of a new window
  EXPECT_FALSE(LogonBackoffRefuses(kAddress));
}

// Attempts in flight count as the failures they may become: with four in
// flight and none failed yet, the fifth is still checked; a sixth, not.
TEST_F(LogonBackoffTest, AttemptsCountFromTheirArrival) {
  LogonAttempt attempts[kBackoffFailureLimit];
  for (LogonAttempt& a : attempts) ASSERT_TRUE(BeginLogonAttempt(kAddress, &a));
  EXPECT_EQ(LogonAttemptsInFlight(kAddress), kBackoffFailureLimit);
  LogonAttempt refused;
  EXPECT_FALSE(BeginLogonAttempt(kAddress, &refused));
  EXPECT_FALSE(refused.inFlight);
  EXPECT_TRUE(LogonBackoffRefuses(kAddress));
  EXPECT_FALSE(LogonBackoffRefuses("198.51.100.8"));  // another address is not slowed
  // Two failed and the others still out: still five that may fail.
  EndLogonAttempt(&attempts[0], LogonAttemptEnd::kFailed);
  EndLogonAttempt(&attempts[1], LogonAttemptEnd::kFailed);
  EXPECT_TRUE(LogonBackoffRefuses(kAddress));
  // One more back with a success: four may fail now, so the next is checked.
  EndLogonAttempt(&attempts[2], LogonAttemptEnd::kNoGuess);
  LogonAttempt next;
  EXPECT_TRUE(BeginLogonAttempt(kAddress, &next));
  EndLogonAttempt(&next, LogonAttemptEnd::kNoGuess);
  // The last two fail: four failures in all, no back-off yet.
  EndLogonAttempt(&attempts[3], LogonAttemptEnd::kFailed);
  EndLogonAttempt(&attempts[4], LogonAttemptEnd::kFailed);
  EXPECT_EQ(LogonAttemptsInFlight(kAddress), 0);
  EXPECT_FALSE(LogonBackoffRefuses(kAddress));
  Fail(kAddress);
  EXPECT_TRUE(RefusedFor(kAddress, kBackoffFirstMs));
}

// A success gives back its own attempt and nothing more: the failures stay
// counted for their window, and so does the back-off with its doubling.
TEST_F(LogonBackoffTest, ASuccessClearsNothingButItsOwnAttempt) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Fail(kAddress, 1);
    LogonAttempt own;
    ASSERT_TRUE(BeginLogonAttempt(kAddress, &own));
    EndLogonAttempt(&own, LogonAttemptEnd::kNoGuess);
  }
  Fail(kAddress, kBackoffFailureLimit - 4);  // the fourth failure
  EXPECT_FALSE(LogonBackoffRefuses(kAddress));
  Fail(kAddress);
  EXPECT_TRUE(RefusedFor(kAddress, kBackoffFirstMs));
  // After the back-off one attempt at a time is checked, and its success
  // leaves the next failure doubling the back-off.
  Advance(kBackoffFirstMs);
  LogonAttempt again;
  ASSERT_TRUE(BeginLogonAttempt(kAddress, &again));
  LogonAttempt beside;
  EXPECT_FALSE(BeginLogonAttempt(kAddress, &beside));
  EndLogonAttempt(&again, LogonAttemptEnd::kNoGuess);
  Fail(kAddress);
  EXPECT_TRUE(RefusedFor(kAddress, 2 * kBackoffFirstMs));
}

// An attempt cancelled while it was checked (its connection went) is no
// failure; an attempt refused unchecked counts nothing either.
TEST_F(LogonBackoffTest, ACancelledOrRefusedAttemptCountsNothing) {
  for (int i = 0; i < 3 * kBackoffFailureLimit; ++i) {
    LogonAttempt a;
    ASSERT_TRUE(BeginLogonAttempt(kAddress, &a)) << i;
    EndLogonAttempt(&a, LogonAttemptEnd::kCancelled);
  }
  EXPECT_FALSE(LogonBackoffRefuses(kAddress));
  Fail(kAddress, kBackoffFailureLimit);
  for (int i = 0; i < 10; ++i) {
    LogonAttempt a;
    EXPECT_FALSE(BeginLogonAttempt(kAddress, &a));
    EndLogonAttempt(&a, LogonAttemptEnd::kFailed);  // not in flight: nothing
  }
  EXPECT_TRUE(RefusedFor(kAddress, kBackoffFirstMs));
}

// One IPv6 key per /56: a /48 gives its holder 256 keys, for the back-off
// and for the shares of the workers and the binds alike, not the 65,536 of
// its /64s; IPv4 addresses keep a key each.
TEST_F(LogonBackoffTest, ASlash48HoldsTwoHundredFiftySixKeys) {
  // The distinct key words of `count` addresses, the i-th made by `address(i)`.
  const auto words = [](int count, const auto& address) {
    std::set<uint64_t> found;
    for (int i = 0; i < count; ++i) found.insert(BackoffKeyWord(BackoffKeyOfAddress(address(i).c_str())));
    return found;
  };
  const auto hex = [](int i) {
    char text[8];
    std::snprintf(text, sizeof text, "%x", i);
    return std::string(text);
  };
  EXPECT_EQ(words(65536, [&](int i) { return "2001:db8:77:" + hex(i) + "::1"; }).size(), 256u);
  const std::set<uint64_t> v4 = words(256, [](int i) { return "127.0." + std::to_string(i) + ".9"; });
  EXPECT_EQ(v4.size(), 256u);
  EXPECT_EQ(v4.count(BackoffKeyWord(BackoffKeyOfAddress("2001:db8:77::1"))), 0u);
}

std::string V4Address(int i) {
  char text[64];
  std::snprintf(text, sizeof text, "10.%d.%d.%d", (i >> 16) & 0xFF, (i >> 8) & 0xFF, i & 0xFF);
  return text;
}

// However full the table, an address that never failed is admitted, the
// administrator's loopback included: a table full of addresses in back-off
// makes room by forgetting the back-off that ends first, and each address
// given a place so counts strictly (its first failure starts its back-off).
// Many addresses cannot grow the table past its bound.
TEST_F(LogonBackoffTest, AFullTableNeverRefusesANewcomer) {
  SetLogonBackoffTableSize(kBackoffFewestTracked);
  ASSERT_EQ(LogonBackoffTableSize(), kBackoffFewestTracked);
  for (int i = 0; i < kBackoffFewestTracked + 100; ++i) {
    Fail(V4Address(i).c_str(), kBackoffFailureLimit);
    Advance(1);
  }
  EXPECT_EQ(LogonBackoffTrackedCount(), kBackoffFewestTracked);
  // The newest back-offs are remembered; the oldest gave way to them.
  EXPECT_TRUE(LogonBackoffRefuses(V4Address(kBackoffFewestTracked + 99).c_str()));
  EXPECT_FALSE(LogonBackoffTracks(V4Address(0).c_str()));
  for (const char* newcomer : {"127.0.0.1", "::1", "::ffff:127.0.0.1", "2001:db8:9::1", "<<unknown>>"}) {
    SCOPED_TRACE(newcomer);
    EXPECT_FALSE(LogonBackoffRefuses(newcomer));
    LogonAttempt a;
    ASSERT_TRUE(BeginLogonAttempt(newcomer, &a));
    EXPECT_TRUE(a.inFlight);
    EndLogonAttempt(&a, LogonAttemptEnd::kNoGuess);
    EXPECT_FALSE(LogonBackoffRefuses(newcomer));
  }
  EXPECT_EQ(LogonBackoffTrackedCount(), kBackoffFewestTracked);
  // A newcomer's first failure puts it in back-off; so does a forgotten
  // attacker's, which gains one guess for its forgotten back-off, not five.
  // Two attempts at once are both checked (the clients behind one address),
  // and the second failure doubles the back-off.
  for (const std::string& address : {std::string("2001:db8:a::1"), V4Address(0)}) {
    SCOPED_TRACE(address);
    LogonAttempt first, second;
    ASSERT_TRUE(BeginLogonAttempt(address.c_str(), &first));
    ASSERT_TRUE(BeginLogonAttempt(address.c_str(), &second));
    EndLogonAttempt(&first, LogonAttemptEnd::kFailed);
    EXPECT_TRUE(LogonBackoffRefuses(address.c_str()));
    EndLogonAttempt(&second, LogonAttemptEnd::kFailed);
    EXPECT_TRUE(RefusedFor(address.c_str(), 2 * kBackoffFirstMs));
  }
}

// What a full table evicts for a new address: an entry that counts only
// failures (the fewest, then the longest ago touched) before one whose
// back-off has passed, and never one in back-off while another may go, nor
// one with an attempt in flight.
TEST_F(LogonBackoffTest, AFullTableEvictsWhatMattersLeast) {
  const int size = kBackoffFewestTracked;
  SetLogonBackoffTableSize(size);
  for (int i = 0; i < size; ++i) {
    Fail(V4Address(i).c_str(), i == size - 1 ? 1 : 2);
    Advance(1);
  }
  Fail(V4Address(2).c_str(), kBackoffFailureLimit - 2);  // a back-off that passes
  Advance(kBackoffWindowMs / 2);  // the others' windows still run
  ASSERT_FALSE(LogonBackoffRefuses(V4Address(2).c_str()));
  Fail(V4Address(0).c_str(), kBackoffFailureLimit - 2);  // in back-off
  LogonAttempt slow;
  ASSERT_TRUE(BeginLogonAttempt(V4Address(1).c_str(), &slow));

  struct Step {
    const char* why;
    int evicted;  // the address whose entry the next newcomer takes
  };
  const Step steps[] = {
      {"the fewest failures, though the newest", size - 1},
      {"then the longest ago touched of two failures", 3},
      {"and the next", 4},
  };
  int newcomer = size;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.why);
    ASSERT_TRUE(LogonBackoffTracks(V4Address(step.evicted).c_str()));
    Fail(V4Address(newcomer++).c_str());
    EXPECT_FALSE(LogonBackoffTracks(V4Address(step.evicted).c_str()));
    for (int kept : {0, 1, 2}) EXPECT_TRUE(LogonBackoffTracks(V4Address(kept).c_str())) << kept;
  }
  EXPECT_TRUE(LogonBackoffRefuses(V4Address(0).c_str()));
  EndLogonAttempt(&slow, LogonAttemptEnd::kNoGuess);
}

// An entry whose attempts are in flight is never given to another address,
// however long they take.
TEST_F(LogonBackoffTest, AnAttemptInFlightKeepsItsEntry) {
  LogonAttempt slow;
  ASSERT_TRUE(BeginLogonAttempt(kAddress, &slow));
  Advance(kBackoffWindowMs);
  for (int i = 0; i < kBackoffTrackedAddresses; ++i) {
    char text[64];
    std::snprintf(text, sizeof text, "10.%d.%d.1", i >> 8, i & 0xFF);
    Fail(text);
  }
  EXPECT_EQ(LogonAttemptsInFlight(kAddress), 1);
  EndLogonAttempt(&slow, LogonAttemptEnd::kFailed);
  Fail(kAddress, kBackoffFailureLimit - 1);
  EXPECT_TRUE(LogonBackoffRefuses(kAddress));
}

// After an eviction every new entry counts strictly, but not the failures
// of returning logons: the clients behind one address that logged on from it
// before get the full limit of failures, as without an attack, whatever the
// table does. Any other failure there counts strictly, and starts the
// back-off at once.
TEST_F(LogonBackoffTest, AReturningLogonNeverCountsStrictly) {
  SetLogonBackoffTableSize(kBackoffFewestTracked);
  for (int i = 0; i < kBackoffFewestTracked + 1; ++i) Fail(V4Address(i).c_str());  // one eviction
  struct Case {
    const char* id;
    const char* address;
    int returningFailures;  // failures of returning logons first
    bool otherFailure;      // then one of a logon that is not returning
    bool refused;
  };
  const Case cases[] = {
      {"returning, one short of the limit", "192.0.2.1", kBackoffFailureLimit - 1, false, false},
      {"returning, the limit", "192.0.2.2", kBackoffFailureLimit, false, true},
      {"one returning, then another logon", "192.0.2.3", 1, true, true},
      {"another logon alone", "192.0.2.4", 0, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    for (int i = 0; i < c.returningFailures; ++i) {
      LogonAttempt a;
      ASSERT_TRUE(BeginLogonAttempt(c.address, &a, true));
      EndLogonAttempt(&a, LogonAttemptEnd::kFailed);
      Advance(1);
    }
    if (c.otherFailure) {
      LogonAttempt a;
      ASSERT_TRUE(BeginLogonAttempt(c.address, &a));
      EndLogonAttempt(&a, LogonAttemptEnd::kFailed);
    }
    EXPECT_EQ(c.refused, LogonBackoffRefuses(c.address));
  }
}

}  // namespace
