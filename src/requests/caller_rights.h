// The rights of the caller of the request being served: administration,
// configuration of an application in an environment, the server's own
// application, and the guest's slot.
// Requests layer: calls the current logon slot (sessions) and the per-user
// settings (directory); part of handler_conventions.h, which handler
// families include.
#pragma once

#include <cstdint>

#include "foundation/uid/node_header.h"

struct LUS;

// ---- Rights of the caller ------------------------------------------------------------------

constexpr uint32_t kGuestSlotUserUID = kUIDGuest;  // the guest's reserved UID

// Non-zero when the current logon slot exists and its USERLEVEL has bit 0x8000.
int IsCurrentUserAdmin();

// Non-zero when the caller may replace the settings of application `app` in
// environment `env`: an admin may; otherwise the integer value (atoi's
// reading) of the caller's AllowConfiguration setting under section\app,
// where the section is "Live" for a USERLEVEL with bit 0x200 and `env`
// otherwise and the user is "guest" for a guest slot. No slot, a missing or
// empty name, or any failed lookup: 0. Any non-zero value, negative too, grants.
// The server's own application (IsServerApplication) is an admin's alone: its
// settings hold the logon methods, the password rules and the time-out.
int CurrentUserMayConfigure(const char* env, const char* app);

// True for environment "Live" and application "Torvane" (names without regard
// to case): the server's own settings. False when either is null.
bool IsServerApplication(const char* env, const char* app);

// True for a slot whose user UID is the guest's (4000000006).
bool IsGuestSlot(const LUS* slot);
