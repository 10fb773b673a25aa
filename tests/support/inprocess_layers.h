// The real server's layers in the test's own process, over a new home, for
// fixtures that drive the loop one pass at a time over socket pairs: the
// stores emptied, the clock set, the home initialised with cost-4 hashes for
// its built-in administrators and loaded, the layers linked, no time-out; and
// the end of it all, with whatever still waits unwound before the stores go.
// Test support (host tests): calls the host's start-up and loop, the stores'
// resets and the clock.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "directory/first_start.h"
#include "foundation/settings/server_settings.h"
#include "foundation/uid/uid_alloc.h"
#include "host/layer_links.h"
#include "host/run_server.h"
#include "host/server_loop.h"
#include "platform/clock.h"
#include "platform/fiber_tasks.h"
#include "platform/fs.h"
#include "sessions/connection_table.h"
#include "sessions/logon_backoff.h"
#include "sessions/logon_slots.h"
#include "support/stored_directory.h"

// Call under ASSERT_NO_FATAL_FAILURE: a step that fails ends the set-up.
inline void StartInProcessLayers(const std::string& home, int64_t now) {
  ResetDirectoryState();
  ResetLogonSlots();
  ResetConnectionTable();
  ResetLogonBackoff();
  ClearStopRequest();
  SetClockOverride(now);
  ASSERT_TRUE(MakeSureDirectoryPathExists(home));
  ASSERT_EQ(0, SetHomeDirectory(home.c_str()));
  SetUIDDirectory(home.c_str());
  SetDefaultUsersHasher(CheapHasher);
  ASSERT_EQ(0, Initialise());
  ReleaseServerData();
  LoadServerData();
  LinkServerLayers();
  SetConnectionTimeOutMs(0);
}

// After the test's client ends are closed: passes until no request waits
// (a few), then every connection closed and the stores emptied.
inline void EndInProcessLayers() {
  for (int i = 0; i < 50 && GetLiveFiberTaskCount() > 0; ++i) (void)RunOnePass(10);
  for (int i = 0; i < GetConnectionCount(); ++i) close(GetConnectionByIndex(i)->socket);
  ResetConnectionTable();
  ReleaseServerData();
  ResetDirectoryState();
}
