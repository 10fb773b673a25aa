// Tests of the memory of returning logons: only a success makes a pair of a
// user and an address returning, and only that pair (the address counted as
// the back-off counts it, the name without regard to case); a success
// vouches for a fortnight, either way of the clock; a user keeps its most
// recent addresses only; and a full table gives way by the oldest success,
// so that an account logged on from many addresses pushes out no other
// user's pairs. The wall clock is set by the tests.
#include "sessions/returning_logons.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/clock.h"

namespace {

constexpr int64_t kStart = 1700000000;

class ReturningLogonsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetReturningLogons();
    now_ = kStart;
    SetClockOverride(now_);
  }
  void TearDown() override {
    ClearClockOverride();
    ResetReturningLogons();
  }
  void Advance(int64_t seconds) {
    now_ += seconds;
    SetClockOverride(now_);
  }
  int64_t now_ = 0;
};

std::string V4Address(int i) { return "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); }

// Which logons a success of pat from 198.51.100.7 vouches for.
TEST_F(ReturningLogonsTest, OnlyASuccessMakesItsOwnPairReturning) {
  EXPECT_FALSE(IsReturningLogon("198.51.100.7", "pat"));
  NoteSuccessfulLogon("198.51.100.7", "pat");
  NoteSuccessfulLogon("2001:db8:1:100::1", "pat");
  struct Case {
    const char* address;
    const char* user;
    bool returning;
  };
  const Case cases[] = {
      {"198.51.100.7", "pat", true},
      {"::ffff:198.51.100.7", "PAT", true},         // the same address, mapped; the name in capitals
      {"198.51.100.8", "pat", false},               // a neighbour
      {"198.51.100.7", "mallory", false},           // another user from the same address
      {"198.51.100.7", "pat2", false},
      {"2001:db8:1:1ff::9", "pat", true},           // the same /56
      {"2001:db8:1:200::1", "pat", false},          // the next /56
      {"<<unknown>>", "pat", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " " + c.user);
    EXPECT_EQ(c.returning, IsReturningLogon(c.address, c.user));
  }
  EXPECT_EQ(2, ReturningLogonCount());
}

// A success vouches for kReturningSeconds, counted again from each later
// success; a clock set back as far ends it too.
TEST_F(ReturningLogonsTest, ASuccessVouchesForAFortnight) {
  NoteSuccessfulLogon("198.51.100.7", "pat");
  Advance(kReturningSeconds);
  EXPECT_TRUE(IsReturningLogon("198.51.100.7", "pat"));
  NoteSuccessfulLogon("198.51.100.7", "pat");
  Advance(kReturningSeconds);
  EXPECT_TRUE(IsReturningLogon("198.51.100.7", "pat"));
  Advance(1);
  EXPECT_FALSE(IsReturningLogon("198.51.100.7", "pat"));
  Advance(-2 * kReturningSeconds - 1);  // the clock set back
  EXPECT_TRUE(IsReturningLogon("198.51.100.7", "pat"));
  Advance(-kReturningSeconds - 1);
  EXPECT_FALSE(IsReturningLogon("198.51.100.7", "pat"));
}

// A user logged on from more addresses than it may keep: the least recent
// gives way, and the count never passes the bound.
TEST_F(ReturningLogonsTest, AUserKeepsItsMostRecentAddresses) {
  for (int i = 0; i < kReturningUserAddresses + 3; ++i) {
    NoteSuccessfulLogon(V4Address(i).c_str(), "pat");
    Advance(60);
  }
  NoteSuccessfulLogon(V4Address(3).c_str(), "pat");  // the oldest kept, refreshed
  NoteSuccessfulLogon(V4Address(100).c_str(), "pat");
  EXPECT_EQ(kReturningUserAddresses, ReturningLogonCount());
  for (int i = 0; i < kReturningUserAddresses + 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(i >= 3 && i != 4, IsReturningLogon(V4Address(i).c_str(), "pat"));
  }
  EXPECT_TRUE(IsReturningLogon(V4Address(100).c_str(), "pat"));
}

// A table of 40 pairs with three users' older successes: one account logged
// on from a thousand addresses holds its own few places and pushes out
// nobody; many accounts that fill the table push out the oldest success
// first, and an expired pair before any.
TEST_F(ReturningLogonsTest, AFullTableGivesWayByTheOldestSuccess) {
  ResetReturningLogons(40);
  NoteSuccessfulLogon("192.0.2.1", "ann");
  Advance(60);
  NoteSuccessfulLogon("192.0.2.2", "bob");
  Advance(60);
  NoteSuccessfulLogon("192.0.2.3", "cy");
  Advance(60);
  for (int i = 0; i < 1000; ++i) NoteSuccessfulLogon(V4Address(i).c_str(), "mallory");
  EXPECT_EQ(3 + kReturningUserAddresses, ReturningLogonCount());
  EXPECT_TRUE(IsReturningLogon("192.0.2.1", "ann"));
  EXPECT_TRUE(IsReturningLogon("192.0.2.2", "bob"));
  EXPECT_TRUE(IsReturningLogon("192.0.2.3", "cy"));
  // Accounts of its own fill the table: 40 - 11 = 29 more places, then one
  // more pushes out the oldest success (ann's), and the next bob's.
  int n = 0;
  const auto another = [&n] {
    NoteSuccessfulLogon(V4Address(2000 + n).c_str(), ("own" + std::to_string(n / kReturningUserAddresses)).c_str());
    ++n;
  };
  for (int i = 0; i < 29; ++i) another();
  EXPECT_EQ(40, ReturningLogonCount());
  EXPECT_TRUE(IsReturningLogon("192.0.2.1", "ann"));
  another();
  EXPECT_FALSE(IsReturningLogon("192.0.2.1", "ann"));
  EXPECT_TRUE(IsReturningLogon("192.0.2.2", "bob"));
  another();
  EXPECT_FALSE(IsReturningLogon("192.0.2.2", "bob"));
  EXPECT_TRUE(IsReturningLogon("192.0.2.3", "cy"));
  EXPECT_EQ(40, ReturningLogonCount());
  // Once every pair has expired, a new one takes the place of all of them.
  Advance(kReturningSeconds + 1);
  NoteSuccessfulLogon("192.0.2.9", "dee");
  EXPECT_EQ(1, ReturningLogonCount());
  EXPECT_TRUE(IsReturningLogon("192.0.2.9", "dee"));
}

}  // namespace
