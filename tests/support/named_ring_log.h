// A fixture for the tests of the log: a ring log file named in a fresh
// temporary directory (not yet made), with the wall clock set, both let go
// after the test.
// Test support: calls the log and the clock.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "foundation/log/ring_log.h"
#include "platform/clock.h"
#include "support/temp_dir.h"

constexpr int64_t kRingLogClock = 0x5F000000;  // the fixture's wall clock: every record's time

class NamedRingLog : public ::testing::Test {
 protected:
  TempDir dir;
  std::string name = dir.File("torvane.32000.lg");
  void SetUp() override {
    SetLogFileName(name.c_str());
    SetClockOverride(kRingLogClock);
  }
  void TearDown() override {
    SetLogFileName(nullptr);
    ClearClockOverride();
  }
  // Block `n` of the file as it stands.
  std::string Slot(uint32_t n) { return ReadWholeFile(name).substr(n * kLogBlockSize, kLogBlockSize); }
};
